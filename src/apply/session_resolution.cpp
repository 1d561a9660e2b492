// Keeping and restoring a session's transactions, settling a session that ended, and the
// user's answer to the question asked when a session ended.
#include "apply/session_resolution.h"

#include <algorithm>
#include <ranges>

#include "launch/fivem_process.h"
#include "support/log.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/status.h"

namespace tarvels {

std::unique_lock<std::mutex> lock_session_end() {
    static std::mutex session_end;
    return std::unique_lock<std::mutex>(session_end);
}

std::optional<LaunchedProcess> launched_process(const SessionRecord& session) {
    if (!session.fivem_pid || !session.fivem_started) return std::nullopt;
    return LaunchedProcess{*session.fivem_pid, *session.fivem_started};
}

bool session_fivem_running(const SessionRecord& session) {
    return is_fivem_running(session.fivem_executable, launched_process(session));
}

Result<std::vector<TransactionOutcome>> keep_session_transactions(
    const AppState& state, const std::vector<std::string>& transaction_ids) {
    std::vector<TransactionOutcome> outcomes;
    for (const std::string& id : transaction_ids) {
        auto outcome = keep_by_kind(state, id);
        if (!outcome) return fail(outcome.error());
        outcomes.push_back(std::move(*outcome));
    }
    return outcomes;
}

Result<std::vector<TransactionOutcome>> restore_session_transactions(
    const AppState& state, const std::vector<std::string>& transaction_ids) {
    // Held over the whole proof and restore: nothing can change a transaction in between.
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());

    // Every transaction of the launch is proven before any is undone: a launch half undone
    // (its pack's links put back, its file kept as the game rewrote it) would be a state the
    // user never chose, and every text about it would be wrong.
    std::vector<TransactionJudgement> judged;
    std::vector<std::string> blockers;
    for (const std::string& id : std::views::reverse(transaction_ids)) {
        auto judgement = judge_transaction(state, id, true);
        if (!judgement) return fail(judgement.error());
        auto refused = restore_refusal(state, *judgement);
        if (!refused) return fail(refused.error());
        if (*refused) return fail(std::move(**refused));
        blockers.insert(blockers.end(), judgement->restore_blockers.begin(),
                        judgement->restore_blockers.end());
        judged.push_back(std::move(*judgement));
    }
    if (!blockers.empty()) {
        // Each blocked transaction records its conflict through its own engine's restore,
        // which proves again, records the step and writes nothing else; the others are left
        // as they are. The keep then accepts every one of them.
        for (TransactionJudgement& judgement : judged) {
            if (judgement.restore_blockers.empty()) continue;
            (void)recover_judged(state, std::move(judgement));
        }
        return fail(restore_blocked_error(blockers, kSessionRestoredNothingTail));
    }

    std::vector<TransactionOutcome> outcomes;
    // The junction transaction came after the file transaction, so it is undone first.
    for (TransactionJudgement& judgement : judged) {
        auto outcome = recover_judged(state, std::move(judgement));
        if (!outcome) return fail(outcome.error());
        outcomes.push_back(std::move(*outcome));
    }
    return outcomes;
}

void restore_session_transactions_quietly(const AppState& state,
                                          const std::vector<std::string>& transaction_ids) {
    (void)restore_session_transactions(state, transaction_ids);
}

Result<std::vector<std::string>> select_applied_transaction_ids(const DatabaseFile& database,
                                                                std::string_view profile_id) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    static const std::string sql =
        "SELECT id FROM transactions WHERE profile_id = ?1 "
        "AND status IN (" +
        status_sql_list(is_keepable) + ") ORDER BY started_at";
    std::vector<std::string> ids;
    Status read = connection->for_each_row(
        sql,
        [&](Statement& row) -> Status {
            auto id = row.column_text(0);
            if (!id) return fail(id.error());
            ids.push_back(std::move(*id));
            return {};
        },
        std::string(profile_id));
    if (!read) return fail(read.error());
    return ids;
}

Result<std::vector<std::string>> select_unfinished_ids(
    const DatabaseFile& database, const std::vector<std::string>& transaction_ids) {
    std::vector<std::string> out;
    if (transaction_ids.empty()) return out;
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    for (const std::string& id : transaction_ids) {
        auto status = connection->query_one(
            "SELECT status FROM transactions WHERE id = ?1",
            [](Statement& row) { return row.column_text(0); }, id);
        if (!status) return fail(status.error());
        if (!*status || !is_finished(status_from_text(**status))) out.push_back(id);
    }
    return out;
}

RestorePolicy restore_policy_of(const DatabaseFile& database, std::string_view profile_id) {
    auto profile = find_profile(database, profile_id);
    return profile ? profile->restore_policy : RestorePolicy::AskAfterExit;
}

std::optional<std::string_view> proven_resolution(const DatabaseFile& database,
                                                  const std::vector<std::string>& ids) {
    // Nothing was changed, so nothing was restored, and the state stays as it is.
    if (ids.empty()) return kResolutionKept;
    auto connection = database.connect();
    if (!connection) return std::nullopt;
    bool any_rolled_back = false;
    bool all_rolled_back = true;
    for (const std::string& id : ids) {
        auto status = connection->query_one(
            "SELECT status FROM transactions WHERE id = ?1",
            [](Statement& row) { return row.column_text(0); }, id);
        if (!status || !*status) return std::nullopt;
        const TransactionStatus read = status_from_text(**status);
        // The user closed it by keeping its damaged journal: nothing is left to settle, and
        // it says nothing about whether the state was restored.
        if (read == TransactionStatus::Failed) continue;
        if (read == TransactionStatus::RolledBack) {
            any_rolled_back = true;
            continue;
        }
        if (read != TransactionStatus::Completed) return std::nullopt;
        all_rolled_back = false;
    }
    return all_rolled_back && any_rolled_back ? kResolutionRestored : kResolutionKept;
}

