// Switching FiveM's `mods` and `plugins` entries to a visual pack's folders of the same
// names, as one junction transaction of kind "junction": planned without the lock, then,
// under mutation.lock, journaled before each change, verified after it, and restored at once
// when a created junction does not point where it should.
//
// Threads: the command thread (inside an apply). Holds the process-wide mutation scope for
// its whole run.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/app_state.h"
#include "lib/error.h"
#include "visual_packs/junctions/junction_journal.h"

namespace tarvels {

inline constexpr const char* kJunctionsNeedNtfs = "Les junctions nécessitent un volume NTFS.";
inline constexpr const char* kPackHasNoFolders =
    "Le pack ne contient ni dossier mods ni dossier plugins.";
inline constexpr const char* kJunctionVerifyFailed =
    "La junction créée ne pointe pas vers le pack attendu.";

// The two entries a pack may replace, in the order they are switched.
inline constexpr const char* kVisualFolderNames[] = {"mods", "plugins"};

// Points each of FiveM's entries whose name the pack holds as a folder at that folder.
// `fivem_app` is the folder holding FiveM's `mods` and `plugins` directly; `pack_root` the
// pack's registered root. Returns the journal, "applied" / "verified", every operation
// flagged, the lock released.
// Errors, and what holds afterwards:
// - folders, volume, planning, a pack without either folder: nothing written, no lock;
// - the lock file exists: Recovery kLockBusy, nothing written;
// - the journal or its rows: that error, no link touched;
// - a link of ours left dangling by a deleted pack folder is released like a missing entry;
//   a dangling link of anyone else's is refused in planning (Junction
//   kJunctionUnmanagedReparse), nothing written;
// - a change, probe or save: that error, after the changes made so far are restored at
//   once (journal "rolled_back"); when that restore fails too, the journal stays for
//   recovery;
// - a junction that does not point at the pack: it is removed and the flagged operations
//   restored, journal "rolled_back", Junction kJunctionVerifyFailed (or the restore's own
//   error).
Result<JunctionJournal> switch_junctions(const AppState& state, std::string_view profile_id,
                                         const std::filesystem::path& fivem_app,
                                         const std::filesystem::path& pack_root);

}  // namespace tarvels
