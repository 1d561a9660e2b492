// Launching a profile, the main road of the program: refuse while FiveM runs, apply the
// profile, build the launch preview, start FiveM.exe without waiting for it, move the
// applied transactions into the session, record the session row, start the companions and
// hand the session to a watcher thread. Each step stops the launch at its first failure
// and what was done before it stays done, except that a FiveM that cannot be started
// makes the applied transactions roll back.
//
// Threads: the command thread. The watcher it starts shares no memory with it: it owns its
// copies of the state, the ids and the executable path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apply/apply.h"
#include "apply/watcher.h"
#include "db/app_state.h"
#include "launch/launch_preview.h"
#include "lib/error.h"
#include "sessions/sessions.h"

namespace tarvels {

inline constexpr const char* kFivemAlreadyRunning =
    "Fermez la session FiveM en cours avant d’en lancer une autre.";
inline constexpr const char* kFivemStartFailed = "FiveM.exe n’a pas pu être démarré.";

struct LaunchOutcome {
    std::uint32_t process_id = 0;
    // A protocol address was passed to FiveM.
    bool protocol_requested = false;
    bool protocol_succeeded = false;
    // Always empty: the preview's console fallback is not carried over.
    std::optional<std::string> fallback_command;
    bool operator==(const LaunchOutcome&) const = default;
};

// {"processId", "protocolRequested", "protocolSucceeded", "fallbackCommand"} in that order.
nlohmann::ordered_json launch_outcome_json(const LaunchOutcome& outcome);

struct LaunchResult {
    ApplyResult apply;
    LaunchOutcome launch;
    SessionRecord session;
    // The companions started, in start order, also those started before one that failed.
    std::vector<std::uint32_t> companion_process_ids;
    bool operator==(const LaunchResult&) const = default;
};

// {"apply", "launch", "session", "companionProcessIds"} in that order.
nlohmann::ordered_json launch_result_json(const LaunchResult& result);
inline nlohmann::ordered_json to_reply_json(const LaunchResult& result) {
    return launch_result_json(result);
}

// Starts the preview's FiveM.exe with its switches and, last, the protocol address; streams
// on the null device, working folder and environment inherited, never waited for. Launch
// kFivemStartFailed when it cannot be started (the system's reason is dropped).
Result<LaunchOutcome> start_fivem(const LaunchPreview& preview);

// The command body. `sink` receives the watcher's "session-ended"; `timing` is the
// watcher's (tests shorten it). Errors, first one wins: the settings; Process
// kFivemAlreadyRunning; the apply's, among them Process kSessionAlreadyTracked while a
// session row is open (nothing changed, FiveM not started); the preview's (the applied
// transactions stay applied); Launch kFivemStartFailed after the applied transactions
// were restored, last first; a journal that cannot be read or a transaction that cannot
// enter the session; the session row's (FiveM runs on, the moved transactions stay in
// session, no watcher). A companion that cannot start fails nothing: the reply lists the
// companions started before it.
Result<LaunchResult> launch_profile(const AppState& state, std::string_view profile_id,
                                    SessionEventSink sink, WatchTiming timing = {});

}  // namespace tarvels
