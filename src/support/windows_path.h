// The Windows path grammar, as pure text rules. Used wherever text from another machine
// must be judged the same way on every platform (names inside a profile archive), and as
// the reference for the Windows rule of path containment.
//
// The grammar is the one Windows applies to a path text before it reaches the file system:
// '\' and '/' both separate components (except after a verbatim "\\?\" prefix, where only
// '\' does); a path may begin with a prefix (a drive "C:", a UNC share "\\server\share",
// a device "\\.\name" or a verbatim "\\?\..." form); a separator right after the prefix
// (or at the start) is the root; "." names the current folder and ".." its parent.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvels::windows_path {

// Windows containment: the root text is a prefix of the path text, ASCII letters A-Z
// compared without case, ending at a component boundary (equal texts, a root ending in a
// separator, or a separator right after the prefix). Both texts are UTF-8; '\' and '/'
// are separators.
bool starts_with_ci(std::string_view path, std::string_view root);

// '\' or '/'.
bool is_separator(char c);

enum class PrefixKind {
    Verbatim,      // \\?\name
    VerbatimUnc,   // \\?\UNC\server\share
    VerbatimDisk,  // \\?\C:
    DeviceNs,      // \\.\name, and \\?\name written with any '/' (Windows normalises those)
    Unc,           // \\server\share (either separator)
    Disk,          // C:
};

struct Prefix {
    PrefixKind kind;
    std::size_t size;  // bytes of the text the prefix takes
    bool operator==(const Prefix&) const = default;
};

// The prefix the text begins with, if any. "\\server" without a share is no prefix (it
// reads as a root followed by "server"), and neither is a lone "\\".
std::optional<Prefix> parse_prefix(std::string_view path);

// Absolute on Windows: a prefix that carries its own root (UNC, device, verbatim), or a
// drive followed by a separator. "C:x" (drive-relative) and "\x" (rooted on the current
// drive) are not absolute.
bool is_absolute(std::string_view path);

enum class ComponentKind { Prefix, RootDir, CurDir, ParentDir, Normal };

struct Component {
    ComponentKind kind;
    std::string_view text;  // a view into the parsed text
    bool operator==(const Component&) const = default;
};

// The components of a path, in order: the prefix, the root, then the names between
// separators. Empty names (doubled or trailing separators) are dropped; "." is kept only
// as the very first component of a relative path, and everywhere after a verbatim prefix
// (which Windows passes on without normalising it).
std::vector<Component> components(std::string_view path);

// True when the text, read as a relative path, stays inside the folder it is taken from:
// no NUL character, no prefix (drive, UNC, device or verbatim), no root (leading
// separator), and no ".." that climbs above the top. A ".." that only undoes an earlier
// name is allowed ("a/../b").
bool is_enclosed_relative(std::string_view path);

// True when the last character is '\' or '/' (how an archive marks a folder entry).
bool ends_with_separator(std::string_view path);

}  // namespace tarvels::windows_path
