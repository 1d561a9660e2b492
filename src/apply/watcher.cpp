// The session watcher thread.
#include "apply/watcher.h"

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "apply/session_resolution.h"
#include "launch/fivem_process.h"
#include "sessions/sessions.h"
#include "support/log.h"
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

}  // namespace

SessionEndedEvent end_watched_session(const WatchedSession& session, const WatchTiming& timing) {
    const AppState& state = session.state;
    const RestorePolicy policy = restore_policy_of(state.database, session.profile_id);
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
        // Whoever closed the row, the launch's transactions tell what became of them; while
        // one is unsettled the user is asked.
        auto proven = proven_resolution(state.database, session.transaction_ids);
        if (proven) event.resolution = std::string(*proven);
        return event;
    }

    // A row that cannot be closed stays open until the next bootstrap closes it.
    auto settled = settle_ended_session(state, session.session_id, session.profile_id, policy,
                                        EndedLaunch{session.transaction_ids, [&timing] {
                                                        return wait_for_mutation_scope(timing);
                                                    }});
    if (settled && settled->resolution) event.resolution = std::string(*settled->resolution);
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
