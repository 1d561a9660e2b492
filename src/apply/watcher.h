// The session watcher: one detached thread per open session of this process, whether a
// launch opened it or bootstrap found it open with its FiveM still running (the program was
// restarted during a game, or an earlier watcher could not start). It polls until no FiveM
// process started from the launched FiveM.exe is left, then carries out the profile's
// restore policy, closes the session row and tells the page with the event
// "session-ended" (only the party that closed the row says the end: a watcher that finds
// it closed by bootstrap or by another watcher is silent). The event says what happened:
// "restored" only when every transaction
// settled is rolled back, "kept" only when all are finished (and for a launch that applied
// nothing, whatever the policy); a keep or restore that failed, or that could not start
// because another change of FiveM's files held on too long, ends the session as the
// start-up reconciliation ends it after such a failure: decision "ask_after_exit", one WARN
// line, and the page is asked ("awaiting_decision") while the transactions stay in the
// recovery list. When an automatic restore stopped, the event carries its reason.
//
// A watcher never leaves an open row behind: an unexpected error, or a row it could not
// close, is logged and tried again one interval later; it stops only once the row is
// closed (by itself or by another party) or gone.
//
// Threads: each watcher runs on its own thread with its own copy of the state and its own
// database connections; never calls the window toolkit. A process-wide registry (guarded by
// a mutex) holds the ids of the sessions watched, so that one session never has two
// watchers however often bootstrap finds it running. The event goes through the sink, which
// the shell posts to its main loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apply/session_resolution.h"
#include "db/app_state.h"
#include "launch/fivem_process.h"
#include "lib/error.h"
#include "profiles/profile.h"
#include "sessions/sessions.h"

namespace tarvels {

inline constexpr const char* kSessionEndedEvent = "session-ended";
inline constexpr const char* kFivemNeverSeen =
    "the launched FiveM was never seen running; its session ends now";

// Sends one named event with its JSON payload to the page. Must be callable from any thread.
using SessionEventSink =
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// How long the watcher waits before each check, and how it waits (tests inject both).
struct WatchTiming {
    std::chrono::milliseconds interval{2000};
    // Empty: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
    // How long the keep or restore waits for another change of FiveM's files in this
    // process (an apply, a recovery, a stale-lock clearing) to end, and how often it looks.
    std::chrono::milliseconds mutation_patience{30000};
    std::chrono::milliseconds mutation_retry{50};
    // Empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// What the watcher owns for its whole life.
struct WatchedSession {
    AppState state;
    std::string session_id;
    std::string profile_id;
    // The launch preview's canonical FiveM.exe.
    std::filesystem::path executable;
    // The ids the launch's apply step returned, in apply order. Nothing for a session this
    // process did not launch: its end settles the launch's transactions as the row tells
    // them (launch_transaction_ids), read when the game ends, as the reconciliation does.
    std::optional<std::vector<std::string>> transaction_ids;
    // The process the launch started, when its start could be read: it keeps the session
    // alive under a FiveM name even after its folder was renamed or moved.
    std::optional<LaunchedProcess> launched;
    // The program the launch ran (FiveM.exe itself, or the Wine that was to run it), named in
    // the log when FiveM was never seen running. Empty: `executable`.
    std::filesystem::path started_program;
};

struct SessionEndedEvent {
    std::string session_id;
    std::string profile_id;
    RestorePolicy restore_policy = RestorePolicy::AskAfterExit;
    // kResolution...: what the settled transactions show once the session ended.
    std::string resolution;
    // Under restore_automatically, the user-facing message of the error that stopped the
    // restore; nothing otherwise.
    std::optional<std::string> restore_stopped;
    bool operator==(const SessionEndedEvent&) const = default;
};

// {"sessionId", "profileId", "restorePolicy", "resolution", "restoreStopped"} in that
// order; "restoreStopped" is null when no restore stopped.
nlohmann::ordered_json session_ended_event_json(const SessionEndedEvent& event);

// The thread body: waits `interval`, checks, and repeats while FiveM runs (the first check
// one interval after the start, no upper limit), then ends the session (below) and emits.
// When no check ever saw FiveM running, one WARN line (kFivemNeverSeen) names the program
// that was started, for a FiveM that ended at once or a "Wine" that was no Wine; the
// session then ends like any other (a session taken over from bootstrap was seen running).
// Never throws and never gives up while the row is open: an unexpected error, or an end
// that left the row open (it could not be read or closed), is logged (ERROR, once for each
// new error text) and the watcher looks again one interval later; FiveM running again by
// then is watched again. A row that is gone, or that another party closed, ends the
// watcher without an event.
void watch_fivem_session(SessionEventSink sink, WatchedSession session, WatchTiming timing = {});

// The end of a watched session without the waiting for FiveM: reads the policy
// (ask_after_exit when the profile cannot be read) and, under the session-end lock and only
// while the row is still open, settles the session's transactions (settle_ended_session):
// those not finished yet are kept or restored (waiting up to `timing.mutation_patience` for
// the process-wide mutation scope) and the row is closed with the policy when the
// transactions then show it carried out, else with "ask_after_exit". A row that another
// party closed first (bootstrap, or another watcher) is left alone: that party has said
// its end, and one end is said once. Returns the event to send, or the error that left the
// row open (its read, the launch's transactions' read, or its close).
struct WatchedEnd {
    enum class Kind {
        // This watcher closed the row: `event` is what it sends.
        Ended,
        // Another party closed it first: nothing is sent.
        ClosedElsewhere,
        // The row is gone (its profile was deleted): nothing is sent.
        Gone,
    };
    Kind kind = Kind::Gone;
    std::optional<SessionEndedEvent> event;
};
Result<WatchedEnd> end_watched_session(const WatchedSession& session,
                                       const WatchTiming& timing = {});

// The event of a session end that `settled` records: what the launch's transactions show
// ("awaiting_decision" while one is unfinished) and why an automatic step stopped.
SessionEndedEvent ended_event(std::string session_id, std::string profile_id, RestorePolicy policy,
                              const SessionSettlement& settled);

// Starts watch_fivem_session on a new detached thread unless a watcher of this process
// already watches this session; the thread leaves the registry when it ends. False when
// no thread could be started (the session then stays open until bootstrap finds FiveM gone
// or starts a watcher again).
bool start_session_watcher(SessionEventSink sink, WatchedSession session, WatchTiming timing = {});

// Whether a watcher of this process watches this session now.
bool session_watched(std::string_view session_id);

// The watcher of a session this process did not launch, as bootstrap starts it for an open
// row whose FiveM still runs.
WatchedSession watched_open_session(const AppState& state, const SessionRecord& session);

}  // namespace tarvels
