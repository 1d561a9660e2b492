// Recovery primitives: begin a session, keep, or roll back a file transaction.
#include "transactions/recovery.h"

#include "support/log.h"
#include "support/time.h"
#include "support/uuid.h"
#include "transactions/mutation_lock.h"
#include "transactions/records.h"
#include "transactions/status.h"

namespace tarvels {
namespace {

// The id check reads nothing, so it comes before the mutation scope: a malformed id is
// refused as such even while another thread holds the scope.
Status check_id(std::string_view id) {
    if (!parse_uuid(id)) return fail(AppError::transaction(kTransactionIdInvalid));
    return {};
}

bool is_applied(const TransactionJournal& journal) {
    return journal.status == TransactionStatus::Applied;
}

// Applied or in a session, or stopped at a conflict by a restore, whatever its status then:
// keeping it leaves the disk as it is, which is the one way on that overwrites nothing.
bool kept_as_it_stands(const TransactionJournal& journal) {
    if (is_finished(journal.status)) return false;
    return is_keepable(journal.status) || journal.current_step == kStepRestoreConflict;
}

// The proof of a caller that made none.
RestoreProof prove_restore(const TransactionManager& m, const TransactionJournal& journal) {
    auto blockers = file_restore_blockers(m, journal);
    return RestoreProof{blockers ? std::move(*blockers) : std::vector<std::string>{}};
}

// Moves an accepted journal to `next` and writes journal, then rows. The caller holds the
// mutation scope.
Result<TransactionJournal> move_status(const TransactionManager& m, TransactionJournal journal,
                                       TransactionStatus next) {
    const DatabaseKeepAlive keep_alive(m.database);
    journal.status = next;
    journal.current_step = std::string(transaction_status_text(next));
    journal.updated_at = now_rfc3339();
    if (Status s = write_journal(transaction_dir(m.paths, journal.id) / "journal.json", journal);
        !s) {
        return fail(s.error());
    }
    if (m.fault_point) {
        if (Status s = m.fault_point(FaultStep::UpdateTransactionRows); !s) return fail(s.error());
    }
    if (Status s = update_transaction_rows(m.database, journal); !s) return fail(s.error());
    return journal;
}

// Reads the journal of `id` under the mutation scope and hands it to `then`.
template <class Then>
Result<TransactionJournal> with_journal(const TransactionManager& m, std::string_view id,
                                        Then then) {
    if (Status s = check_id(id); !s) return fail(s.error());
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    auto journal = read_journal(m.paths.recovery, id);
    if (!journal) return journal;
    return then(std::move(*journal));
}

}  // namespace

// Whether the journal describes what its transaction changed, as the engine writes it: at
// least one operation, and every one applied once the transaction says it is. Without that
// a rollback would pass over what was written and report a restore that never happened.
bool describes_its_changes(const TransactionJournal& journal) {
    if (journal.operations.empty()) return false;
    if (!changes_applied(journal.status)) return true;
    for (const JournalOperation& op : journal.operations) {
        if (op.status != OperationStatus::Applied) return false;
    }
    return true;
}

std::filesystem::path transaction_dir(const AppPaths& paths, std::string_view id) {
    return paths.recovery / "transactions" / std::string(id);
}

Result<TransactionJournal> begin_session(const TransactionManager& manager,
                                         TransactionJournal journal) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    if (!is_applied(journal)) return fail(AppError::transaction(kSessionNeedsApplied));
    return move_status(manager, std::move(journal), TransactionStatus::SessionActive);
}

Result<TransactionJournal> begin_session(const TransactionManager& manager, std::string_view id) {
    return with_journal(manager, id, [&](TransactionJournal journal) {
        return begin_session(manager, std::move(journal));
    });
}

