// What becomes of a launch's transactions when its FiveM session ends: kept as they are or
// restored to the state from before the launch, one transaction at a time through the
// engine of its kind. Used by the session watcher, by resolve_session (the user's answer
// after the watcher asked), by the rollback of a failed FiveM start and by the start-up
// reconciliation of bootstrap.
//
// The watcher and the reconciliation can both find the same session ended. Each holds the
// session-end lock below over its whole end-of-session step and acts only on a row that is
// still open once it holds it, so only one of them keeps or restores a session's
// transactions and closes its row.
//
// Threads: the command thread and the session watchers.
#pragma once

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
#include "sessions/sessions.h"

namespace tarvels {

inline constexpr const char* kSessionDecisionUnknown = "Décision de session inconnue.";

// The answers resolve_session accepts, compared exactly.
inline constexpr std::string_view kSessionDecisionKeep = "keep";
inline constexpr std::string_view kSessionDecisionRestore = "restore";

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
void keep_session_transactions_quietly(const AppState& state,
                                       const std::vector<std::string>& transaction_ids);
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

// The command body: the profile's applied and session-active transactions are kept
// ("keep") or restored ("restore"); any other decision is Validation
// kSessionDecisionUnknown (after the ids were read). Touches no session row.
Result<std::vector<TransactionOutcome>> resolve_session(const AppState& state,
                                                        std::string_view profile_id,
                                                        std::string_view decision);

}  // namespace tarvels
