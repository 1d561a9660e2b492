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

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/app_state.h"
#include "lib/app_paths.h"
#include "lib/error.h"
#include "transactions/journal.h"
#include "transactions/records.h"
#include "visual_packs/junctions/junction_journal.h"

namespace tarvels {

// The kind of a journal without a `journalKind` text member.
inline constexpr std::string_view kJournalKindFiles = "files";

// A restore asked for a transaction whose journal cannot be read or understood.
inline constexpr const char* kDamagedJournalNoRestore =
    "Le journal de cette transaction est endommagé ; utilisez « Conserver l’état » pour la "
    "clore sans toucher aux fichiers de FiveM.";
// The advice of that refusal: the keep, which is its one way on.
inline constexpr const char* kSuggestKeepDamaged =
    "Choisissez « Conserver l’état » : le journal est mis de côté pour examen.";
// Followed by the path of a damaged journal (or of its transaction folder) that the keep
// could not move aside, then kJournalNotSetAsideTail: nothing was closed.
inline constexpr const char* kJournalNotSetAside =
    "Le journal endommagé de cette transaction n’a pas pu être mis de côté : ";
inline constexpr const char* kJournalNotSetAsideTail =
    ". Rendez-le lisible ou déplacez-le hors du dossier de récupération, puis réessayez.";
// The advice of that error.
inline constexpr const char* kSuggestJournalNotSetAside =
    "Vérifiez les permissions du dossier de données de Tarvels puis réessayez.";
// Follows the blockers' sentences when a session's restore stopped before undoing anything.
inline constexpr const char* kSessionRestoredNothingTail =
    " Rien n’a été restauré ; « Conserver » garde le profil appliqué et les fichiers tels "
    "qu’ils sont.";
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
// Serialization when it is not one JSON document or is larger than kJournalReadLimit.
// Reads only.
Result<std::string> read_journal_kind(const AppPaths& paths, std::string_view transaction_id);

// What one transaction is and what can be done with it now, from one read of its journal.
// The list, the keep, the restore and a session's restore all act on it, so the offers the
// page shows are what the commands then do.
struct TransactionJudgement {
    enum class Kind {
        Files,
        Junction,
        // The journal cannot be used: it could not be read (gone, no regular file, larger
        // than kJournalReadLimit, unreadable by permission, a read error of the disk), or it
        // was read and is unusable (not JSON, a field of the wrong type, another id or
        // format version, a kind none of ours, naming paths not ours). A restore is refused
        // (kDamagedJournalNoRestore); a keep sets it aside by a move, which reads nothing.
        Damaged,
        // Nothing can be proven now: another thread of this process holds the transactions
        // (the mutation scope is busy). Nothing is offered, and the commands answer that.
        Unreadable,
    };
    std::string id;
    Kind kind = Kind::Unreadable;
    std::optional<TransactionJournal> files;
    std::optional<JunctionJournal> junction;
    // Damaged or Unreadable: the error a command answers when it cannot act otherwise.
    std::optional<AppError> error;
    // Why the journal is damaged (for the log), or why a keep would set it aside.
    std::string damage;
    // The keep cannot say what it keeps beside this journal, so it sets it aside, although
    // the journal is readable (a junction journal whose status is none of ours, say).
    bool keep_sets_aside = false;
    // Damaged: the journal could not be read at all (as opposed to read and unusable).
    bool journal_unreadable = false;
    // What stops a restore now (usable journal, proven only when asked for): one sentence
    // per finding or per read that failed while proving. The keep and the restore hand them
    // to the engine as its RestoreProof.
    std::vector<std::string> restore_blockers;
    // The restore's proof was made (the blockers above are its verdict).
    bool proven = false;
    bool restore_possible = false;
    bool keep_possible = false;
};

// Judges the transaction `id`. `prove` runs the restore's proof (the blockers and the
// offers); without it only the kind, the journal and its damage are filled in. The caller
// holds the process-wide mutation scope. Transaction kTransactionIdInvalid for an id that is
// not a UUID; every other finding is part of the judgement.
Result<TransactionJudgement> judge_transaction(const AppState& state, std::string_view id,
                                               bool prove);

// applied -> session_active through the transaction's engine (a launch's transactions as
// FiveM starts). The engine's error is returned as it is.
Status begin_session_by_kind(const AppState& state, std::string_view transaction_id);

// Rolls the transaction back through its engine. The outcome's status is the one its
// journal ends in, for either kind: "rolled_back" after the rollback, or the status of a
// transaction that had already ended ("completed" when it was kept), since nothing was
// rolled back then. The engine's error is returned as it is. An unfinished transaction
// whose journal is damaged is refused with Recovery kDamagedJournalNoRestore: nothing of
// FiveM's is touched without a journal that says what was changed.
Result<TransactionOutcome> recover_by_kind(const AppState& state, std::string_view transaction_id);
// The same for a transaction already judged (with or without its proof), under the
// caller's mutation scope: the journal is not read again for the file engine.
Result<TransactionOutcome> recover_judged(const AppState& state, TransactionJudgement judgement);
// What recover_by_kind answers without reaching an engine for a damaged or unreadable
// journal; nothing when the journal is usable.
Result<std::optional<AppError>> restore_refusal(const AppState& state,
                                                const TransactionJudgement& judgement);

// Keeps the transaction through its engine: "completed" (or the junction journal's status
// as returned). An unfinished transaction is accepted when applied or in a session, when a
// restore recorded its conflict step, or when its restore is blocked now (each engine's keep
// proves that itself). An
// unfinished transaction whose journal is damaged (for a junction journal also a status none of
// ours; for either kind one that neither a keep nor a restore accepts) is closed without touching
// anything outside the data folder: its journal is set aside beside itself as
// "journal.json.damaged-<uuid>" (a transaction folder that is no folder as "<id>.damaged-<uuid>"),
// never deleted, the row ends "failed" (current step "journal_set_aside"), one WARN is logged, and
// the outcome is "failed". A journal (or folder) unreadable by permission is set aside the same
// way: the journal when its folder can be searched, else the folder itself. When it cannot be
// moved: Recovery kJournalNotSetAside with its path, and nothing is closed.
Result<TransactionOutcome> keep_by_kind(const AppState& state, std::string_view transaction_id);

// Judges every unfinished transaction once, with the restore's proof, under the mutation
// scope, and brings its row in line with the journal so read. The journal is always written
// first, so a failed or interrupted row write leaves the row one step behind it ("applied"
// beside a kept journal, "restoring" beside a rolled-back one), and the user would be
// offered a keep or a restore that the engine then refuses. A row only ever moves forward,
// to a journal further along than itself, or at the same status with another current step
// (a restore's recorded conflict); a journal that cannot be read or understood leaves its
// row as it is. Never fails: what cannot be read or written is logged (WARN) and left as it
// is, since the callers go on to report the rows as they are. Nothing while another thread
// of this process works on transactions: offers judged then could be stale a moment later.
std::optional<std::vector<TransactionJudgement>> judge_unfinished(const AppState& state);

// Fills each item's offers (rollbackPossible, keepPossible, journalDamaged,
// restoreBlockers) from the judgement of its transaction; an item without one (no
// judgement, or none made for it) offers nothing, and the page asks to try again.
void apply_judgements(std::vector<RecoveryItem>& items,
                      const std::optional<std::vector<TransactionJudgement>>& judged);

// The body of list_recovery: the judgement of every unfinished transaction (its row
// brought in line), then every unfinished transaction, oldest first, with its offers.
Result<std::vector<RecoveryItem>> list_recovery(const AppState& state);

}  // namespace tarvels
