// The transaction rows and the unfinished-transaction list.
#include "transactions/records.h"

#include <cstdint>
#include <limits>

#include "db/database.h"
#include "platform/platform.h"
#include "support/json.h"
#include "support/path_text.h"
#include "transactions/status.h"

namespace tarvels {
namespace {

using Json = nlohmann::ordered_json;

// insert_transaction_rows binds ?1 to ?7 by place, so a change to the column order must be made
// there too. The completion time and both error columns start as NULL.
constexpr std::string_view kInsertTransaction =
    "INSERT INTO transactions (\n"
    "                    id, profile_id, status, started_at, updated_at, completed_at,\n"
    "                    current_step, error_code, error_message_redacted, journal_path\n"
    "                ) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, NULL, NULL, ?7)";

// The kind, the source and the status are literals here, so a new row reads 'planned' whatever
// status the journal operation holds, and hash_after stays NULL until kUpdateOperation writes it.
constexpr std::string_view kInsertOperation =
    "INSERT INTO transaction_operations (\n"
    "                        id, transaction_id, position, operation_kind,\n"
    "                        source_redacted, target_redacted, hash_before, hash_after,\n"
    "                        backup_object_hash, status, updated_at\n"
    "                    ) VALUES (?1, ?2, ?3, 'replace_file', 'snapshot_object',\n"
    "                              ?4, ?5, NULL, ?6, 'planned', ?7)";

// Rows are matched by operation id alone, without the transaction id. The position, hash_before
// and the backup hash keep the values they were inserted with.
constexpr std::string_view kUpdateOperation =
    "UPDATE transaction_operations\n"
    "                     SET hash_after = ?2, status = ?3, updated_at = ?4\n"
    "                     WHERE id = ?1";

// Built once from the finished set; completed_at is set by the move that ends the
// transaction.
const std::string& update_status_sql() {
    // ?3 serves twice, so the completion time equals the updated_at of the same update. The ELSE
    // branch writes the old value back, so a move to an unfinished status does not erase it.
    static const std::string sql =
        "UPDATE transactions\n"
        "                 SET status = ?2, updated_at = ?3, current_step = ?4,\n"
        "                     completed_at = CASE\n"
        "                        WHEN ?2 IN (" +
        status_sql_list(is_finished) +
        ") THEN ?3\n"
        "                        ELSE completed_at\n"
        "                     END\n"
        "                 WHERE id = ?1";
    return sql;
}

// Uses the same is_finished set as the status update, so the update that stamps completed_at also
// takes the row off this list. NOT IN means that a status text nobody knows still counts as
// unfinished.
const std::string& list_unfinished_sql() {
    static const std::string sql =
        "SELECT id, profile_id, status, current_step, started_at, journal_path\n"
        "                 FROM transactions\n"
        "                 WHERE status NOT IN (" +
        status_sql_list(is_finished) +
        ")\n"
        "                 ORDER BY started_at";
    return sql;
}

// SQLite integers are signed 64-bit: a position of 2^63 or more would turn negative in a plain
// cast and sort first. It is stored as 9223372036854775807 instead.
std::int64_t clamp_position(std::uint64_t v) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

// Opens no transaction of its own: update_transaction_rows runs it inside one together with the
// operation rows, while update_transaction_status runs it alone.
Status run_status_update(Connection& c, std::string_view id, TransactionStatus status,
                         std::string_view updated_at, std::string_view current_step) {
    auto done = c.execute(update_status_sql(), id, transaction_status_text(status), updated_at,
                          current_step);
    if (!done) return fail(done.error());
    return {};
}

}  // namespace

// Keeps the folders out of the database: only the last path component is stored. "a/b/c.txt" and
// "a/b/c.txt/" both give "c.txt"; an empty path, "/", a final ".." or a name that path_text_strict
// refuses gives "managed-file".
std::string redacted_target(const std::filesystem::path& relative) {
    std::string s = relative.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const std::size_t slash = s.rfind('/');
    std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
    if (name.empty() || name == ".." || name == "/") return "managed-file";
    auto text = path_text_strict(name);
    return text ? *text : "managed-file";
}

Json recovery_item_json(const RecoveryItem& item) {
    Json j = Json::object();
    j["transactionId"] = item.transaction_id;
    // A missing profile is written as an explicit null, so the key is present in every item.
    j["profileId"] = item.profile_id ? Json(*item.profile_id) : Json(nullptr);
    j["status"] = std::string(transaction_status_text(item.status));
    j["currentStep"] = item.current_step;
    j["startedAt"] = item.started_at;
    j["journalPath"] = item.journal_path;
    j["rollbackPossible"] = item.rollback_possible;
    j["keepPossible"] = item.keep_possible;
    j["journalDamaged"] = item.journal_damaged;
    j["journalUnreadable"] = item.journal_unreadable;
    // Starts as an array because a default Json value is null: with no blockers the reply must
    // hold [] and not null.
    Json blockers = Json::array();
    for (const std::string& sentence : item.restore_blockers) blockers.push_back(sentence);
    j["restoreBlockers"] = std::move(blockers);
    return j;
}

Json recovery_items_json(const std::vector<RecoveryItem>& items) {
    Json a = Json::array();
    for (const auto& item : items) a.push_back(recovery_item_json(item));
    return a;
}

// The transaction row and its operation rows go in under one database transaction. Every early
// return leaves before the commit, so a failure midway does not leave a transaction with only some
// of its operations.
Status insert_transaction_rows(const std::filesystem::path& database,
                               const TransactionJournal& journal,
                               const std::filesystem::path& journal_path) {
    auto c = open_connection(database);
    if (!c) return fail(c.error());
    auto tx = DeferredTransaction::begin(*c);
    if (!tx) return fail(tx.error());
    auto row = c->execute(kInsertTransaction, journal.id, journal.profile_id,
                          std::string(transaction_status_text(journal.status)), journal.started_at,
                          journal.updated_at, journal.current_step, path_text_lossy(journal_path));
    if (!row) return fail(row.error());
    // One statement prepared once and run per operation.
    auto insert = c->prepare(kInsertOperation);
    if (!insert) return fail(insert.error());
    for (const auto& op : journal.operations) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset must come before bind_all on each pass.
        insert->reset();
        if (Status s = insert->bind_all(op.id, journal.id, clamp_position(op.position),
                                        redacted_target(op.target_relative), op.hash_before,
                                        op.backup_object_hash, op.updated_at);
            !s) {
            return s;
        }
        if (Status s = insert->run(); !s) return s;
    }
    return tx->commit();
}

