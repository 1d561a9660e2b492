// Assembling the start-up report, after settling a session that ended unseen.
#include "apply/bootstrap.h"

#include <mutex>

#include "apply/recovery_commands.h"
#include "apply/session_resolution.h"
#include "launch/fivem_process.h"
#include "support/log.h"
#include "transactions/engine.h"
#include "transactions/recovery.h"

namespace tarvels {

nlohmann::ordered_json bootstrap_payload_json(const BootstrapPayload& payload) {
    using Json = nlohmann::ordered_json;
    Json out = Json::object();
    out["version"] = kApplicationVersion;
    out["platform"] = kReportedPlatform;
    out["windowsSupported"] = true;
    out["settings"] = settings_json(payload.settings);
    Json profiles = Json::array();
    for (const Profile& profile : payload.profiles) profiles.push_back(profile_json(profile));
    out["profiles"] = std::move(profiles);
    out["components"] = to_reply_json(payload.components);
    out["visualPacks"] = to_reply_json(payload.visual_packs);
    out["recovery"] = recovery_items_json(payload.recovery);
    out["activeSession"] =
        payload.active_session ? session_record_json(*payload.active_session) : Json(nullptr);
    out["discovery"] = to_reply_json(payload.discovery);
    return out;
}

Result<std::optional<SessionRecord>> reconcile_session(const AppState& state,
                                                       const AppSettings& settings) {
    // Held from the read of the open row to its close: a watcher that finds FiveM gone at
    // the same moment waits, then sees the row closed and leaves the transactions alone.
    std::unique_lock<std::mutex> hold = lock_session_end();
    auto active = select_active_session(state.database);
    if (!active) return fail(std::move(active.error()));
    if (!*active) return std::optional<SessionRecord>();
    const SessionRecord& session = **active;
    if (is_fivem_running(settings.fivem_executable)) return *active;

    auto profile = find_profile(state.database, session.profile_id);
    const RestorePolicy policy = profile ? profile->restore_policy : RestorePolicy::AskAfterExit;
    auto ids = select_applied_transaction_ids(state.database, session.profile_id);
    if (!ids) return fail(std::move(ids.error()));

    RestorePolicy decision = policy;
    Status settled;
    if (policy == RestorePolicy::RestoreAutomatically) {
        auto outcomes = restore_session_transactions(state, *ids);
        if (!outcomes) settled = fail(std::move(outcomes.error()));
    } else if (policy == RestorePolicy::KeepProfile) {
        auto outcomes = keep_session_transactions(state, *ids);
        if (!outcomes) settled = fail(std::move(outcomes.error()));
    }
    if (!settled) {
        decision = RestorePolicy::AskAfterExit;
        log_warn(kReconciliationNeedsRecovery, {{"session_id", session.id}});
    }

    auto closed = end_session(state.database, session.id, restore_policy_text(decision));
    if (!closed) return fail(std::move(closed.error()));
    return std::optional<SessionRecord>();
}

Result<BootstrapPayload> bootstrap(const AppState& state) {
    BootstrapPayload payload;
    auto settings = load_settings(state.database);
    if (!settings) return fail(std::move(settings.error()));
    payload.settings = std::move(*settings);

    auto active = reconcile_session(state, payload.settings);
    if (!active) return fail(std::move(active.error()));
    payload.active_session = std::move(*active);

    auto profiles = list_profiles(state.database);
    if (!profiles) return fail(std::move(profiles.error()));
    payload.profiles = std::move(*profiles);
    for (const Profile& profile : payload.profiles) {
        auto components = list_profile_components(state.database, profile.id);
        if (!components) return fail(std::move(components.error()));
        payload.components.insert(payload.components.end(),
                                  std::make_move_iterator(components->begin()),
                                  std::make_move_iterator(components->end()));
    }

    const TransactionManager manager =
        new_transaction_manager(clone_app_paths(state.paths), state.database.path());
    auto cleared = clear_stale_lock(manager);
    if (!cleared) return fail(std::move(cleared.error()));

    auto packs = select_visual_packs(state.database);
    if (!packs) return fail(std::move(packs.error()));
    payload.visual_packs = std::move(*packs);

    auto recovery = list_recovery(state);
    if (!recovery) return fail(std::move(recovery.error()));
    payload.recovery = std::move(*recovery);

    payload.discovery = refresh_discovery();
    return payload;
}

}  // namespace tarvels
