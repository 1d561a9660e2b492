// Parsers for the text the Linux kernel publishes under /proc, kept apart from the system
// calls so that odd inputs (escaped mount points, process names holding ") ") are tested
// with fixtures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvels::platform::posix {

// The file system type of the mount that holds `path` (absolute, canonical), given the
// text of /proc/self/mountinfo: the longest mount point that is a component-wise prefix of
// the path; among equal mount points the last line wins (it is mounted on top). nullopt
// when no line matches or the text cannot be read.
std::optional<std::string> mount_fs_type(std::string_view mountinfo, std::string_view path);

// Decodes the octal escapes (\040 space, \011 tab, \012 newline, \134 backslash) that
// mountinfo uses inside paths.
std::string decode_mount_escapes(std::string_view field);

// True for network, remote and pseudo file systems: what Windows would reach through a
// UNC or device path.
bool is_remote_or_pseudo_fs_type(std::string_view type);

// True when `path` is `root` or lies below it, compared component by component on the
// raw bytes ("/devices" is not under "/dev").
bool path_is_under(std::string_view path, std::string_view root);

// The fields of /proc/<pid>/stat this layer reads. The command name sits between the first
// '(' and the last ')' and may itself hold spaces and parentheses, so the fixed fields are
// read after the last ')'.
struct ProcStat {
    char state = '?';
    std::uint64_t start_ticks = 0;  // field 22: clock ticks after boot
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The value of a "Key:\tvalue" line of /proc/<pid>/status, without surrounding blanks.
std::optional<std::string> status_field(std::string_view status, std::string_view key);

}  // namespace tarvels::platform::posix
