// The dispatcher arms of applying, launching and sessions. Each body works on its own copy
// of the application state, as every command body does.
#include "commands/session_commands.h"

#include <array>

#include "apply/apply.h"
#include "apply/bootstrap.h"
#include "apply/launch_profile.h"
#include "apply/recovery_commands.h"
#include "apply/session_resolution.h"

namespace tarvels::commands {

// Connects the page's calls for applying, launching, session decisions and recovery to the
// functions behind them, by way of `run_command` and the table at the end. Two of the commands
// also report later events: `event_sink_for` wraps the shell's handle in a callable they pass on.
// That callable holds the handle's address, since `AppHandle` is abstract and cannot be copied
// into it, so it can be used after the command has answered.
SessionEventSink event_sink_for(AppHandle& app) {
    AppHandle* handle = &app;
    return [handle](std::string_view event, const Json& payload) { handle->emit(event, payload); };
}

InvokeReply invoke_apply_profile(const InvokeCall& call) {
    return run_command(
        call, "apply_profile",
        [](const AppState& state, std::string profile_id) {
            return map_command_error(apply_profile(state, profile_id));
        },
        text("profileId"));
}

// Asking for `AppHandle&` makes the handle mandatory: with a null `call.app`, `run_command`
// rejects the call before it reads `profileId`.
InvokeReply invoke_launch_profile(const InvokeCall& call) {
    return run_command(
        call, "launch_profile",
        [](AppHandle& app, const AppState& state, std::string profile_id) {
            return map_command_error(launch_profile(state, profile_id, event_sink_for(app)));
        },
        text("profileId"));
}

InvokeReply invoke_resolve_session(const InvokeCall& call) {
    return run_command(
        call, "resolve_session",
        [](const AppState& state, std::string profile_id, std::string decision) {
            // `decision` is passed on as the page's raw text; the reader has only checked that it
            // is a JSON string.
            return map_command_error(resolve_session(state, profile_id, decision));
        },
        text("profileId"), text("decision"));
}

InvokeReply invoke_list_recovery(const InvokeCall& call) {
    return run_command(call, "list_recovery", [](const AppState& state) {
        Result<std::vector<RecoveryItem>> items = list_recovery(state);
        // The error is wrapped again as `Result<Json>` because both returns of the lambda must
        // have the same type for it to be deduced.
        if (!items) return map_command_error(Result<Json>(fail(items.error())));
        // Building the JSON here makes the reply type `Json`, which the dispatcher sends as it is,
        // without looking for a `to_reply_json`.
        return map_command_error(Result<Json>(recovery_items_json(*items)));
    });
}

InvokeReply invoke_recover_transaction(const InvokeCall& call) {
    return run_command(
        call, "recover_transaction",
        [](const AppState& state, std::string transaction_id) {
            return map_command_error(recover_by_kind(state, transaction_id));
        },
        text("transactionId"));
}

InvokeReply invoke_keep_transaction(const InvokeCall& call) {
    return run_command(
        call, "keep_transaction",
        [](const AppState& state, std::string transaction_id) {
            return map_command_error(keep_by_kind(state, transaction_id));
        },
        text("transactionId"));
}

InvokeReply invoke_bootstrap(const InvokeCall& call) {
    // With the shell's handle, a session found running gets a watcher that tells the page
    // of its end; a caller without one (a test, a tool) gets the report alone.
    if (call.app != nullptr) {
        // The choice between the two bodies has to be made at run time, out here: `run_command`
        // derives from a body's parameters whether it needs the handle, and would reject this one
        // if `call.app` were null.
        return run_command(call, "bootstrap", [](AppHandle& app, const AppState& state) {
            return map_command_error(bootstrap(state, event_sink_for(app)));
        });
    }
    return run_command(call, "bootstrap",
                       [](const AppState& state) { return map_command_error(bootstrap(state)); });
}

CommandTable session_commands() {
    // Static because the returned span refers to this array after the function has ended. The size
    // is written out, so a new entry must raise it too.
    static constexpr std::array<CommandEntry, 7> kEntries = {{
        {"apply_profile", invoke_apply_profile},
        {"launch_profile", invoke_launch_profile},
        {"resolve_session", invoke_resolve_session},
        {"list_recovery", invoke_list_recovery},
        {"recover_transaction", invoke_recover_transaction},
        {"keep_transaction", invoke_keep_transaction},
        {"bootstrap", invoke_bootstrap},
    }};
    return kEntries;
}

}  // namespace tarvels::commands
