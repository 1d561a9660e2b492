// Applying a profile: the gates, the file transaction and the visual-pack step.
#include "apply/apply.h"

#include <ranges>

#include "profiles/profile.h"
#include "profiles/profile_store.h"
#include "sessions/sessions.h"
#include "transactions/engine.h"
#include "transactions/recovery.h"
#include "visual_packs/visual_pack_step.h"

namespace tarvels {

nlohmann::ordered_json apply_result_json(const ApplyResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["transactionIds"] = result.transaction_ids;
    out["changed"] = result.changed;
    return out;
}

std::optional<std::string> find_ready_visual_pack(const std::vector<ProfileComponent>& components) {
    for (const ProfileComponent& component : components) {
        if (!component.enabled || component.status != kComponentStatusReady) continue;
        if (const auto* pack = component.configuration.visual_pack()) return pack->pack_id;
    }
    return std::nullopt;
}

Result<ApplyResult> apply_profile(const AppState& state, std::string_view profile_id) {
    auto profile = find_profile(state.database, profile_id);
    if (!profile) return fail(profile.error());
    // Nothing is changed under a running game, whatever profile it was launched with: a
    // launch that applied nothing leaves no unfinished transaction to refuse this apply, so
    // its open session row does. Sessions are opened only by a launch on the command thread,
    // one command at a time, so no session can open between this read and the work below.
    auto open = select_active_session(state.database);
    if (!open) return fail(open.error());
    if (*open) return fail(AppError::process(kSessionAlreadyTracked));
    switch (profile->status) {
        case ProfileStatus::Applying:
        case ProfileStatus::SessionActive:
        case ProfileStatus::RecoveryRequired:
            return fail(AppError::recovery(kApplyProfileBusy));
        default:
            break;
    }

    // One manager for the gate, the file transaction and the recovery after a failed
    // visual-pack step.
    const TransactionManager manager =
        new_transaction_manager(clone_app_paths(state.paths), state.database.path());
    auto unfinished = list_unfinished_transactions(manager);
    if (!unfinished) return fail(unfinished.error());
    if (!unfinished->empty()) return fail(AppError::recovery(kApplyPreviousTransaction));

    auto plan = plan_component_writes(state, profile_id);
    if (!plan) return fail(plan.error());

    std::vector<std::string> ids;
    if (!plan->empty()) {
        auto journal = apply_transaction(manager, std::string(profile_id), std::move(*plan));
        if (!journal) return fail(journal.error());
        ids.push_back(journal->id);
    }

    auto components = list_profile_components(state.database, profile_id);
    if (!components) return fail(components.error());

    if (std::optional<std::string> pack_id = find_ready_visual_pack(*components)) {
        auto switched = apply_visual_pack_step(state, profile_id, *pack_id);
        if (!switched) {
            // Only this call's file transaction is in the list; the junction engine has
            // already dealt with its own. A failed recovery leaves it for the recovery list
            // and must not hide the step's error.
            for (const std::string& id : std::views::reverse(ids)) {
                (void)recover_file_transaction(manager, id);
            }
            return fail(switched.error());
        }
        ids.push_back(std::move(*switched));
    }

    if (Status used = mark_profile_used(state.database, profile_id); !used) {
        return fail(used.error());
    }
    ApplyResult result;
    result.changed = !ids.empty();
    result.transaction_ids = std::move(ids);
    return result;
}

}  // namespace tarvels