// Copies the journal's current state over the rows in one transaction, so another connection never
// sees the new transaction status beside old operation statuses. The operations must already have
// been inserted, since nothing is added here.
Status update_transaction_rows(const std::filesystem::path& database,
                               const TransactionJournal& journal) {
    auto c = open_connection(database);
    if (!c) return fail(c.error());
    auto tx = DeferredTransaction::begin(*c);
    if (!tx) return fail(tx.error());
    if (Status s = run_status_update(*c, journal.id, journal.status, journal.updated_at,
                                     journal.current_step);
        !s) {
        return s;
    }
    auto update = c->prepare(kUpdateOperation);
    if (!update) return fail(update.error());
    for (const auto& op : journal.operations) {
        update->reset();
        if (Status s = update->bind_all(
                op.id, op.hash_after, std::string(operation_status_text(op.status)), op.updated_at);
            !s) {
            return s;
        }
        if (Status s = update->run(); !s) return s;
    }
    return tx->commit();
}

// Touches the transaction row alone; the operation rows keep their last state. Being a single
// statement, it needs no explicit transaction.
Status update_transaction_status(const std::filesystem::path& database, std::string_view id,
                                 TransactionStatus status, std::string_view updated_at,
                                 std::string_view current_step) {
    auto c = open_connection(database);
    if (!c) return fail(c.error());
    return run_status_update(*c, id, status, updated_at, current_step);
}

Result<std::vector<RecoveryItem>> list_unfinished_transactions(
    const std::filesystem::path& database) {
    auto c = open_connection(database);
    if (!c) return fail(c.error());
    return list_unfinished_transactions(*c);
}

// Runs on the caller's connection, so it sees what that connection's open transaction sees. Only
// the six selected columns are filled in; the other fields of each item keep their defaults.
Result<std::vector<RecoveryItem>> list_unfinished_transactions(Connection& connection) {
    std::vector<RecoveryItem> items;
    Status listed = connection.for_each_row(list_unfinished_sql(), [&](Statement& row) -> Status {
        RecoveryItem item;
        // The indexes follow the column order of list_unfinished_sql, so the two must change
        // together. Only the profile may be NULL.
        auto id = row.column_text(0);
        auto profile = row.column_optional_text(1);
        auto status = row.column_text(2);
        auto step = row.column_text(3);
        auto started = row.column_text(4);
        auto journal = row.column_text(5);
        // A column that cannot be read fails the listing instead of skipping the row.
        // clear_stale_lock takes an empty list as leave to go on and judge the lock file, so a
        // silently dropped row could cost an unfinished transaction its lock.
        if (!id) return fail(id.error());
        if (!profile) return fail(profile.error());
        if (!status) return fail(status.error());
        if (!step) return fail(step.error());
        if (!started) return fail(started.error());
        if (!journal) return fail(journal.error());
        item.transaction_id = std::move(*id);
        item.profile_id = std::move(*profile);
        item.status = status_from_text(*status);
        item.current_step = std::move(*step);
        item.started_at = std::move(*started);
        item.journal_path = std::move(*journal);
        items.push_back(std::move(item));
        return {};
    });
    // Rows gathered before an error are dropped with it: the caller gets the whole list or an
    // error, never a part.
    if (!listed) return fail(listed.error());
    return items;
}

}  // namespace tarvels
