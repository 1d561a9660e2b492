// Session, keep and rollback of junction transactions.
#include "visual_packs/junctions/junction_recovery.h"

#include <errno.h>

#include <optional>

#include "platform/platform.h"
#include "support/uuid.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/mutation_lock.h"
#include "visual_packs/junctions/junction_primitives.h"

namespace tarvels {
namespace {

using platform::EntryKind;

AppError io_error(const platform::SysError& e) {
    return AppError::io(e.text(), e.err);
}

bool is_junction_kind(std::string_view kind) {
    return kind == kJournalKindSwitch || kind == kJournalKindAdoption;
}

struct Loaded {
    JunctionJournal journal;
    std::filesystem::path path;
};

// Only the id form the engine writes can name a journal; any other text names none, so it
// never becomes a path.
Result<Loaded> load_journal(const AppState& state, std::string_view id) {
    if (!parse_uuid(id)) {
        return fail(AppError::io("no junction journal for id " + std::string(id), ENOENT));
    }
    Loaded loaded;
    loaded.path = junction_journal_path(state.paths.recovery, id);
    auto journal = read_junction_journal(loaded.path);
    if (!journal) return fail(journal.error());
    loaded.journal = std::move(*journal);
    return loaded;
}

Result<JunctionJournal> move_status(const AppState& state, std::string_view id,
                                    bool (*accepted)(const JunctionJournal&), const char* refusal,
                                    TransactionStatus next, const char* step) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    auto loaded = load_journal(state, id);
    if (!loaded) return fail(loaded.error());
    JunctionJournal& journal = loaded->journal;
    if (journal.id != id || !accepted(journal)) return fail(AppError::transaction(refusal));
    journal.status = status_text(next);
    journal.current_step = step;
    if (Status s = save_junction_journal(state, journal, loaded->path); !s) return fail(s.error());
    return journal;
}

// Whether the entry at `p` exists at all (its own metadata can be read).
bool entry_present(const std::filesystem::path& p) {
    auto kind = platform::os().entry_kind(p);
    return kind && *kind != EntryKind::Missing;
}

bool is_real_directory(const std::filesystem::path& p) {
    auto kind = platform::os().entry_kind(p);
    return kind && *kind == EntryKind::Directory;
}

// Whether `state` is the junction that `op` made.
Result<bool> holds_operation_junction(const JunctionOperation& op, const JunctionState& state) {
    if (state.kind != JunctionStateKind::Junction) return false;
    auto target = platform::os().canonical(op.target);
    if (!target) return fail(io_error(target.error()));
    return paths_equal_ignore_case(state.target, *target);
}

// Whether the link already holds what undoing `op` puts back: an interruption between the
// undo and the save of its flag leaves exactly that, and it is nothing to overwrite.
bool holds_restored_state(const JunctionOperation& op, const JunctionState& state) {
    if (op.moved_to_target) {
        const bool real_folder = state.kind == JunctionStateKind::EmptyDirectory ||
                                 state.kind == JunctionStateKind::NonEmptyDirectory;
        return real_folder && !entry_present(op.target);
    }
    switch (op.previous.kind) {
        case JunctionStateKind::Junction:
            return state.kind == JunctionStateKind::Junction &&
                   paths_equal_ignore_case(state.target, op.previous.target);
        case JunctionStateKind::EmptyDirectory:
            return state.kind == JunctionStateKind::EmptyDirectory;
        default:
            return false;
    }
}

// Makes the recorded previous state again at a link that holds nothing.
Status put_back_previous(const JunctionOperation& op) {
    switch (op.previous.kind) {
        case JunctionStateKind::Missing:
            return {};
        case JunctionStateKind::Junction:
            return make_junction(op.previous.target, op.link);
        case JunctionStateKind::EmptyDirectory:
            if (auto made = platform::os().create_dir_exclusive(op.link); !made) {
                return fail(io_error(made.error()));
            }
            return {};
        default:
            return fail(AppError::recovery(kPreviousStateNotRestorable));
    }
}

// Moves a migrated folder back to its place, which must be free.
Status move_folder_back(const JunctionOperation& op) {
    if (entry_present(op.link)) return fail(AppError::recovery(kNativeFolderRecreated));
    if (auto moved = platform::os().move_no_replace(op.target, op.link); !moved) {
        return fail(io_error(moved.error()));
    }
    return {};
}

// Undoes one operation flagged as changed; one found already undone is left as it is.
Status undo_operation(const JunctionOperation& op) {
    auto state = probe_junction_state(op.link);
    if (!state) return fail(state.error());
    if (state->kind != JunctionStateKind::Missing) {
        auto ours = holds_operation_junction(op, *state);
        if (!ours) return fail(ours.error());
        if (!*ours) {
            if (holds_restored_state(op, *state)) return {};
            return fail(AppError::recovery(kJunctionChangedAfterCrash));
        }
        if (Status s = remove_managed_junction(op.link); !s) return s;
    }
    if (op.moved_to_target) return move_folder_back(op);
    return put_back_previous(op);
}

// The operation an interruption caught between its first change and the save of its flag.
// Undoes only what the disk proves was done; true when it undid something.
Result<bool> undo_interrupted(const JunctionJournal& journal, const JunctionOperation& op) {
    if (journal.journal_kind == kJournalKindAdoption) {
        // The one change before the first flag is the move of the real folder. The plan
        // found nothing at the target, so a real folder there is the moved one.
        if (!is_real_directory(op.target)) return false;
        if (Status s = move_folder_back(op); !s) return fail(s.error());
        return true;
    }
    auto state = probe_junction_state(op.link);
    if (!state) return fail(state.error());
    if (holds_restored_state(op, *state)) return false;
    if (state->kind == JunctionStateKind::Missing) {
        // A dangling link is not something the switch leaves behind; keep it.
        if (entry_present(op.link)) return false;
        if (op.previous.kind == JunctionStateKind::Missing) return false;
        if (Status s = put_back_previous(op); !s) return fail(s.error());
        return true;
    }
    auto ours = holds_operation_junction(op, *state);
    if (!ours) return fail(ours.error());
    if (!*ours) return false;
    if (Status s = remove_managed_junction(op.link); !s) return fail(s.error());
    if (Status s = put_back_previous(op); !s) return fail(s.error());
    return true;
}

}  // namespace

