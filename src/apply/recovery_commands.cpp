// The table of operations of each transaction kind, the finder that picks one by the
// journal's kind, and the recovery commands' bodies.
#include "apply/recovery_commands.h"

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "platform/platform.h"
#include "support/json.h"
#include "support/log.h"
#include "support/path_text.h"
#include "support/time.h"
#include "support/uuid.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/mutation_lock.h"
#include "transactions/records.h"
#include "transactions/recovery.h"
#include "transactions/status.h"
#include "visual_packs/junctions/junction_journal.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels {
namespace {

// Why a journal cannot be acted on, when it cannot: missing, no regular file, or not
// understood as a journal of its kind.
using Damage = std::optional<std::string>;

// What is asked of a transaction whose journal is judged.
enum class Asked { Keep, Restore };

// A journal further along than its row is one whose row write failed or was cut short; a
// row is never moved back.
bool journal_ahead(TransactionStatus row, TransactionStatus journal) {
    return transaction_progress(journal) > transaction_progress(row);
}

// Where a journal stands, and how its row is brought there.
struct JournalProgress {
    TransactionStatus status;
    std::function<Status()> save_row;
};

// The operations of one kind of transaction, each through that kind's engine.
struct TransactionKind {
    // applied -> session_active.
    Status (*begin_session)(const AppState& state, std::string_view id);
    // -> completed, the changes left as they are.
    Result<TransactionOutcome> (*keep)(const AppState& state, std::string_view id);
    // -> rolled_back, or the status of a transaction that had already ended.
    Result<TransactionOutcome> (*recover)(const AppState& state, std::string_view id);
    // Nothing when the journal cannot be read or understood.
    std::optional<JournalProgress> (*read_progress)(const AppState& state, std::string_view id);
    // Whether the journal is damaged beyond what the asked operation can act on; the error
    // of a read that failed for another reason (EIO, permissions), which may pass.
    Result<Damage> (*damage)(const AppState& state, std::string_view id, Asked asked);
};

// A journal that is gone or is no file at all, as opposed to one that could not be read
// just now (a failing disk, permissions), which is reported and never taken for damage.
bool missing_or_no_file(const AppError& e) {
    if (e.kind != ErrorKind::Io) return false;
    switch (e.code) {
        case ENOENT:
        case ENOTDIR:
        case EISDIR:
        case EINVAL:
        case ELOOP:
            return true;
        default:
            return false;
    }
}

// The damage a failed read of a journal shows, or that read's error when it shows none.
Result<Damage> damage_of(const AppError& e) {
    if (e.kind == ErrorKind::Serialization) return Damage("not a journal of its kind");
    if (missing_or_no_file(e)) return Damage("missing or not a file");
    return fail(e);
}

TransactionManager manager_of(const AppState& state) {
    return new_transaction_manager(clone_app_paths(state.paths), state.database.path());
}

Status begin_session_files(const AppState& state, std::string_view id) {
    auto journal = begin_session(manager_of(state), id);
    if (!journal) return fail(journal.error());
    return {};
}

Result<TransactionOutcome> keep_files(const AppState& state, std::string_view id) {
    auto journal = complete_transaction(manager_of(state), id);
    if (!journal) return fail(journal.error());
    return TransactionOutcome{journal->id,
                              std::string(transaction_status_text(TransactionStatus::Completed))};
}

Result<TransactionOutcome> recover_files(const AppState& state, std::string_view id) {
    auto journal = recover_file_transaction(manager_of(state), id);
    if (!journal) return fail(journal.error());
    // A transaction that had already ended (kept by the session's end while the page asked
    // for a restore) is returned as it is: its own status says what happened, not a
    // rollback that never ran.
    return TransactionOutcome{journal->id, std::string(transaction_status_text(journal->status))};
}

Result<Damage> damage_files(const AppState& state, std::string_view id, Asked asked) {
    auto journal = read_journal(state.paths.recovery, id);
    if (!journal) {
        // Another transaction's journal, or one of another format version.
        if (journal.error() == AppError::recovery(kJournalMismatch)) {
            return Damage("another transaction or format");
        }
        return damage_of(journal.error());
    }
    // Neither a keep nor a restore can act on a journal without operations (which the
    // engine never writes) whose status no keep accepts.
    const TransactionStatus status = journal->status;
    if (asked == Asked::Keep && journal->operations.empty() && !is_keepable(status) &&
        !is_finished(status)) {
        return Damage("no operation");
    }
    return Damage();
}

std::optional<JournalProgress> progress_files(const AppState& state, std::string_view id) {
    auto journal = read_journal(state.paths.recovery, id);
    if (!journal) return std::nullopt;
    const TransactionStatus status = journal->status;
    return JournalProgress{status,
                           [database = state.database.path(), journal = std::move(*journal)] {
                               return update_transaction_rows(database, journal);
                           }};
}

// What a kept or recovered junction journal answers. The engine has just written or
// accepted its status, so it is one of ours; a journal without one is refused, not
// reported with a status it does not have.
Result<TransactionOutcome> junction_outcome(const JunctionJournal& journal) {
    if (!journal.status) return fail(AppError::recovery(kJunctionJournalInvalid));
    return TransactionOutcome{journal.id, std::string(transaction_status_text(*journal.status))};
}

Status begin_session_junction(const AppState& state, std::string_view id) {
    auto journal = begin_junction_session(state, id);
    if (!journal) return fail(journal.error());
    return {};
}

Result<TransactionOutcome> keep_junction(const AppState& state, std::string_view id) {
    auto journal = complete_junction_transaction(state, id);
    if (!journal) return fail(journal.error());
    return junction_outcome(*journal);
}

Result<TransactionOutcome> recover_junction(const AppState& state, std::string_view id) {
    auto journal = recover_junction_transaction(state, id);
    if (!journal) return fail(journal.error());
    return junction_outcome(*journal);
}

Result<Damage> damage_junction(const AppState& state, std::string_view id, Asked asked) {
    auto journal = read_junction_journal(junction_journal_path(state.paths.recovery, id));
    if (!journal) return damage_of(journal.error());
    if (journal->id != id || journal->schema_version != 1 ||
        !is_junction_kind(journal->journal_kind)) {
        return Damage("another transaction or format");
    }
    // A restore takes a status none of ours as interrupted, undoes what the disk proves was
    // done, and refuses the rest with its own message.
    if (asked == Asked::Restore) return Damage();
    // A keep cannot say what it keeps beside a status none of ours, nor beside a journal
    // that the restore refuses and no keep accepts.
    if (!journal->status) return Damage("status none of ours");
    const TransactionStatus status = *journal->status;
    if (!is_keepable(status) && !is_finished(status) && !describes_its_changes(*journal)) {
        return Damage("does not describe its changes");
    }
    return Damage();
}

// A journal whose status is not one of ours is a damaged file, like one that cannot be read.
std::optional<JournalProgress> progress_junction(const AppState& state, std::string_view id) {
    auto journal = read_junction_journal(junction_journal_path(state.paths.recovery, id));
    if (!journal || journal->id != id) return std::nullopt;
    const std::optional<TransactionStatus> status = journal->status;
    if (!status) return std::nullopt;
    return JournalProgress{
        *status, [database = state.database.path(), journal = std::move(*journal), status] {
            return update_transaction_status(database, journal.id, *status, journal.updated_at,
                                             journal.current_step);
        }};
}

constexpr TransactionKind kFileKind{begin_session_files, keep_files, recover_files, progress_files,
                                    damage_files};
constexpr TransactionKind kJunctionKind{begin_session_junction, keep_junction, recover_junction,
                                        progress_junction, damage_junction};

// The operations of the transaction's kind, read from its journal once. A kind text that is
// none of ours names no engine: the journal is not understood (Serialization).
Result<const TransactionKind*> find_transaction_kind(const AppPaths& paths, std::string_view id) {
    auto kind = read_journal_kind(paths, id);
    if (!kind) return fail(kind.error());
    if (is_junction_kind(*kind)) return &kJunctionKind;
    if (*kind == kJournalKindFiles) return &kFileKind;
    return fail(AppError::serialization("unknown journal kind"));
}

// Whether the journal of `id` is damaged beyond what `asked` can act on, given the kind
// lookup already made. An id that is no UUID and a read that failed for another reason are
// returned as errors.
Result<Damage> journal_damage(const AppState& state, std::string_view id, Asked asked,
                              const Result<const TransactionKind*>& kind) {
    if (!kind) {
        if (kind.error().kind == ErrorKind::Transaction) return fail(kind.error());
        return damage_of(kind.error());
    }
    return (*kind)->damage(state, id, asked);
}

// The transaction's row, when it is unfinished.
Result<std::optional<RecoveryItem>> unfinished_row(const AppState& state, std::string_view id) {
    auto items = list_unfinished_transactions(state.database.path());
    if (!items) return fail(items.error());
    auto found = std::ranges::find(*items, id, &RecoveryItem::transaction_id);
    if (found == items->end()) return std::optional<RecoveryItem>();
    return std::optional<RecoveryItem>(std::move(*found));
}

// Moves `entry` aside to `aside` in one step that never replaces anything, and makes the
// move outlive a power loss.
Status move_aside(const std::filesystem::path& entry, const std::filesystem::path& aside) {
    auto& os = platform::os();
    if (auto moved = os.move_no_replace(entry, aside); !moved) return fail(io_error(moved.error()));
    if (auto synced = os.sync_dir(aside.parent_path()); !synced) {
        return fail(io_error(synced.error()));
    }
    return {};
}

// Ends an unfinished transaction whose journal is damaged, touching nothing outside the
// data folder: the journal (or whatever stands in the transaction folder's place) is set
// aside under a name no reader takes for a journal, never deleted, then the row is closed
// "failed": it claims neither a keep nor a restore. Nothing (the old error then stands) when
// the transaction has no unfinished row.
Result<std::optional<TransactionOutcome>> close_damaged(const AppState& state, std::string_view id,
                                                        const std::string& damage) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    auto row = unfinished_row(state, id);
    if (!row) return fail(row.error());
    if (!*row) return std::optional<TransactionOutcome>();

