// The database mirror of file transactions (`transactions` and `transaction_operations`)
// and the list of unfinished transactions that gates every apply and feeds the recovery
// list. The rows always follow the journal: callers write the journal file first.
//
// Threads: any thread. Each call opens and closes its own connection (or uses the one it is
// given); SQLite serialises writers (5-second busy timeout). Failures are Database errors;
// the multi-row writers run in one SQLite transaction, so after a failure the rows are as
// they were.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "lib/error.h"
#include "transactions/journal.h"

namespace tarvels {

// One unfinished transaction as the page sees it.
struct RecoveryItem {
    std::string transaction_id;
    std::optional<std::string> profile_id;
    TransactionStatus status = TransactionStatus::RollbackRequired;
    std::string current_step;
    std::string started_at;
    std::string journal_path;
    // The offers of the one judgement of the transaction (judge_unfinished in the apply
    // layer, which knows both engines); all false and empty as listed here, and when the
    // journal could not be read just now.
    // A restore asked now is accepted and carried out.
    bool rollback_possible = false;
    // A keep asked now is accepted (a damaged journal's keep sets it aside).
    bool keep_possible = false;
    // The journal cannot be used: a restore is refused, a keep sets it aside.
    bool journal_damaged = false;
    // Damaged because it could not be read at all (gone, permission, a read error, too
    // large), as opposed to read and unusable: the page words the two apart.
    bool journal_unreadable = false;
    // With a usable journal: one sentence per file or link that stops a restore now.
    std::vector<std::string> restore_blockers;
    bool operator==(const RecoveryItem&) const = default;
};

// {"transactionId", "profileId", "status", "currentStep", "startedAt", "journalPath",
// "rollbackPossible", "keepPossible", "journalDamaged", "journalUnreadable",
// "restoreBlockers"} in that order;
// profileId null when absent.
nlohmann::ordered_json recovery_item_json(const RecoveryItem& item);
nlohmann::ordered_json recovery_items_json(const std::vector<RecoveryItem>& items);

// Inserts the transaction row and one row per operation (status "planned", hash_after
// NULL), all or none.
Status insert_transaction_rows(const std::filesystem::path& database,
                               const TransactionJournal& journal,
                               const std::filesystem::path& journal_path);

// Mirrors the journal's status, updatedAt, currentStep and every operation's hashAfter,
// status and updatedAt, all or none. Rows that do not exist are not an error.
Status update_transaction_rows(const std::filesystem::path& database,
                               const TransactionJournal& journal);

// Sets status, updated_at and current_step of one transaction row (one statement); sets
// completed_at to `updated_at` when the status is completed, failed or rolled_back, else
// keeps it. Operation rows untouched. An unknown id changes nothing and is no error. Used
// by the junction engine too.
Status update_transaction_status(const std::filesystem::path& database, std::string_view id,
                                 TransactionStatus status, std::string_view updated_at,
                                 std::string_view current_step);

// Every transaction (file and junction alike) whose status is not completed, failed or
// rolled_back, oldest started_at first. Reads no journal: the offers are left to the
// judgement.
Result<std::vector<RecoveryItem>> list_unfinished_transactions(
    const std::filesystem::path& database);
// The same list on the caller's connection.
Result<std::vector<RecoveryItem>> list_unfinished_transactions(Connection& connection);

// The redacted target of an operation row: the file name of the relative path when it has
// one and it is valid UTF-8, else "managed-file".
std::string redacted_target(const std::filesystem::path& relative);

}  // namespace tarvels
