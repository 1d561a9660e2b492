// Choosing the engine of a transaction by its journal kind, and the recovery commands'
// bodies.
#include "apply/recovery_commands.h"

#include <cstdint>
#include <limits>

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

// Brings one unfinished row in line with its journal, of either kind. A journal that cannot
// be read or understood (its status not one of ours) is a damaged file: its row stays as it
// is, in the recovery list, for the user to restore or keep.
Status converge_row(const AppState& state, const RecoveryItem& item) {
    auto kind = read_journal_kind(state.paths, item.transaction_id);
    if (!kind) return {};
    if (is_junction_kind(*kind)) {
        auto journal =
            read_junction_journal(junction_journal_path(state.paths.recovery, item.transaction_id));
        if (!journal || journal->id != item.transaction_id) return {};
        const std::optional<TransactionStatus> status = journal->status;
        if (!status || !journal_ahead(item.status, *status)) return {};
        return update_transaction_status(state.database.path(), journal->id,
                                         transaction_status_text(*status), journal->updated_at,
                                         journal->current_step);
    }
    auto journal = read_journal(state.paths.recovery, item.transaction_id);
    if (!journal || !journal_ahead(item.status, journal->status)) return {};
    return update_transaction_rows(state.database.path(), *journal);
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

Result<TransactionOutcome> recover_by_kind(const AppState& state, std::string_view transaction_id) {
    auto kind = read_journal_kind(state.paths, transaction_id);
    if (!kind) return fail(kind.error());
    if (is_junction_kind(*kind)) {
        auto journal = recover_junction_transaction(clone_app_state(state), transaction_id);
        if (!journal) return fail(journal.error());
        return TransactionOutcome{journal->id,
                                  std::string(transaction_status_text(*journal->status))};
    }
    const TransactionManager manager =
        new_transaction_manager(clone_app_paths(state.paths), state.database.path());
    auto journal = recover_file_transaction(manager, transaction_id);
    if (!journal) return fail(journal.error());
    // A transaction that had already ended (kept by the session's end while the page asked
    // for a restore) is returned as it is: its own status says what happened, not a
    // rollback that never ran.
    return TransactionOutcome{journal->id, std::string(transaction_status_text(journal->status))};
}

Result<TransactionOutcome> keep_by_kind(const AppState& state, std::string_view transaction_id) {
    auto kind = read_journal_kind(state.paths, transaction_id);
    if (!kind) return fail(kind.error());
    if (is_junction_kind(*kind)) {
        auto journal = complete_junction_transaction(clone_app_state(state), transaction_id);
        if (!journal) return fail(journal.error());
        return TransactionOutcome{journal->id,
                                  std::string(transaction_status_text(*journal->status))};
    }
    const TransactionManager manager =
        new_transaction_manager(clone_app_paths(state.paths), state.database.path());
    auto journal = complete_transaction(manager, transaction_id);
    if (!journal) return fail(journal.error());
    return TransactionOutcome{journal->id,
                              std::string(transaction_status_text(TransactionStatus::Completed))};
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
    const TransactionManager manager =
        new_transaction_manager(clone_app_paths(state.paths), state.database.path());
    return list_unfinished_transactions(manager);
}

}  // namespace tarvels
