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

#include <nlohmann/json.hpp>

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

// A session's restore that stopped after it began undoing the launch: the cause's own
// sentences, then what is on disk and the way on. Each list names the files (CitizenFX.ini)
// and the pack's folders ("le pack visuel (mods, plugins)") of those transactions.
inline constexpr const char* kSessionRestoredSoFar = " Déjà restauré : ";
inline constexpr const char* kSessionNotRestoredYet = " Pas encore restauré : ";
inline constexpr const char* kSessionRestoreWayOn =
    " « Restaurer » reprend la restauration là où elle s’est arrêtée.";
// The same for a session's keep (nothing of FiveM's is undone by a keep).
inline constexpr const char* kSessionKeptSoFar = " Déjà conservé : ";
inline constexpr const char* kSessionNotKeptYet = " Pas encore conservé : ";
inline constexpr const char* kSessionKeepWayOn =
    " Rien n’a été restauré ; « Conserver » termine la conservation.";
// Follows the blockers' sentences when a session's restore stopped before undoing anything
// more, part of the launch having been restored by an earlier restore that stopped.
inline constexpr const char* kSessionRestoredNothingMoreTail =
    " Rien de plus n’a été restauré ; le reste de la session l’était déjà, et « Conserver » "
    "garde ce qui ne l’est pas tel qu’il est.";
// Names a pack switch in those lists, followed by its folders in brackets.
inline constexpr const char* kSessionPackName = "le pack visuel";
// A restore whose proof could not be made for one of the launch's transactions (no finding,
// no error to tell): nothing of the launch is undone.
inline constexpr const char* kSessionRestoreUnproven =
    "La restauration n’a pas pu être vérifiée pour toute la session. Rien n’a été restauré ; "
    "« Conserver » garde le profil appliqué et les fichiers tels qu’ils sont.";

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

// Under the mutation scope, every transaction is judged before any is kept: when one cannot
// be kept, its refusal is the answer and nothing is kept. Then keep_by_kind for each id in
// order; an error then (a write refused after the proof) ends it with
// kept_part_way_error: the cause, what was kept, what was not, and the way on.
Result<std::vector<TransactionOutcome>> keep_session_transactions(
    const AppState& state, const std::vector<std::string>& transaction_ids);
// Under the mutation scope, every transaction is judged and proven before any is undone:
// a damaged journal, or a proof that could not be made, refuses the whole restore; a
// blocked one records its conflict and the Recovery error names every blocker, followed by
// kSessionRestoredNothingTail. Then each is restored from the last to the first; the
// outcomes in that order. An error then (a write refused after the proof) ends it with
// restored_part_way_error: the cause, what was restored, what was not, and the way on.
// `restored_before`: part of the launch was restored already (a restore that stopped
// after its proof): a blocked restore then ends with kSessionRestoredNothingMoreTail, which
// does not claim that « Conserver » keeps the profile applied.
Result<std::vector<TransactionOutcome>> restore_session_transactions(
    const AppState& state, const std::vector<std::string>& transaction_ids,
    bool restored_before = false);
// Whether one of `ids` is rolled back (a launch part of which a stopped restore undid).
bool any_rolled_back(const DatabaseFile& database, const std::vector<std::string>& ids);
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
Result<std::vector<std::string>> select_unfinished_ids(
    Connection& connection, const std::vector<std::string>& transaction_ids);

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

// The transactions of a session row's launch, in apply order: those the launch recorded
// with the row; for a row from before the program recorded them, every unfinished
// transaction of its profile started no later than the session (a later one is no part of
// that launch), with the row's first in front when it has finished. Database error.
Result<std::vector<std::string>> launch_transaction_ids(Connection& connection,
                                                        const SessionRecord& session);
Result<std::vector<std::string>> launch_transaction_ids(const DatabaseFile& database,
                                                        const SessionRecord& session);

// An ended session whose launch still has an unfinished transaction: its transactions await
// the user's answer (the policy asked, or an automatic keep or restore stopped).
struct PendingSession {
    std::string session_id;
    std::string profile_id;
    // The policy the end carried out (a row closed before the program kept it: its decision).
    RestorePolicy restore_policy = RestorePolicy::AskAfterExit;
    // Why the automatic keep or restore stopped, as the row keeps it; nothing when the
    // policy simply asked.
    std::optional<std::string> restore_stopped;
    // The launch's unfinished transactions, in apply order.
    std::vector<std::string> transaction_ids;
    // Part of the launch is already rolled back (a restore that stopped part way, now or at
    // an earlier answer): the profile is no longer wholly applied, whatever the texts say.
    bool partly_restored = false;
    bool operator==(const PendingSession&) const = default;
};

// {"sessionId", "profileId", "restorePolicy", "restoreStopped", "transactionIds",
// "partlyRestored"} in that order; "restoreStopped" null when nothing stopped.
nlohmann::ordered_json pending_session_json(const PendingSession& pending);

// The pending session, read on the caller's connection (inside its read transaction): the
// row started last, when it is closed and its launch has an unfinished transaction. Only
// that row can be: a later launch is refused while any transaction is unfinished. Database
// error.
Result<std::optional<PendingSession>> select_pending_session(Connection& connection);

// Which transactions an ended session settles, and how it waits for the mutation scope.
struct SessionEnd {
    // The launch's transactions (launch_transaction_ids), in apply order.
    std::vector<std::string> transaction_ids;
    // Enters the process-wide mutation scope, waiting as long as the caller allows. Empty:
    // the engines enter it themselves and refuse at once while another change holds it.
    std::function<Result<MutationScope>()> wait_for_scope;
};

struct SessionSettlement {
    // What the launch's transactions show (kResolution...), when they prove it; nothing
    // while the user has to decide.
    std::optional<std::string_view> resolution;
    // When the policy's keep or restore stopped: the user-facing sentences of the error
    // (each file or link and why, or what was restored or kept before it stopped and the way
    // on), without the closing sentence of a restore that undid nothing (what each answer
    // does is the page's to say); nothing otherwise. Kept with the row.
    std::optional<std::string> restore_stopped;
    // The close of the row.
    Status closed;
};

// Ends an open session whose FiveM is gone: carries out `policy` on the launch's
// transactions and closes the row with it, or with "ask_after_exit" (one WARN line,
// kReconciliationNeedsRecovery) when the keep or restore stops; the row keeps the policy and
// why it stopped, in the same update. When the launch's transactions already prove their
// end (none is unfinished: the launch applied nothing, or the user settled them during the
// session), nothing is kept, restored or asked, whatever the policy. Otherwise the keep or
// restore first waits for the mutation scope, then takes every one still unfinished,
// whatever state a stopped step left it in, and counts as carried out only when all of them
// then prove it. The caller holds lock_session_end() from its read of the open row. A
// failed close is not an error of the call: it is in `closed`, and the row stays open.
Result<SessionSettlement> settle_ended_session(const AppState& state, std::string_view session_id,
                                               RestorePolicy policy, const SessionEnd& end);

// The command body: the unfinished transactions of the profile's pending session
// (select_pending_session), whatever state a stopped step left them in, or, without one,
// the profile's applied and session-active transactions, are kept ("keep") or restored
// ("restore"); any other decision is Validation kSessionDecisionUnknown (after the ids were
// read). Touches no session row.
Result<std::vector<TransactionOutcome>> resolve_session(const AppState& state,
                                                        std::string_view profile_id,
                                                        std::string_view decision);

}  // namespace tarvels
