// The application's database file: how every connection is opened, the schema (version
// 1) and the migration run once at each start.
#pragma once

#include <filesystem>
#include <utility>

#include "db/sqlite.h"
#include "lib/error.h"

namespace tarvels {

// Opens the database at `path` the one way every operation does: read-write, created when
// missing, no SQLite-internal mutex, no URI file names; foreign keys on, write-ahead log,
// 5-second busy timeout. On any failure the half-opened connection is closed.
Result<Connection> open_connection(const std::filesystem::path& path);

// The handle the application state keeps: the database file's path and nothing else. No
// connection stays open; each operation opens its own with connect().
class DatabaseFile {
  public:
    DatabaseFile() = default;
    explicit DatabaseFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }
    Result<Connection> connect() const { return open_connection(path_); }

  private:
    std::filesystem::path path_;
};

// Brings the database to version 1. When version 1 is already recorded nothing else is
// looked at; otherwise the whole version-1 schema and its record are written in one
// transaction, which is rolled back on any failure.
Status migrate(Connection& connection);

// Records version 1 as applied now (UTC, written by SQLite). Returns the rows inserted.
Result<int> record_migration(Connection& connection);

// Opens, migrates and closes the database; the file is created on first use.
Result<DatabaseFile> open_database(const std::filesystem::path& path);

}  // namespace tarvels
