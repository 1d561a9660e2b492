// The RAII layer: typed reads refuse other types, parameters arrive intact, statement
// errors become Database errors, and the BEGIN DEFERRED scope rolls back unless committed.
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "db/database.h"
#include "db/helpers.h"
#include "testing/temp_dir.h"

namespace tarvels {
namespace {

using namespace std::string_literals;
using dbtest::integer;
using dbtest::ok;
using dbtest::texts;

// Each test gets a new fixture, and so its own database file, and drives it through Connection,
// Statement and DeferredTransaction. Expected successes are unwrapped with ok, while expected
// failures stay in a Status or Result whose error is inspected. Column reads act on the row
// reached by the latest step, so a statement is stepped before it is read. The transaction tests
// rely on block scopes: the scope object is destroyed at the closing brace, and the database is
// examined after it.
class SqliteTest : public ::testing::Test {
  protected:
    // Declared before db because members are built in this order and destroyed in reverse: the
    // path is needed to open the connection, and the connection is destroyed before the directory
    // object.
    tarvels::testing::TempDir dir;
    Connection db = ok(open_connection(dir / "t.sqlite"));
};

// The code is compared whole, so an extended SQLite code would not match its primary one. Tests
// that expect a constraint failure mask the code themselves instead of calling this.
void expect_database_error(const AppError& e, int code) {
    EXPECT_EQ(e.kind, ErrorKind::Database) << debug_text(e);
    EXPECT_EQ(e.code, code) << debug_text(e);
    EXPECT_FALSE(e.text.empty());
}

TEST_F(SqliteTest, TypedReadsReturnTheirTypeAndRefuseEveryOther) {
    // The reads below address these ten columns by position: 0 is the text, 1 is 42, 2 is NULL, 3
    // is 2, 4 is 1.5, 5 is the blob, and 6 to 9 are nul, one, zero and empty. Inserting a column
    // shifts every later index.
    Statement row =
        ok(db.prepare("SELECT 'text' AS t, 42 AS i, NULL AS n, 2 AS two, 1.5 AS r, x'00' AS b, "
                      "CAST(x'610062' AS TEXT) AS nul, 1 AS one, 0 AS zero, '' AS empty"));
    ASSERT_TRUE(ok(row.step()));

    EXPECT_EQ(ok(row.column_text(0)), "text");
    EXPECT_EQ(ok(row.column_text(6)), "a\0b"s);  // the length, not the first NUL
    EXPECT_EQ(ok(row.column_text(9)), "");
    EXPECT_EQ(ok(row.column_optional_text(0)), "text");
    EXPECT_EQ(ok(row.column_optional_text(2)), std::nullopt);
    EXPECT_EQ(ok(row.column_int64(1)), 42);
    EXPECT_EQ(ok(row.column_optional_int64(1)), 42);
    EXPECT_EQ(ok(row.column_optional_int64(2)), std::nullopt);
    EXPECT_TRUE(ok(row.column_bool(7)));
    EXPECT_FALSE(ok(row.column_bool(8)));

    struct Case {
        const char* what;
        std::function<Status(const Statement&)> read;
    };
    // Drops the value and keeps only the error, so reads with different result types fit the one
    // function signature in Case.
    auto status = [](auto result) -> Status {
        if (!result) return fail(result.error());
        return {};
    };
    // SQLite's own column functions would convert here, for example 42 to the text 42, so a
    // refusal has to come from checking the stored type. The optional reads accept NULL in
    // addition to their own type and nothing more; a flag must be exactly 0 or 1.
    const Case wrong[] = {
        {"text of an integer", [&](const Statement& s) { return status(s.column_text(1)); }},
        {"text of NULL", [&](const Statement& s) { return status(s.column_text(2)); }},
        {"text of a blob", [&](const Statement& s) { return status(s.column_text(5)); }},
        {"optional text of an integer",
         [&](const Statement& s) { return status(s.column_optional_text(1)); }},
        {"integer of text", [&](const Statement& s) { return status(s.column_int64(0)); }},
        {"integer of NULL", [&](const Statement& s) { return status(s.column_int64(2)); }},
        {"integer of a real", [&](const Statement& s) { return status(s.column_int64(4)); }},
        {"optional integer of text",
         [&](const Statement& s) { return status(s.column_optional_int64(0)); }},
        {"optional integer of a real",
         [&](const Statement& s) { return status(s.column_optional_int64(4)); }},
        {"flag of 42", [&](const Statement& s) { return status(s.column_bool(1)); }},
        {"flag of 2", [&](const Statement& s) { return status(s.column_bool(3)); }},
        {"flag of text", [&](const Statement& s) { return status(s.column_bool(0)); }},
        {"flag of NULL", [&](const Statement& s) { return status(s.column_bool(2)); }},
    };
    for (const Case& c : wrong) {
        Status s = c.read(row);
        ASSERT_FALSE(s) << c.what;
        expect_database_error(s.error(), SQLITE_MISMATCH);
    }

    // Ten columns have indexes 0 to 9, so 10 is the first one outside and gets the range code, not
    // the mismatch code.
    Status out_of_range = status(row.column_text(10));
    ASSERT_FALSE(out_of_range);
    expect_database_error(out_of_range.error(), SQLITE_RANGE);

    ASSERT_FALSE(ok(row.step()));  // finished: there is no current row any more
    Status no_row = status(row.column_text(0));
    ASSERT_FALSE(no_row);
    EXPECT_EQ(no_row.error().kind, ErrorKind::Database);
}

TEST_F(SqliteTest, BoundParametersArriveIntact) {
    const std::optional<std::string> no_text;
    const std::optional<std::int64_t> no_number;
    const std::optional<std::int64_t> number = -7;
    const std::string with_nul = "x\0y"s;
    // ?2 feeds two result columns, so from ?3 on the column index equals the parameter number: ?6,
    // which is -7, is read from column 6.
    Statement s = ok(
        db.query("SELECT ?1, typeof(?2), ?2 = '', ?3, typeof(?4), typeof(?5), ?6, ?7, ?8, ?9, ?10",
                 with_nul, std::string_view(), std::numeric_limits<std::int64_t>::min(), no_text,
                 no_number, number, true, std::string("s"), std::uint64_t{9}, "literal"));
    ASSERT_TRUE(ok(s.step()));
    EXPECT_EQ(ok(s.column_text(0)), with_nul);
    EXPECT_EQ(ok(s.column_text(1)), "text");  // an empty view is the empty text, not NULL
    // Had the empty view been bound as NULL, the comparison would give NULL, which column_bool
    // refuses.
    EXPECT_TRUE(ok(s.column_bool(2)));
    EXPECT_EQ(ok(s.column_int64(3)), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ok(s.column_text(4)), "null");
    EXPECT_EQ(ok(s.column_text(5)), "null");
    EXPECT_EQ(ok(s.column_int64(6)), -7);
    EXPECT_EQ(ok(s.column_int64(7)), 1);
    EXPECT_EQ(ok(s.column_text(8)), "s");
    EXPECT_EQ(ok(s.column_int64(9)), 9);
    EXPECT_EQ(ok(s.column_text(10)), "literal");

    // Reused after reset: old parameters are cleared.
    s.reset();
    ok(s.bind(1, "again"));
    ASSERT_TRUE(ok(s.step()));
    EXPECT_EQ(ok(s.column_text(0)), "again");
    EXPECT_EQ(ok(s.column_text(4)), "null");
    // Column 6 held -7 in the first run, so this read is what shows the clearing; column 4 was
    // NULL both times. sqlite3_reset alone keeps bindings, so clearing is a separate duty of
    // reset.
    EXPECT_EQ(ok(s.column_optional_int64(6)), std::nullopt);
}

TEST_F(SqliteTest, StatementFaultsAreDatabaseErrors) {
    Statement two = ok(db.prepare("SELECT ?1, ?2"));
    // Parameters count from 1 and the statement has two, so 3 is the first invalid index.
    Status beyond = two.bind(3, std::int64_t{1});
    ASSERT_FALSE(beyond);
    expect_database_error(beyond.error(), SQLITE_RANGE);

    // The unsigned type itself is accepted, as the 9 bound in the previous test shows; it is the
    // value above the signed 64-bit maximum that fails.
    Status too_large = two.bind(1, std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(too_large);  // refused, not wrapped to -1
    EXPECT_EQ(too_large.error().kind, ErrorKind::Database);

    Result<Statement> syntax = db.prepare("SELEC 1");
    ASSERT_FALSE(syntax);
    expect_database_error(syntax.error(), SQLITE_ERROR);
    EXPECT_NE(syntax.error().text.find("syntax error"), std::string::npos);

    // A second statement would otherwise be dropped without a word.
    Result<Statement> two_statements = db.prepare("SELECT 1; DELETE FROM nothing");
    ASSERT_FALSE(two_statements);
    EXPECT_EQ(two_statements.error().kind, ErrorKind::Database);
    // Whitespace after the semicolon is not a second statement and must stay acceptable.
    EXPECT_TRUE(db.prepare("SELECT 1;\n "));

    ok(db.exec("CREATE TABLE t (v INTEGER NOT NULL)"));
    Result<int> constraint = db.execute("INSERT INTO t(v) VALUES (?1)", std::nullopt);
    ASSERT_FALSE(constraint);
    // The low byte of an extended code is the primary code: SQLITE_CONSTRAINT_NOTNULL is 1299, and
    // 1299 & 0xff is 19, SQLITE_CONSTRAINT. The check holds with or without extended codes.
    EXPECT_EQ(constraint.error().code & 0xff, SQLITE_CONSTRAINT);
    EXPECT_NE(constraint.error().text.find("NOT NULL"), std::string::npos);

    EXPECT_EQ(ok(db.execute("INSERT INTO t(v) VALUES (?1), (?2)", 1, 2)), 2);
    // The table holds 1 and 2, so looking for 3 finds no row. That is a success with an empty
    // optional, not an error. The arguments after the callback are the bound parameters.
    EXPECT_EQ(
        ok(db.query_one(
            "SELECT v FROM t WHERE v = ?1", [](Statement& r) { return r.column_int64(0); }, 3)),
        std::nullopt);
}

TEST_F(SqliteTest, DeferredTransactionKeepsOnlyWhatIsCommitted) {
    ok(db.exec("CREATE TABLE t (v INTEGER)"));
    {
        DeferredTransaction tx = ok(DeferredTransaction::begin(db));
        ok(db.execute("INSERT INTO t(v) VALUES (1)"));
        EXPECT_TRUE(db.in_transaction());
        // A nested BEGIN is refused and leaves the open transaction alone.
        Result<DeferredTransaction> nested = DeferredTransaction::begin(db);
        ASSERT_FALSE(nested);
        EXPECT_EQ(nested.error().kind, ErrorKind::Database);
        EXPECT_TRUE(db.in_transaction());
    }  // not committed
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(integer(db, "SELECT count(*) FROM t"), 0);

    {
        DeferredTransaction tx = ok(DeferredTransaction::begin(db));
        ok(db.execute("INSERT INTO t(v) VALUES (2)"));
        ok(tx.commit());
        EXPECT_FALSE(db.in_transaction());
    }
    // Finding just 2 also shows that the second commit did not bring back the row rolled back
    // earlier. The cast is needed because texts reads with column_text, which refuses integers.
    EXPECT_EQ(texts(db, "SELECT CAST(v AS TEXT) FROM t"), std::vector<std::string>{"2"});
}

TEST_F(SqliteTest, FailedCommitIsReportedAndRolledBack) {
    ok(db.exec("CREATE TABLE parent (id TEXT PRIMARY KEY)"));
    // The test needs foreign keys enforced on this connection. SQLite normally leaves them off,
    // and the commit below would then succeed.
    ok(db.exec("CREATE TABLE child (parent_id TEXT REFERENCES parent(id))"));
    {
        DeferredTransaction tx = ok(DeferredTransaction::begin(db));
        // Deferred checking moves the foreign-key failure to COMMIT.
        ok(db.exec("PRAGMA defer_foreign_keys = ON"));
        ok(db.execute("INSERT INTO child(parent_id) VALUES ('missing')"));
        Status committed = tx.commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().kind, ErrorKind::Database);
        EXPECT_EQ(committed.error().code & 0xff, SQLITE_CONSTRAINT);
        // SQLite leaves the transaction open when COMMIT fails on a deferred foreign key. The
        // scope must therefore still roll back after a failed commit; treating the attempt as the
        // end would leave the connection inside a transaction.
        EXPECT_TRUE(db.in_transaction());
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(integer(db, "SELECT count(*) FROM child"), 0);
}

}  // namespace
}  // namespace tarvels