    auto& os = platform::os();
    const std::filesystem::path folder = transaction_dir(state.paths, id);
    const std::string mark = ".damaged-" + new_uuid_v7();
    std::optional<std::filesystem::path> aside;
    auto at_folder = os.entry_kind(folder);
    if (!at_folder) return fail(io_error(at_folder.error()));
    if (*at_folder == platform::EntryKind::Directory) {
        const std::filesystem::path journal = folder / "journal.json";
        auto at_journal = os.entry_kind(journal);
        if (!at_journal) return fail(io_error(at_journal.error()));
        if (*at_journal != platform::EntryKind::Missing) aside = folder / ("journal.json" + mark);
        if (aside) {
            if (Status s = move_aside(journal, *aside); !s) return fail(s.error());
        }
    } else if (*at_folder != platform::EntryKind::Missing) {
        aside = folder.parent_path() / (std::string(id) + mark);
        if (Status s = move_aside(folder, *aside); !s) return fail(s.error());
    }

    if (Status s = update_transaction_status(state.database.path(), id, TransactionStatus::Failed,
                                             now_rfc3339(), kStepJournalSetAside);
        !s) {
        return fail(s.error());
    }
    log_warn("damaged transaction journal set aside; transaction closed as failed",
             {{"transaction", std::string(id)},
              {"damage", damage},
              {"set_aside_as", aside ? path_text_lossy(*aside) : std::string("nothing")}});
    return std::optional<TransactionOutcome>(TransactionOutcome{
        std::string(id), std::string(transaction_status_text(TransactionStatus::Failed))});
}

