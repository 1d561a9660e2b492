// The file-transaction engine: apply, verify and roll back under the lock and the journal.
#include "transactions/engine.h"

#include <errno.h>

#include <system_error>

#include "db/database.h"
#include "lib/atomic_write.h"
#include "lib/path_safety.h"
#include "platform/path_rules.h"
#include "platform/platform.h"
#include "support/log.h"
#include "support/time.h"
#include "support/uuid.h"
#include "transactions/mutation_lock.h"
#include "transactions/records.h"

namespace tarvels {
namespace {

Status at_fault_point(const TransactionManager& m, FaultStep step) {
    if (m.fault_point) return m.fault_point(step);
    return {};
}

Status insert_rows(const TransactionManager& m, const TransactionJournal& journal,
                   const std::filesystem::path& journal_path) {
    if (Status s = at_fault_point(m, FaultStep::InsertTransactionRows); !s) return s;
    return insert_transaction_rows(m.database, journal, journal_path);
}

Status update_rows(const TransactionManager& m, const TransactionJournal& journal) {
    if (Status s = at_fault_point(m, FaultStep::UpdateTransactionRows); !s) return s;
    return update_transaction_rows(m.database, journal);
}

// Writes the journal with its updatedAt already set, then the rows.
Status write_then_mirror(const TransactionManager& m, const TransactionJournal& journal,
                         const std::filesystem::path& journal_path) {
    if (Status s = write_journal(journal_path, journal); !s) return s;
    return update_rows(m, journal);
}

void set_operation_status(TransactionJournal& journal, JournalOperation& op,
                          OperationStatus status) {
    op.status = status;
    op.updated_at = now_rfc3339();
    journal.updated_at = now_rfc3339();
}

Result<std::filesystem::path> operation_target(const JournalOperation& op) {
    auto approved = resolve_within_root(op.target_root, op.target_root / op.target_relative);
    if (!approved) return fail(approved.error());
    if (Status ok = revalidate_approved_path(*approved); !ok) return fail(ok.error());
    return approved->path;
}

// What the target must hold for the rollback to put the snapshot back over it; nullopt
// restores without comparing.
Result<std::optional<std::string>> expected_current_hash(const JournalOperation& op,
                                                         const std::filesystem::path& target) {
    auto kind = platform::os().follow_kind(target);
    if (!kind || *kind == platform::EntryKind::Missing) {
        // A target that did not exist before and is gone again is already back in its
        // prior state (for instance removed by a rollback that was then interrupted).
        if (!op.hash_before) return std::optional<std::string>();
        return op.hash_after;
    }
    auto digest = hash_file_hex(target);
    if (!digest) return fail(digest.error());
    // The file already holds its snapshot content (a rollback interrupted after restoring
    // it, before its journal said so): writing the same bytes back overwrites nothing, and
    // without this the transaction could never be recovered.
    if (op.hash_before && digest->hash == *op.hash_before) return op.hash_before;
    if (op.status == OperationStatus::Applied) return op.hash_after;
    if (op.hash_after) return op.hash_after;
    if (digest->hash == op.source_object_hash) return op.source_object_hash;
    return fail(AppError::recovery(kFileChangedAfterCrash));
}

const SnapshotEntry* find_entry(const std::vector<SnapshotEntry>& entries,
                                const std::filesystem::path& root,
                                const std::filesystem::path& relative) {
    for (const auto& e : entries) {
        if (same_path(e.approved_root, root) && same_path(e.relative_path, relative)) return &e;
    }
    return nullptr;
}

bool to_undo(const JournalOperation& op) {
    return op.status == OperationStatus::Applying || op.status == OperationStatus::Applied;
}

}  // namespace

DatabaseKeepAlive::DatabaseKeepAlive(const std::filesystem::path& database) {
    if (auto c = open_connection(database)) connection_ = std::move(*c);
}

TransactionManager new_transaction_manager(AppPaths paths, std::filesystem::path database) {
    SnapshotStore store{clone_app_paths(paths), database};
    return TransactionManager{std::move(paths), std::move(database), std::move(store), {}};
}

namespace {

// A snapshot that can no longer give back what it held: its manifest or one of its objects
// gone, unreadable as a manifest, or not the snapshot named. A read that failed for another
// reason (a failing disk) is no finding about the snapshot.
bool snapshot_gone(const AppError& e) {
    switch (e.kind) {
        case ErrorKind::Snapshot:
        case ErrorKind::Serialization:
            return true;
        case ErrorKind::Io:
            return e.code == ENOENT || e.code == ENOTDIR || e.code == EISDIR || e.code == EINVAL;
        default:
            return false;
    }
}

std::string blocker(const std::filesystem::path& relative, const char* tail) {
    return std::string(kConflictHead) + target_display_name(relative) + tail;
}

// "Conflit détecté pour CitizenFX.ini : <what> ne peut pas être lu (<cause>)."
std::string unreadable(const std::filesystem::path& relative, const char* what,
                       const AppError& cause) {
    return blocker(relative, what) + read_failure_cause(cause) + kBlockerReadFailedEnd;
}

// A folder that is gone, or whose place another kind of entry took, as opposed to one that
// could not be looked at (its own or a parent's permissions, a failing disk).
bool absent(int err) {
    return err == ENOENT || err == ENOTDIR;
}

// What stands at FiveM's side of one operation: its folders, the entry at the file's place,
// and whether that entry is what the restore expects. Every finding is added to `out`.
void target_blockers(const JournalOperation& op, std::vector<std::string>& out) {
    auto& os = platform::os();
    const std::filesystem::path target = op.target_root / op.target_relative;
    // FiveM's folder moved or reinstalled elsewhere: nothing can be written where the file
    // was, and the path checks would refuse the missing root anyway.
    for (const std::filesystem::path& folder : {op.target_root, target.parent_path()}) {
        auto kind = os.follow_kind(folder);
        if (!kind && !absent(kind.error().err)) {
            out.push_back(
                unreadable(op.target_relative, kBlockerFolderUnreadable, io_error(kind.error())));
            return;
        }
        if (!kind || *kind != platform::EntryKind::Directory) {
            out.push_back(blocker(op.target_relative, kBlockerFolderGoneTail));
            return;
        }
    }
    // The file's own entry, not followed: a link is said to be one, never read through.
    auto own = os.entry_kind(target);
    if (!own) {
        out.push_back(
            unreadable(op.target_relative, kBlockerFolderUnreadable, io_error(own.error())));
        return;
    }
    if (*own == platform::EntryKind::AbsoluteLink || *own == platform::EntryKind::RelativeLink) {
        out.push_back(blocker(op.target_relative, kBlockerLinkTail));
        return;
    }
    if (*own != platform::EntryKind::Missing && *own != platform::EntryKind::RegularFile) {
        out.push_back(blocker(op.target_relative, kBlockerNotAFileTail));
        return;
    }
    if (auto approved = operation_target(op); !approved) {
        out.push_back(
            approved.error().kind == ErrorKind::Path
                ? blocker(op.target_relative, kBlockerFolderGoneTail)
                : unreadable(op.target_relative, kBlockerFolderUnreadable, approved.error()));
        return;
    }
    auto expected = expected_current_hash(op, target);
    if (!expected) {
        out.push_back(
            expected.error() == AppError::recovery(kFileChangedAfterCrash)
                ? blocker(op.target_relative, kBlockerChangedAfterCrashTail)
                : unreadable(op.target_relative, kBlockerFileUnreadable, expected.error()));
        return;
    }
    // Judged from the operation's own place, so that it is judged whatever the snapshot
    // still holds.
    SnapshotEntry place;
    place.approved_root = op.target_root;
    place.relative_path = op.target_relative;
    auto conflict = restore_conflict(place, *expected);
    if (!conflict) {
        out.push_back(unreadable(op.target_relative, kBlockerFileUnreadable, conflict.error()));
    } else if (*conflict) {
        out.push_back(std::move(**conflict));
    }
}

}  // namespace

std::string read_failure_cause(const AppError& error) {
    if (error.kind == ErrorKind::Io && error.code != 0) {
        return std::error_code(error.code, std::generic_category()).message();
    }
    switch (error.kind) {
        case ErrorKind::Database:
            return "base de données inaccessible";
        case ErrorKind::Io:
            return "erreur d’entrée-sortie";
        case ErrorKind::Serialization:
            return "contenu illisible";
        default: {
            // A French sentence of ours: without its final period inside the parentheses.
            std::string text = error.text;
            if (!text.empty() && text.back() == '.') text.pop_back();
            return text;
        }
    }
}

Result<std::vector<std::string>> file_restore_blockers(const TransactionManager& manager,
                                                       const TransactionJournal& journal) {
    std::vector<std::string> blockers;
    auto manifest = load_manifest(manager.store, journal.recovery_snapshot_id);
    for (const JournalOperation& op : journal.operations) {
        if (!to_undo(op)) continue;
        // The snapshot's side: what the file is to become again.
        if (!manifest) {
            blockers.push_back(
                snapshot_gone(manifest.error())
                    ? blocker(op.target_relative, kBlockerSnapshotGoneTail)
                    : unreadable(op.target_relative, kBlockerBackupUnreadable, manifest.error()));
        } else if (find_entry(manifest->entries, op.target_root, op.target_relative) == nullptr) {
            blockers.push_back(blocker(op.target_relative, kBlockerNotInSnapshotTail));
        }
        // FiveM's side, judged whatever the snapshot holds, so that two damages at once are
        // both named.
        target_blockers(op, blockers);
    }
    return blockers;
}

AppError restore_blocked_error(const std::vector<std::string>& blockers, std::string_view tail) {
    std::string message;
    for (const std::string& sentence : blockers) {
        message += message.empty() ? sentence : " " + sentence;
    }
    return AppError::recovery(message + std::string(tail), kSuggestKeepAfterConflict);
}

AppError refuse_blocked_restore(const TransactionManager& manager, TransactionJournal& journal,
                                const std::filesystem::path& journal_path,
                                const std::vector<std::string>& blockers) {
    // Lets the user keep the transaction as the disk holds it. Should this write fail, the
    // next restore meets the same blockers and records them then.
    journal.current_step = kStepRestoreConflict;
    if (Status s = persist_journal(manager, journal, journal_path); !s) {
        log_warn("restore conflict could not be recorded",
                 {{"transaction", journal.id}, {"error", debug_text(s.error())}});
    }
    return restore_blocked_error(blockers, kRestoredNothingTail);
}

Result<std::vector<JournalOperation>> build_journal_operations(
    const std::vector<FileReplacement>& items, const std::vector<SnapshotEntry>& entries) {
    std::vector<JournalOperation> ops;
    ops.reserve(items.size());
    for (const auto& item : items) {
        auto relative = platform::path_relative_to(item.target, item.approved_root);
        if (!relative) return fail(AppError::path(kPathIncoherent));
        // Entries are sorted by path and items are not: pair each item with its own
        // target's entry, never by position.
        const SnapshotEntry* entry = find_entry(entries, item.approved_root, *relative);
        if (entry == nullptr) return fail(AppError::snapshot(kSnapshotEntryIncoherent));
        JournalOperation op;
        op.id = new_uuid_v7();
        op.position = ops.size();
        op.target_root = item.approved_root;
        op.target_relative = *relative;
        op.source_object_hash = item.source_object_hash;
        op.hash_before = entry->object_hash;
        op.backup_object_hash = entry->object_hash;
        op.existed_before = entry->existed;
        op.status = OperationStatus::Planned;
        op.updated_at = now_rfc3339();
        ops.push_back(std::move(op));
    }
    return ops;
}

Status persist_journal(const TransactionManager& manager, TransactionJournal& journal,
                       const std::filesystem::path& journal_path) {
    journal.updated_at = now_rfc3339();
    return write_then_mirror(manager, journal, journal_path);
}

Status apply_operations(const TransactionManager& manager, TransactionJournal& journal,
                        const std::filesystem::path& journal_path) {
    for (auto& op : journal.operations) {
        set_operation_status(journal, op, OperationStatus::Applying);
        if (Status s = write_then_mirror(manager, journal, journal_path); !s) return s;

        auto target = operation_target(op);
        if (!target) return fail(target.error());
        if (Status w = write_object_to(manager.store, op.source_object_hash, *target); !w) {
            return w;
        }
        auto digest = hash_file_hex(*target);
        if (!digest) return fail(digest.error());
        if (digest->hash != op.source_object_hash) {
            return fail(AppError::transaction(kTransactionVerifyFailed));
        }

        op.hash_after = digest->hash;
        set_operation_status(journal, op, OperationStatus::Applied);
        if (Status s = write_then_mirror(manager, journal, journal_path); !s) return s;
    }
    return {};
}

Status rollback_transaction(const TransactionManager& manager, TransactionJournal& journal,
                            const std::filesystem::path& journal_path, ConflictRule rule) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());

    if (rule == ConflictRule::ProveAllFirst) {
        auto blockers = file_restore_blockers(manager, journal);
        if (!blockers) return fail(blockers.error());
        if (!blockers->empty()) {
            return fail(refuse_blocked_restore(manager, journal, journal_path, *blockers));
        }
    }

    // Every file to put back must be in the snapshot before anything is written: a journal
    // naming a target the snapshot lacks stops here, with nothing half restored.
    auto manifest = load_manifest(manager.store, journal.recovery_snapshot_id);
    if (!manifest) return fail(manifest.error());
    for (const JournalOperation& op : journal.operations) {
        if (to_undo(op) &&
            find_entry(manifest->entries, op.target_root, op.target_relative) == nullptr) {
            return fail(AppError::recovery(kRollbackTargetMissing));
        }
    }

    journal.status = TransactionStatus::Restoring;
    journal.current_step = "restoring";
    if (Status s = persist_journal(manager, journal, journal_path); !s) return s;

    for (auto it = journal.operations.rbegin(); it != journal.operations.rend(); ++it) {
        JournalOperation& op = *it;
        if (!to_undo(op)) continue;
        const SnapshotEntry* entry =
            find_entry(manifest->entries, op.target_root, op.target_relative);
        auto expected = expected_current_hash(op, op.target_root / op.target_relative);
        if (!expected) return fail(expected.error());
        if (Status s = restore_entry(manager.store, *entry, *expected); !s) return s;
        set_operation_status(journal, op, OperationStatus::Restored);
        if (Status s = write_then_mirror(manager, journal, journal_path); !s) return s;
    }

    journal.status = TransactionStatus::RolledBack;
    journal.current_step = "rolled_back";
    return persist_journal(manager, journal, journal_path);
}

