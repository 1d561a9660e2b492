// The session watcher thread.
#include "apply/watcher.h"

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "apply/bootstrap.h"
#include "apply/session_resolution.h"
#include "launch/fivem_process.h"
#include "sessions/sessions.h"
#include "support/log.h"
#include "transactions/journal.h"
#include "transactions/mutation_lock.h"

namespace tarvels {

nlohmann::ordered_json session_ended_event_json(const SessionEndedEvent& event) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["sessionId"] = event.session_id;
    out["profileId"] = event.profile_id;
    out["restorePolicy"] = std::string(restore_policy_text(event.restore_policy));
    out["resolution"] = event.resolution;
    return out;
}

std::string_view resolution_for(RestorePolicy policy) {
    switch (policy) {
        case RestorePolicy::RestoreAutomatically:
            return kResolutionRestored;
        case RestorePolicy::KeepProfile:
            return kResolutionKept;
        case RestorePolicy::AskAfterExit:
            break;
    }
    return kResolutionAwaitingDecision;
}

namespace {

void sleep_with(const WatchTiming& timing, std::chrono::milliseconds duration) {
    if (timing.sleep) {
        timing.sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

// Enters the process-wide mutation scope, waiting while another thread of this process is
// inside it, up to the patience. The engines re-enter it on this thread, so nothing can
// slip in between the wait and the keep or restore.
Result<MutationScope> wait_for_mutation_scope(const WatchTiming& timing) {
    const auto now = [&] {
        return timing.clock ? timing.clock() : std::chrono::steady_clock::now();
    };
    const auto deadline = now() + timing.mutation_patience;
    for (;;) {
        auto scope = enter_mutation_scope();
        if (scope || now() >= deadline) return scope;
        sleep_with(timing, timing.mutation_retry);
    }
}

// What the launch's transactions show now: "restored" when every one is rolled back,
// "kept" when every one is finished and some were kept; nothing when one is unfinished,
// failed or cannot be read, so that the user has to decide. Without any transaction the
// policy's own resolution holds, except that there is nothing to ask about: the state
// stays as it is.
std::optional<std::string_view> proven_resolution(const DatabaseFile& database,
                                                  const std::vector<std::string>& ids,
                                                  RestorePolicy policy) {
    if (ids.empty()) {
        return policy == RestorePolicy::AskAfterExit ? kResolutionKept : resolution_for(policy);
    }
    auto connection = database.connect();
    if (!connection) return std::nullopt;
    bool all_rolled_back = true;
    for (const std::string& id : ids) {
        auto status = connection->query_one(
            "SELECT status FROM transactions WHERE id = ?1",
            [](Statement& row) { return row.column_text(0); }, id);
        if (!status || !*status) return std::nullopt;
        const TransactionStatus read = status_from_text(**status);
        if (read == TransactionStatus::RolledBack) continue;
        if (read != TransactionStatus::Completed) return std::nullopt;
        all_rolled_back = false;
    }
    return all_rolled_back ? kResolutionRestored : kResolutionKept;
}

// Keeps or restores what is still unfinished of the launch's transactions; false when
// that could not be done.
bool carry_out(const WatchedSession& session, RestorePolicy policy, const WatchTiming& timing) {
    auto scope = wait_for_mutation_scope(timing);
    if (!scope) return false;
    // Only what is still unfinished: a transaction the user kept or restored during the
    // session must not be restored or kept again.
    auto pending = select_unfinished_ids(session.state.database, session.transaction_ids);
    if (!pending) return false;
    if (policy == RestorePolicy::RestoreAutomatically) {
        return restore_session_transactions(session.state, *pending).has_value();
    }
    return keep_session_transactions(session.state, *pending).has_value();
}

}  // namespace

SessionEndedEvent end_watched_session(const WatchedSession& session, const WatchTiming& timing) {
    const AppState& state = session.state;
    auto profile = find_profile(state.database, session.profile_id);
    const RestorePolicy policy = profile ? profile->restore_policy : RestorePolicy::AskAfterExit;
    SessionEndedEvent event{session.session_id, session.profile_id, policy,
                            std::string(kResolutionAwaitingDecision)};

    std::unique_lock<std::mutex> hold = lock_session_end();
    // Bootstrap's reconciliation may have ended this session first; then it has already
    // kept or restored, and doing it again could undo its work: report what it recorded.
    // An unreadable row is left alone too, and the user is asked: the transactions then
    // wait in the recovery list.
    auto row = select_session(state.database, session.session_id);
    if (!row) return event;
    if (row->ended_at) {
        // A launch that changed nothing has nothing to ask about, whoever closed its row.
        if (row->restore_decision != kDecisionAskAfterExit || session.transaction_ids.empty()) {
            auto proven = proven_resolution(state.database, session.transaction_ids, policy);
            if (proven) event.resolution = std::string(*proven);
        }
        return event;
    }

    std::string_view decision = restore_policy_text(policy);
    if (policy == RestorePolicy::AskAfterExit && session.transaction_ids.empty()) {
        // The launch changed nothing: there is nothing to keep or restore, so nothing to ask.
        event.resolution = std::string(kResolutionKept);
    } else if (policy != RestorePolicy::AskAfterExit) {
        std::optional<std::string_view> proven;
        if (carry_out(session, policy, timing)) {
            proven = proven_resolution(state.database, session.transaction_ids, policy);
        }
        if (proven) {
            event.resolution = std::string(*proven);
        } else {
            // The same end as the reconciliation's after a failed keep or restore.
            decision = kDecisionAskAfterExit;
            log_warn(kReconciliationNeedsRecovery, {{"session_id", session.session_id}});
        }
    }
    // A row that cannot be closed stays open until the next bootstrap closes it.
    (void)end_session(state.database, session.session_id, decision);
    return event;
}

namespace {
constexpr std::string_view kWatcherStopped =
    "session watcher stopped by an unexpected error; the next start-up settles the session";
}  // namespace

void watch_fivem_session(SessionEventSink sink, WatchedSession session, WatchTiming timing) {
    // Nothing may escape this thread: an exception would end the whole program. Whatever the
    // error left behind is settled by the start-up reconciliation, as after a crash: the row
    // stays open and the transactions keep their journals.
    std::optional<SessionEndedEvent> ended;
    try {
        bool seen = false;
        for (;;) {
            sleep_with(timing, timing.interval);
            if (!is_fivem_running(session.executable, session.launched)) break;
            seen = true;
        }
        if (!seen) {
            const std::filesystem::path& program =
                session.started_program.empty() ? session.executable : session.started_program;
            log_warn(kFivemNeverSeen, {{"session_id", session.session_id},
                                       {"program", program},
                                       {"fivem", session.executable}});
        }
        ended = end_watched_session(session, timing);
    } catch (const std::exception& e) {
        log_error(kWatcherStopped, {{"session_id", session.session_id}, {"error", e.what()}});
    } catch (...) {
        log_error(kWatcherStopped, {{"session_id", session.session_id}});
    }
    if (!ended || !sink) return;
    try {
        sink(kSessionEndedEvent, session_ended_event_json(*ended));
    } catch (...) {
        // The page learns of the end at its next bootstrap.
    }
}

bool start_session_watcher(SessionEventSink sink, WatchedSession session, WatchTiming timing) {
    try {
        std::thread(watch_fivem_session, std::move(sink), std::move(session), std::move(timing))
            .detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace tarvels
