// The statements behind the session rows.
#include "sessions/sessions.h"

#include <sqlite3.h>

#include <limits>

#include "support/json.h"
#include "support/uuid.h"

namespace tarvels {
namespace {

// session_from_row reads these columns by position, 0 (id) to 11 (restore_stopped), so the order
// here and the indexes there must change together. Inserting a name in the middle would shift
// every later value into the wrong field.
constexpr std::string_view kColumns =
    "id, profile_id, transaction_id, fivem_pid, started_at, ended_at, restore_decision, "
    "fivem_executable, fivem_started, transaction_ids, restore_policy, restore_stopped";

// `tail` goes into the SQL as it stands, so it must be fixed text; values belong in numbered
// parameters, as find_session does with ?1.
std::string select_sql(std::string_view tail) {
    return "SELECT " + std::string(kColumns) + " FROM sessions " + std::string(tail);
}

// The launch's ids as the column keeps them: one compact JSON array of texts.
std::string ids_text(const std::vector<std::string>& ids) {
    // An empty list is written as "[]", not as NULL, so a launch that applied nothing stays
    // distinct from one whose ids are unknown. The ids must be UTF-8, since dump() throws on
    // anything else.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const std::string& id : ids) out.push_back(id);
    return out.dump();
}

// The inverse of ids_text, keeping the order of the array. One bad element refuses the whole list:
// ["a", 1] fails at the second element and the "a" already read is dropped.
Result<std::vector<std::string>> ids_from_text(const std::string& text) {
    auto document = parse_strict(text);
    if (!document || !document->is_array()) {
        return fail(AppError::database("session transaction_ids is not a JSON array"));
    }
    std::vector<std::string> ids;
    for (const auto& id : *document) {
        if (!id.is_string()) {
            return fail(AppError::database("session transaction_ids holds a non-text"));
        }
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

}  // namespace

bool is_restore_decision(std::string_view decision) {
    // close_row asks this before it opens a connection, so an unknown decision never reaches the
    // table.
    return restore_policy_named(decision) || decision == kDecisionLaunchFailed;
}

nlohmann::ordered_json session_record_json(const SessionRecord& session) {
    using Json = nlohmann::ordered_json;
    Json out = Json::object();
    out["id"] = session.id;
    out["profileId"] = session.profile_id;
    // Json(...) gives both branches of the conditional one type, so that an absent value becomes a
    // JSON null and its key stays in the object.
    out["transactionId"] = session.transaction_id ? Json(*session.transaction_id) : nullptr;
    out["fivemPid"] = session.fivem_pid ? Json(*session.fivem_pid) : nullptr;
    out["startedAt"] = session.started_at;
    out["endedAt"] = session.ended_at ? Json(*session.ended_at) : nullptr;
    out["restoreDecision"] = session.restore_decision ? Json(*session.restore_decision) : nullptr;
    return out;
}

Result<SessionRecord> session_from_row(const Statement& row) {
    SessionRecord session;
    // Each column is read into a local and checked before the next one; the first failure ends the
    // call with that column's error, so a half-filled record is never returned.
    auto id = row.column_text(0);
    if (!id) return fail(id.error());
    auto profile_id = row.column_text(1);
    if (!profile_id) return fail(profile_id.error());
    auto transaction_id = row.column_optional_text(2);
    if (!transaction_id) return fail(transaction_id.error());
    auto pid = row.column_optional_int64(3);
    if (!pid) return fail(pid.error());
    auto started_at = row.column_text(4);
    if (!started_at) return fail(started_at.error());
    auto ended_at = row.column_optional_text(5);
    if (!ended_at) return fail(ended_at.error());
    auto decision = row.column_optional_text(6);
    if (!decision) return fail(decision.error());
    std::optional<std::string> executable;
    // SQLite leaves reading a column past the end of the result undefined, so the count is tested
    // before the index is used. A query of only the seven basic columns passes none of these tests
    // and leaves the later fields unknown.
    if (sqlite3_column_count(row.handle()) > 7) {
        auto stored = row.column_optional_text(7);
        if (!stored) return fail(stored.error());
        executable = std::move(*stored);
    }
    std::optional<std::int64_t> fivem_started;
    if (sqlite3_column_count(row.handle()) > 8) {
        auto stored = row.column_optional_int64(8);
        if (!stored) return fail(stored.error());
        fivem_started = *stored;
    }
    // The last three columns are read as a group and need all twelve. A query that stops at
    // transaction_ids, with ten columns, would get none of them, although index 9 exists.
    if (sqlite3_column_count(row.handle()) > 11) {
        auto ids = row.column_optional_text(9);
        if (!ids) return fail(ids.error());
        // NULL leaves the field unset, while a stored "[]" sets it to an empty list.
        if (*ids) {
            auto parsed = ids_from_text(**ids);
            if (!parsed) return fail(parsed.error());
            session.transaction_ids = std::move(*parsed);
        }
        auto policy = row.column_optional_text(10);
        if (!policy) return fail(policy.error());
        session.restore_policy = std::move(*policy);
        auto stopped = row.column_optional_text(11);
        if (!stopped) return fail(stopped.error());
        session.restore_stopped = std::move(*stopped);
    }

    session.id = std::move(*id);
    session.profile_id = std::move(*profile_id);
    session.transaction_id = std::move(*transaction_id);
    // A value that is no process id of 32 bits is reported as unknown rather than cut down
    // to some other process's id.
    if (*pid && **pid >= 0 && **pid <= std::numeric_limits<std::uint32_t>::max()) {
        // The range test comes first because the cast wraps: 4294967296 would become 0, and -1
        // would become 4294967295.
        session.fivem_pid = static_cast<std::uint32_t>(**pid);
    }
    session.started_at = std::move(*started_at);
    session.ended_at = std::move(*ended_at);
    session.restore_decision = std::move(*decision);
    // An empty text names no program; it is as unknown as NULL.
    if (executable && !executable->empty()) session.fivem_executable = std::move(*executable);
    // Stored as SQLite's signed integer; a negative value was never written by the program.
    if (fivem_started && *fivem_started >= 0) {
        session.fivem_started = static_cast<std::uint64_t>(*fivem_started);
    }
    return session;
}

// started_at is ordered as text, so "last" means latest in time only while every row is written in
// the same time format. Were several rows open, this would give just the latest of them.
Result<std::optional<SessionRecord>> select_active_session(Connection& connection) {
    return connection.query_one(
        select_sql("WHERE ended_at IS NULL ORDER BY started_at DESC LIMIT 1"),
        [](Statement& row) { return session_from_row(row); });
}

Result<std::optional<SessionRecord>> select_active_session(const DatabaseFile& database) {
    Result<Connection> connection = database.connect();
    if (!connection) return fail(connection.error());
    return select_active_session(*connection);
}

// The result has two levels: an error means that the query or the reading of the row failed, an
// empty optional that the query worked and found no row. Callers must test both before they use
// the record.
Result<std::optional<SessionRecord>> find_session(const DatabaseFile& database,
                                                  std::string_view id) {
    Result<Connection> connection = database.connect();
    if (!connection) return fail(connection.error());
    return connection->query_one(
        select_sql("WHERE id = ?1"), [](Statement& row) { return session_from_row(row); },
        std::string(id));
}

// Two rows can carry the same started_at; rowid then decides for the higher one, where SQLite
// would otherwise be free to return either.
Result<std::optional<SessionRecord>> select_latest_session(Connection& connection) {
    return connection.query_one(select_sql("ORDER BY started_at DESC, rowid DESC LIMIT 1"),
                                [](Statement& row) { return session_from_row(row); });
}

Result<SessionRecord> select_session(const DatabaseFile& database, std::string_view id) {
    auto session = find_session(database, id);
    if (!session) return fail(session.error());
    if (!*session) return fail(AppError::database("no session row with id " + std::string(id)));
    // The first * opens the Result, the second the optional. The explicit move is needed because
    // the record inside a local is not moved by a plain return.
    return std::move(**session);
}

// Looks for an open row first, so a refused launch creates neither an id nor a start time. The
// record returned is read back from the table and can differ from the arguments: a `fivem_started`
// of 2^63 is stored as NULL and an empty program path as an empty text, and both come back as
// unknown.
Result<SessionRecord> track_session(const DatabaseFile& database, std::string_view profile_id,
                                    const std::optional<std::string>& transaction_id,
                                    std::optional<std::uint32_t> fivem_pid,
                                    const std::optional<std::filesystem::path>& fivem_executable,
                                    std::optional<std::uint64_t> fivem_started,
                                    const std::optional<std::vector<std::string>>& transaction_ids,
                                    const Clock& clock) {
    Result<std::optional<SessionRecord>> open = select_active_session(database);
    if (!open) return fail(open.error());
    if (*open) return fail(AppError::process(kSessionAlreadyTracked));

    const std::string id = new_uuid_v7();
    const std::string started_at = now_rfc3339(clock);
    {
        // The block closes the inserting connection before select_session opens its own.
        Result<Connection> connection = database.connect();
        if (!connection) return fail(connection.error());
        // ended_at is written as NULL, which is what makes this the open row. As it and
        // restore_decision take no parameter, the arguments after started_at continue at ?6 with
        // the program; a new argument must keep to this numbering.
        Result<int> inserted = connection->execute(
            "INSERT INTO sessions (id, profile_id, transaction_id, fivem_pid, started_at, "
            "ended_at, restore_decision, fivem_executable, fivem_started, transaction_ids) "
            "VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, ?6, ?7, ?8)",
            id, std::string(profile_id), transaction_id, fivem_pid, started_at,
            // The path's own bytes, as the process list reports them.
            fivem_executable ? std::optional<std::string>(fivem_executable->native())
                             : std::optional<std::string>(),
            // A start beyond SQLite's integer range cannot be kept; the session is then
            // judged by its program alone, as a row without it.
            fivem_started && *fivem_started <= static_cast<std::uint64_t>(
                                                   std::numeric_limits<std::int64_t>::max())
                ? std::optional<std::int64_t>(static_cast<std::int64_t>(*fivem_started))
                : std::optional<std::int64_t>(),
            transaction_ids ? std::optional<std::string>(ids_text(*transaction_ids))
                            : std::optional<std::string>());
        if (!inserted) return fail(inserted.error());
    }
    return select_session(database, id);
}

namespace {

// Both forms of end_session end here. The decision is checked before the row is looked for, so an
// unknown decision for an unknown session reports the decision, not the session.
Result<SessionRecord> close_row(const DatabaseFile& database, std::string_view session_id,
                                std::string_view decision, std::optional<RestorePolicy> policy,
                                const std::optional<std::string>& restore_stopped,
                                const Clock& clock) {
    if (!is_restore_decision(decision)) {
        return fail(AppError::validation(kRestoreDecisionUnknown));
    }
    // Taken before the connection is opened, so that time spent waiting for the database is not
    // counted into the session.
    const std::string ended_at = now_rfc3339(clock);
    {
        Result<Connection> connection = database.connect();
        if (!connection) return fail(connection.error());
        // One update: the row is closed with what its end carried out and why it stopped, or
        // not at all.
        Result<int> changed = connection->execute(
            "UPDATE sessions SET ended_at = ?2, restore_decision = ?3, restore_policy = ?4, "
            "restore_stopped = ?5 WHERE id = ?1 AND ended_at IS NULL",
            std::string(session_id), ended_at, std::string(decision),
            policy ? std::optional<std::string>(std::string(restore_policy_text(*policy)))
                   : std::optional<std::string>(),
            restore_stopped);
        if (!changed) return fail(changed.error());
        // The update itself tells whether there was an open row, so no separate look-up is needed
        // beforehand. A second close with another decision changes 0 rows, fails here and leaves
        // the first decision and end time in place.
        if (*changed == 0) return fail(AppError::validation(kActiveSessionNotFound));
    }
    // Read back by id, because the row is no longer open and select_active_session would pass over
    // it.
    return select_session(database, session_id);
}

}  // namespace

Result<SessionRecord> end_session(const DatabaseFile& database, std::string_view session_id,
                                  std::string_view decision, const Clock& clock) {
    // The two empty values are written as NULL in restore_policy and restore_stopped: this form
    // records the decision alone.
    return close_row(database, session_id, decision, std::nullopt, std::nullopt, clock);
}

Result<SessionRecord> end_session(const DatabaseFile& database, std::string_view session_id,
                                  std::string_view decision, RestorePolicy policy,
                                  const std::optional<std::string>& restore_stopped,
                                  const Clock& clock) {
    // `decision` and `policy` are stored side by side and not compared, so a caller may record a
    // decision that differs from the policy carried out.
    return close_row(database, session_id, decision, policy, restore_stopped, clock);
}

}  // namespace tarvels