Result<TransactionJournal> complete_transaction(const TransactionManager& manager,
                                                TransactionJournal journal,
                                                const RestoreProof& proof) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    // Anything else unfinished whose restore can be carried out is refused: its restore is
    // the way on. One blocked now (by a finding or a read that failed) is kept as it stands.
    const bool accepted =
        kept_as_it_stands(journal) || (!is_finished(journal.status) && proof.blocked());
    if (!accepted) return fail(AppError::transaction(kCompleteNeedsApplied));
    return move_status(manager, std::move(journal), TransactionStatus::Completed);
}

Result<TransactionJournal> complete_transaction(const TransactionManager& manager,
                                                TransactionJournal journal) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    if (kept_as_it_stands(journal) || is_finished(journal.status)) {
        return complete_transaction(manager, std::move(journal), RestoreProof{});
    }
    const RestoreProof proof = prove_restore(manager, journal);
    return complete_transaction(manager, std::move(journal), proof);
}

Result<TransactionJournal> complete_transaction(const TransactionManager& manager,
                                                std::string_view id) {
    return with_journal(manager, id, [&](TransactionJournal journal) {
        return complete_transaction(manager, std::move(journal));
    });
}

namespace {

// The restore, with the caller's proof when it made one (then not proven again when it is
// blocked: the refusal records the step and names what the proof found).
Result<TransactionJournal> recover_with(const TransactionManager& manager,
                                        TransactionJournal journal, const RestoreProof* proof) {
    // Held from the first read to the lock's removal: no other thread of this process can
    // take, remove or give up the lock file meanwhile.
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    const DatabaseKeepAlive keep_alive(manager.database);
    if (is_finished(journal.status)) {
        // The journal is never behind the rows, but the rows can be behind the journal: a
        // crash between the journal's last write and its mirror leaves a row that still
        // says "restoring" (or "applied"), which would block every apply for good. Bring
        // the rows in line; the journal itself is not written.
        if (manager.fault_point) {
            if (Status s = manager.fault_point(FaultStep::UpdateTransactionRows); !s) {
                return fail(s.error());
            }
        }
        if (Status s = update_transaction_rows(manager.database, journal); !s) {
            return fail(s.error());
        }
        return journal;
    }

    if (!describes_its_changes(journal)) {
        log_warn("file transaction journal does not describe its changes; kept as it is",
                 {{"transaction", journal.id}});
        return fail(AppError::recovery(kJournalDamaged));
    }

    // A live guard of this process, or another process that may still hold the file, owns
    // it: it is no leftover.
    const auto lock_path = mutation_lock_path(manager.paths.recovery);
    if (Status s = remove_leftover_lock(lock_path); !s) return fail(s.error());
    auto lock = acquire_mutation_lock(lock_path);
    if (!lock) return fail(lock.error());

    const auto journal_path = transaction_dir(manager.paths, journal.id) / "journal.json";
    if (proof != nullptr && proof->blocked()) {
        AppError refused = refuse_blocked_restore(manager, journal, journal_path, proof->blockers);
        lock->release();
        return fail(std::move(refused));
    }
    Status rolled =
        rollback_transaction(manager, journal, journal_path, ConflictRule::ProveAllFirst);
    lock->release();
    if (!rolled) return fail(rolled.error());
    return journal;
}

}  // namespace

Result<TransactionJournal> recover_file_transaction(const TransactionManager& manager,
                                                    TransactionJournal journal) {
    return recover_with(manager, std::move(journal), nullptr);
}

Result<TransactionJournal> recover_file_transaction(const TransactionManager& manager,
                                                    TransactionJournal journal,
                                                    const RestoreProof& proof) {
    return recover_with(manager, std::move(journal), &proof);
}

Result<TransactionJournal> recover_file_transaction(const TransactionManager& manager,
                                                    std::string_view id) {
    return with_journal(manager, id, [&](TransactionJournal journal) {
        return recover_file_transaction(manager, std::move(journal));
    });
}

Result<bool> clear_stale_lock(const TransactionManager& manager) {
    return clear_stale_lock(manager.paths.recovery, manager.database);
}

Result<std::vector<RecoveryItem>> list_unfinished_transactions(const TransactionManager& manager) {
    return list_unfinished_transactions(manager.database);
}

}  // namespace tarvels
