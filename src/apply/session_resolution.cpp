// Keeping and restoring a session's transactions, settling a session that ended, and the
// user's answer to the question asked when a session ended.
#include "apply/session_resolution.h"

#include <algorithm>
#include <ranges>

#include "launch/fivem_process.h"
#include "support/log.h"
#include "support/path_text.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/records.h"
#include "transactions/recovery.h"
#include "transactions/status.h"
#include "visual_packs/junctions/junction_recovery.h"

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

namespace {

// The status text of the transaction's row; nothing when it has none.
Result<std::optional<std::string>> row_status(Connection& connection, const std::string& id) {
    return connection.query_one(
        "SELECT status FROM transactions WHERE id = ?1",
        [](Statement& row) { return row.column_text(0); }, id);
}

bool any_rolled_back(Connection& connection, const std::vector<std::string>& ids) {
    return std::ranges::any_of(ids, [&](const std::string& id) {
        auto status = row_status(connection, id);
        return status && *status &&
               **status == transaction_status_text(TransactionStatus::RolledBack);
    });
}

// What one judged transaction covers, as the user knows it: its files by name, or the pack's
// folders.
std::string covered_by(const TransactionJudgement& judgement) {
    std::vector<std::string> names;
    if (judgement.files) {
        for (const auto& operation : judgement.files->operations) {
            names.push_back(path_text_lossy(operation.target_relative.filename()));
        }
    } else if (judgement.junction) {
        std::string folders;
        for (const auto& operation : judgement.junction->operations) {
            if (!folders.empty()) folders += ", ";
            folders += path_text_lossy(operation.link.filename());
        }
        names.push_back(std::string(kSessionPackName) + " (" + folders + ")");
    }
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

std::string covered_by(const std::vector<TransactionJudgement>& judged, std::size_t from,
                       std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        const std::string names = covered_by(judged[i]);
        if (names.empty()) continue;
        if (!out.empty()) out += ", ";
        out += names;
    }
    return out;
}

// A keep or restore that stopped at judged[stopped] after the proof, having carried out
// judged[0..stopped): the cause's own sentences, then what is on disk and the way on.
AppError part_way_error(const AppError& cause, const std::vector<TransactionJudgement>& judged,
                        std::size_t stopped, const char* done, const char* not_done,
                        const char* way_on) {
    std::string message = to_error_payload(cause).message;
    if (!message.empty() && !message.ends_with('.')) message += '.';
    if (stopped > 0) message += done + covered_by(judged, 0, stopped) + ".";
    message += not_done + covered_by(judged, stopped, judged.size()) + ".";
    message += way_on;
    return AppError::recovery(std::move(message));
}

// Every transaction judged with the proof, in the order given; the judgement's own error
// (an id that is no UUID) ends it.
Result<std::vector<TransactionJudgement>> judge_all(const AppState& state,
                                                    const std::vector<std::string>& ids) {
    std::vector<TransactionJudgement> judged;
    for (const std::string& id : ids) {
        auto judgement = judge_transaction(state, id, true);
        if (!judgement) return fail(judgement.error());
        judged.push_back(std::move(*judgement));
    }
    return judged;
}

// A usable journal whose restore is neither possible nor blocked: its proof was not made.
bool unproven(const TransactionJudgement& judgement) {
    if (judgement.proven || judgement.restore_possible || !judgement.restore_blockers.empty()) {
        return false;
    }
    if (judgement.files) {
        return !is_finished(judgement.files->status) && describes_its_changes(*judgement.files);
    }
    if (judgement.junction) {
        return !(judgement.junction->status && is_finished(*judgement.junction->status)) &&
               describes_its_changes(*judgement.junction);
    }
    return false;
}

AppError kept_part_way_error(const AppError& cause, const std::vector<TransactionJudgement>& judged,
                             std::size_t stopped) {
    return part_way_error(cause, judged, stopped, kSessionKeptSoFar, kSessionNotKeptYet,
                          kSessionKeepWayOn);
}

AppError restored_part_way_error(const AppError& cause,
                                 const std::vector<TransactionJudgement>& judged,
                                 std::size_t stopped) {
    return part_way_error(cause, judged, stopped, kSessionRestoredSoFar, kSessionNotRestoredYet,
                          kSessionRestoreWayOn);
}

// A journal that already shows `end` while its row lags behind (the row's write was refused,
// by a database another writer held, say): the row is brought in line and the transaction
// counts as ended; nothing of FiveM's is touched. Nothing for any other journal.
Result<std::optional<TransactionOutcome>> already_ended(const AppState& state,
                                                        const TransactionJudgement& judgement,
                                                        TransactionStatus end) {
    using Outcome = std::optional<TransactionOutcome>;
    if (judgement.files && judgement.files->status == end) {
        Status s = update_transaction_rows(state.database.path(), *judgement.files);
        if (!s) return fail(s.error());
    } else if (judgement.junction && judgement.junction->status == end) {
        Status s = update_transaction_status(state.database.path(), judgement.id, end,
                                             judgement.junction->updated_at,
                                             judgement.junction->current_step);
        if (!s) return fail(s.error());
    } else {
        return Outcome();
    }
    return Outcome(TransactionOutcome{judgement.id, std::string(transaction_status_text(end))});
}

bool ended_as(const TransactionJudgement& judgement, TransactionStatus end) {
    return (judgement.files && judgement.files->status == end) ||
           (judgement.junction && judgement.junction->status == end);
}

// The next step of a keep or restore: the row of a journal already at `end` brought in
// line, else `step`.
Result<TransactionOutcome> ended_or(const AppState& state, const TransactionJudgement& judgement,
                                    TransactionStatus end,
                                    const std::function<Result<TransactionOutcome>()>& step) {
    auto ended = already_ended(state, judgement, end);
    if (!ended) return fail(ended.error());
    if (*ended) return std::move(**ended);
    return step();
}

}  // namespace

