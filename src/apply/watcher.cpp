// The session watcher thread and the registry of the sessions watched.
#include "apply/watcher.h"

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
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
    out["restoreStopped"] =
        event.restore_stopped ? nlohmann::ordered_json(*event.restore_stopped) : nullptr;
    return out;
}

namespace {

constexpr std::string_view kWatcherRetries =
    "session watcher could not end its session; it looks again after its interval";
constexpr std::string_view kWatchedSessionGone =
    "the watched session row is gone; its watcher stops";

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

// A session that does not know its program counts as running while any FiveM runs.
bool fivem_still_running(const WatchedSession& session) {
    return is_fivem_running(session.executable.empty()
                                ? std::nullopt
                                : std::optional<std::filesystem::path>(session.executable),
                            session.launched);
}

// The ids of the sessions that a watcher of this process watches.
struct WatchRegistry {
    std::mutex mutex;
    std::set<std::string, std::less<>> ids;
};
WatchRegistry& registry() {
    static WatchRegistry watched;
    return watched;
}

void leave_registry(const std::string& session_id) {
    WatchRegistry& watched = registry();
    std::lock_guard<std::mutex> hold(watched.mutex);
    watched.ids.erase(session_id);
}

}  // namespace

SessionEndedEvent ended_event(std::string session_id, std::string profile_id, RestorePolicy policy,
                              const SessionSettlement& settled) {
    return SessionEndedEvent{std::move(session_id), std::move(profile_id), policy,
                             std::string(settled.resolution.value_or(kResolutionAwaitingDecision)),
                             settled.restore_stopped};
}

Result<WatchedEnd> end_watched_session(const WatchedSession& session, const WatchTiming& timing) {
    const AppState& state = session.state;
    const RestorePolicy policy = restore_policy_of(state.database, session.profile_id);

    std::unique_lock<std::mutex> hold = lock_session_end();
    auto row = find_session(state.database, session.session_id);
    if (!row) return fail(row.error());
    if (!*row) return WatchedEnd{WatchedEnd::Kind::Gone, std::nullopt};
    // Bootstrap's reconciliation, or another watcher, ended this session first; it has
    // already kept or restored, and said so: doing it again could undo its work, and saying
    // it again would be a second end.
    if ((*row)->ended_at) return WatchedEnd{WatchedEnd::Kind::ClosedElsewhere, std::nullopt};

    std::vector<std::string> ids;
    if (session.transaction_ids) {
        ids = *session.transaction_ids;
    } else {
        auto launch = launch_transaction_ids(state.database, **row);
        if (!launch) return fail(launch.error());
        ids = std::move(*launch);
    }
    auto settled = settle_ended_session(
        state, session.session_id, policy,
        SessionEnd{std::move(ids), [&timing] { return wait_for_mutation_scope(timing); }});
    if (!settled) return fail(settled.error());
    if (!settled->closed) return fail(settled->closed.error());
    return WatchedEnd{WatchedEnd::Kind::Ended,
                      ended_event(session.session_id, session.profile_id, policy, *settled)};
}

void watch_fivem_session(SessionEventSink sink, WatchedSession session, WatchTiming timing) {
    // Bootstrap hands over only a session whose FiveM it saw running.
    bool seen = !session.transaction_ids.has_value();
    bool warned_unseen = false;
    // One ERROR line for each new error text: an outage that lasts does not fill the log.
    std::string last_failure;
    const auto failed = [&](std::string error) {
        if (error == last_failure) return;
        log_error(kWatcherRetries, {{"session_id", session.session_id}, {"error", error}});
        last_failure = std::move(error);
    };

    // Nothing may escape this thread: an exception would end the whole program. Whatever an
    // error left behind, the row is still open and the next round settles it as the
    // reconciliation settles a session after a crash.
    std::optional<SessionEndedEvent> ended;
    while (!ended) {
        try {
            sleep_with(timing, timing.interval);
            if (fivem_still_running(session)) {
                seen = true;
                continue;
            }
            if (!seen && !warned_unseen) {
                const std::filesystem::path& program =
                    session.started_program.empty() ? session.executable : session.started_program;
                log_warn(kFivemNeverSeen, {{"session_id", session.session_id},
                                           {"program", program},
                                           {"fivem", session.executable}});
                warned_unseen = true;
            }
            auto end = end_watched_session(session, timing);
            if (!end) {
                failed(debug_text(end.error()));
                continue;
            }
            if (end->kind == WatchedEnd::Kind::Gone) {
                log_warn(kWatchedSessionGone, {{"session_id", session.session_id}});
                return;
            }
            if (end->kind == WatchedEnd::Kind::ClosedElsewhere) return;
            ended = std::move(end->event);
        } catch (const std::exception& e) {
            failed(e.what());
        } catch (...) {
            failed("an exception of unknown type");
        }
    }
    if (!sink) return;
    try {
        sink(kSessionEndedEvent, session_ended_event_json(*ended));
    } catch (...) {
        // The page learns of the end at its next bootstrap.
    }
}

bool start_session_watcher(SessionEventSink sink, WatchedSession session, WatchTiming timing) {
    const std::string id = session.session_id;
    {
        WatchRegistry& watched = registry();
        std::lock_guard<std::mutex> hold(watched.mutex);
        // Already watched: a second watcher would settle the same session twice.
        if (!watched.ids.insert(id).second) return true;
    }
    try {
        std::thread([sink = std::move(sink), session = std::move(session),
                     timing = std::move(timing)]() mutable {
            const std::string watched_id = session.session_id;
            try {
                watch_fivem_session(std::move(sink), std::move(session), std::move(timing));
            } catch (...) {
                // watch_fivem_session catches everything it meets; this only keeps the
                // registry right should that ever change.
            }
            leave_registry(watched_id);
        }).detach();
        return true;
    } catch (const std::exception&) {
        leave_registry(id);
        return false;
    }
}

bool session_watched(std::string_view session_id) {
    WatchRegistry& watched = registry();
    std::lock_guard<std::mutex> hold(watched.mutex);
    return watched.ids.contains(session_id);
}

WatchedSession watched_open_session(const AppState& state, const SessionRecord& session) {
    return WatchedSession{clone_app_state(state),
                          session.id,
                          session.profile_id,
                          session.fivem_executable.value_or(std::filesystem::path()),
                          session.transaction_ids,
                          launched_process(session),
                          {}};
}

}  // namespace tarvels
