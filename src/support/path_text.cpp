/*
 * Turns a path's native bytes into UTF-8 text, either refusing malformed bytes or replacing them,
 * without changing valid ones.
 */
#include "support/path_text.h"

#include "support/unicode.h"

namespace tarvels {

std::optional<std::string> path_text_strict(const std::filesystem::path& p) {
    const std::string& s = p.native();
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::string path_text_lossy(const std::filesystem::path& p) {
    return to_valid_utf8_lossy(p.native());
}

}  // namespace tarvels
