// Opening connections, the schema versions and the migration that applies them.
#include "db/database.h"

#include <sqlite3.h>

#include <string>
#include <type_traits>

namespace tarvels {
namespace {

// READWRITE | CREATE | NOMUTEX, and deliberately not SQLITE_OPEN_URI.
constexpr int kOpenFlags = 0x8006;
static_assert(kOpenFlags == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "  version INTEGER PRIMARY KEY,\n"
    "  applied_at TEXT NOT NULL\n"
    ")";

constexpr const char* kVersionRecorded =
    "SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version = ?1)";

constexpr const char* kRecordVersion =
    "INSERT INTO schema_migrations(version, applied_at)\n"
    "VALUES (?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))";

// Version 1, run statement by statement so that the first failure stops it. Plain
// CREATE (no IF NOT EXISTS): a table already there means the file is not ours to shape.
constexpr const char* kVersionOne[] = {
    "CREATE TABLE app_settings (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value_json TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL\n"
    ")",

    "CREATE TABLE approved_paths (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  root_kind TEXT NOT NULL,\n"
    "  root_path TEXT NOT NULL,\n"
    "  relative_path TEXT NOT NULL,\n"
    "  approved_at TEXT NOT NULL,\n"
    "  UNIQUE(root_path, relative_path)\n"
    ")",

    "CREATE TABLE server_targets (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  label TEXT NOT NULL,\n"
    "  target_kind TEXT NOT NULL CHECK (target_kind IN ('cfx_join_code', 'host_port', "
    "'http_url', 'https_url', 'none')),\n"
    "  target_value TEXT NOT NULL,\n"
    "  normalized_value TEXT NOT NULL\n"
    ")",

    "CREATE TABLE profiles (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  slug TEXT NOT NULL UNIQUE,\n"
    "  cover_asset_id TEXT,\n"
    "  notes TEXT NOT NULL DEFAULT '',\n"
    "  server_target_id TEXT REFERENCES server_targets(id) ON DELETE SET NULL,\n"
    "  restore_policy TEXT NOT NULL DEFAULT 'ask_after_exit' CHECK (restore_policy IN "
    "('ask_after_exit', 'restore_automatically', 'keep_profile')),\n"
    "  pure_mode INTEGER CHECK (pure_mode BETWEEN 0 AND 2),\n"
    "  game_build INTEGER,\n"
    "  created_at TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL,\n"
    "  last_used_at TEXT,\n"
    "  favorite INTEGER NOT NULL DEFAULT 0,\n"
    "  sort_order INTEGER NOT NULL DEFAULT 0\n"
    ")",

    "CREATE TABLE profile_components (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
    "  kind TEXT NOT NULL,\n"
    "  enabled INTEGER NOT NULL DEFAULT 1,\n"
    "  status TEXT NOT NULL,\n"
    "  configuration_json TEXT NOT NULL,\n"
    "  captured_at TEXT,\n"
    "  schema_version INTEGER NOT NULL DEFAULT 1,\n"
    "  UNIQUE(profile_id, kind)\n"
    ")",

    "CREATE TABLE file_bundles (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
    "  name TEXT NOT NULL,\n"
    "  snapshot_id TEXT,\n"
    "  created_at TEXT NOT NULL\n"
    ")",

    "CREATE TABLE file_bundle_entries (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  bundle_id TEXT NOT NULL REFERENCES file_bundles(id) ON DELETE CASCADE,\n"
    "  approved_path_id TEXT NOT NULL REFERENCES approved_paths(id),\n"
    "  object_hash TEXT NOT NULL,\n"
    "  size_bytes INTEGER NOT NULL\n"
    ")",

    "CREATE TABLE visual_packs (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  root_path TEXT NOT NULL,\n"
    "  cover_asset_id TEXT,\n"
    "  is_native INTEGER NOT NULL DEFAULT 0,\n"
    "  created_at TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL\n"
    ")",

    "CREATE TABLE companion_apps (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
    "  executable_path TEXT NOT NULL,\n"
    "  arguments_json TEXT NOT NULL,\n"
    "  working_directory TEXT,\n"
    "  behavior TEXT NOT NULL CHECK (behavior IN ('start_if_not_running', "
    "'always_start_new_instance', 'do_not_start'))\n"
    ")",

    "CREATE TABLE audio_rules (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
    "  process_name TEXT NOT NULL,\n"
    "  volume_percent INTEGER NOT NULL CHECK (volume_percent BETWEEN 0 AND 100)\n"
    ")",

    "CREATE TABLE snapshots (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  profile_id TEXT REFERENCES profiles(id) ON DELETE SET NULL,\n"
    "  kind TEXT NOT NULL CHECK (kind IN ('baseline', 'profile_capture', "
    "'pre_launch_recovery', 'manual', 'import')),\n"
    "  created_at TEXT NOT NULL,\n"
    "  reason TEXT NOT NULL,\n"
    "  state_hash TEXT NOT NULL,\n"
    "  manifest_path TEXT NOT NULL,\n"
    "  size_bytes INTEGER NOT NULL,\n"
    "  protected INTEGER NOT NULL DEFAULT 0\n"
    ")",

    "CREATE TABLE snapshot_files (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  snapshot_id TEXT NOT NULL REFERENCES snapshots(id) ON DELETE CASCADE,\n"
    "  approved_root TEXT NOT NULL,\n"
    "  relative_path TEXT NOT NULL,\n"
    "  object_hash TEXT,\n"
    "  size_bytes INTEGER NOT NULL,\n"
    "  existed INTEGER NOT NULL,\n"
    "  UNIQUE(snapshot_id, approved_root, relative_path)\n"
    ")",

    "CREATE TABLE transactions (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  profile_id TEXT REFERENCES profiles(id) ON DELETE SET NULL,\n"
    "  status TEXT NOT NULL CHECK (status IN ('prepared', 'applying', 'applied', "
    "'launching', 'session_active', 'restoring', 'completed', 'failed', "
    "'rollback_required', 'rolled_back')),\n"
    "  started_at TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL,\n"
    "  completed_at TEXT,\n"
    "  current_step TEXT NOT NULL,\n"
    "  error_code TEXT,\n"
    "  error_message_redacted TEXT,\n"
    "  journal_path TEXT NOT NULL\n"
    ")",

    "CREATE TABLE transaction_operations (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  transaction_id TEXT NOT NULL REFERENCES transactions(id) ON DELETE CASCADE,\n"
    "  position INTEGER NOT NULL,\n"
    "  operation_kind TEXT NOT NULL,\n"
    "  source_redacted TEXT,\n"
    "  target_redacted TEXT NOT NULL,\n"
    "  hash_before TEXT,\n"
    "  hash_after TEXT,\n"
    "  backup_object_hash TEXT,\n"
    "  status TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL,\n"
    "  UNIQUE(transaction_id, position)\n"
    ")",

    "CREATE TABLE sessions (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
    "  transaction_id TEXT REFERENCES transactions(id),\n"
    "  fivem_pid INTEGER,\n"
    "  started_at TEXT NOT NULL,\n"
    "  ended_at TEXT,\n"
    "  restore_decision TEXT\n"
    ")",

    "CREATE TABLE cache_quarantine (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  category TEXT NOT NULL,\n"
    "  original_path TEXT NOT NULL,\n"
    "  quarantine_path TEXT NOT NULL,\n"
    "  size_bytes INTEGER NOT NULL,\n"
    "  created_at TEXT NOT NULL,\n"
    "  restored_at TEXT,\n"
    "  deleted_at TEXT\n"
    ")",

    "CREATE INDEX idx_profiles_sort ON profiles(favorite DESC, sort_order, name)",
    "CREATE INDEX idx_snapshots_profile ON snapshots(profile_id, created_at DESC)",
    "CREATE INDEX idx_transactions_status ON transactions(status, updated_at DESC)",
    "CREATE INDEX idx_sessions_profile ON sessions(profile_id, started_at DESC)",
};

// Version 2: a session row keeps the FiveM.exe its launch started, so that whether the
// session still runs is judged by that program even after the configured path changed.
// Rows written before it hold NULL (unknown).
constexpr const char* kVersionTwo[] = {
    "ALTER TABLE sessions ADD COLUMN fivem_executable TEXT",
};

// Version 3: a session row also keeps when the launched process started, so that the
// process itself keeps its session alive when its folder is renamed or moved while it runs,
// and a later process that got the same id does not. Earlier rows hold NULL (unknown).
constexpr const char* kVersionThree[] = {
    "ALTER TABLE sessions ADD COLUMN fivem_started INTEGER",
};

// Version 4: a session row keeps every transaction its launch applied (a JSON array, apply
// order), so that the launch's transactions are known after a restart, and, written with
// its close, the policy its end carried out and why an automatic keep or restore stopped,
// so that every report says the same words however often it is asked. Earlier rows hold
// NULL (unknown).
constexpr const char* kVersionFour[] = {
    "ALTER TABLE sessions ADD COLUMN transaction_ids TEXT",
    "ALTER TABLE sessions ADD COLUMN restore_policy TEXT",
    "ALTER TABLE sessions ADD COLUMN restore_stopped TEXT",
};

// The file name handed to sqlite3_open_v2: the path's own bytes (they need not be valid
// UTF-8 here). A relative name gets "./" in front so that SQLite never reads it as a
// special name: ":memory:", "" (a temporary database) or, since this build of SQLite
// enables URI names globally, a "file:" URI.
Result<std::string> sqlite_file_name(const std::filesystem::path& path) {
    static_assert(std::is_same_v<std::filesystem::path::value_type, char>,
                  "database paths are handed over as their native bytes");
    const std::string& bytes = path.native();
    if (bytes.find('\0') != std::string::npos) {
        return fail(AppError::database("database path contains a NUL byte", SQLITE_CANTOPEN));
    }
    if (path.is_relative()) return "./" + bytes;
    return bytes;
}

}  // namespace

Result<Connection> open_connection(const std::filesystem::path& path) {
    Result<std::string> name = sqlite_file_name(path);
    if (!name) return fail(name.error());

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name->c_str(), &raw, kOpenFlags, nullptr);
    // SQLite hands out a handle even when opening fails; owning it at once closes it on
    // every return below, after the error text has been copied.
    Connection connection(raw);
    if (rc != SQLITE_OK) return fail(connection.error(rc));