// Brings one unfinished row in line with its journal, of either kind. A journal that cannot
// be read or understood is a damaged file: its row stays as it is, in the recovery list,
// for the user to restore or keep.
Status converge_row(const AppState& state, const RecoveryItem& item) {
    auto kind = find_transaction_kind(state.paths, item.transaction_id);
    if (!kind) return {};
    auto journal = (*kind)->read_progress(state, item.transaction_id);
    if (!journal || !journal_ahead(item.status, journal->status)) return {};
    return journal->save_row();
}

}  // namespace

nlohmann::ordered_json transaction_outcome_json(const TransactionOutcome& outcome) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["transactionId"] = outcome.transaction_id;
    out["status"] = outcome.status;
    return out;
}

nlohmann::ordered_json to_reply_json(const std::vector<TransactionOutcome>& outcomes) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const TransactionOutcome& outcome : outcomes) {
        out.push_back(transaction_outcome_json(outcome));
    }
    return out;
}

Result<std::string> read_journal_kind(const AppPaths& paths, std::string_view transaction_id) {
    // A UUID holds no separator and no "..", so the id cannot lead the path elsewhere.
    if (!parse_uuid(transaction_id)) {
        return fail(AppError::transaction(kTransactionIdInvalid));
    }
    auto bytes = platform::os().read_regular_file(journal_file_path(paths.recovery, transaction_id),
                                                  std::numeric_limits<std::uint64_t>::max(), false);
    if (!bytes) return fail(io_error(bytes.error()));
    auto document = parse_strict(*bytes);
    if (!document) return fail(AppError::serialization(document.error()));
    if (document->is_object()) {
        auto member = document->find("journalKind");
        if (member != document->end() && member->is_string()) {
            return member->get<std::string>();
        }
    }
    return std::string(kJournalKindFiles);
}