Result<std::vector<TransactionOutcome>> keep_session_transactions(
    const AppState& state, const std::vector<std::string>& transaction_ids) {
    // Held over the whole proof and keep: nothing can change a transaction in between.
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    auto judged = judge_all(state, transaction_ids);
    if (!judged) return fail(judged.error());
    // One that no keep accepts refuses the whole keep before anything is kept: its own
    // engine says why, and writes nothing when it refuses.
    for (const TransactionJudgement& judgement : *judged) {
        if (judgement.keep_possible || ended_as(judgement, TransactionStatus::Completed)) continue;
        auto refused = keep_by_kind(state, judgement.id);
        if (!refused) return fail(refused.error());
    }
    std::vector<TransactionOutcome> outcomes;
    for (std::size_t i = 0; i < judged->size(); ++i) {
        const TransactionJudgement& judgement = (*judged)[i];
        auto outcome = ended_or(state, judgement, TransactionStatus::Completed,
                                [&] { return keep_by_kind(state, judgement.id); });
        if (!outcome) return fail(kept_part_way_error(outcome.error(), *judged, i));
        outcomes.push_back(std::move(*outcome));
    }
    return outcomes;
}

bool any_rolled_back(const DatabaseFile& database, const std::vector<std::string>& ids) {
    auto connection = database.connect();
    return connection && any_rolled_back(*connection, ids);
}

