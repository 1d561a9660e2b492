// A fresh application-data folder with a migrated database, a FiveM folder installed the
// standard way (FiveM.app/data inside it) saved in the settings, and small helpers to build
// cache trees with links, FIFOs and sparse files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_state.h"
#include "db/database.h"
#include "lib/error.h"
#include "settings/settings.h"
#include "support/time.h"
#include "testing/app_state.h"
#include "testing/results.h"
#include "testing/temp_dir.h"

namespace tarvels::cachetest {

namespace fs = std::filesystem;
using testing::err;
using testing::ok;

inline void make_link(const fs::path& target, const fs::path& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink");
}
inline void make_fifo(const fs::path& p) {
    if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
}
// A file of `size` bytes that takes no room on disk.
inline void make_sparse(const fs::path& p, off_t size) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("sparse file");
    ::close(fd);
}
// lstat-based: true only for a real directory.
inline bool is_real_dir(const fs::path& p) {
    return fs::is_directory(fs::symlink_status(p));
}
inline bool is_empty_dir(const fs::path& p) {
    return is_real_dir(p) && fs::is_empty(p);
}

// A clock stopped at `seconds` after the epoch (plus some milliseconds).
inline Clock clock_at(long seconds, long millis = 0) {
    return [=] {
        return TimePoint(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
    };
}

struct Workspace {
    testing::TempDir tmp;
    AppState state = testing::fresh_app_state(tmp / "appdata");
    fs::path fivem = make_fivem(tmp / "FiveM");  // the saved FiveM folder
    fs::path app = fivem / "FiveM.app";          // where FiveM keeps its caches

    static fs::path make_fivem(const fs::path& p) {
        fs::create_directories(p / "FiveM.app" / "data");
        return fs::canonical(p);
    }

    Workspace() { save_data_folder(fivem); }

    void save_data_folder(const std::optional<fs::path>& folder) const {
        AppSettings settings = default_settings();
        settings.fivem_data_directory = folder;
        ok(persist_settings(state.database, settings));
    }

    fs::path category(std::string_view folder) const { return app / "data" / folder; }
    fs::path entry_folder(const std::string& id) const { return state.paths.quarantine / id; }
    fs::path payload(const std::string& id) const { return entry_folder(id) / "payload"; }

    template <class... Args>
    int exec(std::string_view sql, const Args&... args) const {
        Connection c = ok(state.database.connect());
        return ok(c.execute(sql, args...));
    }
    // Number of rows in cache_quarantine.
    std::int64_t rows() const {
        Connection c = ok(state.database.connect());
        auto n = ok(c.query_one("SELECT COUNT(*) FROM cache_quarantine",
                                [](Statement& s) { return s.column_int64(0); }));
        return n.value_or(-1);
    }
    std::string column(const std::string& id, const char* name) const {
        Connection c = ok(state.database.connect());
        std::string sql = std::string("SELECT ") + name + " FROM cache_quarantine WHERE id = ?1";
        auto v = ok(c.query_one(
            sql, [](Statement& s) { return s.column_text(0); }, id));
        if (!v) throw std::runtime_error("no row");
        return *v;
    }
};

// Every entry below `root` (not following links) with its content, for before/after
// comparisons: "d name/", "f name=content", "l name->target".
inline std::vector<std::string> tree_listing(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path rel = it->path().lexically_relative(root);
        auto st = it->symlink_status();
        if (fs::is_symlink(st)) {
            out.push_back("l " + rel.string() + "->" + fs::read_symlink(it->path()).string());
        } else if (fs::is_directory(st)) {
            out.push_back("d " + rel.string() + "/");
        } else if (fs::is_regular_file(st)) {
            out.push_back("f " + rel.string() + "=" + testing::read_file(it->path()));
        } else {
            out.push_back("o " + rel.string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tarvels::cachetest