namespace {

// Keeps or restores `ids` by a policy that is not ask_after_exit.
Status carry_out(const AppState& state, RestorePolicy policy, const std::vector<std::string>& ids) {
    if (policy == RestorePolicy::RestoreAutomatically) {
        auto restored = restore_session_transactions(state, ids);
        if (!restored) return fail(restored.error());
        return {};
    }
    auto kept = keep_session_transactions(state, ids);
    if (!kept) return fail(kept.error());
    return {};
}

// Enters the scope when the caller waits for it: the engines re-enter it on this thread, so
// nothing can slip in between the wait and the keep or restore.
Result<std::optional<MutationScope>> scope_for(const SessionEnd& end) {
    if (!end.wait_for_scope) return std::optional<MutationScope>();
    auto scope = end.wait_for_scope();
    if (!scope) return fail(scope.error());
    return std::optional<MutationScope>(std::move(*scope));
}

// The launch's own transactions: those still unfinished, under the scope.
Status carry_out_launch(const AppState& state, RestorePolicy policy, const SessionEnd& end) {
    auto scope = scope_for(end);
    if (!scope) return fail(scope.error());
    auto pending = select_unfinished_ids(state.database, *end.transaction_ids);
    if (!pending) return fail(pending.error());
    return carry_out(state, policy, *pending);
}

// The launch's own transactions, as its watcher knows them. Finished transactions stay
// finished: when none is left to settle, there is nothing to keep, restore or ask about.
// Returns whether the policy is carried out; `carried` holds what stopped it.
bool settle_launch(const AppState& state, RestorePolicy policy, const SessionEnd& end,
                   SessionSettlement& settled, Status& carried) {
    const std::vector<std::string>& ids = *end.transaction_ids;
    settled.resolution = proven_resolution(state.database, ids);
    if (settled.resolution || policy == RestorePolicy::AskAfterExit) return true;
    carried = carry_out_launch(state, policy, end);
    if (carried) settled.resolution = proven_resolution(state.database, ids);
    return settled.resolution.has_value();
}

// Without the launch's ids: every applied or session-active transaction of the profile,
// read under the scope, and the row's first transaction for what it shows once settled.
Result<bool> settle_profile(const AppState& state, std::string_view profile_id,
                            RestorePolicy policy, const SessionEnd& end, SessionSettlement& settled,
                            Status& carried) {
    std::optional<MutationScope> scope;
    if (policy != RestorePolicy::AskAfterExit) {
        auto entered = scope_for(end);
        if (!entered) {
            carried = fail(entered.error());
        } else {
            scope = std::move(*entered);
        }
    }
    std::vector<std::string> ids;
    if (carried) {
        auto read = select_applied_transaction_ids(state.database, profile_id);
        if (!read) return fail(read.error());
        ids = std::move(*read);
        if (policy != RestorePolicy::AskAfterExit) carried = carry_out(state, policy, ids);
    }
    scope.reset();
    if (!carried) return false;
    if (end.first_transaction_id &&
        std::ranges::find(ids, *end.first_transaction_id) == ids.end()) {
        ids.push_back(*end.first_transaction_id);
    }
    settled.resolution = proven_resolution(state.database, ids);
    return true;
}

// The sentences that name each file or link that stopped an automatic restore, and why;
// what each answer then does is the page's to say, beside its buttons.
std::string restore_stopped_text(const AppError& error) {
    std::string stopped = to_error_payload(error).message;
    if (stopped.ends_with(kSessionRestoredNothingTail)) {
        stopped.resize(stopped.size() - std::string_view(kSessionRestoredNothingTail).size());
    }
    return stopped;
}

}  // namespace

Result<SessionSettlement> settle_ended_session(const AppState& state, std::string_view session_id,
                                               std::string_view profile_id, RestorePolicy policy,
                                               const SessionEnd& end) {
    SessionSettlement settled;
    Status carried;
    bool done = true;
    if (end.transaction_ids) {
        done = settle_launch(state, policy, end, settled, carried);
    } else {
        auto profile = settle_profile(state, profile_id, policy, end, settled, carried);
        if (!profile) return fail(profile.error());
        done = *profile;
    }
    if (!carried && policy == RestorePolicy::RestoreAutomatically) {
        settled.restore_stopped = restore_stopped_text(carried.error());
    }

    RestorePolicy decision = policy;
    if (!done) {
        decision = RestorePolicy::AskAfterExit;
        log_warn(kReconciliationNeedsRecovery, {{"session_id", session_id}});
    }
    auto closed = end_session(state.database, session_id, restore_policy_text(decision));
    if (!closed) settled.closed = fail(closed.error());
    return settled;
}

Result<std::vector<TransactionOutcome>> resolve_session(const AppState& state,
                                                        std::string_view profile_id,
                                                        std::string_view decision) {
    auto ids = select_applied_transaction_ids(state.database, profile_id);
    if (!ids) return fail(ids.error());
    if (decision == kSessionDecisionKeep) return keep_session_transactions(state, *ids);
    if (decision == kSessionDecisionRestore) return restore_session_transactions(state, *ids);
    return fail(AppError::validation(kSessionDecisionUnknown));
}

}  // namespace tarvels
