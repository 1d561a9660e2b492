// How Windows programs live on Linux: inside a Wine prefix (a folder holding drive_c and
// dosdevices), started through Wine's loader, and seen in /proc as the loader with the
// Windows program's name and path in its argument area. The text rules are kept apart from
// the disk probes so that they are tested with fixtures.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvels::platform::posix {

namespace fs = std::filesystem;

// Reads one environment variable (ours, or another process's from /proc/<pid>/environ).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// --- text rules ---

// The file names Wine's loader runs under: /proc/<pid>/exe of every Windows program.
bool is_wine_loader_name(std::string_view file_name);

// A Windows drive path ("C:\x\y" or "C:/x/y"): the drive letter in lower case and the
// components after the root. nullopt for every other form (relative, UNC, "\\?\", a drive
// without a root).
struct DrivePath {
    char drive = 'c';
    std::vector<std::string> components;
};
std::optional<DrivePath> parse_drive_path(std::string_view text);

// The last component of a path written with either separator.
std::string_view last_component(std::string_view text);

// The value of `key` in the NUL-separated text of /proc/<pid>/environ.
std::optional<std::string> environ_value(std::string_view environ_text, std::string_view key);

// The first NUL-terminated string of /proc/<pid>/cmdline.
std::string_view first_argument(std::string_view cmdline);

// --- disk probes ---

// The prefix Wine uses for this environment: $WINEPREFIX when absolute (Wine refuses a
// relative one), else $HOME/.wine. Not checked on disk.
std::optional<fs::path> wine_prefix(const EnvLookup& env);

// The nearest ancestor folder of `file` that holds drive_c and dosdevices (a fresh prefix
// may hold nothing else yet).
std::optional<fs::path> prefix_holding(const fs::path& file);

// True when the file starts with "MZ", the mark of a Windows executable.
bool is_windows_executable(const fs::path& file);

// The Wine program to start a Windows program with: $WINE (a bare name is looked up on
// PATH), else wine or wine64 on PATH, else `fallback` (Debian's wine64 package puts
// neither on PATH). nullopt when none is there.
std::optional<fs::path> find_wine(const EnvLookup& env, const fs::path& fallback);

// Where Wine keeps LOCALAPPDATA ("drive_c/users/<user>/AppData/Local") and ProgramFiles
// ("drive_c/Program Files") in `prefix`; nullopt for other names or when the folder is not
// there.
std::optional<fs::path> windows_folder_in_prefix(const fs::path& prefix, std::string_view name,
                                                 std::string_view user);

// The Linux path of a Windows drive path inside `prefix`, through its dosdevices links,
// in canonical form. A component that is not there under its own spelling is matched
// without regard to ASCII case, as Wine does. nullopt when the file cannot be found.
std::optional<fs::path> linux_path_in_prefix(const fs::path& prefix, std::string_view windows_path);

}  // namespace tarvels::platform::posix
