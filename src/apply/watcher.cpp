// The session watcher thread.
#include "apply/watcher.h"

#include <system_error>
#include <thread>
#include <utility>

#include "apply/session_resolution.h"
#include "launch/fivem_process.h"
#include "sessions/sessions.h"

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

SessionEndedEvent end_watched_session(const WatchedSession& session) {
    const AppState& state = session.state;
    auto profile = find_profile(state.database, session.profile_id);
    const RestorePolicy policy = profile ? profile->restore_policy : RestorePolicy::AskAfterExit;

    {
        std::unique_lock<std::mutex> hold = lock_session_end();
        // Bootstrap's reconciliation may have ended this session first; then it has already
        // kept or restored, and doing it again could undo its work. An unreadable row is
        // treated the same way: the transactions then wait in the recovery list.
        auto row = select_session(state.database, session.session_id);
        if (row && !row->ended_at) {
            // Only what is still unfinished: a transaction the user kept or restored during
            // the session must not be restored or kept again.
            auto pending = select_unfinished_ids(state.database, session.transaction_ids);
            if (pending) {
                if (policy == RestorePolicy::RestoreAutomatically) {
                    restore_session_transactions_quietly(state, *pending);
                } else if (policy == RestorePolicy::KeepProfile) {
                    keep_session_transactions_quietly(state, *pending);
                }
            }
            (void)end_session(state.database, session.session_id, restore_policy_text(policy));
        }
    }

    return SessionEndedEvent{session.session_id, session.profile_id, policy,
                             std::string(resolution_for(policy))};
}

void watch_fivem_session(SessionEventSink sink, WatchedSession session, WatchTiming timing) {
    std::function<void(std::chrono::milliseconds)> sleep = std::move(timing.sleep);
    if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    do {
        sleep(timing.interval);
    } while (is_fivem_running(session.executable));

    const SessionEndedEvent event = end_watched_session(session);
    if (!sink) return;
    try {
        sink(kSessionEndedEvent, session_ended_event_json(event));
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
