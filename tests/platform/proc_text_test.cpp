// The /proc text parsers against fixtures of what the kernel writes, odd cases included.
#include "platform/posix/proc_text.h"

#include <gtest/gtest.h>

namespace tarvels::platform::posix {
namespace {

// Between the mount options and the lone "-" stand any number of optional fields: none for /proc,
// one for /, two for /mnt/nfs. The type is the first word after the dash, so it cannot be found by
// a fixed column. The last line has no such shape and must not disturb the others.
constexpr std::string_view kMountinfo =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "40 28 0:50 / /mnt/nfs rw,relatime shared:5 master:2 - nfs4 srv:/x rw,vers=4.2\n"
    "41 28 0:51 / /mnt/with\\040space rw - cifs //srv/share rw\n"
    "42 28 0:52 / /mnt/nfsx rw - ext4 /dev/sdb rw\n"
    "43 40 0:53 / /mnt/nfs/local rw - tmpfs tmpfs rw\n"
    "44 28 0:54 / /mnt/stack rw - ext4 /dev/sdc rw\n"
    "45 44 0:55 / /mnt/stack rw - fuse.sshfs host: rw\n"
    "46 28 0:56 /sub /srv/bind rw - xfs /dev/sdd rw\n"
    "malformed line\n";

TEST(MountInfo, LongestComponentPrefixWins) {
    struct Case {
        const char* path;
        const char* type;
    };
    // The root mount matches every absolute path and is the fallback. The row with a literal
    // backslash shows this: the mount point is decoded to a space before comparing, so that path
    // matches only "/" and gives ext4.
    const Case cases[] = {
        {"/", "ext4"},
        {"/home/user/games", "ext4"},
        {"/mnt/nfs", "nfs4"},
        {"/mnt/nfs/a/b", "nfs4"},
        {"/mnt/nfsx/a", "ext4"},        // "/mnt/nfs" is not a prefix of "/mnt/nfsx"
        {"/mnt/nfs/local/f", "tmpfs"},  // nested mount below a network one
        {"/mnt/with space/f", "cifs"},  // \040 decoded
        {"/mnt/with\\040space", "ext4"},
        {"/mnt/stack/f", "fuse.sshfs"},  // the later of two stacked mounts
        {"/srv/bind/x", "xfs"},
        {"/proc/sys", "proc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mount_fs_type(kMountinfo, c.path), std::optional<std::string>(c.type));
    }
    // Without a matching mount there is no answer at all rather than a guessed type; a relative
    // path never matches, even though a root mount is listed.
    EXPECT_EQ(mount_fs_type("", "/x"), std::nullopt);
    EXPECT_EQ(mount_fs_type(kMountinfo, "relative"), std::nullopt);
}

TEST(MountInfo, EscapesAndTypes) {
    // The escapes are three octal digits after a backslash: 040 is a space, 011 a tab, 012 a
    // newline and 134 the backslash itself.
    EXPECT_EQ(decode_mount_escapes("a\\040b\\011c\\012d\\134e"), "a b\tc\nd\\e");
    EXPECT_EQ(decode_mount_escapes("end\\04"), "end\\04");  // cut short: kept as is
    EXPECT_EQ(decode_mount_escapes("x\\089"), "x\\089");    // not octal
    for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "9p", "ceph", "fuse.sshfs", "fuse.rclone",
                          "davfs", "proc", "sysfs"}) {
        EXPECT_TRUE(is_remote_or_pseudo_fs_type(t)) << t;
    }
    // tmpfs counts as local although it is no disk. A bare "fuse" names no particular file system
    // and is not taken as remote, unlike "fuse.sshfs", and neither is an empty type.
    for (const char* t : {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "fuse", "vfat", ""}) {
        EXPECT_FALSE(is_remote_or_pseudo_fs_type(t)) << t;
    }
}

TEST(MountInfo, PathIsUnderComparesComponents) {
    EXPECT_TRUE(path_is_under("/dev", "/dev"));
    EXPECT_TRUE(path_is_under("/dev/null", "/dev"));
    // A slash at the end of the base makes no difference to the comparison.
    EXPECT_TRUE(path_is_under("/dev/null", "/dev/"));
    EXPECT_FALSE(path_is_under("/devices", "/dev"));
    EXPECT_FALSE(path_is_under("/de", "/dev"));
    EXPECT_TRUE(path_is_under("/anything", "/"));
    EXPECT_FALSE(path_is_under("relative", "/"));
}

TEST(ProcStat, FieldsAreReadAfterTheLastParenthesis) {
    // A command name may hold ") Z (" and spaces; only the last ')' ends it.
    std::string stat =
        "77 (evil) Z (name) S 1 77 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 "
        "1234 56 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    // Stopping at the first ')' would give state Z. After the last one, the state is word 1 and
    // the start time word 20, which here is 987654.
    auto st = parse_proc_stat(stat);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, 'S');
    EXPECT_EQ(st->start_ticks, 987654u);

    EXPECT_FALSE(parse_proc_stat(""));
    // Too few fields gives no result, not one with a start time of zero. The next line has enough
    // fields but no parentheses to count from.
    EXPECT_FALSE(parse_proc_stat("77 (cut) S 1 2 3"));
    EXPECT_FALSE(parse_proc_stat("77 no parenthesis S 1 77 77 0 -1 4 1 0 0 0 1 2 0 0 20 0 1 0 9"));
}

TEST(ProcStatus, FieldsByKey) {
    std::string status =
        "Name:\tFiveM.exe\nUmask:\t0022\nState:\tZ (zombie)\nTgid:\t77\n"
        "Ngid:\t0\nPid:\t77\n";
    // The value is the rest of the line after the tab, inner spaces included, so a caller that
    // wants the state letter must take the first character.
    EXPECT_EQ(status_field(status, "State"), "Z (zombie)");
    EXPECT_EQ(status_field(status, "Tgid"), "77");
    EXPECT_EQ(status_field(status, "Pid"), "77");
    EXPECT_EQ(status_field(status, "Gid"), std::nullopt);  // not "Ngid"
}

}  // namespace
}  // namespace tarvels::platform::posix
