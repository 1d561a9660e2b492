// The record of the places the junction engine changed.
#include "visual_packs/junctions/junction_places.h"

#include <string>
#include <utility>

#include "db/database.h"
#include "support/path_text.h"

namespace tarvels {
namespace {

// OR IGNORE lets a place that is already recorded pass without an error. Switching back to a pack
// used before therefore adds no row, and the one-time fill can meet places recorded earlier.
constexpr std::string_view kInsertPlace =
    "INSERT OR IGNORE INTO junction_places (role, path) VALUES (?1, ?2)";

// No order is requested, so callers must not rely on the order of the links or targets.
constexpr std::string_view kSelectPlaces = "SELECT role, path FROM junction_places";

constexpr std::string_view kFillPending = "SELECT EXISTS (SELECT 1 FROM junction_places_unfilled)";

// Deletes every row, after which the EXISTS query above gives 0 and later loads skip the fill.
constexpr std::string_view kClearFillMark = "DELETE FROM junction_places_unfilled";

// The join gives one row per operation, so a transaction with two operations would list its
// journal twice; DISTINCT reduces that to one read.
constexpr std::string_view kSelectJunctionJournals =
    "SELECT DISTINCT t.journal_path FROM transactions t\n"
    "JOIN transaction_operations o ON o.transaction_id = t.id\n"
    "WHERE o.operation_kind = 'replace_junction'";

// Inserts the places of `operations` on an open connection. A journal's paths always have
// a text form (the journal could not be written otherwise); one that has none cannot be
// named by any journal either, and is passed over.
Status insert_places(Connection& c, const std::vector<JunctionOperation>& operations) {
    for (const JunctionOperation& op : operations) {
        // Each operation gives two rows. The role texts are stored as they stand, and
        // load_junction_places compares against "link", so they must stay the same in both places.
        for (const auto& [role, path] : {std::pair{"link", &op.link}, {"target", &op.target}}) {
            auto text = path_text_strict(*path);
            if (!text) continue;
            if (auto row = c.execute(kInsertPlace, std::string(role), *text); !row) {
                return fail(row.error());
            }
        }
    }
    return {};
}

// The one-time fill from the journals written before the record existed.
Status fill_from_journals(const AppState& state) {
    std::vector<std::string> journals;
    {
        // The inner block closes this connection before the journals are read, so none is held
        // open during the file reads.
        auto c = open_connection(state.database.path());
        if (!c) return fail(c.error());
        auto pending = c->query_one(kFillPending, [](Statement& s) { return s.column_bool(0); });
        if (!pending) return fail(pending.error());
        // The usual way out once the fill is done: a load then costs only this one extra query.
        if (!pending->value_or(false)) return {};
        Status listed = c->for_each_row(kSelectJunctionJournals, [&](Statement& s) -> Status {
            auto path = s.column_text(0);
            if (!path) return fail(path.error());
            journals.push_back(std::move(*path));
            return {};
        });
        if (!listed) return fail(listed.error());
    }
    std::vector<JunctionOperation> operations;
    for (const std::string& path : journals) {
        auto journal = read_junction_journal(path);
        // Skipping is final for that journal, since the mark is cleared below even when some could
        // not be read. Failing instead would block every load for as long as one damaged file
        // exists.
        if (!journal) continue;
        for (JunctionOperation& op : journal->operations) operations.push_back(std::move(op));
    }
    auto c = open_connection(state.database.path());
    if (!c) return fail(c.error());
    // A failure before commit leaves the mark in place, so the next load tries the whole fill
    // again.
    auto scope = DeferredTransaction::begin(*c);
    if (!scope) return fail(scope.error());
    if (Status s = insert_places(*c, operations); !s) return s;
    if (Status s = c->exec(kClearFillMark); !s) return s;
    return scope->commit();
}

}  // namespace

Status record_junction_places(const std::filesystem::path& database,
                              const std::vector<JunctionOperation>& operations) {
    auto c = open_connection(database);
    if (!c) return fail(c.error());
    auto scope = DeferredTransaction::begin(*c);
    if (!scope) return fail(scope.error());
    if (Status s = insert_places(*c, operations); !s) return s;
    return scope->commit();
}

Result<JunctionPlaces> load_junction_places(const AppState& state) {
    // Must precede the select, or the first load would return a record without the places of older
    // journals. A failed fill fails the load, so a partial record is not returned as if it were
    // whole.
    if (Status s = fill_from_journals(state); !s) return fail(s.error());
    auto c = open_connection(state.database.path());
    if (!c) return fail(c.error());
    JunctionPlaces out;
    // Any role other than "link" is put among the targets. A column that cannot be read as text
    // ends the listing with an error.
    Status read = c->for_each_row(kSelectPlaces, [&](Statement& s) -> Status {
        auto role = s.column_text(0);
        if (!role) return fail(role.error());
        auto path = s.column_text(1);
        if (!path) return fail(path.error());
        (*role == "link" ? out.links : out.targets).emplace_back(std::move(*path));
        return {};
    });
    if (!read) return fail(read.error());
    return out;
}

}  // namespace tarvels
