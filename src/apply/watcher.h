// The session watcher: one detached thread per successful launch. It polls until no FiveM
// process started from the launched FiveM.exe is left, then carries out the profile's
// restore policy on the transactions of that launch's apply, closes the session row and
// tells the page with the event "session-ended". The event says what happened: "restored"
// only when every transaction of the launch is rolled back, "kept" only when all are
// finished (and for a launch that applied nothing, whatever the policy); a keep or restore
// that failed, or that could not start because another change of FiveM's files held on
// too long, ends the session as the start-up reconciliation ends it after such a failure:
// decision "ask_after_exit", one WARN line, and the page is asked ("awaiting_decision")
// while the transactions stay in the recovery list.
//
// Threads: runs on its own thread with its own copy of the state and its own database
// connections; never calls the window toolkit. The event goes through the sink, which the
// shell posts to its main loop.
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
#include "profiles/profile.h"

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
    // The ids the launch's apply step returned, in apply order.
    std::vector<std::string> transaction_ids;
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
    // kResolution...: what the launch's transactions show once the session ended.
    std::string resolution;
    bool operator==(const SessionEndedEvent&) const = default;
};

// {"sessionId", "profileId", "restorePolicy", "resolution"} in that order.
nlohmann::ordered_json session_ended_event_json(const SessionEndedEvent& event);

// The thread body: waits `interval`, checks, and repeats while FiveM runs (the first check
// one interval after the start, no upper limit), then ends the session (below) and emits.
// When no check ever saw FiveM running, one WARN line (kFivemNeverSeen) names the program
// that was started, for a FiveM that ended at once or a "Wine" that was no Wine; the
// session then ends like any other. Never throws: an unexpected error is logged (ERROR) and
// the session is left open, with nothing emitted, for the start-up reconciliation to settle.
void watch_fivem_session(SessionEventSink sink, WatchedSession session, WatchTiming timing = {});

// The end of a watched session without the waiting for FiveM: reads the policy
// (ask_after_exit when the profile cannot be read) and, under the session-end lock and only
// while the row is still open, settles the launch's transactions (settle_ended_session):
// those not finished yet are kept or restored (waiting up to `timing.mutation_patience` for
// the process-wide mutation scope) and the row is closed with the policy when the launch's
// transactions then show it carried out, else with "ask_after_exit". Transactions that are
// all finished already leave nothing to do or decide: a launch that applied nothing ends
// "kept" under every policy (nothing was restored) and the user is not asked. A row that
// another party closed first is left alone and reported by what the launch's transactions
// show. Returns the event to send.
SessionEndedEvent end_watched_session(const WatchedSession& session,
                                      const WatchTiming& timing = {});

// Starts watch_fivem_session on a new detached thread. False when no thread could be
// started (the session then stays open until bootstrap finds FiveM gone).
bool start_session_watcher(SessionEventSink sink, WatchedSession session, WatchTiming timing = {});

}  // namespace tarvels
