// What a path holds, in a form a test compares and prints.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvels::testing {

// "missing", "-> <target>" for a link, "dir[a,b]" for a real folder with its sorted
// entries, "file" or "other".
inline std::string describe(const std::filesystem::path& p) {
    namespace fs = std::filesystem;
    const auto st = fs::symlink_status(p);
    if (!fs::exists(st)) return "missing";
    if (fs::is_symlink(st)) return "-> " + fs::read_symlink(p).string();
    if (fs::is_directory(st)) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        std::string out = "dir[";
        for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
        return out + "]";
    }
    return fs::is_regular_file(st) ? "file" : "other";
}

}  // namespace tarvels::testing
