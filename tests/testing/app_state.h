// A fresh application-data folder for a test: the layout created and the database migrated,
// as start-up leaves them.
#pragma once

#include <filesystem>
#include <utility>

#include "db/app_state.h"
#include "db/database.h"
#include "lib/app_paths.h"
#include "testing/results.h"

namespace tarvels::testing {

inline AppState fresh_app_state(const std::filesystem::path& root) {
    AppPaths paths = ok(build_app_paths(root));
    DatabaseFile database = ok(open_database(paths.database));
    return AppState{std::move(paths), std::move(database)};
}

}  // namespace tarvels::testing
