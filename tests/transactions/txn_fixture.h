// A data folder with a transaction manager, objects to write, and readers of the journal
// and of its mirror rows, for the transaction tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "snapshots/store_fixture.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/recovery.h"

namespace tarvels::txntest {

using snaptest::err;
using snaptest::ok;
namespace fs = std::filesystem;

// One row of `transaction_operations` as `row` reads it. `hash_after` is empty when the column is
// NULL, so a comparison with the journal tells an absent hash from an empty text.
struct OperationRow {
    std::string id;
    std::string status;
    std::optional<std::string> hash_after;
};

struct TransactionRow {
    std::string status;
    std::string current_step;
    std::string updated_at;
    std::optional<std::string> completed_at;
    std::vector<OperationRow> operations;  // by position
};

// The base class is built before the members, so `paths` and `database` are ready when the
// initializer of `manager` uses them.
struct EngineFolder : snaptest::DataFolder {
    TransactionManager manager = new_transaction_manager(paths, database);

    std::string object(std::string_view bytes) { return ok(store_object_from_bytes(store, bytes)); }
    FileReplacement item(const std::string& name, std::string_view bytes) {
        return {fivem, fivem / name, object(bytes)};
    }
    fs::path lock() const { return paths.recovery / "mutation.lock"; }
    // The link itself is examined, not its target, so a dangling symlink at the lock's path still
    // counts as locked.
    bool locked() const { return fs::exists(fs::symlink_status(lock())); }
    TransactionJournal journal(const std::string& id) const {
        return ok(read_journal(paths.recovery, id));
    }

    // Reads the transaction first, then its operations by `position`, so index i here can be
    // compared with index i in the journal. The result is empty when the id has no row.
    std::optional<TransactionRow> row(const std::string& id) const {
        Connection c = connect();
        auto found = ok(c.query_one(
            "SELECT status, current_step, updated_at, completed_at FROM transactions WHERE id = ?1",
            [](Statement& s) -> Result<TransactionRow> {
                TransactionRow r;
                r.status = ok(s.column_text(0));
                r.current_step = ok(s.column_text(1));
                r.updated_at = ok(s.column_text(2));
                r.completed_at = ok(s.column_optional_text(3));
                return r;
            },
            id));
        // Must come before the second query, whose callback writes through `found`.
        if (!found) return std::nullopt;
        ok(c.for_each_row(
            "SELECT id, status, hash_after FROM transaction_operations WHERE transaction_id = ?1 "
            "ORDER BY position",
            [&](Statement& s) -> Status {
                found->operations.push_back(
                    {ok(s.column_text(0)), ok(s.column_text(1)), ok(s.column_optional_text(2))});
                return {};
            },
            id));
        return found;
    }

    // The rows say what the journal says.
    void expect_rows_mirror(const TransactionJournal& j) const {
        // A failed ASSERT returns from this helper only, not from the test that called it, so the
        // caller goes on with its next statement.
        auto r = row(j.id);
        ASSERT_TRUE(r.has_value()) << j.id;
        EXPECT_EQ(r->status, transaction_status_text(j.status));
        EXPECT_EQ(r->current_step, j.current_step);
        EXPECT_EQ(r->updated_at, j.updated_at);
        // Equal sizes are required before the loop, which uses the journal's count to index the
        // rows.
        ASSERT_EQ(r->operations.size(), j.operations.size());
        for (std::size_t i = 0; i < j.operations.size(); ++i) {
            EXPECT_EQ(r->operations[i].id, j.operations[i].id);
            EXPECT_EQ(r->operations[i].status, operation_status_text(j.operations[i].status));
            EXPECT_EQ(r->operations[i].hash_after, j.operations[i].hash_after);
        }
    }

    // Ids of every journal folder on disk.
    std::vector<std::string> journal_ids() const {
        std::vector<std::string> out;
        const fs::path dir = paths.recovery / "transactions";
        // Iterating over a folder that does not exist would throw; a folder with no journals yet
        // gives an empty list instead.
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        // Directory iteration has no defined order, so sorting lets tests compare the list
        // directly.
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace tarvels::txntest
