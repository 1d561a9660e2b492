// The table of operations of each transaction kind, the finder that picks one by the
// journal's kind, and the recovery commands' bodies.
#include "apply/recovery_commands.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "platform/platform.h"
#include "support/json.h"
#include "support/log.h"
#include "support/uuid.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/mutation_lock.h"
#include "transactions/records.h"
#include "transactions/recovery.h"
#include "visual_packs/junctions/junction_journal.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels {
namespace {

constexpr std::string_view kJunctionPrefix = "junction";

// How far along its life a transaction is. The engines only move a transaction forward,
// and the journal is written before the row, so a journal further along than its row is one
// whose row write failed or was cut short. A row is never moved back.
int progress(TransactionStatus status) {
    switch (status) {
        case TransactionStatus::Prepared:
            return 0;
        case TransactionStatus::Applying:
            return 1;
        case TransactionStatus::Applied:
            return 2;
        case TransactionStatus::Launching:
            return 3;
        case TransactionStatus::SessionActive:
            return 4;
        case TransactionStatus::Restoring:
        case TransactionStatus::RollbackRequired:
            return 5;
        case TransactionStatus::Completed:
        case TransactionStatus::Failed:
        case TransactionStatus::RolledBack:
            return 6;
    }
    return 0;
}

bool journal_ahead(TransactionStatus row, TransactionStatus journal) {
    return progress(journal) > progress(row);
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
};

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

constexpr TransactionKind kFileKind{begin_session_files, keep_files, recover_files, progress_files};
constexpr TransactionKind kJunctionKind{begin_session_junction, keep_junction, recover_junction,
                                        progress_junction};

// The operations of the transaction's kind, read from its journal once.
Result<const TransactionKind*> find_transaction_kind(const AppPaths& paths, std::string_view id) {
    auto kind = read_journal_kind(paths, id);
    if (!kind) return fail(kind.error());
    return is_junction_kind(*kind) ? &kJunctionKind : &kFileKind;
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

bool is_junction_kind(std::string_view kind) {
    return kind.size() >= kJunctionPrefix.size() &&
           kind.substr(0, kJunctionPrefix.size()) == kJunctionPrefix;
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
    if (!kind) return fail(kind.error());
    return (*kind)->recover(state, transaction_id);
}

Result<TransactionOutcome> keep_by_kind(const AppState& state, std::string_view transaction_id) {
    auto kind = find_transaction_kind(state.paths, transaction_id);
    if (!kind) return fail(kind.error());
    return (*kind)->keep(state, transaction_id);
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
    return list_unfinished_transactions(manager_of(state));
}

}  // namespace tarvels
