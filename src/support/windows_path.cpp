#include "support/windows_path.h"

namespace tarvels::windows_path {
namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_sep(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool starts_with_ci(std::string_view path, std::string_view root) {
    if (root.size() > path.size()) return false;
    for (std::size_t i = 0; i < root.size(); ++i) {
        if (fold(path[i]) != fold(root[i])) return false;
    }
    return path.size() == root.size() || (!root.empty() && is_sep(root.back())) ||
           is_sep(path[root.size()]);
}

}  // namespace tarvels::windows_path
