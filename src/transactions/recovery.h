// Recovery primitives: move a file transaction on after the engine has left it. Each takes
// the transaction id as text (it must be a UUID, and only the lowercase hyphenated form the
// engine writes finds a journal), works from the journal, and writes the journal first,
// then the rows.
//
// Threads: callable from the command thread and from the session watcher. Each holds the
// process-wide mutation scope for its whole run, so two threads never work on transactions
// at once: the second is refused with Recovery kLockBusy (mutation_lock.h) and changes
// nothing.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "lib/app_paths.h"
#include "lib/error.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/mutation_lock.h"
#include "transactions/records.h"

namespace tarvels {

inline constexpr const char* kTransactionIdInvalid = "Identifiant de transaction invalide.";
inline constexpr const char* kSessionNeedsApplied =
    "La transaction doit être appliquée avant la session.";
inline constexpr const char* kCompleteNeedsApplied =
    "Seule une transaction appliquée peut être terminée.";
inline constexpr const char* kJournalDamaged =
    "Le journal ne décrit pas les changements de la transaction ; il est conservé tel quel.";

// Whether the journal describes what its transaction changed, as the engine writes it: at
// least one operation, and every one applied once the transaction says it is. A restore of
// one that does not is refused (kJournalDamaged).
bool describes_its_changes(const TransactionJournal& journal);

// <recovery>/transactions/<id>. No disk access.
std::filesystem::path transaction_dir(const AppPaths& paths, std::string_view id);

// "applied" -> "session_active" (currentStep "session_active"). Does not take the lock file
// and touches no managed file. Errors: Transaction kTransactionIdInvalid; the journal's
// read errors; Transaction kSessionNeedsApplied for any other status (nothing written);
// the journal write's error; the rows' error (the journal then already holds the change).
Result<TransactionJournal> begin_session(const TransactionManager& manager, std::string_view id);
// The same with the journal already read (and checked against its id) under the caller's
// mutation scope.
Result<TransactionJournal> begin_session(const TransactionManager& manager,
                                         TransactionJournal journal);

// "applied" or "session_active" -> "completed": keeps the change for good (completed_at
// set in the row). A transaction whose restore stopped at a conflict (currentStep
// kStepRestoreConflict), or whose restore is blocked now (file_restore_blockers, proven here
// under the scope; a read that failed while proving blocks it too), is kept from any unfinished
// status, an interrupted one included: the disk stays as it is. Any other unfinished transaction is
// refused with Transaction kCompleteNeedsApplied (its restore is the way on); same errors
// otherwise.
Result<TransactionJournal> complete_transaction(const TransactionManager& manager,
                                                std::string_view id);
Result<TransactionJournal> complete_transaction(const TransactionManager& manager,
                                                TransactionJournal journal);
// The same with the proof its caller made just now under the mutation scope it still holds
// (RestoreProof): an unfinished transaction that the proof finds blocked is kept without
// being proven again, so that a keep is never refused for what could not be read.
Result<TransactionJournal> complete_transaction(const TransactionManager& manager,
                                                TransactionJournal journal,
                                                const RestoreProof& proof);

// Rolls back any unfinished transaction (also one interrupted by a crash); a finished one
// is returned as read, without the lock and without writing the journal, its rows brought
// in line with it (a crash can leave them one step behind). Removes a left-over lock file first
// (remove_leftover_lock: one that another running process may still hold, or that a live
// guard of this process holds, is refused with Recovery kLockBusy and left alone), takes
// the lock, rolls back, and removes the lock whatever the outcome. Every file is proven
// before any is written (ConflictRule::ProveAllFirst, file_restore_blockers): when one was
// changed or deleted since the apply, replaced by a folder, its folder is gone or its
// snapshot lost what it held, nothing is restored, the journal records kStepRestoreConflict
// and the Recovery error names every blocker; the transaction can then be kept. On a later rollback
// error the journal stays at "restoring" and running this again continues from there. A journal
// that does not describe what was changed (no operation, which the engine never journals, or an
// "applied" or session status beside an operation not applied) is a damaged file: Recovery
// kJournalDamaged, before the lock is touched; the journal, the rows and the files stay as
// they are.
Result<TransactionJournal> recover_file_transaction(const TransactionManager& manager,
                                                    std::string_view id);
Result<TransactionJournal> recover_file_transaction(const TransactionManager& manager,
                                                    TransactionJournal journal);
// The same with the proof its caller made just now under the mutation scope it still holds:
// when it is blocked, the lock is taken, kStepRestoreConflict recorded and the blockers
// answered (refuse_blocked_restore) without proving again; otherwise the restore runs as
// above.
Result<TransactionJournal> recover_file_transaction(const TransactionManager& manager,
                                                    TransactionJournal journal,
                                                    const RestoreProof& proof);

// The same operations as mutation_lock.h and records.h, taking the manager as the later
// callers hold it.
Result<bool> clear_stale_lock(const TransactionManager& manager);
Result<std::vector<RecoveryItem>> list_unfinished_transactions(const TransactionManager& manager);

}  // namespace tarvels
