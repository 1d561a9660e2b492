// The Windows path grammar (see the header). Prefix recognition follows what Windows itself
// accepts: in the first characters '/' counts as '\' except that a verbatim "\\?\" must be
// written with backslashes, since a verbatim path is passed on without normalisation.
#include "support/windows_path.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tarvels::windows_path {
namespace {

// Only A-Z changes. Bytes of 0x80 and above pass through as they are, so UTF-8 text outside ASCII
// must match byte for byte: "É" and "é" stay different.
char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_verbatim_separator(char c) {
    return c == '\\';
}
bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The first eight bytes with '/' read as '\', enough to recognise every prefix opening.
struct Opening {
    std::array<char, 8> bytes{};
    std::size_t size = 0;

    // Each byte is replaced by exactly one byte, so offsets found here are also offsets into the
    // original path. A text shorter than eight bytes leaves `size` smaller, which bounds `has_at`.
    explicit Opening(std::string_view path) {
        size = std::min(path.size(), bytes.size());
        for (std::size_t i = 0; i < size; ++i) bytes[i] = path[i] == '/' ? '\\' : path[i];
    }
    bool has_at(std::size_t at, std::string_view text) const {
        if (at + text.size() > size) return false;
        return std::string_view(bytes.data() + at, text.size()) == text;
    }
};

// Splits off the next name: (name, rest after its separator).
std::pair<std::string_view, std::string_view> next_name(std::string_view path, bool verbatim) {
    // The separator belongs to neither part. With no separator the rest is empty, so "srv" and
    // "srv\" give the same pair.
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (verbatim ? is_verbatim_separator(path[i]) : is_separator(path[i])) {
            return {path.substr(0, i), path.substr(i + 1)};
        }
    }
    return {path, {}};
}

// A server and share pair as a prefix takes it: "server" plus "\share" when a share follows.
std::size_t server_share_size(std::string_view server, std::string_view share) {
    // An empty share adds nothing, not even its separator, which is then left outside the prefix
    // for `components` to read as the root.
    return server.size() + (share.empty() ? 0 : 1 + share.size());
}

bool has_drive(std::string_view path) {
    return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':';
}

// DeviceNs is left out on purpose: after "\\.\name" a '/' still separates names.
bool is_verbatim(PrefixKind kind) {
    return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimUnc ||
           kind == PrefixKind::VerbatimDisk;
}

}  // namespace

