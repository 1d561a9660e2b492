// The Windows path grammar, which judges the entry names of archives from other machines.
//
// The input is a path; when it holds a line break, the text before it is the path and the
// text after it a root for the containment test.
//
// Properties: components are views into the text, in order, the prefix first and only
// there; an enclosed relative path has no prefix, no root and never climbs above its top;
// an absolute path has a prefix or a root; a path contains itself, in any ASCII case.
#include <cctype>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "support/windows_path.h"

namespace {

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvels::windows_path;
    const std::string_view input = tarvels::fuzz::as_text(data, size);
    const std::size_t line_break = input.find('\n');
    const std::string_view path = input.substr(0, line_break);

    const auto prefix = parse_prefix(path);
    if (prefix) FUZZ_CHECK(prefix->size > 0 && prefix->size <= path.size());

    const auto parts = components(path);
    const char* cursor = path.data();
    int depth = 0;
    bool climbs = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Component& c = parts[i];
        FUZZ_CHECK(c.text.data() >= cursor);
        FUZZ_CHECK(c.text.data() + c.text.size() <= path.data() + path.size());
        cursor = c.text.data() + c.text.size();
        FUZZ_CHECK((c.kind == ComponentKind::Prefix) == (i == 0 && prefix.has_value()));
        if (c.kind == ComponentKind::Prefix) {
            FUZZ_CHECK(c.text == path.substr(0, prefix->size));
        }
        if (c.kind == ComponentKind::RootDir) FUZZ_CHECK(i <= 1);
        if (c.kind == ComponentKind::Normal) {
            FUZZ_CHECK(!c.text.empty());
            for (char ch : c.text) FUZZ_CHECK(ch != '\\');
            ++depth;
        }
        if (c.kind == ComponentKind::ParentDir && --depth < 0) climbs = true;
    }

    if (is_enclosed_relative(path)) {
        FUZZ_CHECK(!prefix.has_value());
        FUZZ_CHECK(!is_absolute(path));
        FUZZ_CHECK(path.find('\0') == std::string_view::npos);
        FUZZ_CHECK(!climbs);
        for (const Component& c : parts) FUZZ_CHECK(c.kind != ComponentKind::RootDir);
    }
    if (is_absolute(path)) FUZZ_CHECK(prefix.has_value());

    if (!path.empty()) {
        FUZZ_CHECK(starts_with_ci(path, path));
        FUZZ_CHECK(starts_with_ci(ascii_upper(path), path));
    }
    if (line_break != std::string_view::npos) {
        const std::string_view root = input.substr(line_break + 1);
        if (starts_with_ci(path, root)) {
            FUZZ_CHECK(root.size() <= path.size());
            FUZZ_CHECK(ascii_upper(path.substr(0, root.size())) == ascii_upper(root));
        }
    }
    (void)ends_with_separator(path);
    return 0;
}
