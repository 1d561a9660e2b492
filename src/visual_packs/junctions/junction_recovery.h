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

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_state.h"
#include "lib/error.h"
#include "transactions/engine.h"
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
inline constexpr const char* kJunctionUnreadable =
    "La junction ne peut pas être lue ; elle est conservée.";
inline constexpr const char* kJunctionUndoFailed = "La junction n’a pas pu être restaurée.";
// A place a restore reads that cannot be looked at, each followed by the system's cause and
// its tail ("La junction ne peut pas être lue (Permission denied) ; elle est conservée.").
inline constexpr const char* kLinkUnreadableHead = "La junction ne peut pas être lue (";
inline constexpr const char* kLinkUnreadableTail = ") ; elle est conservée.";
inline constexpr const char* kFiveMFolderUnreadableHead =
    "Le dossier de FiveM ne peut pas être lu (";
inline constexpr const char* kPackFolderUnreadableHead = "Le dossier du pack ne peut pas être lu (";
inline constexpr const char* kPlaceUnreadableTail = ") ; rien n’y est modifié.";
// Follows each sentence of a restore that stopped, with the link ("mods", "plugins").
inline constexpr const char* kConflictLinkOne = " Lien concerné : ";
// Ends a restore that stopped after some links were put back, around the links put back.
inline constexpr const char* kRestoredSomeHead = " Déjà restauré : ";
inline constexpr const char* kRestoredSomeTail =
    ". Le reste n’a pas été restauré ; « Conserver l’état » termine la transaction en gardant "
    "l’état actuel.";

// Whether the journal describes what its transaction changed, as the engine writes it: at
// least one operation (a switch or a migration with none is refused before its journal is
// made), none flagged undone unless the status says a rollback is under way ("restoring",
// or a status none of ours), and every one made once the transaction says it is applied.
// Without that a rollback would pass over links it changed and report a restore that never
// happened.
bool describes_its_changes(const JunctionJournal& journal);

// A switch ("junction") in "applied" -> "session_active". Takes no lock file. Errors: the
// journal's read errors (Io, Serialization); Transaction kJunctionSessionRefused for another
// id, kind or status (nothing written); the save's errors.
Result<JunctionJournal> begin_junction_session(const AppState& state, std::string_view id);

// Either kind in "applied" or "session_active" -> "completed"; the junctions stay as they
// are. From any other unfinished status of ours, a transaction is kept only when its restore
// stopped (currentStep kStepRestoreConflict) or would stop now (junction_restore_blockers,
// for a journal the restore does not refuse outright): the disk is then kept as it stands.
// Takes no lock file. Transaction kJunctionCompleteRefused otherwise; the blockers' read
// errors.
Result<JunctionJournal> complete_junction_transaction(const AppState& state, std::string_view id);
// The same for a journal its caller has just read (and checked against the id it asked
// for) under the mutation scope it still holds, so that it is not read again.
Result<JunctionJournal> complete_junction_transaction(const AppState& state,
                                                      JunctionJournal journal);
// The same with the proof its caller made just now under the mutation scope it still holds
// (RestoreProof): an unfinished transaction that the proof finds blocked, by a finding or a
// read that failed, is kept without being proven again.
Result<JunctionJournal> complete_junction_transaction(const AppState& state,
                                                      JunctionJournal journal,
                                                      const RestoreProof& proof);

