// The start-up report: everything the page draws its screens from, in one reply (settings,
// profiles and their components, visual packs, unfinished transactions, the tracked FiveM
// session, the discovered install paths). Before reporting it settles a session left open
// while FiveM no longer runs (the program was closed or crashed during a session, or the
// watcher has not noticed the exit yet) by the profile's restore policy, and it clears a
// stale mutation.lock. The report itself is read on one connection in one read transaction
// (the components of all profiles in one query), so that it shows one state of the database.
//
// Threads: the command thread. The reconciliation holds the session-end lock
// (session_resolution.h) like the watcher, so only one of them ends a session. A session
// still open is handed to a watcher thread (watcher.h), so that its end is seen however
// the session came to be open (a launch before the program was restarted, a watcher that
// could not start, a close that failed).
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "apply/watcher.h"
#include "components/components.h"
#include "db/app_state.h"
#include "lib/error.h"
#include "profiles/profile.h"
#include "sessions/sessions.h"
#include "settings/discovery.h"
#include "settings/settings.h"
#include "transactions/records.h"
#include "visual_packs/visual_pack_registry.h"

namespace tarvels {

inline constexpr const char* kApplicationVersion = "0.1.0";
inline constexpr const char* kReportedPlatform = "windows";
// What bootstrap logs instead of refusing its report.
inline constexpr const char* kReconciliationFailed =
    "session reconciliation failed; the report shows the session as it stands";
inline constexpr const char* kStaleLockNotCleared = "stale mutation lock could not be cleared";

struct BootstrapPayload {
    AppSettings settings;
    std::vector<Profile> profiles;
    // Per profile in the order of `profiles`, each profile's in its own order.
    std::vector<ProfileComponent> components;
    std::vector<VisualPackRecord> visual_packs;
    std::vector<RecoveryItem> recovery;
    std::optional<SessionRecord> active_session;
    // The ended launch whose transactions await the user's answer, in every report until
    // they are settled.
    std::optional<PendingSession> pending_session;
    // A session end that this very call settled, said once: no later report repeats it, and
    // no event is sent for it.
    std::optional<SessionEndedEvent> ended_session;
    DiscoveryReport discovery;
};

// {"version", "platform", "windowsSupported", "settings", "profiles", "components",
// "visualPacks", "recovery", "activeSession", "pendingSession", "endedSession", "discovery"}
// in that order; "pendingSession" and "endedSession" null when there is none. Throws what the
// records' writers throw for a path that is not valid UTF-8 (the dispatcher rejects then).
nlohmann::ordered_json bootstrap_payload_json(const BootstrapPayload& payload);
inline nlohmann::ordered_json to_reply_json(const BootstrapPayload& payload) {
    return bootstrap_payload_json(payload);
}

// Ends an open session whose FiveM no longer runs (session_fivem_running: the program the
// session launched, not the one the settings name now) through settle_ended_session, as its
// watcher would: the profile's policy (ask_after_exit when the profile cannot be read)
// applied to the launch's transactions (launch_transaction_ids), the decision recorded being
// the policy, or "ask_after_exit" after a keep or restore that stopped (one WARN line).
// Returns the end it settled (the watcher then finds the row closed and says nothing), or
// nothing when no row was open or its FiveM still runs. Errors: the session row's read, the
// transaction ids' read, and the row's close.
Result<std::optional<SessionEndedEvent>> reconcile_session(const AppState& state);

// The command body. Before its report it settles an open session whose FiveM is gone (and
// says so once, in `endedSession`), then, in that order, so that the offers are judged on
// what the settlement left, brings unfinished rows in line with their journals, and it clears
// a stale lock; none of
// these writes refuses the report when it fails (each is logged, WARN, and tried again at
// the next call). A session still open after the reconciliation (its FiveM still runs, or
// its close failed just now) gets a watcher of this process (start_session_watcher, which
// never starts a second one for the same session) sending its end to `sink`, and retrying
// a failed close at each interval; with no sink none is started. `activeSession` is the open row
// whenever one is open after the reconciliation (its close may have failed), read with the rest of
// the report: exactly when an apply refuses. Errors: the settings' read and the report's own reads.
Result<BootstrapPayload> bootstrap(const AppState& state, SessionEventSink sink = {},
                                   WatchTiming timing = {});

}  // namespace tarvels
