// A fresh application-data folder for a test: the layout created and the database migrated,
// as start-up leaves them.
#pragma once

#include <filesystem>
#include <string>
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

// A bare profile row named after its id, for tests below the profile module (whose own
// rules they do not need).
inline void insert_bare_profile(const AppState& state, const std::string& id) {
    Connection c = ok(state.database.connect());
    ok(
        c.execute("INSERT INTO profiles(id, name, slug, created_at, updated_at) "
                  "VALUES (?1, ?1, ?1, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
                  id));
}

}  // namespace tarvels::testing