Result<std::vector<TransactionOutcome>> restore_session_transactions(
    const AppState& state, const std::vector<std::string>& transaction_ids, bool restored_before) {
    // Held over the whole proof and restore: nothing can change a transaction in between.
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());

    // Every transaction of the launch is proven before any is undone: a launch half undone
    // (its pack's links put back, its file kept as the game rewrote it) would be a state the
    // user never chose, and every text about it would be wrong.
    std::vector<std::string> reversed(transaction_ids.rbegin(), transaction_ids.rend());
    auto judged = judge_all(state, reversed);
    if (!judged) return fail(judged.error());
    std::vector<std::string> blockers;
    for (const TransactionJudgement& judgement : *judged) {
        auto refused = restore_refusal(state, judgement);
        if (!refused) return fail(refused.error());
        if (*refused) return fail(std::move(**refused));
        if (unproven(judgement)) {
            return fail(judgement.error ? *judgement.error
                                        : AppError::recovery(kSessionRestoreUnproven));
        }
        blockers.insert(blockers.end(), judgement.restore_blockers.begin(),
                        judgement.restore_blockers.end());
    }
    if (!blockers.empty()) {
        // Each blocked transaction records its conflict through its own engine's restore,
        // which takes the proof's verdict, records the step and writes nothing else; the
        // others are left as they are. The keep then accepts every one of them.
        for (TransactionJudgement& judgement : *judged) {
            if (judgement.restore_blockers.empty()) continue;
            (void)recover_judged(state, judgement);
        }
        return fail(restore_blocked_error(blockers, restored_before
                                                        ? kSessionRestoredNothingMoreTail
                                                        : kSessionRestoredNothingTail));
    }

    std::vector<TransactionOutcome> outcomes;
    // The junction transaction came after the file transaction, so it is undone first.
    for (std::size_t i = 0; i < judged->size(); ++i) {
        const TransactionJudgement& judgement = (*judged)[i];
        auto outcome = ended_or(state, judgement, TransactionStatus::RolledBack,
                                [&] { return recover_judged(state, judgement); });
        if (!outcome) return fail(restored_part_way_error(outcome.error(), *judged, i));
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
    Connection& connection, const std::vector<std::string>& transaction_ids) {
    std::vector<std::string> out;
    for (const std::string& id : transaction_ids) {
        auto status = row_status(connection, id);
        if (!status) return fail(status.error());
        if (!*status || !is_finished(status_from_text(**status))) out.push_back(id);
    }
    return out;
}

Result<std::vector<std::string>> select_unfinished_ids(
    const DatabaseFile& database, const std::vector<std::string>& transaction_ids) {
    if (transaction_ids.empty()) return std::vector<std::string>();
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    return select_unfinished_ids(*connection, transaction_ids);
}

Result<std::vector<std::string>> launch_transaction_ids(Connection& connection,
                                                        const SessionRecord& session) {
    if (session.transaction_ids) return *session.transaction_ids;
    static const std::string sql =
        "SELECT id FROM transactions WHERE profile_id = ?1 AND started_at <= ?2 "
        "AND status NOT IN (" +
        status_sql_list(is_finished) + ") ORDER BY started_at";
    std::vector<std::string> ids;
    Status read = connection.for_each_row(
        sql,
        [&](Statement& row) -> Status {
            auto id = row.column_text(0);
            if (!id) return fail(id.error());
            ids.push_back(std::move(*id));
            return {};
        },
        session.profile_id, session.started_at);
    if (!read) return fail(read.error());
    // Once settled, the row's own transaction tells what became of the launch.
    if (session.transaction_id && std::ranges::find(ids, *session.transaction_id) == ids.end()) {
        ids.insert(ids.begin(), *session.transaction_id);
    }
    return ids;
}

Result<std::vector<std::string>> launch_transaction_ids(const DatabaseFile& database,
                                                        const SessionRecord& session) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    return launch_transaction_ids(*connection, session);
}

nlohmann::ordered_json pending_session_json(const PendingSession& pending) {
    using Json = nlohmann::ordered_json;
    Json out = Json::object();
    out["sessionId"] = pending.session_id;
    out["profileId"] = pending.profile_id;
    out["restorePolicy"] = std::string(restore_policy_text(pending.restore_policy));
    out["restoreStopped"] = pending.restore_stopped ? Json(*pending.restore_stopped) : nullptr;
    Json ids = Json::array();
    for (const std::string& id : pending.transaction_ids) ids.push_back(id);
    out["transactionIds"] = std::move(ids);
    out["partlyRestored"] = pending.partly_restored;
    return out;
}

