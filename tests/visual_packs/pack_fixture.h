// A data folder with a migrated database and one profile, a FiveM folder holding
// `FiveM.app`, a folder of packs and the settings that name them, for the visual-pack tests.
#pragma once

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db/app_state.h"
#include "db/database.h"
#include "lib/error.h"
#include "settings/settings.h"
#include "testing/app_state.h"
#include "testing/describe.h"
#include "testing/results.h"
#include "testing/temp_dir.h"

namespace tarvels::packtest {

namespace fs = std::filesystem;
using testing::describe;
using testing::err;
using testing::ok;

struct Workspace {
    testing::TempDir tmp;
    AppState state = testing::fresh_app_state(tmp / "data");
    fs::path fivem = make_dir(tmp / "FiveM");
    fs::path fivem_app = make_dir(fivem / "FiveM.app");
    fs::path packs = make_dir(tmp / "packs");

    Workspace() { add_profile("p1"); }

    static fs::path make_dir(const fs::path& p) {
        fs::create_directories(p);
        return fs::canonical(p);
    }

    template <class... Args>
    int exec(std::string_view sql, const Args&... args) const {
        Connection c = ok(state.database.connect());
        return ok(c.execute(sql, args...));
    }
    void add_profile(const std::string& id) const { testing::insert_bare_profile(state, id); }

    // A folder under `packs` holding the named subfolders, each with one file.
    fs::path pack_folder(const std::string& name,
                         std::vector<std::string> folders = {"mods", "plugins"}) const {
        const fs::path root = make_dir(packs / name);
        for (const auto& f : folders) {
            fs::create_directories(root / f);
            testing::write_file(root / f / (name + ".txt"), name);
        }
        return root;
    }

    // Stores the two folders of the visual-pack step (either may be left unset).
    void configure(std::optional<fs::path> data_directory, std::optional<fs::path> pack_root) {
        AppSettings settings = default_settings();
        settings.fivem_data_directory = std::move(data_directory);
        settings.visual_pack_root = std::move(pack_root);
        ok(persist_settings(state.database, settings));
    }

    std::string at(const std::string& name) const { return describe(fivem_app / name); }
    static std::string points_to(const fs::path& target) { return "-> " + target.string(); }
};

}  // namespace tarvels::packtest