Result<TransactionJournal> apply_transaction(const TransactionManager& manager,
                                             const std::optional<std::string>& profile_id,
                                             std::vector<FileReplacement> items,
                                             FaultPoint fault_point) {
    if (items.empty()) return fail(AppError::transaction(kTransactionEmpty));
    TransactionManager with_fault;
    const TransactionManager* m = &manager;
    if (fault_point) {
        with_fault = manager;
        with_fault.fault_point = std::move(fault_point);
        m = &with_fault;
    }

    auto lock = acquire_mutation_lock(mutation_lock_path(m->paths.recovery));
    if (!lock) return fail(lock.error());
    const DatabaseKeepAlive keep_alive(m->database);

    auto unfinished = list_unfinished_transactions(m->database);
    if (!unfinished) return fail(unfinished.error());
    if (!unfinished->empty()) return fail(AppError::recovery(kTransactionPending));

    for (const auto& item : items) {
        if (Status ok = revalidate_approved_path(ApprovedPath{item.approved_root, item.target});
            !ok) {
            return fail(ok.error());
        }
        // Proves the source exists and is intact before anything is captured (hashed as a
        // stream: a source may be far larger than what memory should hold).
        auto source = object_path(m->store, item.source_object_hash);
        if (!source) return fail(source.error());
        if (Status s = check_object(*source, item.source_object_hash); !s) return fail(s.error());
    }

    auto manifest = capture_snapshot(m->store, profile_id, SnapshotKind::PreLaunchRecovery,
                                     kPreApplyReason, capture_targets(items), true);
    if (!manifest) return fail(manifest.error());

    TransactionJournal journal;
    journal.id = new_uuid_v7();
    journal.profile_id = profile_id;
    journal.status = TransactionStatus::Prepared;
    journal.started_at = now_rfc3339();
    journal.updated_at = journal.started_at;
    journal.current_step = "prepared";
    journal.recovery_snapshot_id = manifest->id;
    auto ops = build_journal_operations(items, manifest->entries);
    if (!ops) return fail(ops.error());
    journal.operations = std::move(*ops);

    const auto journal_path = journal_file_path(m->paths.recovery, journal.id);
    // The folder must outlive a power loss before the rows point at its journal.
    if (Status made = create_dirs_durably(journal_path.parent_path()); !made) {
        return fail(made.error());
    }
    if (Status s = write_journal(journal_path, journal); !s) return fail(s.error());
    if (Status s = insert_rows(*m, journal, journal_path); !s) return fail(s.error());

    journal.status = TransactionStatus::Applying;
    journal.current_step = "applying";
    if (Status s = persist_journal(*m, journal, journal_path); !s) return fail(s.error());

    Status applied = apply_operations(*m, journal, journal_path);
    if (applied) {
        journal.status = TransactionStatus::Applied;
        journal.current_step = "verified";
        if (Status s = persist_journal(*m, journal, journal_path); !s) return fail(s.error());
        return journal;
    }

    log_warn("file transaction step failed; rolling back",
             {{"transaction", journal.id}, {"error", debug_text(applied.error())}});
    journal.status = TransactionStatus::RollbackRequired;
    journal.current_step = "rollback_required";
    if (Status s = persist_journal(*m, journal, journal_path); !s) return fail(s.error());
    if (Status rolled = rollback_transaction(*m, journal, journal_path); !rolled) {
        log_warn("file transaction rollback could not be proven; lock and journal kept",
                 {{"transaction", journal.id}, {"error", debug_text(rolled.error())}});
        lock->give_up();
        return fail(AppError::recovery(kRollbackUnproven));
    }
    return fail(applied.error());
}

}  // namespace tarvels
