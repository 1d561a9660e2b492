// The file-transaction engine: replaces managed files so that every change has a proven
// way back. Under the mutation lock it refuses to run while an earlier transaction is
// unfinished, captures every target into a snapshot, journals the plan (file first, rows
// after), writes each file atomically and re-hashes it. When a step fails it rolls the
// touched files back, last first, restoring each only when the file on disk is what the
// journal says it should be; when that cannot be proven it leaves the lock file, the
// journal (at "restoring") and the snapshot in place, so recovery must run first.
//
// Threads: the calling thread does all the work (the command thread, or the session
// watcher through recovery). Another thread of this process that tries to mutate at the
// same time is refused with Recovery kLockBusy (see mutation_lock.h); nothing waits.
// Durability: every journal version, restored file and written file is flushed and
// renamed into place before the next step; the rows follow the journal.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "lib/app_paths.h"
#include "lib/error.h"
#include "snapshots/snapshot.h"
#include "transactions/journal.h"

namespace tarvels {

inline constexpr const char* kTransactionEmpty = "La transaction ne contient aucune opération.";
inline constexpr const char* kTransactionPending =
    "Une transaction précédente doit être récupérée avant de continuer.";
inline constexpr const char* kTransactionVerifyFailed = "La vérification après écriture a échoué.";
inline constexpr const char* kRollbackUnproven =
    "Le rollback n’a pas pu être prouvé. Le journal et les sauvegardes sont conservés.";
inline constexpr const char* kRollbackTargetMissing =
    "Le snapshot ne contient pas la cible du rollback.";
inline constexpr const char* kFileChangedAfterCrash =
    "Le fichier a changé après la panne ; la version actuelle est conservée.";

// What stops a restore at one file, after "Conflit détecté pour " and the file's name.
// The folder that held the file is gone (FiveM moved, reinstalled or removed).
inline constexpr const char* kBlockerFolderGoneTail =
    " : son dossier n’existe plus ; FiveM a peut-être été déplacé ou réinstallé.";
// A folder, or anything else that is no file, stands where the file was.
inline constexpr const char* kBlockerNotAFileTail =
    " : un dossier ou un autre élément a pris la place du fichier.";
// The snapshot no longer holds what the file was before (its manifest or object is gone).
inline constexpr const char* kBlockerSnapshotGoneTail =
    " : la sauvegarde de son état précédent est absente du snapshot.";
// The file holds neither what the apply wrote nor what it replaced.
inline constexpr const char* kBlockerChangedAfterCrashTail =
    " : le fichier a changé après la panne ; la version actuelle est conservée.";
// A symbolic link stands where the file was: the restore never writes through it.
inline constexpr const char* kBlockerLinkTail =
    " : un lien symbolique a pris la place du fichier ; il est conservé.";
// The journal names a file that its snapshot never held: the two disagree.
inline constexpr const char* kBlockerNotInSnapshotTail =
    " : le snapshot ne contient pas ce fichier ; le journal et le snapshot ne concordent pas.";
// A read the proof needs failed: each is followed by the system's cause and
// kBlockerReadFailedEnd ("... ne peut pas être lu (Permission denied).").
inline constexpr const char* kBlockerFileUnreadable = " : le fichier ne peut pas être lu (";
inline constexpr const char* kBlockerFolderUnreadable = " : son dossier ne peut pas être lu (";
inline constexpr const char* kBlockerBackupUnreadable =
    " : la sauvegarde de son état précédent ne peut pas être lue (";
inline constexpr const char* kBlockerReadFailedEnd = ").";
// A proof that failed somewhere no file or link names (the database): followed by the
// cause and kBlockerReadFailedEnd.
inline constexpr const char* kProofFailedHead = "La restauration ne peut pas être vérifiée (";

// The verdict of one proof of a restore, made once per command (by the judgement of the
// recovery commands, under the mutation scope) and handed to both engines' keep and restore,
// so that what the page was offered is what the command does and nothing is proven twice. A
// read that failed while proving is a blocker like a finding: it is named, the restore is
// refused without writing anything but its conflict step, and the keep is accepted.
struct RestoreProof {
    // One sentence per thing that stops the restore now; empty when it can be carried out.
    std::vector<std::string> blockers;
    bool blocked() const { return !blockers.empty(); }
};

// The cause of a failed read as the user is told it: the system's text for an I/O error
// ("Permission denied", "Input/output error"), a fixed French text otherwise.
std::string read_failure_cause(const AppError& error);

// The database writes of the engine and of recovery, named for the fault seam.
enum class FaultStep {
    InsertTransactionRows,
    UpdateTransactionRows,
};

// Test seam: called just before each database write of a transaction; an error makes that
// write fail with it (as a failed SQLite write would), and a test may end the process
// there. Empty in the program. File-system steps are reached through the platform seam.
using FaultPoint = std::function<Status(FaultStep)>;

// The engine's context: owned values only; the engine keeps no state between calls.
struct TransactionManager {
    AppPaths paths;  // the recovery folder is used
    std::filesystem::path database;
    SnapshotStore store;     // a second copy of both, for objects and snapshots
    FaultPoint fault_point;  // empty: no fault
};

// Keeps one idle connection to the database open while it lives. SQLite checkpoints and
// deletes the write-ahead log when its last connection closes, so without it every row
// write of an operation (each on its own short connection) would pay that checkpoint too:
// about four fsyncs instead of one. A failure to open is ignored (the writes then report
// it). Belongs to the thread that made it.
class DatabaseKeepAlive {
  public:
    explicit DatabaseKeepAlive(const std::filesystem::path& database);

