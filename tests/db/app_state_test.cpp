/*
 * Checks that a clone of the application state keeps its own paths and database file name after
 * the state it came from is destroyed.
 */
#include "db/app_state.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarvels {
namespace {

TEST(AppState, CloneIsIndependent) {
    testing::TempDir tmp;
    AppState copy;
    {
        AppState state{*build_app_paths(tmp / "r"), DatabaseFile(tmp / "r" / "tarvels.sqlite")};
        copy = clone_app_state(state);
    }
    EXPECT_EQ(copy.paths.logs, tmp / "r" / "logs");
    EXPECT_EQ(copy.database.path(), tmp / "r" / "tarvels.sqlite");
}

}  // namespace
}  // namespace tarvels
