// What becomes of a launch's transactions when its FiveM session ends: kept as they are or
// restored to the state from before the launch, one transaction at a time through the
// engine of its kind. Used by the session watcher, by resolve_session (the user's answer
// after the watcher asked), by the rollback of a failed FiveM start and by the start-up
// reconciliation of bootstrap.
//
// The watcher and the reconciliation both end a session through settle_ended_session; they
// differ only in the transactions they hand it (a watcher started for a session this
// process did not launch hands it none, as the reconciliation does). Both can find the same session
// ended. Each holds the session-end lock below over its whole end-of-session step and acts only on
// a row that is still open once it holds it, so only one of them keeps or restores a session's
// transactions and closes its row.
//
// Threads: the command thread and the session watchers.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apply/recovery_commands.h"
#include "db/app_state.h"
#include "db/database.h"
#include "launch/fivem_process.h"
#include "lib/error.h"
#include "profiles/profile.h"
#include "sessions/sessions.h"
#include "transactions/mutation_lock.h"

namespace tarvels {

inline constexpr const char* kSessionDecisionUnknown = "Décision de session inconnue.";

// The answers resolve_session accepts, compared exactly.
inline constexpr std::string_view kSessionDecisionKeep = "keep";
inline constexpr std::string_view kSessionDecisionRestore = "restore";

// The `resolution` texts of the event "session-ended": what a launch's transactions show
// once its session ended.
inline constexpr std::string_view kResolutionAwaitingDecision = "awaiting_decision";
inline constexpr std::string_view kResolutionRestored = "restored";
inline constexpr std::string_view kResolutionKept = "kept";

// The one event the program logs itself (WARN): an ended session's policy could not be
// carried out, and the user decides.
inline constexpr const char* kReconciliationNeedsRecovery =
    "automatic session reconciliation requires user recovery";

// Held by whoever ends a session (watcher or reconciliation) from the moment it reads the
// row until the row is closed. Waits while the other side holds it; never held while
// waiting for FiveM.
std::unique_lock<std::mutex> lock_session_end();

// The process the session's launch started, when the row knows both its id and its start.
std::optional<LaunchedProcess> launched_process(const SessionRecord& session);

// Whether the FiveM of an open session still runs: a FiveM process started from the
// program the session launched, whatever the settings name now, or the launched process
// itself still running under a FiveM name (its folder may have been renamed or moved). A
// session that does not know its program (a row from before the program kept it) counts as
// running while any FiveM process runs: nothing is restored under a game that may be ours.
bool session_fivem_running(const SessionRecord& session);

// keep_by_kind for each id in order. The first error ends it and is returned (the
// transactions kept before it stay kept, the later ones are not tried).
Result<std::vector<TransactionOutcome>> keep_session_transactions(
    const AppState& state, const std::vector<std::string>& transaction_ids);
// recover_by_kind for each id from the last to the first; the outcomes in that order. The
// first error ends it (those recovered before it stay recovered).
Result<std::vector<TransactionOutcome>> restore_session_transactions(
    const AppState& state, const std::vector<std::string>& transaction_ids);
// The same, with the result dropped.
void restore_session_transactions_quietly(const AppState& state,
                                          const std::vector<std::string>& transaction_ids);

// The ids of the profile's transactions that are "applied" or "session_active", oldest
// started first. Database error.
Result<std::vector<std::string>> select_applied_transaction_ids(const DatabaseFile& database,
                                                                std::string_view profile_id);

// Of `transaction_ids`, in their order, those whose row is not completed, failed or
// rolled_back (an id without a row is kept: its engine will say what is wrong).
Result<std::vector<std::string>> select_unfinished_ids(
    const DatabaseFile& database, const std::vector<std::string>& transaction_ids);

// The profile's restore policy; ask_after_exit when the profile cannot be read.
RestorePolicy restore_policy_of(const DatabaseFile& database, std::string_view profile_id);

// What a session's transactions show now: nothing while one is unfinished or cannot be
// read, so that the user has to decide; once all are finished (completed, rolled back, or
// closed "failed" by the user keeping a damaged journal), "restored" when every one not
// closed "failed" is rolled back and at least one was, else "kept". A launch that applied
// nothing changed nothing, so nothing was restored and there is nothing to ask about:
// "kept", whatever the policy.
std::optional<std::string_view> proven_resolution(const DatabaseFile& database,
                                                  const std::vector<std::string>& ids);

// Which transactions an ended session settles, and how it waits for the mutation scope.
struct SessionEnd {
    // The ids the launch's apply returned, in apply order, when the one ending the session
    // knows them (the watcher the launch started). Nothing otherwise (the start-up
    // reconciliation, a watcher started for a session this process did not launch): the row
    // keeps only the first of them, so every applied or session-active transaction of the
    // profile is settled, read when the session ends.
    std::optional<std::vector<std::string>> transaction_ids;
    // Without the launch's ids: the row's transaction (the launch's first). What it shows
    // counts too, so that an end tried again after its restore went through, or after the
    // user settled the transactions during the session, still says what became of them.
    std::optional<std::string> first_transaction_id;
    // Enters the process-wide mutation scope, waiting as long as the caller allows. Empty:
    // the engines enter it themselves and refuse at once while another change holds it.
    std::function<Result<MutationScope>()> wait_for_scope;
};

struct SessionSettlement {
    // What the settled transactions show (kResolution...), when they prove it; nothing
    // while the user has to decide.
    std::optional<std::string_view> resolution;
    // Under restore_automatically, the user-facing message of the error that stopped the
    // restore (it names each file or link and why), without the closing sentence of a
    // launch's restore proven whole (what each answer does is the page's to say); nothing
    // otherwise.
    std::optional<std::string> restore_stopped;
    // The close of the row.
    Status closed;
};

// Ends an open session whose FiveM is gone: carries out `policy` and closes the row with
// it, or with "ask_after_exit" (one WARN line, kReconciliationNeedsRecovery) when the keep
// or restore fails; under ask_after_exit nothing is kept or restored. The caller holds
// lock_session_end() from its read of the open row. Which transactions it settles:
// - the launch's ids: when they already prove their end (proven_resolution: none is
//   unfinished, the launch applied nothing or the user settled them during the session),
//   nothing is kept, restored or asked, whatever the policy. Otherwise the keep or restore
//   first waits for the mutation scope, then takes only those still unfinished (one the
//   user kept or restored during the session must not be kept or restored again), and
//   counts as carried out only when all of the launch's transactions then prove it.
// - no ids: every applied or session-active transaction of the profile, read (after the
//   wait for the scope, when there is one) just before the keep or restore; a failed read
//   is the error, and the row stays open. The resolution is what those transactions, and
//   the row's own, show afterwards.
// A failed close is not an error of the call: it is in `closed`, and the row stays open.
Result<SessionSettlement> settle_ended_session(const AppState& state, std::string_view session_id,
                                               std::string_view profile_id, RestorePolicy policy,
                                               const SessionEnd& end);

// The command body: the profile's applied and session-active transactions are kept
// ("keep") or restored ("restore"); any other decision is Validation
// kSessionDecisionUnknown (after the ids were read). Touches no session row.
Result<std::vector<TransactionOutcome>> resolve_session(const AppState& state,
                                                        std::string_view profile_id,
                                                        std::string_view decision);

}  // namespace tarvels