  private:
    std::optional<Connection> connection_;
};

// Takes both values and builds the store from copies. No disk access; cannot fail.
TransactionManager new_transaction_manager(AppPaths paths, std::filesystem::path database);

// Applies the replacements as one transaction and returns the final journal ("applied",
// currentStep "verified"), the lock released. `fault_point`, when set, replaces the
// manager's for this call (always empty in the program).
// Errors, and what holds afterwards:
// - empty list: Transaction kTransactionEmpty; the lock is not taken;
// - lock busy: Recovery kLockBusy; nothing changed;
// - an unfinished transaction: Recovery kTransactionPending;
// - re-validation, source object, capture, journal or rows: that error; no managed file
//   touched;
// - a file step with a proven rollback: that step's error; files back to the snapshot,
//   journal and rows "rolled_back";
// - a file step whose rollback fails: Recovery kRollbackUnproven; journal at "restoring",
//   snapshot and lock file kept for recovery.
Result<TransactionJournal> apply_transaction(const TransactionManager& manager,
                                             const std::optional<std::string>& profile_id,
                                             std::vector<FileReplacement> items,
                                             FaultPoint fault_point = {});

// One operation per item, in the items' order, each paired with the snapshot entry of its
// own target (same approved root and relative path), whatever the entries' order. An item
// whose target has no entry: Snapshot kSnapshotEntryIncoherent.
Result<std::vector<JournalOperation>> build_journal_operations(
    const std::vector<FileReplacement>& items, const std::vector<SnapshotEntry>& entries);

// Sets updatedAt, writes the journal, then mirrors it in the rows. A failed journal write
// leaves the rows untouched.
Status persist_journal(const TransactionManager& manager, TransactionJournal& journal,
                       const std::filesystem::path& journal_path);

// Writes and verifies each operation's file, journaling "applying" before and "applied"
// (with hashAfter) after. Stops at the first error, the failing operation left "applying"
// (or "applied" when only its journal write failed).
Status apply_operations(const TransactionManager& manager, TransactionJournal& journal,
                        const std::filesystem::path& journal_path);

// What a rollback does with a file that is not what the journal says it should be.
enum class ConflictRule {
    // An apply undoing its own writes of a moment ago: each file is put back, last first,
    // while it is provable; the first that is not stops the rollback there.
    StopThere,
    // A restore of the state from before an apply (recovery, a session's end): every file is
    // proven before any is written. When one was changed or deleted since, nothing is put
    // back: a configuration half restored would mix two states that were never on disk
    // together, and the version on disk is kept. The journal then records
    // kStepRestoreConflict (its status unchanged) and the error names every conflict,
    // followed by kRestoredNothingTail.
    ProveAllFirst,
};

// The proof a restore of the state from before the apply makes before it writes anything:
// one sentence per thing that stops it now, in the journal's order, each naming the file and
// why (changed or deleted since, replaced by a folder or a symbolic link, its folder gone, its
// prior content gone from the snapshot, a journal naming a file its snapshot never held, or a
// read that failed: the file, its folder or its backup, with the system's cause). Every
// damage of a file is named, not only the first. Empty when every file can be put back.
// Reads only, and never fails: what cannot be read is a blocker, so that the keep stays
// open. The restore (ConflictRule::ProveAllFirst) and the recovery list both use it, so
// what the list offers is what the restore does.
Result<std::vector<std::string>> file_restore_blockers(const TransactionManager& manager,
                                                       const TransactionJournal& journal);

// The Recovery error of a restore stopped by `blockers`: the sentences, then `tail`, with
// the keep as the advice.
AppError restore_blocked_error(const std::vector<std::string>& blockers, std::string_view tail);

// Refuses a restore that `blockers` stop: records kStepRestoreConflict in the journal (status
// unchanged; journal first, then the rows; a failed write is logged, and the next restore
// records it again) and returns restore_blocked_error(blockers, kRestoredNothingTail). Writes
// nothing else. The caller holds the mutation lock.
AppError refuse_blocked_restore(const TransactionManager& manager, TransactionJournal& journal,
                                const std::filesystem::path& journal_path,
                                const std::vector<std::string>& blockers);

// Rolls the journal back in place: "restoring", then each applying or applied operation,
// last first, restored from the snapshot only when the file is what the journal expects,
// then "rolled_back". A snapshot that cannot be loaded, or that lacks a file to put back
// (Recovery kRollbackTargetMissing), stops it before anything is written; so does a
// blocker under ConflictRule::ProveAllFirst (file_restore_blockers), which records
// kStepRestoreConflict (journal first, then the row) and answers restore_blocked_error. On a later
// error the journal stays at "restoring" with the operations restored so far marked "restored";
// running it again continues from there. The caller holds the mutation lock.
Status rollback_transaction(const TransactionManager& manager, TransactionJournal& journal,
                            const std::filesystem::path& journal_path,
                            ConflictRule rule = ConflictRule::StopThere);

}  // namespace tarvels
