// What happens to a junction transaction after the call that made it: it enters a FiveM
// session, it is kept, or it is rolled back. The rollback (restore_junctions) never
// overwrites what it did not make: before undoing an operation it checks that the link
// still holds what the operation left there, and otherwise stops with a Recovery error and
// keeps what it found; a later recovery goes on with what is not yet undone.
//
// Threads: the command thread and the session watcher. Each public operation holds the
// process-wide mutation scope (transactions/mutation_lock.h) for its whole run, so two
// threads never move junction transactions at once: the second is refused with Recovery
// kLockBusy and changes nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/app_paths.h"
#include "lib/error.h"
#include "visual_packs/junctions/junction_journal.h"

namespace tarvels {

inline constexpr const char* kJunctionSessionRefused =
    "La transaction de pack n’est pas prête pour une session.";
inline constexpr const char* kJunctionCompleteRefused =
    "La transaction de pack ne peut pas être finalisée.";
inline constexpr const char* kJunctionJournalInvalid = "Le journal de junction est invalide.";
inline constexpr const char* kJunctionChangedAfterCrash =
    "La junction a été modifiée après la panne ; elle est conservée.";
inline constexpr const char* kNativeFolderRecreated =
    "Le dossier natif a été recréé ; aucun écrasement n’est effectué.";
inline constexpr const char* kPreviousStateNotRestorable =
    "L’état précédent de la junction n’est pas restaurable.";

// A switch ("junction") in "applied" -> "session_active". Takes no lock file. Errors: the
// journal's read errors (Io, Serialization); Transaction kJunctionSessionRefused for another
// id, kind or status (nothing written); the save's errors.
Result<JunctionJournal> begin_junction_session(const AppState& state, std::string_view id);

// Either kind in "applied" or "session_active" -> "completed"; the junctions stay as they
// are. Takes no lock file. Transaction kJunctionCompleteRefused otherwise.
Result<JunctionJournal> complete_junction_transaction(const AppState& state, std::string_view id);

// Rolls back any junction transaction whose journal matches the id, whatever its status:
// removes a left-over mutation.lock (Recovery kLockBusy when a guard of this process holds
// it), takes the lock, restores, and removes the lock whatever the outcome. Recovery
// kJunctionJournalInvalid for another id or kind.
Result<JunctionJournal> recover_junction_transaction(const AppState& state, std::string_view id);

// The rollback itself, in place: "restoring", then each operation that made a change and is
// not yet undone, last first, then "rolled_back". An operation that an interruption left
// half done (the first one not flagged, while the journal says "applying" or "restoring")
// is undone only as far as the disk proves it was changed. On error the journal stays
// "restoring", the operations undone so far flagged `restored`. The caller holds the lock.
Status restore_junctions(const AppState& state, JunctionJournal& journal,
                         const std::filesystem::path& path);

}  // namespace tarvels