    // The busy timeout comes first: the journal_mode pragma reads the file and would
    // otherwise fail at once with "database is locked" while another connection is
    // opening, checkpointing or closing the same file.
    if (int busy = sqlite3_busy_timeout(connection.handle(), kBusyTimeoutMs); busy != SQLITE_OK) {
        return fail(connection.error(busy));
    }
    if (Status s = connection.exec("PRAGMA foreign_keys = ON"); !s) {
        return fail(s.error());
    }
    // The mode reported back is not examined.
    if (Status s = connection.exec("PRAGMA journal_mode = WAL"); !s) {
        return fail(s.error());
    }
    // A commit must be on the disk when it returns, whatever default this SQLite was built
    // with: rows name files that are already durable, and the two must not part at a power
    // loss.
    if (Status s = connection.exec("PRAGMA synchronous = FULL"); !s) {
        return fail(s.error());
    }
    return connection;
}

Result<int> record_migration(Connection& connection, int version) {
    Result<Statement> insert = connection.prepare(kRecordVersion);
    if (!insert) return fail(insert.error());
    if (Status bound = insert->bind(1, version); !bound) return fail(bound.error());
    if (Status done = insert->run(); !done) return fail(done.error());
    return connection.changes();
}

namespace {

// Applies one version with its record in one transaction, unless it is recorded already.
template <std::size_t N>
Status apply_version(Connection& connection, int version, const char* const (&statements)[N]) {
    Result<std::optional<bool>> recorded = connection.query_one(
        kVersionRecorded, [](Statement& row) { return row.column_bool(0); }, version);
    if (!recorded) return fail(recorded.error());
    // Only the record counts; the tables themselves are not inspected.
    if (recorded->value_or(false)) return {};

    Result<DeferredTransaction> transaction = DeferredTransaction::begin(connection);
    if (!transaction) return fail(transaction.error());
    // From here on, leaving early rolls everything back (the transaction's destructor).
    for (const char* statement : statements) {
        if (Status s = connection.exec(statement); !s) return s;
    }
    if (Result<int> recorded_rows = record_migration(connection, version); !recorded_rows) {
        return fail(recorded_rows.error());
    }
    return transaction->commit();
}

}  // namespace

Status migrate(Connection& connection) {
    if (Status s = connection.exec(kCreateMigrationsTable); !s) return s;
    if (Status s = apply_version(connection, 1, kVersionOne); !s) return s;
    if (Status s = apply_version(connection, 2, kVersionTwo); !s) return s;
    if (Status s = apply_version(connection, 3, kVersionThree); !s) return s;
    return apply_version(connection, 4, kVersionFour);
}

Result<DatabaseFile> open_database(const std::filesystem::path& path) {
    Result<Connection> connection = open_connection(path);
    if (!connection) return fail(connection.error());
    if (Status migrated = migrate(*connection); !migrated) return fail(migrated.error());
    return DatabaseFile(path);
}

}  // namespace tarvels
