// The status sets: how they split the statuses, and the SQL lists built from them, as SQLite
// reads them.
#include "transactions/status.h"

#include <gtest/gtest.h>

#include "snapshots/store_fixture.h"

namespace tarvels {
namespace {

using snaptest::ok;

// An unfinished transaction either blocks every profile or has its changes whole; what a
// session keeps and what is still being applied fall on their own side.
TEST(TransactionStatusSets, SplitEveryStatus) {
    for (const auto& [text, s] : kTransactionStatuses) {
        EXPECT_EQ(int(is_finished(s)) + int(blocks_every_profile(s)) + int(changes_applied(s)), 1)
            << text;
        if (is_keepable(s)) EXPECT_TRUE(changes_applied(s)) << text;
        if (is_being_applied(s)) EXPECT_TRUE(blocks_every_profile(s)) << text;
        if (may_be_half_done(s)) EXPECT_FALSE(is_finished(s)) << text;
    }
}

// Each list, inside a statement, holds exactly the statuses its set holds.
TEST(TransactionStatusSets, SqlListsMatchTheirSets) {
    snaptest::DataFolder d;
    Connection c = d.connect();
    const std::pair<const char*, bool (*)(TransactionStatus)> sets[] = {
        {"finished", is_finished},
        {"blocks every profile", blocks_every_profile},
        {"keepable", is_keepable},
    };
    for (const auto& [name, in] : sets) {
        const std::string sql = "SELECT ?1 IN (" + status_sql_list(in) + ")";
        for (const auto& [text, s] : kTransactionStatuses) {
            auto found = ok(c.query_one(
                sql, [](Statement& row) { return row.column_bool(0); }, std::string(text)));
            EXPECT_EQ(found, std::optional<bool>(in(s))) << name << " " << text;
        }
    }
    EXPECT_EQ(status_sql_list(is_finished), "'completed', 'failed', 'rolled_back'");
}

}  // namespace
}  // namespace tarvels
