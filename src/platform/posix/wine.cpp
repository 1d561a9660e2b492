// Wine prefixes, the Wine program, and Windows paths mapped into a prefix.
#include "platform/posix/wine.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "platform/posix/posix_platform.h"

namespace tarvels::platform::posix {
namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Folds A to Z only and leaves other bytes alone, so the result doesn't depend on the locale and
// UTF-8 sequences pass through unchanged.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// An embedded NUL is refused because c_str() would end the path there, and the system calls would
// act on a shorter path than the one checked.
bool is_absolute_text(std::string_view s) {
    return !s.empty() && s.front() == '/' && s.find('\0') == std::string_view::npos;
}

// stat follows symbolic links, so a link to a folder counts as a folder. A missing or unreachable
// path gives false, the same as a wrong type.
bool stat_is(const fs::path& p, mode_t type) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// The regular-file test is needed because folders carry execute permission too.
bool is_executable_file(const fs::path& p) {
    return stat_is(p, S_IFREG) && ::access(p.c_str(), X_OK) == 0;
}

// lstat looks at the entry itself, so a link whose target is missing still counts as present.
bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::optional<fs::path> on_path(const EnvLookup& env, std::string_view name) {
    std::optional<std::string> path = env("PATH");
    if (!path) return std::nullopt;
    const std::string_view list = *path;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t colon = list.find(':', pos);
        // After the last colon, `colon` is npos and substr cuts the oversized count down to the
        // rest of the list. The end of the loop is tested only after this entry has been tried.
        const std::string_view dir = list.substr(pos, colon - pos);
        // An empty or relative entry names a folder relative to wherever we run: never
        // trusted for the program we start.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(std::string(dir)) / std::string(name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        pos = colon + 1;
    }
    return std::nullopt;
}

// The entry of `folder` whose name equals `name` under ASCII case folding; the first in
// name order when several do, so that the answer does not depend on the listing order.
std::optional<std::string> find_folded(const fs::path& folder, std::string_view name) {
    // A folder that can't be opened is treated like one without a match.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    std::optional<std::string> best;
    while (struct dirent* e = ::readdir(dir)) {
        std::string_view entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        // The name is copied because `entry` points into readdir's buffer, which later calls may
        // overwrite.
        if (equals_ascii_ci(entry, name) && (!best || entry < *best)) best = std::string(entry);
    }
    ::closedir(dir);
    return best;
}

}  // namespace

bool is_wine_loader_name(std::string_view file_name) {
    static constexpr std::array<std::string_view, 4> kLoaders = {"wine", "wine64", "wine-preloader",
                                                                 "wine64-preloader"};
    for (std::string_view loader : kLoaders) {
        if (file_name == loader) return true;
    }
    return false;
}

// Runs of separators and trailing ones add no components: "C:/x//y/" gives drive 'c' with "x" and
// "y", and "C:\" gives none. "." and ".." are kept as components for linux_path_in_prefix to
// resolve.
std::optional<DrivePath> parse_drive_path(std::string_view text) {
    if (text.size() < 3 || !is_ascii_letter(text[0]) || text[1] != ':' || !is_separator(text[2]))
        return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    DrivePath out;
    out.drive = ascii_lower(text[0]);
    std::size_t pos = 3;
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && !is_separator(text[end])) ++end;
        if (end > pos) out.components.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// A path that ends in a separator gives an empty view.
std::string_view last_component(std::string_view text) {
    std::size_t sep = text.find_last_of("\\/");
    return sep == std::string_view::npos ? text : text.substr(sep + 1);
}

std::optional<std::string> environ_value(std::string_view environ_text, std::string_view key) {
    std::size_t pos = 0;
    while (pos < environ_text.size()) {
        std::size_t end = environ_text.find('\0', pos);
        if (end == std::string_view::npos) end = environ_text.size();
        std::string_view entry = environ_text.substr(pos, end - pos);
        // The '=' right after the key keeps "HOME" from matching "HOMEDRIVE=...". The first
        // matching entry wins, and "KEY=" gives an empty string, not nullopt.
        if (entry.size() > key.size() && entry.substr(0, key.size()) == key &&
            entry[key.size()] == '=') {
            return std::string(entry.substr(key.size() + 1));
        }
        pos = end + 1;
    }
    return std::nullopt;
}

std::string_view first_argument(std::string_view cmdline) {
    // Without a NUL, find returns npos and substr gives the whole text.
    return cmdline.substr(0, cmdline.find('\0'));
}

