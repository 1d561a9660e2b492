// A fresh application-data folder with a migrated database, and a "FiveM" folder that
// serves as the approved root of managed files. Shared by the snapshot and transaction
// tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "lib/app_paths.h"
#include "lib/error.h"
#include "snapshots/object_store.h"
#include "testing/results.h"
#include "testing/temp_dir.h"

namespace tarvels::snaptest {

namespace fs = std::filesystem;
using testing::err;
using testing::ok;

struct DataFolder {
    testing::TempDir tmp;
    AppPaths paths = ok(build_app_paths(tmp / "data"));
    fs::path database = ok(open_database(paths.database)).path();
    fs::path fivem = make_root(tmp / "FiveM.app");
    SnapshotStore store{paths, database};

    static fs::path make_root(const fs::path& p) {
        fs::create_directories(p);
        return fs::canonical(p);
    }

    // Every regular file below `dir`, relative to it, sorted.
    static std::vector<std::string> files_below(const fs::path& dir) {
        std::vector<std::string> out;
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    Connection connect() const { return ok(open_connection(database)); }
};

}  // namespace tarvels::snaptest
