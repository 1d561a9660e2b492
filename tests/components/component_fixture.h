// A fresh application-data folder with a migrated database, a "FiveM.app" folder as the
// approved root, and direct row helpers, for the component and CitizenFX.ini tests.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "db/app_state.h"
#include "db/database.h"
#include "lib/error.h"
#include "testing/app_state.h"
#include "testing/results.h"
#include "testing/temp_dir.h"

namespace tarvels::comptest {

namespace fs = std::filesystem;
using testing::err;
using testing::ok;

struct Workspace {
    testing::TempDir tmp;
    AppState state = testing::fresh_app_state(tmp / "data");
    fs::path fivem = make_dir(tmp / "FiveM.app");

    static fs::path make_dir(const fs::path& p) {
        fs::create_directories(p);
        return fs::canonical(p);
    }

    Connection connect() const { return ok(state.database.connect()); }

    // Runs one statement with its arguments bound to ?1, ?2, ...
    template <class... Args>
    int exec(std::string_view sql, const Args&... args) const {
        Connection c = connect();
        return ok(c.execute(sql, args...));
    }

    // A bare profile row (the profile module's own rules are not needed here).
    void add_profile(const std::string& id) const { testing::insert_bare_profile(state, id); }
    void add_pack(const std::string& id) const {
        exec(
            "INSERT INTO visual_packs(id, name, root_path, created_at, updated_at) "
            "VALUES (?1, ?1, '/packs', '2026-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00')",
            id);
    }
    // Puts a configuration text into a profile's row of a kind, creating the row.
    void put_row(const std::string& profile_id, const std::string& kind, const std::string& status,
                 const std::string& configuration, int enabled = 1) const {
        exec(
            "INSERT INTO profile_components(id, profile_id, kind, enabled, status, "
            "configuration_json, captured_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
            "'2026-01-01T00:00:00+00:00')",
            profile_id + "-" + kind, profile_id, kind, enabled, status, configuration);
    }
};

}  // namespace tarvels::comptest
