// The `cache_quarantine` table: one row per quarantine ever made, never removed. Each query
// opens its own connection; any SQLite failure is the Database error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "lib/error.h"

namespace tarvels::cache {

// One row as the page sees it (the two paths are never sent). Field order is the key
// order of the JSON form.
struct QuarantineEntry {
    std::string id;
    std::string category;
    std::uint64_t size_bytes = 0;  // a stored value of 0 or less reads as 0
    std::string created_at;
    std::optional<std::string> restored_at;
    std::optional<std::string> deleted_at;
    bool operator==(const QuarantineEntry&) const = default;
};

nlohmann::ordered_json to_reply_json(const QuarantineEntry& entry);
nlohmann::ordered_json to_reply_json(const std::vector<QuarantineEntry>& entries);

struct QuarantinePaths {
    std::string original_path;
    std::string quarantine_path;
};

// A new row, active (no restore or deletion time).
struct NewQuarantineRow {
    std::string id;
    std::string category;
    std::string original_path;
    std::string quarantine_path;
    std::int64_t size_bytes = 0;
    std::string created_at;
};

// Every row, newest `created_at` first (text order, which is time order); a row that
// cannot be read fails the whole list.
Result<std::vector<QuarantineEntry>> list_quarantine_rows(const DatabaseFile& database);
// The two stored paths of the row with this id; no such row is a Database error.
Result<QuarantinePaths> quarantine_paths_by_id(const DatabaseFile& database, std::string_view id);
Status insert_quarantine_row(const DatabaseFile& database, const NewQuarantineRow& row);
// Set the time column; the number of rows changed is not looked at.
Status mark_quarantine_restored(const DatabaseFile& database, std::string_view id,
                                std::string_view at);
Status mark_quarantine_deleted(const DatabaseFile& database, std::string_view id,
                               std::string_view at);

}  // namespace tarvels::cache
