// Connections, the version-1 schema and the migration, against real SQLite files.
#include "db/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/helpers.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using dbtest::integer;
using dbtest::ok;
using dbtest::texts;
using Strings = std::vector<std::string>;

// Gives each test its own folder and a database name in it. `dir` must stay declared before
// `path`, whose initializer uses it. Nothing is created at the path until a test opens it.
class DatabaseTest : public ::testing::Test {
  protected:
    tarvels::testing::TempDir dir;
    fs::path path = dir / "tarvels.sqlite";

    // Opens the file, creating it if needed, but runs no migration. Tests rely on this to put
    // objects in the way before open_database sees the file.
    Connection connect() { return ok(open_connection(path)); }
};

// Now in the migration's own form, from the system clock.
std::string utc_now_millis() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    // Whole seconds and the remaining milliseconds come from the same reading: 1700000000123 ms
    // splits into 1700000000 s and ".123Z". Two separate readings could straddle a second.
    const std::time_t seconds = ms.count() / 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char fraction[8];
    // Zero padding keeps the text at a fixed width (7 ms gives ".007Z"), which comparing times as
    // strings depends on.
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(ms.count() % 1000));
    return std::string(text) + fraction;
}

// Gives an empty string when version 1 has no record, so a missing record shows up as a mismatch
// in the caller's comparison.
std::string applied_at(Connection& c) {
    Strings rows = texts(c, "SELECT applied_at FROM schema_migrations WHERE version = 1");
    return rows.size() == 1 ? rows[0] : "";
}

