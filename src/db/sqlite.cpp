// The SQLite RAII layer: handle ownership, error copying and strictly typed reads.
#include "db/sqlite.h"

#include <sqlite3.h>

#include <limits>

namespace tarvels {
namespace {

// Wraps SQLite handles so that failures come back as error values with a message and a result
// code. A connection compiles a statement, which is then bound, stepped to a row and read, in that
// order. The typed reads go through one type check first, so SQLite's own silent conversions
// between types do not happen. Destructors and move assignment release the handles, and a
// moved-from object holds null. A deferred transaction only borrows its connection.
std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// The message of `rc` on `db`, copied now: sqlite3_errmsg points into the connection.
AppError database_error(sqlite3* db, int rc) {
    // Without a connection only the general text for the code is available. With one,
    // sqlite3_errmsg describes the latest call on it, so this must run before another SQLite call
    // replaces that message.
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Building a std::string from a null pointer is undefined, so a missing message becomes an
    // empty text.
    return AppError::database(message != nullptr ? std::string(message) : std::string(), rc);
}

// White space and stray semicolons after the one statement.
bool only_separators(const char* begin, const char* end) {
    // An empty range passes: after "SELECT 1;" the tail is already at the end. After "SELECT 1; --
    // x" the first '-' returns false, so even a trailing comment is refused.
    for (const char* p = begin; p < end; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v' &&
            *p != ';') {
            return false;
        }
    }
    return true;
}

}  // namespace

// --- Connection ---

Connection::~Connection() {
    // close_v2 defers the close until statements still alive are finalized.
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test a self-move would close the handle and then keep using it.
    if (this != &other) {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        // The source is left null, so only one of the two destructors closes the handle.
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

AppError Connection::error(int rc) const {
    return database_error(db_, rc);
}

Status Connection::exec(std::string_view sql) {
    if (db_ == nullptr) return fail(AppError::database("connection is closed", SQLITE_MISUSE));
    // sqlite3_exec stops at a NUL byte; the statements we run are constants without one.
    const std::string text(sql);
    // The C call needs NUL-terminated text, which a string_view does not promise, hence the copy.
    // Statements before a failing one have already run and are not undone here.
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(error(rc));
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (db_ == nullptr) return fail(AppError::database("connection is closed", SQLITE_MISUSE));
    // The length is passed as an int. A size of 2147483648 would turn negative, which SQLite takes
    // as "read up to the first NUL".
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail(AppError::database("statement text is too long", SQLITE_TOOBIG));
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    // Owned at once, so that each return below finalizes the statement. After a failed compile the
    // pointer is null and the destructor does nothing.
    Statement statement(raw);
    if (rc != SQLITE_OK) return fail(error(rc));
    // Text holding only white space or comments compiles with SQLITE_OK but yields no statement.
    if (raw == nullptr) return fail(AppError::database("empty statement", SQLITE_MISUSE));
    // SQLite compiles the first statement and points the tail behind it. For "DELETE FROM a;
    // DELETE FROM b" the tail starts at the second DELETE, and the call fails before either has
    // run.
    if (tail != nullptr && !only_separators(tail, sql.data() + sql.size())) {
        return fail(AppError::database("more than one statement given", SQLITE_MISUSE));
    }
    return statement;
}

// Statements of other kinds, such as a SELECT, leave SQLite's counter as it was, so read it right
// after the change in question.
int Connection::changes() const {
    return db_ != nullptr ? sqlite3_changes(db_) : 0;
}

// SQLite can end a transaction by itself after some errors, such as a full disk. Asking it, rather
// than keeping a flag, lets ~DeferredTransaction skip a ROLLBACK that would have nothing to undo.
bool Connection::in_transaction() const {
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// --- Statement ---

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The old statement is finalized before its pointer is overwritten; otherwise it would
        // leak and keep its connection from closing.
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

AppError Statement::error(int rc) const {
    // The connection is found through the statement itself, so errors still work after the
    // Connection object was moved or destroyed.
    return database_error(sqlite3_db_handle(stmt_), rc);
}

Status Statement::bind(int index, std::string_view text) {
    // SQLite measures lengths in int; a longer text could not be stored anyway.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail(AppError::database("text parameter is too long", SQLITE_TOOBIG));
    }
    // A null data pointer would bind NULL; an empty text must stay an empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may be a
    // temporary.
    const int rc =
        sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return fail(error(rc));
    return {};
}

Status Statement::bind(int index, const std::optional<std::string>& text) {
    // nullopt becomes NULL, while a present but empty string stays an empty text.
    if (!text) return bind_null(index);
    return bind(index, std::string_view(*text));
}

Status Statement::bind_null(int index) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return fail(error(rc));
    return {};
}

Status Statement::bind_int64(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return fail(error(rc));
    return {};
}

Status Statement::bind_uint64(int index, std::uint64_t value) {
    // The largest value accepted is 9223372036854775807. One more would come out of the cast below
    // as -9223372036854775808.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(AppError::database(
            "parameter " + std::to_string(index) + " is too large for a 64-bit integer",
            SQLITE_RANGE));
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
}

Result<bool> Statement::step() {
    // Anything but a row or the end is an error, including SQLITE_BUSY when another connection
    // holds a lock.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error(rc));
}

