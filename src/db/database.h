// The application's database file: how every connection is opened, the schema (versions
// 1, 2, 3 and 5) and the migration run at each start.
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

// Brings the database to the latest version, one version after the other. A version that
// is already recorded is skipped without looking at the tables; otherwise its statements
// and its record are written in one transaction, which is rolled back on any failure (the
// versions before it stay applied). Version 2 only adds a nullable column, so a file of
// version 1 keeps all its rows and a program that knows only version 1 still reads it.
Status migrate(Connection& connection);

// Records `version` as applied now (UTC, written by SQLite). Returns the rows inserted.
Result<int> record_migration(Connection& connection, int version = 1);

// Opens, migrates and closes the database; the file is created on first use.
Result<DatabaseFile> open_database(const std::filesystem::path& path);

}  // namespace tarvels