// Names of the tables and indexes, in creation order, without SQLite's own.
Strings schema_objects(Connection& c) {
    // The name filter hides the automatic indexes SQLite makes for primary keys and unique
    // columns. The rowid order lets callers compare the creation sequence as well as the names.
    return texts(c,
                 "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                 "ORDER BY rowid");
}

// The order matters, since it is compared with the order of creation. schema_migrations is absent
// because it is made separately and survives a failed version 1.
const Strings kVersionOneTables = {
    "app_settings",
    "approved_paths",
    "server_targets",
    "profiles",
    "profile_components",
    "file_bundles",
    "file_bundle_entries",
    "visual_packs",
    "companion_apps",
    "audio_rules",
    "snapshots",
    "snapshot_files",
    "transactions",
    "transaction_operations",
    "sessions",
    "cache_quarantine",
};

TEST_F(DatabaseTest, FreshFileGetsTheWholeSchemaAndOneRecord) {
    ASSERT_FALSE(fs::exists(path));
    // Taken before and after the migration, so that the recorded time must lie between the two.
    const std::string before = utc_now_millis();
    DatabaseFile file = ok(open_database(path));
    const std::string after = utc_now_millis();
    EXPECT_EQ(file.path(), path);
    EXPECT_TRUE(fs::exists(path));

    Connection c = connect();
    // One row for each of the versions 1 to 4: a fresh file goes through all of them.
    EXPECT_EQ(integer(c, "SELECT count(*) FROM schema_migrations"), 4);
    const std::string at = applied_at(c);
    EXPECT_TRUE(std::regex_match(at, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")))
        << at;
    // The texts have equal width and run from year to millisecond, so string order is time order.
    EXPECT_LE(before, at);  // UTC, not local time
    EXPECT_LE(at, after);

    // The bookkeeping table comes first, then the sixteen tables, then the four indexes. The whole
    // list is compared, so an extra object or a changed order fails too.
    Strings expected = {"table schema_migrations"};
    for (const std::string& t : kVersionOneTables) expected.push_back("table " + t);
    for (const char* i : {"idx_profiles_sort", "idx_snapshots_profile", "idx_transactions_status",
                          "idx_sessions_profile"}) {
        expected.push_back("index " + std::string(i));
    }
    EXPECT_EQ(schema_objects(c), expected);

    // Index keys with their direction ("-" for descending).
    EXPECT_EQ(texts(c,
                    "SELECT m.name || ' ' || m.tbl_name || ':' || group_concat(CASE x.desc WHEN 1 "
                    "THEN '-' ELSE '' END || x.name, ',') FROM sqlite_master m, "
                    "pragma_index_xinfo(m.name) x WHERE m.type = 'index' AND m.name LIKE 'idx_%' "
                    "AND x.key = 1 GROUP BY m.name ORDER BY m.rowid"),
              (Strings{"idx_profiles_sort profiles:-favorite,sort_order,name",
                       "idx_snapshots_profile snapshots:profile_id,-created_at",
                       "idx_transactions_status transactions:status,-updated_at",
                       "idx_sessions_profile sessions:profile_id,-started_at"}));

    // Columns: name, declared type, NOT NULL, default, primary key.
    auto columns = [&](const std::string& table) {
        // A column becomes one line: "favorite INTEGER 1 0 0" means NOT NULL, default 0 and not
        // part of the primary key, and '-' stands for no default. "notnull" is quoted because it
        // is also an SQLite keyword. The table name is spliced into the text, so pass literals
        // only.
        return texts(c,
                     "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                     "coalesce(dflt_value, '-') || ' ' || pk FROM pragma_table_info('" +
                         table + "') ORDER BY cid");
    };
    // The key shows 0 for NOT NULL because SQLite reports only a declared constraint there, and
    // PRIMARY KEY alone does not declare one.
    EXPECT_EQ(columns("schema_migrations"),
              (Strings{"version INTEGER 0 - 1", "applied_at TEXT 1 - 0"}));
    // Defaults appear as SQL source, so a text default keeps its quotes: '' is an empty string,
    // whereas '-' would mean none.
    EXPECT_EQ(
        columns("profiles"),
        (Strings{"id TEXT 0 - 1", "name TEXT 1 - 0", "slug TEXT 1 - 0", "cover_asset_id TEXT 0 - 0",
                 "notes TEXT 1 '' 0", "server_target_id TEXT 0 - 0",
                 "restore_policy TEXT 1 'ask_after_exit' 0", "pure_mode INTEGER 0 - 0",
                 "game_build INTEGER 0 - 0", "created_at TEXT 1 - 0", "updated_at TEXT 1 - 0",
                 "last_used_at TEXT 0 - 0", "favorite INTEGER 1 0 0", "sort_order INTEGER 1 0 0"}));
    EXPECT_EQ(
        columns("transaction_operations"),
        (Strings{"id TEXT 0 - 1", "transaction_id TEXT 1 - 0", "position INTEGER 1 - 0",
                 "operation_kind TEXT 1 - 0", "source_redacted TEXT 0 - 0",
                 "target_redacted TEXT 1 - 0", "hash_before TEXT 0 - 0", "hash_after TEXT 0 - 0",
                 "backup_object_hash TEXT 0 - 0", "status TEXT 1 - 0", "updated_at TEXT 1 - 0"}));
    // Rows come in column order, so new columns have to be appended here as well. fivem_executable
    // and fivem_started are the two that the upgrade test below removes and expects back.
    EXPECT_EQ(columns("sessions"),
              (Strings{"id TEXT 0 - 1", "profile_id TEXT 1 - 0", "transaction_id TEXT 0 - 0",
                       "fivem_pid INTEGER 0 - 0", "started_at TEXT 1 - 0", "ended_at TEXT 0 - 0",
                       "restore_decision TEXT 0 - 0", "fivem_executable TEXT 0 - 0",
                       "fivem_started INTEGER 0 - 0", "transaction_ids TEXT 0 - 0",
                       "restore_policy TEXT 0 - 0", "restore_stopped TEXT 0 - 0"}));
    // enabled and schema_version both default to 1, which is why the inserts in later tests can
    // leave them out.
    EXPECT_EQ(
        columns("profile_components"),
        (Strings{"id TEXT 0 - 1", "profile_id TEXT 1 - 0", "kind TEXT 1 - 0",
                 "enabled INTEGER 1 1 0", "status TEXT 1 - 0", "configuration_json TEXT 1 - 0",
                 "captured_at TEXT 0 - 0", "schema_version INTEGER 1 1 0"}));

    // Every reference with its delete rule.
    EXPECT_EQ(
        texts(c,
              "SELECT m.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '.' || f.\"to\" "
              "|| ' ' || f.on_delete FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
              "WHERE m.type = 'table' ORDER BY m.rowid, f.\"from\""),
        (Strings{
            "profiles.server_target_id -> server_targets.id SET NULL",
            "profile_components.profile_id -> profiles.id CASCADE",
            "file_bundles.profile_id -> profiles.id CASCADE",
            "file_bundle_entries.approved_path_id -> approved_paths.id NO ACTION",
            "file_bundle_entries.bundle_id -> file_bundles.id CASCADE",
            "companion_apps.profile_id -> profiles.id CASCADE",
            "audio_rules.profile_id -> profiles.id CASCADE",
            "snapshots.profile_id -> profiles.id SET NULL",
            "snapshot_files.snapshot_id -> snapshots.id CASCADE",
            "transactions.profile_id -> profiles.id SET NULL",
            "transaction_operations.transaction_id -> transactions.id CASCADE",
            "sessions.profile_id -> profiles.id CASCADE",
            "sessions.transaction_id -> transactions.id NO ACTION",
        }));
}

TEST_F(DatabaseTest, LaterStartsChangeNothing) {
    ok(open_database(path));
    std::string first;
    {
        // The scope closes this connection before the file is opened again, as between two runs of
        // the program.
        Connection c = connect();
        first = applied_at(c);
        // A row of user data shows that later starts also leave the contents alone.
        ok(c.execute(
            "INSERT INTO app_settings(key, value_json, updated_at) VALUES ('k', '{}', 't')"));
    }
    // Were the script run again, its first CREATE TABLE would fail on the existing table.
    ok(open_database(path));
    ok(open_database(path));
    Connection c = connect();
    EXPECT_EQ(integer(c, "SELECT count(*) FROM schema_migrations"), 4);
    // An unchanged time proves that the old record was kept and not replaced by a new one, which
    // the count alone could not show.
    EXPECT_EQ(applied_at(c), first);
    EXPECT_EQ(integer(c, "SELECT count(*) FROM app_settings"), 1);
}

// Places a conflicting object at the start, near the end and at the very end of the version 1
// script, to show that the script is undone as a whole wherever it stops.
TEST_F(DatabaseTest, ForeignObjectInTheWayFailsAndLeavesNothingOfVersionOne) {
    struct Case {
        const char* setup;
        // In creation order: the foreign objects come first because they were there before
        // open_database ran.
        Strings left;  // what the file holds afterwards
    };
    const Case cases[] = {
        // The first statement fails.
        {"CREATE TABLE app_settings (x)", {"table app_settings", "table schema_migrations"}},
        // Fifteen tables are created before the last one fails: all must go.
        {"CREATE TABLE cache_quarantine (x)",
         {"table cache_quarantine", "table schema_migrations"}},
        // Every table is created before the last index fails.
        {"CREATE TABLE t (x); CREATE INDEX idx_sessions_profile ON t(x)",
         {"table t", "index idx_sessions_profile", "table schema_migrations"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.setup);
        // Each case starts without a file. The connections of the previous pass were closed at the
        // end of their scopes.
        fs::remove(path);
        {
            Connection c = connect();
            ok(c.exec(k.setup));
        }
        Result<DatabaseFile> opened = open_database(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, ErrorKind::Database);
        // SQLITE_ERROR is SQLite's general code, so the message is checked too, to be sure that
        // the name conflict caused the failure.
        EXPECT_EQ(opened.error().code, SQLITE_ERROR);
        EXPECT_NE(opened.error().text.find("already exists"), std::string::npos)
            << opened.error().text;

        Connection c = connect();
        // schema_migrations remains because it is created outside the transaction that is rolled
        // back. It must be empty, or the next start would take version 1 as done.
        EXPECT_EQ(schema_objects(c), k.left);
        EXPECT_EQ(integer(c, "SELECT count(*) FROM schema_migrations"), 0);
        // Nothing was recorded, so the next start fails the same way.
        EXPECT_FALSE(open_database(path));
    }
}

TEST_F(DatabaseTest, MigrateOnAnOpenConnectionRollsBackItsTransaction) {
    Connection c = connect();
    // This takes the name of one of the last tables in the script, so many statements have already
    // succeeded when the conflict appears.
    ok(c.exec("CREATE TABLE sessions (x)"));
    Status migrated = migrate(c);
    ASSERT_FALSE(migrated);
    // The caller goes on using this connection, so a failed migration must not leave a transaction
    // open on it: later statements would silently join it.
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(schema_objects(c), (Strings{"table sessions", "table schema_migrations"}));
    // Adds the record by hand, without any of the tables. With it present, the next migrate no
    // longer trips over the foreign sessions table.
    EXPECT_EQ(ok(record_migration(c)), 1);
    EXPECT_TRUE(migrate(c));  // the record alone counts
}

TEST_F(DatabaseTest, RecordWithoutTablesIsTrustedAndTheFirstQueryFails) {
    {
        Connection c = connect();
        ok(
            c.exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, "
                   "applied_at TEXT NOT NULL)"));
        // All four versions must be listed. If one were left out, its script would run here
        // against tables that do not exist.
        ok(
            c.exec("INSERT INTO schema_migrations VALUES (1, 'earlier'), (2, 'earlier'), "
                   "(3, 'earlier'), (4, 'earlier')"));
    }
    ok(open_database(path));
    Connection c = connect();
    // SQLite resolves table names while compiling a statement, so the missing table is reported by
    // prepare, before any step.
    Result<Statement> query = c.prepare("SELECT id FROM profiles");
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().kind, ErrorKind::Database);
    // The hand-written time is still there, so opening the file did not touch the record.
    EXPECT_EQ(applied_at(c), "earlier");
}

TEST_F(DatabaseTest, FileOfVersionOneGainsTheSessionProgramAndKeepsItsRows) {
    // A file as the first version of the program left it, with an open session.
    ok(open_database(path));
    {
        Connection c = connect();
        // Turns the current schema back by dropping two columns and the records of versions 2 and
        // 3. Version 4 stays recorded, which leaves a gap: a migration that looked only at the
        // highest number would find 4 and add nothing. The rows are inserted last, so they exist
        // without the two columns.
        ok(c.exec(R"(
            ALTER TABLE sessions DROP COLUMN fivem_started;
            ALTER TABLE sessions DROP COLUMN fivem_executable;
            DELETE FROM schema_migrations WHERE version IN (2, 3);
            INSERT INTO profiles(id, name, slug, created_at, updated_at)
                VALUES ('p', 'P', 'p', 't', 't');
            INSERT INTO sessions(id, profile_id, fivem_pid, started_at) VALUES ('s', 'p', 7, 't');
        )"));
    }
    // The lambda closes its connection before the upgrade opens the file.
    const std::string first = [&] {
        Connection c = connect();
        return applied_at(c);
    }();

    ok(open_database(path));
    Connection c = connect();
    // Appending '' turns the number into text. The two missing versions are filled in, and 1 and 4
    // are not recorded twice.
    EXPECT_EQ(texts(c, "SELECT version || '' FROM schema_migrations ORDER BY version"),
              (Strings{"1", "2", "3", "4"}));
    EXPECT_EQ(applied_at(c), first);
    // The program it started and when its process started are unknown for the old row;
    // everything else is as it was.
    EXPECT_EQ(texts(c,
                    "SELECT id || ' ' || fivem_pid || ' ' || ifnull(fivem_executable, "
                    "'<null>') || ' ' || ifnull(fivem_started, '<null>') || ' ' || "
                    "ifnull(ended_at, 'open') FROM sessions"),
              (Strings{"s 7 <null> <null> open"}));
    // Nor are the launch's transactions, the policy its end carried out and why it stopped.
    EXPECT_EQ(texts(c,
                    "SELECT ifnull(transaction_ids, '<null>') || ' ' || ifnull(restore_policy, "
                    "'<null>') || ' ' || ifnull(restore_stopped, '<null>') FROM sessions"),
              (Strings{"<null> <null> <null>"}));
    // Another start adds nothing.
    ok(open_database(path));
    EXPECT_EQ(integer(c, "SELECT count(*) FROM schema_migrations"), 4);
}

// Profile p has a row in nearly every table that refers to profiles, and q has a few of its own.
// Deleting p then shows what goes, what stays detached and what is left alone. The deletions build
// on one another, so their order matters.
TEST_F(DatabaseTest, DeleteRulesOfTheReferences) {
    ok(open_database(path));
    Connection c = connect();
    // Parents are inserted before their children, because foreign keys are enforced and each
    // statement must already satisfy them.
    ok(c.exec(R"(
        INSERT INTO server_targets VALUES ('st', 'Label', 'none', '', '');
        INSERT INTO profiles(id, name, slug, server_target_id, created_at, updated_at)
            VALUES ('p', 'P', 'p', NULL, 't', 't'), ('q', 'Q', 'q', 'st', 't', 't');
        INSERT INTO profile_components(id, profile_id, kind, status, configuration_json)
            VALUES ('pc', 'p', 'citizenfx', 'ready', '{}'), ('qc', 'q', 'citizenfx', 'ready', '{}');
        INSERT INTO approved_paths VALUES ('ap', 'fivem', '/r', 'a', 't');
        INSERT INTO file_bundles VALUES ('fb', 'p', 'B', NULL, 't');
        INSERT INTO file_bundle_entries VALUES ('fe', 'fb', 'ap', 'h', 1);
        INSERT INTO companion_apps VALUES ('ca', 'p', '/x', '[]', NULL, 'do_not_start');
        INSERT INTO audio_rules VALUES ('ar', 'p', 'x', 50);
        INSERT INTO snapshots(id, profile_id, kind, created_at, reason, state_hash, manifest_path,
                              size_bytes) VALUES ('sn', 'p', 'manual', 't', 'r', 'h', 'm', 0);
        INSERT INTO snapshot_files VALUES ('sf', 'sn', '/r', 'a', NULL, 0, 0);
        INSERT INTO transactions(id, profile_id, status, started_at, updated_at, current_step,
                                 journal_path)
            VALUES ('tp', 'p', 'completed', 't', 't', 's', 'j'),
                   ('tq', 'q', 'completed', 't', 't', 's', 'j');
        INSERT INTO transaction_operations(id, transaction_id, position, operation_kind,
                                           target_redacted, status, updated_at)
            VALUES ('op', 'tp', 0, 'replace', 'x', 'done', 't');
        INSERT INTO sessions(id, profile_id, transaction_id, started_at)
            VALUES ('sp', 'p', 'tp', 't'), ('sq', 'q', 'tq', 't');
    )"));

    // An approved path in use by a bundle entry cannot go (no delete rule).
    EXPECT_FALSE(c.execute("DELETE FROM approved_paths WHERE id = 'ap'"));

    // The result is 1 although many rows disappear: SQLite's change count leaves out rows removed
    // by a cascade.
    EXPECT_EQ(ok(c.execute("DELETE FROM profiles WHERE id = ?1", "p")), 1);
    // The names without a condition had rows for p only and must now be empty. profile_components
    // and sessions also hold rows of q, so those are narrowed to p.
    const char* gone[] = {"profile_components WHERE profile_id = 'p'",
                          "file_bundles",
                          "file_bundle_entries",
                          "companion_apps",
                          "audio_rules",
                          "sessions WHERE profile_id = 'p'"};
    for (const char* from : gone) {
        EXPECT_EQ(integer(c, std::string("SELECT count(*) FROM ") + from), 0) << from;
    }
    // Kept, detached from the profile.
    EXPECT_EQ(integer(c, "SELECT count(*) FROM snapshots WHERE id = 'sn' AND profile_id IS NULL"),
              1);
    // The files belong to the snapshot and not to the profile, so they stay as long as the
    // snapshot does.
    EXPECT_EQ(integer(c, "SELECT count(*) FROM snapshot_files"), 1);
    EXPECT_EQ(
        integer(c, "SELECT count(*) FROM transactions WHERE id = 'tp' AND profile_id IS NULL"), 1);
    EXPECT_EQ(integer(c, "SELECT count(*) FROM transaction_operations"), 1);
    // The other profile is untouched.
    EXPECT_EQ(integer(c, "SELECT count(*) FROM profile_components WHERE profile_id = 'q'"), 1);

    // Deleting the target must clear q's reference to it and keep the profile itself.
    EXPECT_EQ(ok(c.execute("DELETE FROM server_targets WHERE id = 'st'")), 1);
    EXPECT_EQ(integer(c,
                      "SELECT count(*) FROM profiles WHERE id = 'q' AND "
                      "server_target_id IS NULL"),
              1);

    // A transaction that a session still names cannot go.
    Result<int> referenced = c.execute("DELETE FROM transactions WHERE id = 'tq'");
    ASSERT_FALSE(referenced);
    EXPECT_EQ(referenced.error().kind, ErrorKind::Database);
    // SQLite may return an extended code whose low byte is the primary one. A foreign key failure
    // is 787, and 787 & 0xff = 19, which is SQLITE_CONSTRAINT.
    EXPECT_EQ(referenced.error().code & 0xff, SQLITE_CONSTRAINT);
    EXPECT_EQ(integer(c, "SELECT count(*) FROM transactions WHERE id = 'tq'"), 1);
    // One no session names can, with its operations.
    EXPECT_EQ(ok(c.execute("DELETE FROM transactions WHERE id = 'tp'")), 1);
    // Transaction tp could be deleted only because its session sp had already gone with profile p.
    // Its single operation follows it by cascade.
    EXPECT_EQ(integer(c, "SELECT count(*) FROM transaction_operations"), 0);

    // Only sn exists, detached since p was deleted. Removing it finally takes its file row along.
    EXPECT_EQ(ok(c.execute("DELETE FROM snapshots")), 1);
    EXPECT_EQ(integer(c, "SELECT count(*) FROM snapshot_files"), 0);
}

// Tries every listed value of each checked column, then values just outside the list or range. The
// helpers return the raw result, so the same insert serves for success and refusal.
TEST_F(DatabaseTest, CheckedColumnsTakeTheirListedValuesOnly) {
    ok(open_database(path));
    Connection c = connect();
    ok(
        c.exec("INSERT INTO profiles(id, name, slug, created_at, updated_at) "
               "VALUES ('p', 'P', 'p', 't', 't')"));
    int n = 0;
    // A new id for each insert ("r1", "r2", ...) ensures that a refusal comes from the value under
    // test and not from a repeated key.
    auto id = [&] { return "r" + std::to_string(++n); };
    auto transaction = [&](const std::string& status) {
        return c.execute(
            "INSERT INTO transactions(id, status, started_at, updated_at, "
            "current_step, journal_path) VALUES (?1, ?2, 't', 't', 's', 'j')",
            id(), status);
    };
    // An absent policy is bound as NULL and replaced by coalesce, because an explicit NULL would
    // break NOT NULL instead of taking the column's default. The id doubles as the slug, which has
    // to be unique.
    auto profile = [&](const std::optional<std::string>& policy, std::optional<std::int64_t> pure) {
        return c.execute(
            "INSERT INTO profiles(id, name, slug, restore_policy, pure_mode, "
            "created_at, updated_at) VALUES (?1, 'n', ?1, "
            "coalesce(?2, 'ask_after_exit'), ?3, 't', 't')",
            id(), policy, pure);
    };
    auto target = [&](const std::string& kind) {
        return c.execute("INSERT INTO server_targets VALUES (?1, 'l', ?2, 'v', 'v')", id(), kind);
    };
    // The row refers to profile 'p', inserted at the start; without it the foreign key would
    // refuse even valid values. The same holds for the audio rule below.
    auto companion = [&](const std::string& behavior) {
        return c.execute("INSERT INTO companion_apps VALUES (?1, 'p', '/x', '[]', NULL, ?2)", id(),
                         behavior);
    };
    auto audio = [&](std::int64_t volume) {
        return c.execute("INSERT INTO audio_rules VALUES (?1, 'p', 'x', ?2)", id(), volume);
    };
    auto snapshot = [&](const std::string& kind) {
        return c.execute(
            "INSERT INTO snapshots(id, kind, created_at, reason, state_hash, "
            "manifest_path, size_bytes) VALUES (?1, ?2, 't', 'r', 'h', 'm', 0)",
            id(), kind);
    };

    for (const char* s : {"prepared", "applying", "applied", "launching", "session_active",
                          "restoring", "completed", "failed", "rollback_required", "rolled_back"}) {
        EXPECT_TRUE(transaction(s)) << s;
    }
    for (const char* p : {"ask_after_exit", "restore_automatically", "keep_profile"}) {
        EXPECT_TRUE(profile(p, std::nullopt)) << p;
    }
    for (std::int64_t pure : {0, 1, 2}) EXPECT_TRUE(profile(std::nullopt, pure)) << pure;
    // NULL is accepted besides 0, 1 and 2: the column is nullable, and a CHECK that evaluates to
    // NULL counts as passed.
    EXPECT_TRUE(profile(std::nullopt, std::nullopt));
    for (const char* k : {"cfx_join_code", "host_port", "http_url", "https_url", "none"}) {
        EXPECT_TRUE(target(k)) << k;
    }
    for (const char* b : {"start_if_not_running", "always_start_new_instance", "do_not_start"}) {
        EXPECT_TRUE(companion(b)) << b;
    }
    // Both ends of the volume range belong to it; 101 and -1 are tried below.
    for (std::int64_t v : {0, 100}) EXPECT_TRUE(audio(v)) << v;
    for (const char* k :
         {"baseline", "profile_capture", "pre_launch_recovery", "manual", "import"}) {
        EXPECT_TRUE(snapshot(k)) << k;
    }

    struct Refused {
        const char* what;
        Result<int> result;
    };
    // The inserts run while the array is being initialised, in the order written, and the loop
    // afterwards only inspects the stored results. 'COMPLETED' is in the list because SQLite
    // compares text case-sensitively by default.
    Refused refused[] = {
        {"status 'bogus'", transaction("bogus")},
        {"status in capitals", transaction("COMPLETED")},
        {"pure_mode 3", profile(std::nullopt, 3)},
        {"pure_mode -1", profile(std::nullopt, -1)},
        {"restore_policy 'never'", profile("never", std::nullopt)},
        {"target_kind 'ftp_url'", target("ftp_url")},
        {"behavior 'sometimes'", companion("sometimes")},
        {"volume_percent 101", audio(101)},
        {"volume_percent -1", audio(-1)},
        {"snapshot kind 'auto'", snapshot("auto")},
        {"second profile with slug 'p'",
         c.execute("INSERT INTO profiles(id, name, slug, created_at, updated_at) "
                   "VALUES ('dup', 'P', 'p', 't', 't')")},
    };
    for (const Refused& r : refused) {
        ASSERT_FALSE(r.result) << r.what;
        EXPECT_EQ(r.result.error().kind, ErrorKind::Database) << r.what;
        // The low byte is the same for both kinds of refusal here: a failed CHECK is 275 and a
        // duplicate slug 2067, and each gives 19 when masked.
        EXPECT_EQ(r.result.error().code & 0xff, SQLITE_CONSTRAINT) << r.what;
    }
}

TEST_F(DatabaseTest, ConnectionsAreOpenedWithTheFixedSettings) {
    Connection c = connect();
    // SQLite keeps this setting per connection and usually has it off, so each connection must
    // turn it on or the delete rules have no effect.
    EXPECT_EQ(integer(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(texts(c, "PRAGMA journal_mode"), Strings{"wal"});
    // In milliseconds. release_once_waiting depends on this value being well above its own 3
    // second deadline.
    EXPECT_EQ(integer(c, "PRAGMA busy_timeout"), 5000);
}

TEST_F(DatabaseTest, PathsAreTakenAsPlainFileNames) {
    // Bytes that are not UTF-8 name the file exactly.
    const fs::path odd = dir / "d\xff\xfe.sqlite";
    ok(open_database(odd));
    EXPECT_TRUE(fs::is_regular_file(odd));

    // Relative names that SQLite would otherwise read as special: a URI, an in-memory
    // database, a temporary one.
    const fs::path previous = fs::current_path();
    // Relative names now land in the test's folder. The working directory belongs to the whole
    // process and is put back below, so use only EXPECT in between: a failing ASSERT would return
    // before that.
    fs::current_path(dir.path());
    for (const char* name : {"file:x.sqlite?mode=memory", ":memory:"}) {
        Result<DatabaseFile> opened = open_database(name);
        EXPECT_TRUE(opened) << name;
        // A regular file with exactly this name proves that neither the URI nor the in-memory
        // meaning was applied.
        EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
    }
    // SQLite takes an empty name as a private temporary database, whose contents would vanish on
    // closing, so it must be refused.
    EXPECT_FALSE(open_database(""));
    fs::current_path(previous);

    struct Case {
        const char* what;
        fs::path path;
    };
    // The NUL name has an explicit length of 10 to keep what follows the NUL. Handed over as a C
    // string it would shrink to "a".
    const Case refused[] = {
        {"NUL byte", dir / std::string("a\0b.sqlite", 10)},
        {"missing folder", dir / "missing" / "t.sqlite"},
        {"folder", dir.path()},
    };
    for (const Case& k : refused) {
        Result<Connection> c = open_connection(k.path);
        ASSERT_FALSE(c) << k.what;
        EXPECT_EQ(c.error().kind, ErrorKind::Database) << k.what;
        EXPECT_FALSE(c.error().text.empty()) << k.what;
    }
    // No file may have been created under the name cut off at the NUL.
    EXPECT_FALSE(fs::exists(dir / "a"));
}

// True while thread `tid` of this process sleeps (SQLite's busy handler sleeps between tries).
bool thread_sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread name in brackets may itself contain spaces or brackets, so the search runs from
    // the end. The state follows two characters after the last bracket.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'S';
}

// Runs `attempt` on a new thread, calls `release` once that thread is seen sleeping (or
// after a deadline), and waits for the thread. True when it was seen waiting.
bool release_once_waiting(const std::function<void()>& attempt,
                          const std::function<void()>& release) {
    // 0 means that the thread has not reported itself yet. Atomic, because one thread writes it
    // while the other polls.
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        // /proc lists threads by kernel id, which std::thread's own id does not provide.
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        attempt();
    });
    // The 3 second deadline is shorter than the 5 second busy timeout, so the release comes while
    // SQLite is still retrying.
    const bool seen_waiting = testing::eventually([&] { return tid != 0 && thread_sleeping(tid); },
                                                  std::chrono::seconds(3));
    // Called even when no waiting was seen, so that the attempt can finish and the join below does
    // not sit out the whole timeout.
    release();
    // Only after the join may the caller read what `attempt` stored through its references.
    waiter.join();
    return seen_waiting;
}

TEST_F(DatabaseTest, SecondWriterWaitsForTheFirst) {
    ok(open_database(path));
    Connection first = connect();
    // IMMEDIATE takes the write lock at once, and it is held until the COMMIT in the release step
    // below.
    ok(first.exec("BEGIN IMMEDIATE"));
    ok(first.execute("INSERT INTO app_settings VALUES ('first', '{}', 't')"));

    // Without the busy timeout a second writer fails at once.
    {
        // Shows that the lock really blocks other writers. Without this check, a second writer
        // that simply never met a lock would go unnoticed.
        Connection impatient = connect();
        ok(impatient.exec("PRAGMA busy_timeout = 0"));
        Result<int> busy = impatient.execute("INSERT INTO app_settings VALUES ('x', '{}', 't')");
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().kind, ErrorKind::Database);
        EXPECT_EQ(busy.error().code & 0xff, SQLITE_BUSY);
    }

    Connection second = connect();
    // Starts as a failure, so the result is a success only if the thread really ran the insert.
    Result<int> written = fail(AppError::database("not run"));
    EXPECT_TRUE(release_once_waiting(
        [&] { written = second.execute("INSERT INTO app_settings VALUES ('second', '{}', 't')"); },
        [&] { ok(first.exec("COMMIT")); }));
    ASSERT_TRUE(written) << debug_text(written.error());
    // Both rows are present: the second insert was delayed, not lost, and the first one was
    // committed.
    EXPECT_EQ(texts(first, "SELECT key FROM app_settings ORDER BY key"),
              (Strings{"first", "second"}));
}

TEST_F(DatabaseTest, OpeningALockedFileWaitsToo) {
    ok(open_database(path));
    // A connection in exclusive locking mode keeps every other one out of the file until
    // it closes; the same happens briefly whenever a connection checkpoints on closing.
    std::optional<Connection> holder = connect();
    ok(holder->exec("PRAGMA locking_mode = EXCLUSIVE"));
    ok(holder->execute("INSERT INTO app_settings VALUES ('held', '{}', 't')"));

    Result<Connection> opened = fail(AppError::database("not run"));
    // Destroying the held connection closes it, which is what releases the file. The opening
    // itself has to wait, so the busy timeout must already be in force when open_connection first
    // touches the file.
    EXPECT_TRUE(
        release_once_waiting([&] { opened = open_connection(path); }, [&] { holder.reset(); }));
    ASSERT_TRUE(opened) << debug_text(opened.error());
    // The holder's row was committed before it closed, so the new connection sees it.
    EXPECT_EQ(integer(*opened, "SELECT count(*) FROM app_settings"), 1);
}

}  // namespace
}  // namespace tarvels