Result<JunctionJournal> begin_junction_session(const AppState& state, std::string_view id) {
    return move_status(
        state, id,
        [](const JunctionJournal& j) {
            return j.journal_kind == kJournalKindSwitch &&
                   j.status == transaction_status_text(TransactionStatus::Applied);
        },
        kJunctionSessionRefused, TransactionStatus::SessionActive, kStepSessionActive);
}

Result<JunctionJournal> complete_junction_transaction(const AppState& state, std::string_view id) {
    return move_status(
        state, id,
        [](const JunctionJournal& j) {
            return is_junction_kind(j.journal_kind) &&
                   (j.status == transaction_status_text(TransactionStatus::Applied) ||
                    j.status == transaction_status_text(TransactionStatus::SessionActive));
        },
        kJunctionCompleteRefused, TransactionStatus::Completed, kStepCompleted);
}

Result<JunctionJournal> recover_junction_transaction(const AppState& state, std::string_view id) {
    // Held from the first read to the lock's removal: no other thread of this process can
    // take, remove or give up the lock file meanwhile.
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    auto loaded = load_journal(state, id);
    if (!loaded) return fail(loaded.error());
    JunctionJournal& journal = loaded->journal;
    if (journal.id != id || !is_junction_kind(journal.journal_kind)) {
        return fail(AppError::recovery(kJunctionJournalInvalid));
    }

    // A guard still alive in this process owns the file: it is no leftover.
    if (mutation_lock_held_in_process()) return fail(AppError::recovery(kLockBusy));
    auto& os = platform::os();
    const auto lock_path = mutation_lock_path(state.paths.recovery);
    if (entry_present(lock_path)) {
        if (auto removed = os.remove_file(lock_path); !removed) {
            return fail(io_error(removed.error()));
        }
    }
    auto lock = acquire_mutation_lock(lock_path);
    if (!lock) return fail(lock.error());
    const DatabaseKeepAlive keep_alive(state.database.path());
    Status restored = restore_junctions(state, journal, loaded->path);
    lock->release();
    if (!restored) return fail(restored.error());
    return journal;
}

Status restore_junctions(const AppState& state, JunctionJournal& journal,
                         const std::filesystem::path& path) {
    const bool interrupted =
        journal.status == transaction_status_text(TransactionStatus::Applying) ||
        journal.status == transaction_status_text(TransactionStatus::Restoring);
    journal.status = status_text(TransactionStatus::Restoring);
    journal.current_step = kStepRestoring;
    if (Status s = save_junction_journal(state, journal, path); !s) return s;

    // Operations run in order and each is flagged once done, so only the first one without
    // a flag can have been caught half done; the ones after it never started.
    std::optional<std::size_t> half_done;
    if (interrupted) {
        for (std::size_t i = 0; i < journal.operations.size(); ++i) {
            const JunctionOperation& op = journal.operations[i];
            if (!op.applied && !op.moved_to_target && !op.restored) {
                half_done = i;
                break;
            }
        }
    }

    for (std::size_t i = journal.operations.size(); i-- > 0;) {
        JunctionOperation& op = journal.operations[i];
        if (op.restored) continue;
        if (op.applied || op.moved_to_target) {
            if (Status s = undo_operation(op); !s) return s;
        } else {
            if (half_done != i) continue;
            auto undone = undo_interrupted(journal, op);
            if (!undone) return fail(undone.error());
            if (!*undone) continue;
        }
        op.restored = true;
        if (Status s = save_junction_journal(state, journal, path); !s) return s;
    }

    journal.status = status_text(TransactionStatus::RolledBack);
    journal.current_step = kStepRolledBack;
    return save_junction_journal(state, journal, path);
}

}  // namespace tarvels