bool starts_with_ci(std::string_view path, std::string_view root) {
    if (root.size() > path.size()) return false;
    // Separators are not folded together: a root "C:/a" does not match the path "C:\a".
    for (std::size_t i = 0; i < root.size(); ++i) {
        if (fold(path[i]) != fold(root[i])) return false;
    }
    // Stops a match in the middle of a name: root "C:\foo" rejects "C:\foobar" because 'b'
    // follows. The index is in range, since a path of equal size has already returned.
    return path.size() == root.size() || (!root.empty() && is_separator(root.back())) ||
           is_separator(path[root.size()]);
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

std::optional<Prefix> parse_prefix(std::string_view path) {
    const Opening open(path);
    if (open.has_at(0, "\\\\")) {
        // `open` has turned '/' into '\', so the raw text is compared as well to tell "\\?\" from
        // "//?/".
        if (open.has_at(2, "?\\") && path.substr(0, 4) == "\\\\?\\") {
            std::string_view rest = path.substr(4);
            if (rest.substr(0, 4) == "UNC\\") {
                auto [server, after] = next_name(rest.substr(4), true);
                auto [share, _] = next_name(after, true);
                // The 8 is "\\?\" plus "UNC\". For "\\?\UNC\srv\share\x" the size is 8 + 3 + 1 + 5
                // = 17, which leaves "\x".
                return Prefix{PrefixKind::VerbatimUnc, 8 + server_share_size(server, share)};
            }
            // The drive must end the text or be followed by '\'. "\\?\C:x" falls through to a
            // plain verbatim name of size 4 + 3 = 7.
            if (has_drive(rest) && (rest.size() == 2 || is_verbatim_separator(rest[2]))) {
                return Prefix{PrefixKind::VerbatimDisk, 6};
            }
            auto [name, _] = next_name(rest, true);
            return Prefix{PrefixKind::Verbatim, 4 + name.size()};
        }
        // "//?/x" is not verbatim: Windows normalises it like a device path.
        if (open.has_at(2, ".\\") || open.has_at(2, "?\\")) {
            auto [name, _] = next_name(path.substr(4), false);
            return Prefix{PrefixKind::DeviceNs, 4 + name.size()};
        }
        auto [server, after] = next_name(path.substr(2), false);
        auto [share, _] = next_name(after, false);
        // Both names are required, so "\\srv" and "\\\share" have no prefix.
        if (!server.empty() && !share.empty()) {
            return Prefix{PrefixKind::Unc, 2 + server_share_size(server, share)};
        }
        return std::nullopt;
    }
    if (has_drive(path)) return Prefix{PrefixKind::Disk, 2};
    return std::nullopt;
}

bool is_absolute(std::string_view path) {
    auto prefix = parse_prefix(path);
    if (!prefix) return false;
    if (prefix->kind != PrefixKind::Disk) return true;
    // The size test comes first because a bare "C:" has no byte after its prefix, and so is not
    // absolute.
    return path.size() > prefix->size && is_separator(path[prefix->size]);
}

std::vector<Component> components(std::string_view path) {
    std::vector<Component> out;
    const auto prefix = parse_prefix(path);
    const bool verbatim = prefix && is_verbatim(prefix->kind);
    std::size_t pos = 0;
    if (prefix) {
        out.push_back({ComponentKind::Prefix, path.substr(0, prefix->size)});
        pos = prefix->size;
    }
    // `is_separator` is enough even after a verbatim prefix: such a prefix ends only at a '\' or
    // at the end of the text.
    const bool physical_root = pos < path.size() && is_separator(path[pos]);
    if (physical_root) {
        out.push_back({ComponentKind::RootDir, path.substr(pos, 1)});
        ++pos;
    }
    // Only a relative path keeps a leading "." (a drive-relative one included), since
    // "./x" and "x" differ for a program that searches its own folders.
    const bool has_root = physical_root || (prefix && prefix->kind != PrefixKind::Disk);
    // Marks where a leading "." may stand: "C:.\x" keeps it at offset 2, while "x\.\y" drops it.
    const std::size_t names_start = pos;

    // `pos` can equal the size, for an empty path or after a final separator. The name is then
    // empty and dropped, and `end + 1` ends the loop.
    while (pos <= path.size()) {
        std::size_t end = pos;
        while (end < path.size() &&
               !(verbatim ? is_verbatim_separator(path[end]) : is_separator(path[end]))) {
            ++end;
        }
        const std::string_view name = path.substr(pos, end - pos);
        if (name == "..") {
            out.push_back({ComponentKind::ParentDir, name});
        } else if (name == ".") {
            if (verbatim || (!has_root && pos == names_start)) {
                out.push_back({ComponentKind::CurDir, name});
            }
        } else if (!name.empty()) {
            out.push_back({ComponentKind::Normal, name});
        }
        pos = end + 1;
    }
    return out;
}

bool is_enclosed_relative(std::string_view path) {
    // A NUL would cut the text short in any interface taking C strings, so the name judged here
    // would not be the name used.
    if (path.find('\0') != std::string_view::npos) return false;
    std::size_t depth = 0;
    for (const Component& c : components(path)) {
        switch (c.kind) {
            case ComponentKind::Prefix:
            case ComponentKind::RootDir:
                return false;
            case ComponentKind::ParentDir:
                // Tested at every step, not on the final depth: "../a" would end balanced yet
                // leaves the folder first. It also keeps the unsigned count from wrapping.
                // "a/../../b" goes 1, 0, then fails here.
                if (depth == 0) return false;
                --depth;
                break;
            case ComponentKind::Normal:
                ++depth;
                break;
            case ComponentKind::CurDir:
                break;
        }
    }
    // An empty text, "." and "a/.." get here too: they name the folder itself, so a caller needing
    // a file name must check for that separately.
    return true;
}

bool ends_with_separator(std::string_view path) {
    // The empty test must come first, as `back()` on an empty view is undefined.
    return !path.empty() && is_separator(path.back());
}

}  // namespace tarvels::windows_path