Result<std::optional<PendingSession>> select_pending_session(Connection& connection) {
    using Pending = std::optional<PendingSession>;
    auto latest = select_latest_session(connection);
    if (!latest) return fail(latest.error());
    if (!*latest || !(*latest)->ended_at) return Pending();
    const SessionRecord& session = **latest;
    auto launch = launch_transaction_ids(connection, session);
    if (!launch) return fail(launch.error());
    auto unfinished = select_unfinished_ids(connection, *launch);
    if (!unfinished) return fail(unfinished.error());
    if (unfinished->empty()) return Pending();
    PendingSession pending;
    pending.session_id = session.id;
    pending.profile_id = session.profile_id;
    // A row closed before the program kept its policy: its decision is the best it knows.
    pending.restore_policy =
        restore_policy_named(session.restore_policy.value_or(session.restore_decision.value_or("")))
            .value_or(RestorePolicy::AskAfterExit);
    pending.restore_stopped = session.restore_stopped;
    pending.partly_restored = any_rolled_back(connection, *launch);
    pending.transaction_ids = std::move(*unfinished);
    return Pending(std::move(pending));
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
        auto status = row_status(*connection, id);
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
Status carry_out(const AppState& state, RestorePolicy policy, const std::vector<std::string>& ids,
                 bool restored_before) {
    if (policy == RestorePolicy::RestoreAutomatically) {
        auto restored = restore_session_transactions(state, ids, restored_before);
        if (!restored) return fail(restored.error());
        return {};
    }
    auto kept = keep_session_transactions(state, ids);
    if (!kept) return fail(kept.error());
    return {};
}

// The launch's transactions still unfinished, kept or restored under the scope (entered by
// the caller's wait when there is one: the engines re-enter it on this thread, so nothing
// can slip in between the wait and the keep or restore).
Status carry_out_launch(const AppState& state, RestorePolicy policy, const SessionEnd& end) {
    std::optional<MutationScope> scope;
    if (end.wait_for_scope) {
        auto entered = end.wait_for_scope();
        if (!entered) return fail(entered.error());
        scope = std::move(*entered);
    }
    auto pending = select_unfinished_ids(state.database, end.transaction_ids);
    if (!pending) return fail(pending.error());
    return carry_out(state, policy, *pending, any_rolled_back(state.database, end.transaction_ids));
}

// The sentences that name each file or link that stopped an automatic keep or restore, and
// why, or what it did before it stopped; what each answer then does is the page's to say,
// beside its buttons.
std::string stopped_text(const AppError& error) {
    const std::string message = to_error_payload(error).message;
    std::string_view stopped = message;
    for (std::string_view tail : {kSessionRestoredNothingTail, kSessionRestoredNothingMoreTail}) {
        if (stopped.ends_with(tail)) stopped.remove_suffix(tail.size());
    }
    return std::string(stopped);
}

}  // namespace

Result<SessionSettlement> settle_ended_session(const AppState& state, std::string_view session_id,
                                               RestorePolicy policy, const SessionEnd& end) {
    SessionSettlement settled;
    settled.resolution = proven_resolution(state.database, end.transaction_ids);
    bool done = true;
    if (!settled.resolution && policy != RestorePolicy::AskAfterExit) {
        Status carried = carry_out_launch(state, policy, end);
        if (carried) {
            settled.resolution = proven_resolution(state.database, end.transaction_ids);
        } else {
            settled.restore_stopped = stopped_text(carried.error());
        }
        done = settled.resolution.has_value();
    }

    RestorePolicy decision = policy;
    if (!done) {
        decision = RestorePolicy::AskAfterExit;
        log_warn(kReconciliationNeedsRecovery, {{"session_id", session_id}});
    }
    auto closed = end_session(state.database, session_id, restore_policy_text(decision), policy,
                              settled.restore_stopped);
    if (!closed) settled.closed = fail(closed.error());
    return settled;
}

Result<std::vector<TransactionOutcome>> resolve_session(const AppState& state,
                                                        std::string_view profile_id,
                                                        std::string_view decision) {
    std::vector<std::string> ids;
    bool restored_before = false;
    {
        auto connection = state.database.connect();
        if (!connection) return fail(connection.error());
        auto pending = select_pending_session(*connection);
        if (!pending) return fail(pending.error());
        if (*pending && (*pending)->profile_id == profile_id) {
            ids = std::move((*pending)->transaction_ids);
            auto row = find_session(state.database, (*pending)->session_id);
            if (!row) return fail(row.error());
            if (*row) {
                auto launch = launch_transaction_ids(*connection, **row);
                if (!launch) return fail(launch.error());
                restored_before = any_rolled_back(state.database, *launch);
            }
        } else {
            auto applied = select_applied_transaction_ids(state.database, profile_id);
            if (!applied) return fail(applied.error());
            ids = std::move(*applied);
        }
    }
    if (decision == kSessionDecisionKeep) return keep_session_transactions(state, ids);
    if (decision == kSessionDecisionRestore) {
        return restore_session_transactions(state, ids, restored_before);
    }
    return fail(AppError::validation(kSessionDecisionUnknown));
}

}  // namespace tarvels
