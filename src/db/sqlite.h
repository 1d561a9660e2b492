// A small RAII layer over the SQLite C API: a connection, a prepared statement with
// parameters bound by number and strictly typed column reads, and a BEGIN DEFERRED scope
// that rolls back unless committed. Every SQLite failure becomes AppError::database with
// a copy of SQLite's message and the result code.
//
// Threads: a Connection and its statements belong to one thread at a time (connections
// are opened without SQLite's internal mutex).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvels {

class Statement;

// Owns one open sqlite3 handle; closing happens in the destructor. Move-only.
class Connection {
  public:
    Connection() = default;
    // Takes ownership of `handle` (may be null).
    explicit Connection(sqlite3* handle) : db_(handle) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;

    sqlite3* handle() const { return db_; }

    // Runs one or more statements that take no parameters; rows they return are dropped.
    Status exec(std::string_view sql);
    // Compiles exactly one statement; text after it other than white space is refused,
    // so that nothing is silently left unexecuted.
    Result<Statement> prepare(std::string_view sql);

    // prepare, then bind the arguments to ?1, ?2, ... in order.
    template <class... Args>
    Result<Statement> query(std::string_view sql, const Args&... args);
    // Runs one statement to its end and returns the number of rows it changed.
    template <class... Args>
    Result<int> execute(std::string_view sql, const Args&... args);
    // The first row as read by `read(Statement&) -> Result<T>`, or nullopt when the query
    // returns no row.
    template <class Read, class... Args>
    auto query_one(std::string_view sql, Read&& read, const Args&... args);
    // Calls `on_row(Statement&) -> Status` for every row; stops at the first error.
    template <class OnRow, class... Args>
    Status for_each_row(std::string_view sql, OnRow&& on_row, const Args&... args);

    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;
    // True while an explicit transaction is open (autocommit is off).
    bool in_transaction() const;

    // The Database error for result code `rc`, with the connection's current message
    // copied (the message lives inside the connection).
    AppError error(int rc) const;

  private:
    sqlite3* db_ = nullptr;
};

// Owns one prepared statement. Move-only. May outlive its Connection object: the handle
// is closed with sqlite3_close_v2, which waits for the last statement to be finalized.
class Statement {
  public:
    explicit Statement(sqlite3_stmt* handle) : stmt_(handle) {}
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;

    // --- parameters, by number (1-based, as ?1, ?2, ...) ---

    // Text is copied by SQLite; embedded NUL bytes are kept.
    Status bind(int index, std::string_view text);
    Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    // Any integer type (bool binds 0 or 1). An unsigned value above the 64-bit signed
    // range is refused rather than wrapped.
    template <std::integral I>
    Status bind(int index, I value);
    Status bind(int index, const std::optional<std::string>& text);
    template <std::integral I>
    Status bind(int index, const std::optional<I>& value);
    Status bind(int index, std::nullopt_t) { return bind_null(index); }
    Status bind_null(int index);
    // Binds the arguments to ?1, ?2, ... in order.
    template <class... Args>
    Status bind_all(const Args&... args);

    // --- execution ---

    // True when a row is ready to read, false when the statement has finished.
    Result<bool> step();
    // Steps until the statement finishes (rows are dropped).
    Status run();
    // Makes the statement ready to run again and clears its parameters.
    void reset();

    // --- typed reads of the current row (0-based column index) ---
    // A column that holds another type than the one asked for is an error, never a zero.

    Result<std::string> column_text(int index) const;
    Result<std::optional<std::string>> column_optional_text(int index) const;
    Result<std::int64_t> column_int64(int index) const;
    Result<std::optional<std::int64_t>> column_optional_int64(int index) const;
    // An INTEGER 0 or 1; any other value is an error.
    Result<bool> column_bool(int index) const;

    template <class OnRow>
    Status for_each_row(OnRow&& on_row);
    template <class Read>
    auto first_row(Read&& read)
        -> Result<std::optional<typename std::invoke_result_t<Read&, Statement&>::value_type>>;

    sqlite3_stmt* handle() const { return stmt_; }

  private:
    Status bind_int64(int index, std::int64_t value);
    Status bind_uint64(int index, std::uint64_t value);
    // Checks that `index` names a column of a current row holding `wanted` (an SQLite
    // fundamental type code) or, when `null_ok`, NULL. Returns the actual type.
    Result<int> check_column(int index, int wanted, bool null_ok) const;
    AppError error(int rc) const;

    sqlite3_stmt* stmt_ = nullptr;
};

// A BEGIN DEFERRED ... COMMIT scope: the destructor rolls back unless commit() succeeded.
class DeferredTransaction {
  public:
    static Result<DeferredTransaction> begin(Connection& connection);
    ~DeferredTransaction();
    DeferredTransaction(const DeferredTransaction&) = delete;
    DeferredTransaction& operator=(const DeferredTransaction&) = delete;
    DeferredTransaction(DeferredTransaction&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)) {}
    DeferredTransaction& operator=(DeferredTransaction&&) = delete;

    // Runs COMMIT. On failure the scope stays open and the destructor rolls it back.
    Status commit();

  private:
    explicit DeferredTransaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;  // null once committed or moved from
};

// ---------------------------------------------------------------------------------------
// Template definitions.

template <std::integral I>
Status Statement::bind(int index, I value) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
        return bind_uint64(index, value);
    } else {
        return bind_int64(index, static_cast<std::int64_t>(value));
    }
}

template <std::integral I>
Status Statement::bind(int index, const std::optional<I>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
}

template <class... Args>
Status Statement::bind_all(const Args&... args) {
    Status status;
    [[maybe_unused]] int index = 0;
    // Left to right; stops binding at the first failure.
    ((status = status ? bind(++index, args) : status), ...);
    return status;
}

template <class OnRow>
Status Statement::for_each_row(OnRow&& on_row) {
    for (;;) {
        Result<bool> row = step();
        if (!row) return fail(row.error());
        if (!*row) return {};
        Status status = on_row(*this);
        if (!status) return status;
    }
}

template <class Read>
auto Statement::first_row(Read&& read)
    -> Result<std::optional<typename std::invoke_result_t<Read&, Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Read&, Statement&>::value_type;
    Result<bool> row = step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<T>();
    auto value = read(*this);
    if (!value) return fail(value.error());
    return std::optional<T>(std::move(*value));
}

template <class... Args>
Result<Statement> Connection::query(std::string_view sql, const Args&... args) {
    Result<Statement> statement = prepare(sql);
    if (!statement) return statement;
    if (Status bound = statement->bind_all(args...); !bound) return fail(bound.error());
    return statement;
}

template <class... Args>
Result<int> Connection::execute(std::string_view sql, const Args&... args) {
    Result<Statement> statement = query(sql, args...);
    if (!statement) return fail(statement.error());
    if (Status done = statement->run(); !done) return fail(done.error());
    return changes();
}

template <class Read, class... Args>
auto Connection::query_one(std::string_view sql, Read&& read, const Args&... args) {
    using T = typename std::invoke_result_t<Read&, Statement&>::value_type;
    Result<Statement> statement = query(sql, args...);
    if (!statement) return Result<std::optional<T>>(fail(statement.error()));
    return statement->first_row(read);
}

template <class OnRow, class... Args>
Status Connection::for_each_row(std::string_view sql, OnRow&& on_row, const Args&... args) {
    Result<Statement> statement = query(sql, args...);
    if (!statement) return fail(statement.error());
    return statement->for_each_row(on_row);
}

}  // namespace tarvels
