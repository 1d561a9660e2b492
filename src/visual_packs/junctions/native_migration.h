// The native migration: before FiveM's `mods` and `plugins` can be switched, the real
// folders the user had there move into the native pack's root, and a junction to each new
// place takes its old one, so FiveM still sees the same content. One junction transaction
// of kind "junction_adoption", journaled and verified like a switch; an interrupted one is
// finished backwards by recover_junction_transaction.
//
// Threads: the command thread (inside an apply). adopt_native_folders holds the
// process-wide mutation scope for its whole run; native_migration_needed only reads.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/app_state.h"
#include "lib/error.h"
#include "visual_packs/junctions/junction_journal.h"

namespace tarvels {

inline constexpr const char* kUnmanagedVisualEntry =
    "Un élément non géré occupe un dossier visuel.";
inline constexpr const char* kMigrationNeedsNtfs =
    "La migration native nécessite des volumes NTFS.";
inline constexpr const char* kNativePackNoFreeName =
    "Aucun nom libre n’a été trouvé dans le pack natif pour y ranger le dossier.";
inline constexpr const char* kNoNativeFolders =
    "Aucun dossier mods ou plugins natif n’a été trouvé.";
inline constexpr const char* kMigrationVerifyFailed =
    "La migration native n’a pas pu être vérifiée.";

// True as soon as `mods` (then `plugins`) in FiveM's application folder is a real folder;
// false when both are missing or junctions. A file, link or other special entry there:
// Junction kUnmanagedVisualEntry. Reads only, takes no lock.
Result<bool> native_migration_needed(const std::filesystem::path& fivem_app);

// Moves each real `mods` / `plugins` folder of `fivem_app` into `native_root` and puts a
// verified junction to it in its place; an entry that is already a junction is left alone,
// so a real folder that appeared beside it later is adopted by itself. A folder whose name
// the native root already holds moves to the first free "<name> (2)", "<name> (3)", ...,
// however many are taken (Junction kNativePackNoFreeName, before anything changes, only
// when names keep appearing in the root while it is searched). Returns the
// journal, "applied" / "native_adopted", the lock released. Every refusal before the lock
// leaves nothing; a failure after it is restored at once (journal "rolled_back", the
// step's error returned; when that restore fails too the journal stays for recovery); a
// failed verification gives Junction kMigrationVerifyFailed, or the restore's own error.
Result<JunctionJournal> adopt_native_folders(const AppState& state, std::string_view profile_id,
                                             const std::filesystem::path& fivem_app,
                                             const std::filesystem::path& native_root);

}  // namespace tarvels
