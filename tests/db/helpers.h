// Small helpers for the database tests: unwrap a result (a failure throws, which the test
// reports with the error's debug text) and read single columns.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "lib/error.h"
#include "testing/results.h"

namespace tarvels::dbtest {

using testing::ok;

// Every row's first column, read as text.
inline std::vector<std::string> texts(Connection& c, std::string_view sql) {
    std::vector<std::string> out;
    ok(c.for_each_row(sql, [&](Statement& row) -> Status {
        Result<std::string> text = row.column_text(0);
        if (!text) return fail(text.error());
        out.push_back(std::move(*text));
        return {};
    }));
    return out;
}

// The first column of the only row, read as an integer.
inline std::int64_t integer(Connection& c, std::string_view sql) {
    auto value = ok(c.query_one(sql, [](Statement& row) { return row.column_int64(0); }));
    if (!value) throw std::runtime_error("no row: " + std::string(sql));
    return *value;
}

}  // namespace tarvels::dbtest
