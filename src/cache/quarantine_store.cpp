// The queries of the `cache_quarantine` table.
#include "cache/quarantine_store.h"

namespace tarvels::cache {

// Maps rows of `cache_quarantine` to C++ values and to the JSON the page receives. An entry's
// state is carried by two nullable time columns: an insert leaves both NULL, and the two mark
// functions each fill one. No transaction spans two calls, so a caller that reads the paths, moves
// files and then marks the row has to deal itself with a failure in between. Errors from
// connecting, reading a column or executing are passed on unchanged.
nlohmann::ordered_json to_reply_json(const QuarantineEntry& entry) {
    // Both arms are spelled out as JSON values because the conditional needs one common type. An
    // absent time therefore stays in the object as null instead of the key being left out.
    auto optional_text = [](const std::optional<std::string>& t) {
        return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
    };
    return {{"id", entry.id},
            {"category", entry.category},
            {"sizeBytes", entry.size_bytes},
            {"createdAt", entry.created_at},
            {"restoredAt", optional_text(entry.restored_at)},
            {"deletedAt", optional_text(entry.deleted_at)}};
}

nlohmann::ordered_json to_reply_json(const std::vector<QuarantineEntry>& entries) {
    // Starts as an explicit array: a default-constructed JSON value is null, so an empty table
    // would otherwise be sent as null rather than [].
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const QuarantineEntry& e : entries) out.push_back(to_reply_json(e));
    return out;
}

Result<std::vector<QuarantineEntry>> list_quarantine_rows(const DatabaseFile& database) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    std::vector<QuarantineEntry> out;
    Status listed = connection->for_each_row(
        "SELECT id, category, size_bytes, created_at, restored_at, deleted_at "
        "FROM cache_quarantine ORDER BY created_at DESC",
        [&](Statement& row) -> Status {
            // Columns are read by their position in the SELECT above, so a change to that list
            // must be matched by the indexes here. Each read is checked before its value is moved
            // into the entry.
            QuarantineEntry e;
            auto id = row.column_text(0);
            if (!id) return fail(id.error());
            auto category = row.column_text(1);
            if (!category) return fail(category.error());
            auto size = row.column_int64(2);
            if (!size) return fail(size.error());
            auto created = row.column_text(3);
            if (!created) return fail(created.error());
            auto restored = row.column_optional_text(4);
            if (!restored) return fail(restored.error());
            auto deleted = row.column_optional_text(5);
            if (!deleted) return fail(deleted.error());
            e.id = std::move(*id);
            e.category = std::move(*category);
            // The column is signed but the field is not. Without the test, a stored -5 would
            // become 18446744073709551611 instead of 0.
            e.size_bytes = *size > 0 ? static_cast<std::uint64_t>(*size) : 0;
            e.created_at = std::move(*created);
            e.restored_at = std::move(*restored);
            e.deleted_at = std::move(*deleted);
            out.push_back(std::move(e));
            return {};
        });
    // Rows gathered before the failure are dropped with `out`, so a caller never takes a partial
    // list for the full one.
    if (!listed) return fail(listed.error());
    return out;
}

Result<QuarantinePaths> quarantine_paths_by_id(const DatabaseFile& database, std::string_view id) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    // The result has two layers: the outer one fails when the query or a column read fails, the
    // inner one is empty when no row matches. Both are tested before the paths are moved out.
    auto row = connection->query_one(
        "SELECT original_path, quarantine_path FROM cache_quarantine WHERE id = ?1",
        [](Statement& s) -> Result<QuarantinePaths> {
            auto original = s.column_text(0);
            if (!original) return fail(original.error());
            auto quarantine = s.column_text(1);
            if (!quarantine) return fail(quarantine.error());
            return QuarantinePaths{std::move(*original), std::move(*quarantine)};
        },
        id);
    if (!row) return fail(row.error());
    if (!*row) return fail(AppError::database("no cache_quarantine row with this id"));
    return std::move(**row);
}

Status insert_quarantine_row(const DatabaseFile& database, const NewQuarantineRow& row) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    // The values bind by position, ?1 to ?6, so their order must follow the column list. The two
    // time columns are literal NULLs, which is what makes the new row active.
    auto inserted = connection->execute(
        "INSERT INTO cache_quarantine(id, category, original_path, quarantine_path, "
        "size_bytes, created_at, restored_at, deleted_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, NULL)",
        row.id, row.category, row.original_path, row.quarantine_path, row.size_bytes,
        row.created_at);
    if (!inserted) return fail(inserted.error());
    return {};
}

// Overwrites whatever time is already there and succeeds even when the id matches no row, because
// an UPDATE of zero rows is no error in SQLite. Whether the entry may still be restored has to be
// settled before this call.
Status mark_quarantine_restored(const DatabaseFile& database, std::string_view id,
                                std::string_view at) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    // ?1 is the id and ?2 the time, although ?2 comes first in the SQL text; the arguments follow
    // the numbers.
    auto updated =
        connection->execute("UPDATE cache_quarantine SET restored_at = ?2 WHERE id = ?1", id, at);
    if (!updated) return fail(updated.error());
    return {};
}

// Touches only `deleted_at`; the row itself stays, so the entry still appears in the list
// afterwards.
Status mark_quarantine_deleted(const DatabaseFile& database, std::string_view id,
                               std::string_view at) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    auto updated =
        connection->execute("UPDATE cache_quarantine SET deleted_at = ?2 WHERE id = ?1", id, at);
    if (!updated) return fail(updated.error());
    return {};
}

}  // namespace tarvels::cache
