// Linux path comparison: byte-exact, component by component.
#include "platform/path_rules.h"

#include <string_view>
#include <vector>

namespace tarvels::platform {
namespace {

// Splits on slashes and drops empty pieces, so "//a//b/" gives "a" and "b". The views point into
// s, which must outlive them.
std::vector<std::string_view> components(const std::string& s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == '/') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != '/') ++j;
        if (j > i) out.emplace_back(s.data() + i, j - i);
        i = j;
    }
    return out;
}

bool is_rooted(const std::string& s) {
    return !s.empty() && s.front() == '/';
}

}  // namespace

std::optional<std::filesystem::path> path_relative_to(const std::filesystem::path& path,
                                                      const std::filesystem::path& root) {
    const std::string& p = path.native();
    const std::string& r = root.native();
    // components() loses the leading slash, so without this test "a/b" would count as lying within
    // "/a".
    if (is_rooted(p) != is_rooted(r)) return std::nullopt;
    const auto pc = components(p);
    const auto rc = components(r);
    if (rc.size() > pc.size()) return std::nullopt;
    // Whole components are compared: "/ab" is not within "/a", as a plain text prefix would have
    // it. "." and ".." get no special meaning.
    for (std::size_t i = 0; i < rc.size(); ++i) {
        if (pc[i] != rc[i]) return std::nullopt;
    }
    std::filesystem::path rest;
    // No component starts with a slash, so each one is appended and cannot replace rest.
    for (std::size_t i = rc.size(); i < pc.size(); ++i) rest /= std::string(pc[i]);
    return rest;
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    return path_relative_to(path, root).has_value();
}

}  // namespace tarvels::platform
