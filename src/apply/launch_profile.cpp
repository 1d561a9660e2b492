// Launching a profile: apply, start FiveM, open the session and hand it to the watcher.
#include "apply/launch_profile.h"

#include "apply/profile_preview.h"
#include "apply/recovery_commands.h"
#include "apply/session_resolution.h"
#include "companions/companions.h"
#include "launch/fivem_process.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace tarvels {

nlohmann::ordered_json launch_outcome_json(const LaunchOutcome& outcome) {
    using Json = nlohmann::ordered_json;
    Json out = Json::object();
    out["processId"] = outcome.process_id;
    out["protocolRequested"] = outcome.protocol_requested;
    out["protocolSucceeded"] = outcome.protocol_succeeded;
    out["fallbackCommand"] = outcome.fallback_command ? Json(*outcome.fallback_command) : nullptr;
    return out;
}

nlohmann::ordered_json launch_result_json(const LaunchResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["apply"] = apply_result_json(result.apply);
    out["launch"] = launch_outcome_json(result.launch);
    out["session"] = session_record_json(result.session);
    out["companionProcessIds"] = result.companion_process_ids;
    return out;
}

Result<LaunchOutcome> start_fivem(const LaunchPreview& preview) {
    auto pid =
        platform::os().spawn_detached(preview.executable, fivem_command_arguments(preview), {});
    if (!pid || *pid <= 0) return fail(AppError::launch(kFivemStartFailed));
    LaunchOutcome outcome;
    outcome.process_id = static_cast<std::uint32_t>(*pid);
    outcome.protocol_requested = preview.protocol_uri.has_value();
    outcome.protocol_succeeded = outcome.protocol_requested;
    return outcome;
}

Result<LaunchResult> launch_profile(const AppState& state, std::string_view profile_id,
                                    SessionEventSink sink, WatchTiming timing) {
    auto settings = load_settings(state.database);
    if (!settings) return fail(settings.error());
    if (is_fivem_running(settings->fivem_executable)) {
        return fail(AppError::process(kFivemAlreadyRunning));
    }
    // The apply refuses while a session row is open, before anything is changed: the session
    // row would refuse only after FiveM was started and the transactions moved into a
    // session that nothing watches.
    auto applied = apply_profile(state, profile_id);
    if (!applied) return fail(applied.error());
    const std::vector<std::string>& ids = applied->transaction_ids;

    auto preview = preview_launch(state, profile_id);
    if (!preview) return fail(preview.error());

    // What was run, read before the start: the WARN of a FiveM never seen running names it.
    const std::filesystem::path program =
        platform::program_started_for(preview->executable).value_or(preview->executable);
    auto started = start_fivem(*preview);
    if (!started) {
        // Nothing runs that needs the applied state; a rollback that fails leaves the
        // transactions in the recovery list.
        restore_session_transactions_quietly(state, ids);
        return fail(started.error());
    }

    // Read at once after the start, before its id could pass to another process; nothing
    // when FiveM has already ended.
    const std::optional<LaunchedProcess> launched = running_process(started->process_id);

    for (const std::string& id : ids) {
        if (Status moved = begin_session_by_kind(state, id); !moved) return fail(moved.error());
    }

    const std::optional<std::string> first =
        ids.empty() ? std::nullopt : std::optional<std::string>(ids.front());
    auto session =
        track_session(state.database, profile_id, first, started->process_id, preview->executable,
                      launched ? std::optional<std::uint64_t>(launched->started) : std::nullopt,
                      // Every id, so that its end knows the whole launch after a restart.
                      ids);
    if (!session) return fail(session.error());

    auto companions = start_companions(state.database, profile_id);

    WatchedSession watched{clone_app_state(state),
                           session->id,
                           session->profile_id,
                           preview->executable,
                           ids,
                           launched,
                           program};
    // Without a watcher the session stays open until a bootstrap starts one (the game still
    // runs) or finds FiveM gone and settles it.
    (void)start_session_watcher(std::move(sink), std::move(watched), std::move(timing));

    LaunchResult result;
    result.apply = std::move(*applied);
    result.launch = *started;
    result.session = std::move(*session);
    // Those started before a failed one run on: they are reported all the same.
    result.companion_process_ids = std::move(companions.process_ids);
    return result;
}

}  // namespace tarvels