std::optional<fs::path> wine_prefix(const EnvLookup& env) {
    // A variable that is set but unusable, even an empty one, ends the search here instead of
    // falling back to HOME, which could name a different prefix.
    if (std::optional<std::string> prefix = env("WINEPREFIX")) {
        if (is_absolute_text(*prefix)) return fs::path(*prefix);
        return std::nullopt;
    }
    std::optional<std::string> home = env("HOME");
    if (home && is_absolute_text(*home)) return fs::path(*home) / ".wine";
    return std::nullopt;
}

std::optional<fs::path> prefix_holding(const fs::path& file) {
    std::error_code ec;
    fs::path folder = fs::absolute(file, ec).parent_path();
    if (ec) return std::nullopt;
    for (;;) {
        if (stat_is(folder / "drive_c", S_IFDIR) && stat_is(folder / "dosdevices", S_IFDIR)) {
            return folder;
        }
        fs::path up = folder.parent_path();
        // The root folder is its own parent, which ends the climb. The root has been probed by
        // then.
        if (up == folder) return std::nullopt;
        folder = std::move(up);
    }
}

bool is_windows_executable(const fs::path& file) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked
    // on the open descriptor, so the file tested is the file read.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char mark[2] = {};
    ssize_t n = 0;
    do {
        n = ::pread(fd.get(), mark, sizeof mark, 0);
    } while (n < 0 && errno == EINTR);
    // A file shorter than two bytes fails on `n`, as does a failed read.
    return n == 2 && mark[0] == 'M' && mark[1] == 'Z';
}

std::optional<fs::path> find_wine(const EnvLookup& env, const fs::path& fallback) {
    // An explicit choice is kept even when it is wrong: starting another Wine behind the
    // user's back would run the game with a Wine they did not pick.
    if (std::optional<std::string> chosen = env("WINE"); chosen && !chosen->empty()) {
        // With a slash the value is used as a path and PATH is not consulted. Without one, only
        // the absolute PATH entries count.
        if (chosen->find('/') == std::string::npos) return on_path(env, *chosen);
        fs::path p(*chosen);
        return is_executable_file(p) ? std::optional<fs::path>(p) : std::nullopt;
    }
    for (std::string_view name : {"wine", "wine64"}) {
        if (std::optional<fs::path> found = on_path(env, name)) return found;
    }
    if (is_executable_file(fallback)) return fallback;
    return std::nullopt;
}

std::optional<fs::path> windows_folder_in_prefix(const fs::path& prefix, std::string_view name,
                                                 std::string_view user) {
    fs::path folder;
    if (name == "LOCALAPPDATA") {
        // The user name becomes one path component, so anything that would add levels or climb out
        // of "users" is refused before the path is built.
        if (user.empty() || user.find('/') != std::string_view::npos || user == "." ||
            user == "..") {
            return std::nullopt;
        }
        folder = prefix / "drive_c" / "users" / std::string(user) / "AppData" / "Local";
    } else if (name == "ProgramFiles") {
        folder = prefix / "drive_c" / "Program Files";
    } else {
        return std::nullopt;
    }
    if (!stat_is(folder, S_IFDIR)) return std::nullopt;
    return folder;
}

// Walks the components one at a time from the drive's link in dosdevices, keeping the spelling
// found on disk, and lets realpath resolve the links at the end. Each named component must exist
// when reached, so "C:\gone\..\x" fails when "gone" is absent.
std::optional<fs::path> linux_path_in_prefix(const fs::path& prefix,
                                             std::string_view windows_path) {
    std::optional<DrivePath> drive = parse_drive_path(windows_path);
    if (!drive) return std::nullopt;
    const fs::path root = prefix / "dosdevices" / (std::string(1, drive->drive) + ":");
    fs::path current = root;
    // Counts the components added below the drive root. For "C:\a\..\..\b" it goes 1, 0, stays 0,
    // then 1, and the result is "b" directly under the root.
    std::size_t depth = 0;
    for (const std::string& component : drive->components) {
        if (component == ".") continue;
        if (component == "..") {
            // Windows resolves ".." on the text and never climbs above the drive's root.
            if (depth > 0) {
                current = current.parent_path();
                --depth;
            }
            continue;
        }
        // The exact spelling goes first: where both "Data" and "data" exist, each stays reachable
        // by its own name, and the folder is listed only when that fails.
        if (entry_exists(current / component)) {
            current /= component;
        } else if (std::optional<std::string> folded = find_folded(current, component)) {
            current /= *folded;
        } else {
            return std::nullopt;
        }
        ++depth;
    }
    // realpath also fails when the target of a link is missing, so success means the path exists.
    // It allocates the buffer, which must be freed once copied into `out`.
    char* resolved = ::realpath(current.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    fs::path out(resolved);
    ::free(resolved);
    return out;
}

}  // namespace tarvels::platform::posix
