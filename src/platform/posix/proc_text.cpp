// Parsers for /proc/self/mountinfo and /proc/<pid>/stat and status.
#include "platform/posix/proc_text.h"

#include <charconv>
#include <vector>

namespace tarvels::platform::posix {
namespace {

// Network and remote file systems, and the kernel's pseudo file systems.
constexpr std::string_view kRemoteOrPseudoTypes[] = {
    // network and remote
    "nfs",
    "nfs4",
    "cifs",
    "smb3",
    "smbfs",
    "smb",
    "9p",
    "ceph",
    "glusterfs",
    "afs",
    "openafs",
    "ncpfs",
    "ncp",
    "coda",
    "davfs",
    "lustre",
    "gpfs",
    "beegfs",
    "orangefs",
    "pvfs2",
    "fuse.sshfs",
    "sshfs",
    "fuse.rclone",
    "rclone",
    "fuse.glusterfs",
    "fuse.ceph-fuse",
    "fuse.s3fs",
    "fuse.curlftpfs",
    // kernel pseudo file systems, wherever they are mounted
    "proc",
    "sysfs",
    "devtmpfs",
    "devpts",
    "debugfs",
    "tracefs",
    "securityfs",
    "configfs",
    "cgroup",
    "cgroup2",
};

// Runs of spaces give no empty fields: "a  b" yields "a" and "b". The results are views into
// `line`, so they stay usable only while the caller's text does.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= line.size()) {
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        if (end > pos) out.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

}  // namespace

std::string decode_mount_escapes(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape counts only when three octal digits follow the backslash within the field. The
        // index test comes first so that the digit tests stay in bounds, and a lone or cut-off
        // backslash is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            // For \134 this is 1 * 64 + 3 * 8 + 4 = 92, the backslash. Three octal digits can
            // reach 511, hence the mask to one byte below.
            int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            out.push_back(static_cast<char>(v & 0xff));
            // Skips the three digits, with the loop's own step taking the backslash. A decoded
            // backslash is therefore not read again as the start of another escape.
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

bool path_is_under(std::string_view path, std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (root.empty()) return false;
    // The root folder is handled apart because the boundary test below would look at path[1],
    // which is a name's first letter rather than a separator.
    if (root == "/") return !path.empty() && path.front() == '/';
    if (path.substr(0, root.size()) != root) return false;
    // The size comparison must come first: it accepts the root itself and keeps path[root.size()]
    // in bounds. With root "/mnt/a", "/mnt/a/x" has '/' at index 6 and passes, while "/mnt/ab" has
    // 'b' there and fails.
    return path.size() == root.size() || path[root.size()] == '/';
}

std::optional<std::string> mount_fs_type(std::string_view mountinfo, std::string_view path) {
    std::optional<std::string> best_type;
    std::size_t best_len = 0;
    std::size_t pos = 0;
    while (pos < mountinfo.size()) {
        std::size_t end = mountinfo.find('\n', pos);
        if (end == std::string_view::npos) end = mountinfo.size();
        std::string_view line = mountinfo.substr(pos, end - pos);
        pos = end + 1;

        std::vector<std::string_view> f = split_spaces(line);
        if (f.size() < 7) continue;
        // Indexes 0 to 5 are fixed fields, with the mount point at 4. A varying number of optional
        // fields follows, closed by a lone "-", so the type is found relative to that mark and not
        // at a fixed index.
        std::size_t sep = 6;
        while (sep < f.size() && f[sep] != "-") ++sep;
        if (sep + 1 >= f.size()) continue;
        // Decoded before comparing, since `path` holds raw bytes: a mount point written as
        // /mnt/my\040disk would otherwise not match "/mnt/my disk". Its decoded length is also
        // what ranks the matches.
        std::string mount_point = decode_mount_escapes(f[4]);
        if (!path_is_under(path, mount_point)) continue;
        // ">=": a later line with the same mount point is stacked on top of the earlier one.
        if (!best_type || mount_point.size() >= best_len) {
            best_len = mount_point.size();
            best_type = decode_mount_escapes(f[sep + 1]);
        }
    }
    return best_type;
}

// The match is exact and case-sensitive, so a type outside the table, such as "ext4" or a plain
// "fuse", gives false.
bool is_remote_or_pseudo_fs_type(std::string_view type) {
    for (std::string_view t : kRemoteOrPseudoTypes) {
        if (t == type) return true;
    }
    return false;
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // The text after the parenthesis begins with a space, which split_spaces drops, so the state
    // letter lands at index 0.
    std::vector<std::string_view> f = split_spaces(text.substr(close + 1));
    // f[0] is field 3 (state); field 22 (start time) is f[19].
    if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
    ProcStat out;
    out.state = f[0][0];
    std::string_view start = f[19];
    // Fields are split at spaces only, so a line end stays attached when the start time is the
    // last field of the text.
    while (!start.empty() && (start.back() == '\n' || start.back() == '\r')) {
        start.remove_suffix(1);
    }
    // A negative number, an overflow or an empty field shows up in `ec`. Leftover characters, as
    // in "12x", show up in `ptr`, which must have reached the end.
    auto [ptr, ec] = std::from_chars(start.data(), start.data() + start.size(), out.start_ticks);
    if (ec != std::errc() || ptr != start.data() + start.size()) return std::nullopt;
    return out;
}

std::optional<std::string> status_field(std::string_view status, std::string_view key) {
    std::size_t pos = 0;
    while (pos < status.size()) {
        std::size_t end = status.find('\n', pos);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(pos, end - pos);
        pos = end + 1;
        // Requiring the colon right after the key keeps "Vm" from matching a "VmRSS:" line. The
        // first matching line wins, and a key with nothing after it gives an empty string, not
        // nullopt.
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ':') {
            std::string_view v = line.substr(key.size() + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) {
                v.remove_suffix(1);
            }
            return std::string(v);
        }
    }
    return std::nullopt;
}

}  // namespace tarvels::platform::posix