// Rolls back an unfinished junction transaction whose journal matches the id: removes a
// left-over mutation.lock (Recovery kLockBusy when a guard of this process or another
// running process may still hold it: remove_leftover_lock), takes the lock, restores, and
// removes the lock whatever the outcome. A finished one (completed or rolled back) is
// returned as read, without the lock and without a write of its journal, its row brought in
// line with it. Recovery kJunctionJournalInvalid for another id, kind or schema version, for
// a journal that does not describe what was changed (describes_its_changes), and for one that
// names a path not ours (foreign_junction_paths); nothing is touched then. A status none of
// ours is taken as interrupted (restore_junctions). Every link to undo is proven first
// (junction_restore_blockers): when any cannot be undone, nothing is, the journal records
// kStepRestoreConflict (status unchanged) and the Recovery error is the blockers' sentences
// followed by kRestoredNothingTail. An undo that fails after the proof (the link changed
// meanwhile, a change of the disk failed) records the same step and answers its sentence
// (kJunctionUndoFailed for a failed change), the link, and kRestoredNothingTail or the links
// already put back (kRestoredSomeHead ... kRestoredSomeTail). The transaction can then be
// kept.
Result<JunctionJournal> recover_junction_transaction(const AppState& state, std::string_view id);
// The same for a journal its caller has just read (and checked against the id it asked
// for) under the mutation scope it still holds, so that it is not read again.
Result<JunctionJournal> recover_junction_transaction(const AppState& state,
                                                     JunctionJournal journal);
// The same with the proof its caller made just now under the mutation scope it still holds:
// when it is blocked, the conflict is recorded and its blockers answered without proving
// again (the checks above still run first); otherwise the restore runs as above.
Result<JunctionJournal> recover_junction_transaction(const AppState& state, JunctionJournal journal,
                                                     const RestoreProof& proof);

// What stops a restore of `journal` now, without changing anything: one sentence per link
// that blocks it, followed by kConflictLinkOne and the link ("mods", "plugins"), in the
// operations' order. Every link the restore would visit is judged, the one an interruption
// caught half done included, as the restore acts on it: a link that no longer holds what its
// operation made, a previous state that cannot be made again, a migrated folder gone or its
// place taken, FiveM's folder moved away, and any place it reads that cannot be looked at
// (FiveM's folder, the link, the pack folder: kLinkUnreadableHead and its kin, with the
// system's cause), so that no link is undone before one that cannot be read stops the rest.
// Empty when the restore can be carried out. Reads the disk and the database only (no lock
// file); the caller holds the mutation scope. The roots' read errors (Database,
// Serialization).
Result<std::vector<std::string>> junction_restore_blockers(const AppState& state,
                                                           const JunctionJournal& journal);

// Why the journal cannot be one of ours (English, for the log): a link that is not `mods` or
// `plugins` directly in FiveM's application folder (fivem_application_directory of the
// setting; when that finds none, FiveM's folder having moved, the two places it looks at), a
// target not strictly inside the configured visual-pack root or a registered pack's root,
// a previous link's target that is not a plain absolute path, or settings and packs that
// cannot be read. Paths compare component by component by the platform's rule. A previous
// link may point anywhere: it is only made again at FiveM's own entry. Nothing when every
// path is ours.
std::optional<std::string> foreign_junction_paths(const AppState& state,
                                                  const JunctionJournal& journal);

// The rollback itself, in place: "restoring", then each operation that made a change and is
// not yet undone, last first, then "rolled_back". An operation that an interruption left
// half done (the first one not flagged, while the journal says "applying", "restoring" or a
// status none of ours) is undone only as far as the disk proves it was changed. A link of
// ours whose pack folder was deleted (it dangles) is cleared like our junction. A previous link
// whose folder is gone is put back, when it was ours (into a registered pack, or made by one of our
// journals), as a junction to the native pack's folder of the same name, or not at all when
// the native pack has none; anyone else's is put back as it was, still dangling. On error
// the journal stays "restoring", the operations undone so far flagged `restored`. The
// caller holds the lock.
Status restore_junctions(const AppState& state, JunctionJournal& journal,
                         const std::filesystem::path& path);

// After a failed step of a switch or a migration, under its caller's lock: restores what
// the journal and the disk prove was done, so that a failed attempt leaves no unfinished
// transaction behind. `made_here`, when set, is the index of the operation whose junction
// this very call has just made and found pointing elsewhere: ours whatever it points at, it
// is removed first. Returns the restore's error (the journal then stays for recovery).
Status undo_failed_attempt(const AppState& state, JunctionJournal& journal,
                           const std::filesystem::path& path,
                           std::optional<std::size_t> made_here = std::nullopt);

}  // namespace tarvels
