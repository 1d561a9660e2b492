// A data folder with a migrated database for the profile tests, and small helpers to
// unwrap results, build inputs and write the rows (transactions, components) that other
// modules own.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_state.h"
#include "db/database.h"
#include "db/sqlite.h"
#include "lib/error.h"
#include "profiles/profile_input.h"
#include "testing/app_state.h"
#include "testing/results.h"
#include "testing/temp_dir.h"

namespace tarvels::proftest {

using testing::err;
using testing::ok;

// Notes start as the empty text, not as none, since none stands for an edit that keeps the stored
// notes. The remaining fields keep their defaults, which must match a JSON input with
// `ask_after_exit` and `favorite` false.
inline ProfileInput input_named(std::string name) {
    ProfileInput input;
    input.name = std::move(name);
    input.notes = "";
    return input;
}

// `dir` has to stay above `state`: members are built in order and destroyed in reverse, so the
// folder exists before the state is made in it and outlives it.
struct Workspace {
    testing::TempDir dir;
    AppState state;

    Workspace() { state = testing::fresh_app_state(dir.path() / "data"); }

    const DatabaseFile& db() const { return state.database; }
    // The helpers below each call this anew, so they share the database file and not a connection.
    Connection connect() const { return ok(state.database.connect()); }

    void exec(std::string_view sql) const {
        Connection c = connect();
        ok(c.exec(sql));
    }

    // A transaction row as the transaction records write it (profile_id NULL when absent).
    void add_transaction(std::string_view id, std::optional<std::string> profile_id,
                         std::string_view status, std::string_view started_at) const {
        // `?4` is bound once and fills both started_at and updated_at. completed_at stays NULL
        // even for a finished status.
        Connection c = connect();
        ok(c.execute(
            "INSERT INTO transactions (id, profile_id, status, started_at, updated_at, "
            "completed_at, current_step, error_code, error_message_redacted, journal_path) "
            "VALUES (?1, ?2, ?3, ?4, ?4, NULL, 'step', NULL, NULL, '/journal.json')",
            std::string(id), profile_id, std::string(status), std::string(started_at)));
    }

    // Rewrites the status alone, so started_at and with it the row's place in time stay as they
    // were. An unknown id changes no row and is no error.
    void set_transaction_status(std::string_view id, std::string_view status) const {
        Connection c = connect();
        ok(c.execute("UPDATE transactions SET status = ?2 WHERE id = ?1", std::string(id),
                     std::string(status)));
    }

    // The row id is the profile id, a hyphen and the kind, so "p1" with "citizenfx" gives
    // "p1-citizenfx".
    void add_component(std::string_view profile_id, std::string_view kind,
                       std::string_view status) const {
        Connection c = connect();
        ok(
            c.execute("INSERT INTO profile_components (id, profile_id, kind, enabled, status, "
                      "configuration_json, captured_at) VALUES (?1, ?2, ?3, 1, ?4, '{}', NULL)",
                      std::string(profile_id) + "-" + std::string(kind), std::string(profile_id),
                      std::string(kind), std::string(status)));
    }

    // Collects column 0 of each row in query order. NULL becomes "<null>", which keeps it apart
    // from a stored empty text.
    std::vector<std::string> texts(std::string_view sql) const {
        Connection c = connect();
        std::vector<std::string> out;
        ok(c.for_each_row(sql, [&](Statement& row) -> Status {
            auto v = row.column_optional_text(0);
            if (!v) return fail(v.error());
            out.push_back(v->value_or("<null>"));
            return {};
        }));
        return out;
    }

    // The table name is joined into the SQL because a bound parameter cannot name a table.
    // COUNT(*) yields one row even for an empty table, and the -1 fallback cannot equal a real
    // count.
    std::int64_t count(std::string_view table) const {
        Connection c = connect();
        auto n = ok(c.query_one("SELECT COUNT(*) FROM " + std::string(table),
                                [](Statement& row) { return row.column_int64(0); }));
        return n.value_or(-1);
    }
};

}  // namespace tarvels::proftest