Status begin_session_by_kind(const AppState& state, std::string_view transaction_id) {
    auto kind = find_transaction_kind(state.paths, transaction_id);
    if (!kind) return fail(kind.error());
    return (*kind)->begin_session(state, transaction_id);
}

Result<TransactionOutcome> recover_by_kind(const AppState& state, std::string_view transaction_id) {
    auto kind = find_transaction_kind(state.paths, transaction_id);
    // Nothing of FiveM's is ever touched without a journal that says what was changed.
    auto damage = journal_damage(state, transaction_id, Asked::Restore, kind);
    if (!damage) return fail(damage.error());
    if (*damage) {
        auto row = unfinished_row(state, transaction_id);
        if (!row) return fail(row.error());
        if (*row) return fail(AppError::recovery(kDamagedJournalNoRestore));
    }
    if (!kind) return fail(kind.error());
    return (*kind)->recover(state, transaction_id);
}

Result<TransactionOutcome> keep_by_kind(const AppState& state, std::string_view transaction_id) {
    auto kind = find_transaction_kind(state.paths, transaction_id);
    auto damage = journal_damage(state, transaction_id, Asked::Keep, kind);
    if (!damage) return fail(damage.error());
    if (*damage) {
        auto closed = close_damaged(state, transaction_id, **damage);
        if (!closed) return fail(closed.error());
        if (*closed) return std::move(**closed);
    }
    if (!kind) return fail(kind.error());
    return (*kind)->keep(state, transaction_id);
}

void mark_damaged_journals(const AppState& state, std::vector<RecoveryItem>& items) {
    for (RecoveryItem& item : items) {
        if (!item.rollback_possible) continue;
        auto kind = find_transaction_kind(state.paths, item.transaction_id);
        auto damage = journal_damage(state, item.transaction_id, Asked::Restore, kind);
        if (damage && *damage) item.rollback_possible = false;
    }
}

void converge_unfinished_rows(const AppState& state) {
    // While another thread of this process works on transactions, its own saves are the
    // ones to trust: a row read now could be overtaken by the next one.
    auto scope = enter_mutation_scope();
    if (!scope) return;
    auto items = list_unfinished_transactions(state.database.path());
    if (!items) {
        log_warn("unfinished transactions could not be read to bring their rows in line",
                 {{"error", debug_text(items.error())}});
        return;
    }
    // A row that cannot be written stays one step behind; the others still move on, and
    // the report that follows is not refused for it.
    for (const RecoveryItem& item : *items) {
        if (Status s = converge_row(state, item); !s) {
            log_warn("transaction row could not be brought in line with its journal",
                     {{"transaction", item.transaction_id}, {"error", debug_text(s.error())}});
        }
    }
}

Result<std::vector<RecoveryItem>> list_recovery(const AppState& state) {
    converge_unfinished_rows(state);
    auto items = list_unfinished_transactions(manager_of(state));
    if (!items) return fail(items.error());
    mark_damaged_journals(state, *items);
    return items;
}

}  // namespace tarvels
