// The one place that tells file transactions from junction transactions. Both kinds share
// the journal folder, the lock file and the `transactions` table; the kind is the
// `journalKind` member of the journal ("files" when there is none), read once per call to
// pick the table of that kind's operations. Entering a session, keeping, recovering and
// bringing a row in line with its journal go to the engine of that kind, for the recovery
// commands, the launch, the session watcher, resolve_session and the start-up
// reconciliation.
//
// Threads: the command thread and the session watcher. No lock of its own: the engines
// serialise their work through mutation.lock and the process-wide mutation scope.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/app_state.h"
#include "lib/app_paths.h"
#include "lib/error.h"
#include "transactions/records.h"

namespace tarvels {

// The kind of a journal without a `journalKind` text member.
inline constexpr std::string_view kJournalKindFiles = "files";

// A restore asked for a transaction whose journal cannot be read or understood.
inline constexpr const char* kDamagedJournalNoRestore =
    "Le journal de cette transaction est endommagé ; utilisez « Conserver l’état » pour la "
    "clore sans toucher aux fichiers de FiveM.";
// The current step of a transaction closed because its journal was damaged.
inline constexpr const char* kStepJournalSetAside = "journal_set_aside";

// The result of keeping or recovering one transaction.
struct TransactionOutcome {
    std::string transaction_id;
    std::string status;
    bool operator==(const TransactionOutcome&) const = default;
};

// {"transactionId", "status"} in that order.
nlohmann::ordered_json transaction_outcome_json(const TransactionOutcome& outcome);
inline nlohmann::ordered_json to_reply_json(const TransactionOutcome& outcome) {
    return transaction_outcome_json(outcome);
}
nlohmann::ordered_json to_reply_json(const std::vector<TransactionOutcome>& outcomes);

// The `journalKind` text of the transaction's journal, or "files" when the journal is not
// an object or the member is absent or not a string. The junction kinds
// (is_junction_kind) go to the junction engine, "files" to the file engine; any other text
// names no engine, and its journal counts as damaged. Transaction kTransactionIdInvalid for
// an id that is not a UUID (no path is built); Io when the journal cannot be read;
// Serialization when it is not one JSON document. Reads only.
Result<std::string> read_journal_kind(const AppPaths& paths, std::string_view transaction_id);

// applied -> session_active through the transaction's engine (a launch's transactions as
// FiveM starts). The engine's error is returned as it is.
Status begin_session_by_kind(const AppState& state, std::string_view transaction_id);

// A damaged journal is one that is gone (its folder included), is no regular file, or
// cannot be understood as a journal of its kind (not JSON, a field of the wrong type, a
// kind none of ours, another id, another format version). A journal that could not be read
// for another reason (a failing disk, permissions) is no damaged one: that read's Io error
// is returned and nothing is closed.

// Rolls the transaction back through its engine. The outcome's status is the one its
// journal ends in, for either kind: "rolled_back" after the rollback, or the status of a
// transaction that had already ended ("completed" when it was kept), since nothing was
// rolled back then. The engine's error is returned as it is. An unfinished transaction
// whose journal is damaged is refused with Recovery kDamagedJournalNoRestore: nothing of
// FiveM's is touched without a journal that says what was changed.
Result<TransactionOutcome> recover_by_kind(const AppState& state, std::string_view transaction_id);

// Keeps the transaction through its engine: "completed" (or the junction journal's status
// as returned). An unfinished transaction whose journal is damaged (for a junction journal
// also a status none of ours; for either kind one that neither a keep nor a restore
// accepts) is closed without touching anything outside the data folder: its journal is
// set aside beside itself as "journal.json.damaged-<uuid>" (a transaction folder that is
// no folder as "<id>.damaged-<uuid>"), never deleted, the row ends "failed" (current step
// "journal_set_aside"), one WARN is logged, and the outcome is "failed".
Result<TransactionOutcome> keep_by_kind(const AppState& state, std::string_view transaction_id);

// Clears rollbackPossible of each item whose journal is damaged: the page offers no restore
// that recover_by_kind refuses.
void mark_damaged_journals(const AppState& state, std::vector<RecoveryItem>& items);

// Brings every unfinished row in line with its journal. The journal is always written
// first, so a failed or interrupted row write leaves the row one step behind it ("applied"
// beside a kept journal, "restoring" beside a rolled-back one), and the user would be
// offered a keep or a restore that the engine then refuses. A row only ever moves forward, to
// a journal further along than itself; a journal that cannot be read or understood leaves
// its row as it is. Skipped while another thread of this process works on transactions.
// Never fails: what cannot be read or written is logged (WARN) and left as it is, since the
// callers go on to report the rows as they are.
void converge_unfinished_rows(const AppState& state);

// The body of list_recovery: the rows brought in line with their journals, then every
// unfinished transaction, oldest first, damaged journals marked (mark_damaged_journals).
Result<std::vector<RecoveryItem>> list_recovery(const AppState& state);

}  // namespace tarvels