Status Statement::run() {
    for (;;) {
        Result<bool> row = step();
        if (!row) return fail(row.error());
        if (!*row) return {};
    }
}

void Statement::reset() {
    // sqlite3_reset repeats the last step's error, which that step already reported.
    sqlite3_reset(stmt_);
    // sqlite3_reset alone keeps the old values, so a parameter not bound again would silently
    // reuse the one from the previous run. Cleared parameters read as NULL.
    sqlite3_clear_bindings(stmt_);
}

Result<int> Statement::check_column(int index, int wanted, bool null_ok) const {
    // The data count is 0 before the first step and after the last row, whereas the column count
    // below stays the same without a row. Both tests are needed, as SQLite leaves such reads
    // undefined.
    if (sqlite3_data_count(stmt_) == 0) {
        return fail(AppError::database("no current row to read", SQLITE_MISUSE));
    }
    if (index < 0 || index >= sqlite3_column_count(stmt_)) {
        return fail(AppError::database("column " + std::to_string(index) + " does not exist",
                                       SQLITE_RANGE));
    }
    // The type is asked before the value is read, since a converting read can make a later type
    // answer meaningless.
    const int type = sqlite3_column_type(stmt_, index);
    // No conversion is accepted: a column n holding 5, read as text, fails with "column 0 (n)
    // holds INTEGER where TEXT was expected". The type is returned so that callers can tell NULL
    // from a value.
    if (type == wanted || (null_ok && type == SQLITE_NULL)) return type;
    const char* name = sqlite3_column_name(stmt_, index);
    return fail(AppError::database("column " + std::to_string(index) + " (" +
                                       (name != nullptr ? name : "?") + ") holds " +
                                       std::string(type_name(type)) + " where " +
                                       std::string(type_name(wanted)) + " was expected",
                                   SQLITE_MISMATCH));
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
    Result<int> type = check_column(index, SQLITE_TEXT, /*null_ok=*/true);
    if (!type) return fail(type.error());
    if (*type == SQLITE_NULL) return std::optional<std::string>();
    // Pointer first, then the length (the documented order); the length keeps NUL bytes.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    // The type is known to be TEXT here, so a null pointer means that SQLite ran out of memory,
    // not that the column is NULL.
    if (data == nullptr) return fail(error(sqlite3_errcode(sqlite3_db_handle(stmt_))));
    // The bytes are copied because SQLite's pointer is valid only until the next step, reset or
    // finalize.
    return std::optional<std::string>(std::in_place, data, static_cast<std::size_t>(size));
}

Result<std::string> Statement::column_text(int index) const {
    // NULL is refused here, so the optional read below cannot come back empty and may be
    // dereferenced.
    Result<int> type = check_column(index, SQLITE_TEXT, /*null_ok=*/false);
    if (!type) return fail(type.error());
    Result<std::optional<std::string>> text = column_optional_text(index);
    if (!text) return fail(text.error());
    return std::move(**text);
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
    Result<int> type = check_column(index, SQLITE_INTEGER, /*null_ok=*/true);
    if (!type) return fail(type.error());
    if (*type == SQLITE_NULL) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::int64_t> Statement::column_int64(int index) const {
    // A REAL such as 3.0 is refused too, although its value is whole.
    Result<int> type = check_column(index, SQLITE_INTEGER, /*null_ok=*/false);
    if (!type) return fail(type.error());
    return sqlite3_column_int64(stmt_, index);
}

Result<bool> Statement::column_bool(int index) const {
    Result<std::int64_t> value = column_int64(index);
    if (!value) return fail(value.error());
    // A stored 2 is an error here, not true as in C++.
    if (*value != 0 && *value != 1) {
        return fail(AppError::database("column " + std::to_string(index) + " holds " +
                                           std::to_string(*value) + " where 0 or 1 was expected",
                                       SQLITE_MISMATCH));
    }
    return *value == 1;
}

// --- DeferredTransaction ---

Result<DeferredTransaction> DeferredTransaction::begin(Connection& connection) {
    // DEFERRED takes no lock until the first read or write, so a busy database shows up there and
    // not here. SQLite refuses a BEGIN inside an open transaction, so these scopes cannot be
    // nested.
    if (Status begun = connection.exec("BEGIN DEFERRED"); !begun) {
        return fail(begun.error());
    }
    // The address of the connection is kept, so the Connection must not be moved or destroyed
    // while the scope is open.
    return DeferredTransaction(connection);
}

Status DeferredTransaction::commit() {
    if (connection_ == nullptr) {
        return fail(AppError::database("transaction is no longer open", SQLITE_MISUSE));
    }
    Status committed = connection_->exec("COMMIT");
    // Cleared only on success. After a busy COMMIT the caller may try again, while a second commit
    // after a successful one gets the error above.
    if (committed) connection_ = nullptr;
    return committed;
}

DeferredTransaction::~DeferredTransaction() {
    // A failed ROLLBACK leaves nothing better to do; the caller already has its error.
    if (connection_ != nullptr && connection_->in_transaction()) {
        (void)connection_->exec("ROLLBACK");
    }
}

}  // namespace tarvels
