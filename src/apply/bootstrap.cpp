// Assembling the start-up report, after settling a session that ended unseen.
#include "apply/bootstrap.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "apply/recovery_commands.h"
#include "apply/session_resolution.h"
#include "apply/watcher.h"
#include "support/log.h"
#include "transactions/engine.h"
#include "transactions/mutation_lock.h"
#include "transactions/recovery.h"

namespace tarvels {
namespace {

// The components of each profile in the order of `profiles`; each profile's keep the
// order they come in.
std::vector<ProfileComponent> in_profile_order(const std::vector<Profile>& profiles,
                                               std::vector<ProfileComponent> components) {
    std::unordered_map<std::string_view, std::size_t> place;
    place.reserve(profiles.size());
    for (std::size_t i = 0; i < profiles.size(); ++i) place.emplace(profiles[i].id, i);
    std::vector<std::vector<ProfileComponent>> groups(profiles.size());
    for (ProfileComponent& component : components) {
        auto found = place.find(component.profile_id);
        if (found != place.end()) groups[found->second].push_back(std::move(component));
    }
    std::vector<ProfileComponent> out;
    out.reserve(components.size());
    for (std::vector<ProfileComponent>& group : groups) {
        for (ProfileComponent& component : group) out.push_back(std::move(component));
    }
    return out;
}

// The report's own reads, inside the caller's read transaction: profiles and their
// components, the stale lock's clearing, packs, the open session row and the recovery list.
Status read_report(const AppState& state, Connection& connection, BootstrapPayload& payload) {
    auto profiles = list_profiles(connection);
    if (!profiles) return fail(profiles.error());
    payload.profiles = std::move(*profiles);
    auto components = list_all_profile_components(connection);
    if (!components) return fail(components.error());
    payload.components = in_profile_order(payload.profiles, std::move(*components));

    // A leftover lock that cannot be cleared now stays; the apply then says so.
    if (auto cleared = clear_stale_lock(state.paths.recovery, connection); !cleared) {
        log_warn(kStaleLockNotCleared, {{"error", debug_text(cleared.error())}});
    }

    auto packs = select_visual_packs(connection);
    if (!packs) return fail(packs.error());
    payload.visual_packs = std::move(*packs);

    // Whatever became of the reconciliation, the open row is reported while there is one:
    // the page turns the cards off exactly when an apply would refuse.
    auto active = select_active_session(connection);
    if (!active) return fail(active.error());
    payload.active_session = std::move(*active);

    auto recovery = list_unfinished_transactions(connection);
    if (!recovery) return fail(recovery.error());
    payload.recovery = std::move(*recovery);

    auto pending = select_pending_session(connection);
    if (!pending) return fail(pending.error());
    payload.pending_session = std::move(*pending);
    return {};
}

}  // namespace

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
    out["pendingSession"] =
        payload.pending_session ? pending_session_json(*payload.pending_session) : Json(nullptr);
    out["endedSession"] =
        payload.ended_session ? session_ended_event_json(*payload.ended_session) : Json(nullptr);
    out["discovery"] = to_reply_json(payload.discovery);
    return out;
}

Result<std::optional<SessionEndedEvent>> reconcile_session(const AppState& state) {
    using Ended = std::optional<SessionEndedEvent>;
    // Held from the read of the open row to its close: a watcher that finds FiveM gone at
    // the same moment waits, then sees the row closed and leaves the transactions alone.
    std::unique_lock<std::mutex> hold = lock_session_end();
    auto active = select_active_session(state.database);
    if (!active) return fail(active.error());
    if (!*active) return Ended();
    const SessionRecord& session = **active;
    if (session_fivem_running(session)) return Ended();

    // The same settlement as its watcher's, over the launch's transactions as the row keeps
    // them, so that whichever side sees the end first says the same words.
    auto ids = launch_transaction_ids(state.database, session);
    if (!ids) return fail(ids.error());
    const RestorePolicy policy = restore_policy_of(state.database, session.profile_id);
    auto settled = settle_ended_session(state, session.id, policy, SessionEnd{std::move(*ids), {}});
    if (!settled) return fail(settled.error());
    if (!settled->closed) return fail(settled->closed.error());
    return Ended(ended_event(session.id, session.profile_id, policy, *settled));
}

Result<BootstrapPayload> bootstrap(const AppState& state, SessionEventSink sink,
                                   WatchTiming timing) {
    // The command's own reads share one connection; the reconciliation keeps its own.
    auto connection = state.database.connect();
    if (!connection) return fail(connection.error());

    BootstrapPayload payload;
    auto settings = load_settings(*connection);
    if (!settings) return fail(settings.error());
    payload.settings = std::move(*settings);

    // What bootstrap writes before its report never costs the user the report: the page
    // draws everything from it, recovery included, and without it nothing can be done. A
    // write that fails is logged and left for the next call; the report shows the state as
    // it stands.
    if (auto ended = reconcile_session(state); !ended) {
        log_warn(kReconciliationFailed, {{"error", debug_text(ended.error())}});
    } else {
        payload.ended_session = std::move(*ended);
    }

    // Each unfinished transaction is judged once, with one read of its journal: rows left
    // behind their journals are brought forward (a write, so outside the report's read
    // transaction), and the offers the recovery list shows are what the commands accept.
    // After the settlement above, never before: a settlement that stops half way changes
    // what a keep or a restore accepts, and the offers must be judged on what it left.
    const auto judged = judge_unfinished(state);

    // One read transaction, begun after the reconciliation, so that the report is one
    // picture of the state it left: statuses, components, packs and recovery list agree.
    auto report = DeferredTransaction::begin(*connection);
    if (!report) return fail(report.error());
    if (Status read = read_report(state, *connection, payload); !read) return fail(read.error());
    if (Status ended = report->commit(); !ended) return fail(ended.error());
    apply_judgements(payload.recovery, judged);

    if (payload.active_session && sink) {
        // However the session came to be open, its end must be seen without the user doing
        // anything: a game still running, or one whose end could not be recorded just now (the
        // watcher tries again at each interval). Without a thread the next bootstrap tries
        // again; a session already watched is not watched twice.
        (void)start_session_watcher(std::move(sink),
                                    watched_open_session(state, *payload.active_session),
                                    std::move(timing));
    }

    payload.discovery = refresh_discovery();
    return payload;
}

}  // namespace tarvels
