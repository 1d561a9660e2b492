// Session, keep and rollback of junction transactions.
#include "visual_packs/junctions/junction_recovery.h"

#include <errno.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/log.h"
#include "support/uuid.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/mutation_lock.h"
#include "transactions/records.h"
#include "transactions/status.h"
#include "visual_packs/junctions/junction_primitives.h"
#include "visual_packs/junctions/managed_links.h"

namespace tarvels {
namespace {

using platform::EntryKind;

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
    if (journal.id != id || journal.schema_version != 1 || !accepted(journal)) {
        return fail(AppError::transaction(refusal));
    }
    journal.status = next;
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

// What a rollback needs beyond the journal: the roots that tell the program's own dangling
// links, and the native pack.
using RestoreContext = LazyManagedRoots;

// Whether `state` is the junction that `op` made.
Result<bool> holds_operation_junction(const JunctionOperation& op, const JunctionState& state) {
    if (state.kind != JunctionStateKind::Junction) return false;
    auto target = platform::os().canonical(op.target);
    if (!target) return fail(io_error(target.error()));
    return paths_equal_ignore_case(state.target, *target);
}

bool folder_exists(const std::filesystem::path& p) {
    auto kind = platform::os().follow_kind(p);
    return kind && *kind == EntryKind::Directory;
}

// Where putting back a previous link points: its recorded target while that folder exists.
// When it is gone and the link was one of ours (into a pack, since deleted), it cannot come
// back; the native pack's folder of the same name takes its place, so that FiveM finds the
// user's own content rather than nothing, and nothing is put back when the native pack has
// none (nullopt). Anyone else's link goes back as it was, pointing where it did: the user's
// own link to a drive not plugged in is theirs to keep.
Result<std::optional<std::filesystem::path>> previous_junction_target(const JunctionOperation& op,
                                                                      RestoreContext& ctx) {
    using Target = std::optional<std::filesystem::path>;
    if (folder_exists(op.previous.target)) return Target(op.previous.target);
    auto roots = ctx.get();
    if (!roots) return fail(roots.error());
    if (!is_our_link_target(op.previous.target, **roots)) return Target(op.previous.target);
    if (!(*roots)->native) return Target();
    std::filesystem::path native = *(*roots)->native / op.link.filename();
    if (folder_exists(native)) return Target(std::move(native));
    return Target();
}

// Whether `link` is a link that does not resolve and whose stored text is `target`.
bool is_dangling_link_to(const std::filesystem::path& link, const std::filesystem::path& target) {
    if (!is_dangling_link(link)) return false;
    auto text = platform::os().read_link(link);
    return text && *text == target;
}

// Whether the link already holds what undoing `op` puts back: an interruption between the
// undo and the save of its flag leaves exactly that, and it is nothing to overwrite.
Result<bool> holds_restored_state(const JunctionOperation& op, const JunctionState& state,
                                  RestoreContext& ctx) {
    if (op.moved_to_target) {
        const bool real_folder = state.kind == JunctionStateKind::EmptyDirectory ||
                                 state.kind == JunctionStateKind::NonEmptyDirectory;
        return real_folder && !entry_present(op.target);
    }
    switch (op.previous.kind) {
        case JunctionStateKind::Junction: {
            auto back = previous_junction_target(op, ctx);
            if (!back) return fail(back.error());
            if (!*back) return false;
            if (state.kind == JunctionStateKind::Missing) {
                return !folder_exists(**back) && is_dangling_link_to(op.link, **back);
            }
            if (state.kind != JunctionStateKind::Junction) return false;
            auto canonical = platform::os().canonical(**back);
            if (!canonical) return fail(io_error(canonical.error()));
            return paths_equal_ignore_case(state.target, *canonical);
        }
        case JunctionStateKind::EmptyDirectory:
            return state.kind == JunctionStateKind::EmptyDirectory;
        default:
            return false;
    }
}

// Makes the recorded previous state again at a link that holds nothing.
Status put_back_previous(const JunctionOperation& op, RestoreContext& ctx) {
    switch (op.previous.kind) {
        case JunctionStateKind::Missing:
            return {};
        case JunctionStateKind::Junction: {
            auto back = previous_junction_target(op, ctx);
            if (!back) return fail(back.error());
            if (!*back) return {};
            if (folder_exists(**back)) return make_junction(**back, op.link);
            // The user's link as it was, still pointing at a folder that is not there.
            if (auto made = platform::os().make_junction(**back, op.link); !made) {
                return fail(io_error(made.error()));
            }
            return {};
        }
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
Status undo_operation(const JunctionOperation& op, RestoreContext& ctx) {
    auto state = probe_junction_state(op.link);
    if (!state) return fail(state.error());
    if (state->kind == JunctionStateKind::Missing) {
        auto restored = holds_restored_state(op, *state, ctx);
        if (!restored) return fail(restored.error());
        if (*restored) return {};
        auto cleared = clear_dangling_managed_link(op.link, ctx);
        if (!cleared) return fail(cleared.error());
        // Someone else's link where a migrated folder goes back: the move refuses below.
        if (!*cleared && !op.moved_to_target) {
            return fail(AppError::recovery(kJunctionChangedAfterCrash));
        }
    } else {
        auto ours = holds_operation_junction(op, *state);
        if (!ours) return fail(ours.error());
        if (!*ours) {
            auto restored = holds_restored_state(op, *state, ctx);
            if (!restored) return fail(restored.error());
            if (*restored) return {};
            return fail(AppError::recovery(kJunctionChangedAfterCrash));
        }
        // Read what the put-back needs before the junction goes, so that a failed read
        // never leaves the link empty.
        if (op.previous.kind == JunctionStateKind::Junction) {
            if (auto roots = ctx.get(); !roots) return fail(roots.error());
        }
        if (Status s = remove_managed_junction(op.link); !s) return s;
    }
    if (op.moved_to_target) return move_folder_back(op);
    return put_back_previous(op, ctx);
}

// The operation an interruption caught between its first change and the save of its flag.
// Undoes only what the disk proves was done; true when it undid something.
Result<bool> undo_interrupted(const JunctionJournal& journal, const JunctionOperation& op,
                              RestoreContext& ctx) {
    if (journal.journal_kind == kJournalKindAdoption) {
        // The one change before the first flag is the move of the real folder. The plan
        // found nothing at the target, so a real folder there is the moved one.
        if (!is_real_directory(op.target)) return false;
        if (Status s = move_folder_back(op); !s) return fail(s.error());
        return true;
    }
    auto state = probe_junction_state(op.link);
    if (!state) return fail(state.error());
    auto restored = holds_restored_state(op, *state, ctx);
    if (!restored) return fail(restored.error());
    if (*restored) return false;
    if (state->kind == JunctionStateKind::Missing) {
        auto cleared = clear_dangling_managed_link(op.link, ctx);
        if (!cleared) return fail(cleared.error());
        if (!*cleared) {
            // Someone else's dangling link stands for nothing, as a missing previous state.
            if (op.previous.kind == JunctionStateKind::Missing) return false;
            return fail(AppError::recovery(kJunctionChangedAfterCrash));
        }
        if (op.previous.kind == JunctionStateKind::Missing) return true;
        if (Status s = put_back_previous(op, ctx); !s) return fail(s.error());
        return true;
    }
    auto ours = holds_operation_junction(op, *state);
    if (!ours) return fail(ours.error());
    if (!*ours) {
        // The previous state still in place has been taken for done above; anything else
        // at the link was not left by the switch.
        if (*state == op.previous) return false;
        return fail(AppError::recovery(kJunctionChangedAfterCrash));
    }
    if (Status s = remove_managed_junction(op.link); !s) return fail(s.error());
    if (Status s = put_back_previous(op, ctx); !s) return fail(s.error());
    return true;
}

// Why undoing `op` would stop at what it finds at the link, as undo_operation and
// put_back_previous judge it; nothing when the undo can go on. Changes nothing.
Result<const char*> undo_refusal(const JunctionOperation& op, RestoreContext& ctx) {
    auto state = probe_junction_state(op.link);
    if (!state) return fail(state.error());
    if (state->kind == JunctionStateKind::Missing) {
        auto restored = holds_restored_state(op, *state, ctx);
        if (!restored) return fail(restored.error());
        if (*restored) return nullptr;
        auto kind = platform::os().entry_kind(op.link);
        if (!kind || *kind != EntryKind::Missing) {
            bool ours = false;
            if (is_dangling_link(op.link)) {
                auto roots = ctx.get();
                if (!roots) return fail(roots.error());
                ours = is_dangling_managed_link(op.link, **roots);
            }
            // Someone else's link: where a migrated folder goes back, the move refuses.
            if (!ours) {
                return op.moved_to_target ? kNativeFolderRecreated : kJunctionChangedAfterCrash;
            }
        }
    } else {
        auto ours = holds_operation_junction(op, *state);
        if (!ours) return fail(ours.error());
        if (!*ours) {
            auto restored = holds_restored_state(op, *state, ctx);
            if (!restored) return fail(restored.error());
            return *restored ? nullptr : kJunctionChangedAfterCrash;
        }
    }
    if (op.moved_to_target) return nullptr;
    switch (op.previous.kind) {
        case JunctionStateKind::Missing:
        case JunctionStateKind::Junction:
        case JunctionStateKind::EmptyDirectory:
            return nullptr;
        default:
            return kPreviousStateNotRestorable;
    }
}

// Every operation the restore would undo, proven before any is: the message naming what
// stops it (each distinct sentence, then the links concerned, then kRestoredNothingTail),
// or nothing when all can be undone. The operation an interruption caught half done is
// judged by the restore itself, which takes it first. Changes nothing.
Result<std::optional<std::string>> find_undo_conflicts(const AppState& state,
                                                       const JunctionJournal& journal) {
    RestoreContext ctx(state);
    std::vector<std::string> sentences;
    std::vector<std::string> links;
    for (const JunctionOperation& op : journal.operations) {
        if (op.restored || !(op.applied || op.moved_to_target)) continue;
        auto refusal = undo_refusal(op, ctx);
        if (!refusal) return fail(refusal.error());
        if (*refusal == nullptr) continue;
        if (std::find(sentences.begin(), sentences.end(), *refusal) == sentences.end()) {
            sentences.emplace_back(*refusal);
        }
        links.push_back(redacted_junction_target(op.link));
    }
    if (sentences.empty()) return std::optional<std::string>();
    std::string message;
    for (const std::string& sentence : sentences) {
        message += message.empty() ? sentence : " " + sentence;
    }
    message += links.size() == 1 ? kConflictLinkOne : kConflictLinksMany;
    for (std::size_t i = 0; i < links.size(); ++i) message += (i ? ", " : "") + links[i];
    message += ".";
    return std::optional<std::string>(message + kRestoredNothingTail);
}

bool is_conflict(const AppError& error) {
    return error == AppError::recovery(kJunctionChangedAfterCrash) ||
           error == AppError::recovery(kNativeFolderRecreated);
}

// Lets the user keep the transaction as the disk holds it. A journal without a status of
// ours is never written back; should the write fail, the next restore records it again.
void record_restore_conflict(const AppState& state, JunctionJournal& journal,
                             const std::filesystem::path& path) {
    if (!journal.status) return;
    journal.current_step = kStepRestoreConflict;
    if (Status s = save_junction_journal(state, journal, path); !s) {
        log_warn("junction restore conflict could not be recorded",
                 {{"transaction", journal.id}, {"error", debug_text(s.error())}});
    }
}

}  // namespace

bool describes_its_changes(const JunctionJournal& journal) {
    if (journal.operations.empty()) return false;
    // Only a rollback flags an operation undone, and it says "restoring" before the first
    // flag; a status none of ours may stand for that too.
    if (journal.status && *journal.status != TransactionStatus::Restoring) {
        for (const JunctionOperation& op : journal.operations) {
            if (op.restored) return false;
        }
    }
    if (!journal.status || !is_keepable(*journal.status)) return true;
    const bool adoption = journal.journal_kind == kJournalKindAdoption;
    for (const JunctionOperation& op : journal.operations) {
        if (!op.applied || (adoption && !op.moved_to_target)) return false;
    }
    return true;
}

Result<JunctionJournal> begin_junction_session(const AppState& state, std::string_view id) {
    return move_status(
        state, id,
        [](const JunctionJournal& j) {
            return j.journal_kind == kJournalKindSwitch && j.status == TransactionStatus::Applied;
        },
        kJunctionSessionRefused, TransactionStatus::SessionActive, kStepSessionActive);
}

Result<JunctionJournal> complete_junction_transaction(const AppState& state, std::string_view id) {
    return move_status(
        state, id,
        [](const JunctionJournal& j) {
            // A restore that stopped at a conflict leaves the disk to be kept as it is,
            // whatever status it stopped at.
            const bool stopped_at_conflict =
                j.status && !is_finished(*j.status) && j.current_step == kStepRestoreConflict;
            return is_junction_kind(j.journal_kind) &&
                   ((j.status && is_keepable(*j.status)) || stopped_at_conflict);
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
    if (journal.id != id || journal.schema_version != 1 ||
        !is_junction_kind(journal.journal_kind)) {
        return fail(AppError::recovery(kJunctionJournalInvalid));
    }

    if (journal.status && is_finished(*journal.status)) {
        // Kept or already rolled back: the user's decision stands, nothing is undone again.
        // As for a file transaction, the journal is returned as read and its row brought in
        // line with it, since a failed or interrupted row write leaves the row one step
        // behind; the row only ever moves on to what the journal already says.
        if (Status s = update_transaction_status(state.database.path(), journal.id, *journal.status,
                                                 journal.updated_at, journal.current_step);
            !s) {
            return fail(s.error());
        }
        return journal;
    }

    // Nothing is touched for a journal that does not say what was changed.
    if (!describes_its_changes(journal)) return fail(AppError::recovery(kJunctionJournalInvalid));

    // A live guard of this process, or another process that may still hold the file, owns
    // it: it is no leftover.
    const auto lock_path = mutation_lock_path(state.paths.recovery);
    if (Status s = remove_leftover_lock(lock_path); !s) return fail(s.error());
    auto lock = acquire_mutation_lock(lock_path);
    if (!lock) return fail(lock.error());
    const DatabaseKeepAlive keep_alive(state.database.path());
    // All or nothing: a link someone changed since the switch stops the restore before any
    // other is touched, since half the links put back would mix two states that were never
    // on disk together.
    auto conflicts = find_undo_conflicts(state, journal);
    if (!conflicts) return fail(conflicts.error());
    if (*conflicts) {
        record_restore_conflict(state, journal, loaded->path);
        return fail(AppError::recovery(**conflicts));
    }
    Status restored = restore_junctions(state, journal, loaded->path);
    // The operation an interruption caught half done is judged only here.
    if (!restored && is_conflict(restored.error())) {
        record_restore_conflict(state, journal, loaded->path);
    }
    lock->release();
    if (!restored) return fail(restored.error());
    return journal;
}

Status restore_junctions(const AppState& state, JunctionJournal& journal,
                         const std::filesystem::path& path) {
    // A status none of ours (a damaged file) says nothing of how far the transaction got:
    // it is taken as interrupted, so that an operation it caught half done is undone as far
    // as the disk proves, never passed over.
    const bool interrupted = !journal.status || may_be_half_done(*journal.status);
    journal.status = TransactionStatus::Restoring;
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

    RestoreContext ctx(state);
    for (std::size_t i = journal.operations.size(); i-- > 0;) {
        JunctionOperation& op = journal.operations[i];
        if (op.restored) continue;
        if (op.applied || op.moved_to_target) {
            if (Status s = undo_operation(op, ctx); !s) return s;
        } else {
            if (half_done != i) continue;
            auto undone = undo_interrupted(journal, op, ctx);
            if (!undone) return fail(undone.error());
            if (!*undone) continue;
        }
        // What was undone must outlive a power loss before the journal says so.
        if (Status s = flush_parent(op.link); !s) return s;
        if (op.moved_to_target) {
            if (Status s = flush_parent(op.target); !s) return s;
        }
        op.restored = true;
        if (Status s = save_junction_journal(state, journal, path); !s) return s;
    }

    journal.status = TransactionStatus::RolledBack;
    journal.current_step = kStepRolledBack;
    return save_junction_journal(state, journal, path);
}

Status undo_failed_attempt(const AppState& state, JunctionJournal& journal,
                           const std::filesystem::path& path,
                           std::optional<std::size_t> made_here) {
    if (made_here && *made_here < journal.operations.size()) {
        const JunctionOperation& op = journal.operations[*made_here];
        auto found = probe_junction_state(op.link);
        if (!found) return fail(found.error());
        if (found->kind == JunctionStateKind::Junction) {
            if (Status s = remove_managed_junction(op.link); !s) return s;
        }
    }
    return restore_junctions(state, journal, path);
}

Result<std::vector<std::string>> junction_restore_blockers(const AppState& state,
                                                           const JunctionJournal& journal) {
    (void)state;
    (void)journal;
    return std::vector<std::string>();
}

std::optional<std::string> foreign_junction_paths(const AppState& state,
                                                  const JunctionJournal& journal) {
    (void)state;
    (void)journal;
    return std::nullopt;
}

}  // namespace tarvels
