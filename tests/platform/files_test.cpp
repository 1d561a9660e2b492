// The Linux platform against a real file system: entry kinds, bounded reads, moves and
// removals that must never follow or replace, junctions, and path forms.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"
#include "testing/temp_dir.h"

namespace tarvels::platform {
namespace {

using test::err_of;
using test::lexists;
using test::make_fifo;
using test::make_link;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// GoogleTest builds a new fixture for each test, so every test gets its own tree and may move or
// delete entries freely. Both kinds of link exist in a resolving and a dangling form because the
// platform treats the four differently.
class PosixFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(tmp / "dir");
        write_file(tmp / "dir" / "inside.txt", "x");
        write_file(tmp / "file.txt", "0123456789");
        // The absolute target is what lets this link count as a junction; rel_link below, with its
        // relative text, never does.
        make_link((tmp / "dir").string(), tmp / "abs_link");
        make_link("file.txt", tmp / "rel_link");
        // The expectations on "dangling" hold only while nothing of this name exists in the root
        // folder of the machine.
        make_link("/gone-tarvels-test", tmp / "dangling");
        make_link("gone", tmp / "dangling_rel");
        make_fifo(tmp / "fifo");
    }

    const Platform& os = native();
    TempDir tmp;
};

// Each row asks three questions of one path: what the name itself is, what following it reaches,
// and whether it is a junction. A junction needs both an absolute link and a folder at its end, so
// abs_link is one, while dangling (absolute, but reaching nothing) and rel_link are not.
TEST_F(PosixFiles, EntryKindsNeverFollowTheLastComponent) {
    struct Case {
        std::string path;
        EntryKind entry;
        EntryKind follow;
        bool junction;
    };
    const Case cases[] = {
        {"missing", EntryKind::Missing, EntryKind::Missing, false},
        {"file.txt/below", EntryKind::Missing, EntryKind::Missing, false},  // ENOTDIR
        {"dir", EntryKind::Directory, EntryKind::Directory, false},
        {"dir/", EntryKind::Directory, EntryKind::Directory, false},
        {"file.txt", EntryKind::RegularFile, EntryKind::RegularFile, false},
        {"abs_link", EntryKind::AbsoluteLink, EntryKind::Directory, true},
        // A trailing slash would make lstat follow the link to the folder.
        {"abs_link/", EntryKind::AbsoluteLink, EntryKind::Directory, true},
        {"abs_link//", EntryKind::AbsoluteLink, EntryKind::Directory, true},
        {"rel_link", EntryKind::RelativeLink, EntryKind::RegularFile, false},
        {"dangling", EntryKind::AbsoluteLink, EntryKind::Missing, false},
        {"dangling_rel", EntryKind::RelativeLink, EntryKind::Missing, false},
        {"fifo", EntryKind::Other, EntryKind::Other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Joined as text, so that the slashes at the end of a row reach the platform exactly as
        // written.
        fs::path p = tmp.path().native() + "/" + c.path;
        auto entry = os.entry_kind(p);
        // ASSERT, not EXPECT: the next line dereferences the result, which must hold a value. A
        // missing entry is a value too (Missing), not an error.
        ASSERT_TRUE(entry) << entry.error().text();
        EXPECT_EQ(*entry, c.entry);
        auto follow = os.follow_kind(p);
        ASSERT_TRUE(follow) << follow.error().text();
        EXPECT_EQ(*follow, c.follow);
        EXPECT_EQ(os.is_junction(p), c.junction);
    }
}

TEST_F(PosixFiles, PathHoldingNulIsRefusedNotCut) {
    // "file.txt\0x" must not act on "file.txt".
    fs::path p(tmp.path().native() + "/file.txt" + std::string(1, '\0') + "x");
    // System calls take a path up to its first NUL, so a path passed on unchecked would name the
    // existing file.txt. The NUL was added as a one-character std::string because a plain literal
    // would end at it.
    EXPECT_EQ(err_of(os.entry_kind(p)), EINVAL);
    EXPECT_EQ(err_of(os.remove_file(p)), EINVAL);
    EXPECT_EQ(read_file(tmp / "file.txt"), "0123456789");
}

TEST_F(PosixFiles, LinkTextAndJunctionTarget) {
    // read_link gives the stored text unchanged, relative or not. read_junction_target accepts
    // only an absolute link and answers EINVAL for a relative link as well as for a folder.
    EXPECT_EQ(os.read_link(tmp / "rel_link").value(), "file.txt");
    EXPECT_EQ(os.read_junction_target(tmp / "abs_link").value(), tmp / "dir");
    EXPECT_EQ(err_of(os.read_junction_target(tmp / "rel_link")), EINVAL);
    EXPECT_EQ(err_of(os.read_junction_target(tmp / "dir")), EINVAL);  // not a link
    // Size and time are the link's own, never its target's.
    EXPECT_EQ(os.file_size(tmp / "rel_link").value(), std::string("file.txt").size());
    EXPECT_EQ(os.file_size(tmp / "file.txt").value(), 10u);
    // This succeeds only because the link itself is examined; following it would end in ENOENT.
    EXPECT_TRUE(os.modified_time(tmp / "dangling"));
    EXPECT_EQ(err_of(os.file_size(tmp / "missing")), ENOENT);
}

// The one extra byte tells the caller that a file is over the limit. For this 10-byte file, limit
// 10 gives 10 bytes, which fits, while limit 9 also gives 10 bytes, one more than allowed. A
// result longer than the limit therefore means "too large", and the content is cut: limit 3 gives
// "0123".
TEST_F(PosixFiles, ReadRegularFileReadsAtMostLimitPlusOne) {
    struct Case {
        std::uint64_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {100, "0123456789"}, {10, "0123456789"}, {9, "0123456789"}, {3, "0123"}, {0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(os.read_regular_file(tmp / "file.txt", c.limit, true).value(), c.expected);
    }
    write_file(tmp / "empty", "");
    EXPECT_EQ(os.read_regular_file(tmp / "empty", 0, true).value(), "");

    // Beyond one read chunk, and with the largest limit (limit + 1 must not wrap to 0).
    std::string big(300'000, 'b');
    // Index 150,000 is the last byte returned under a limit of 150,000, so reading one byte too
    // few or too many changes the compared text.
    big[150'000] = 'X';
    write_file(tmp / "big", big);
    EXPECT_EQ(os.read_regular_file(tmp / "big", 150'000, true).value(), big.substr(0, 150'001));
    EXPECT_EQ(os.read_regular_file(tmp / "big", UINT64_MAX, true).value(), big);

    // A file claiming far more than memory holds (sparse): what is held stays within the
    // limit, whatever the size says.
    write_file(tmp / "sparse", "");
    // The file gets an apparent length of 64 GiB without its blocks being written, so the test
    // stays cheap on file systems with sparse files.
    fs::resize_file(tmp / "sparse", 64ull << 30);
    const std::string head = os.read_regular_file(tmp / "sparse", 1 << 20, true).value();
    EXPECT_EQ(head.size(), (1u << 20) + 1);
    // Capacity is checked as well as size: a buffer reserved from the reported file size would
    // hold the right bytes and still fail here.
    EXPECT_LE(head.capacity(), (1u << 20) + 1);
}

TEST_F(PosixFiles, ReadRegularFileRefusesWhatIsNotAFile) {
    // A FIFO with no writer: a blocking open would hang this test forever.
    EXPECT_EQ(err_of(os.read_regular_file(tmp / "fifo", 10, false)), EINVAL);
    EXPECT_EQ(err_of(os.read_regular_file(tmp / "dir", 10, false)), EISDIR);
    EXPECT_EQ(err_of(os.read_regular_file(tmp / "missing", 10, false)), ENOENT);
    // With the last argument true, a link as the final component is refused with ELOOP; with
    // false, as on the next line, it is read through.
    EXPECT_EQ(err_of(os.read_regular_file(tmp / "rel_link", 10, true)), ELOOP);
    EXPECT_EQ(os.read_regular_file(tmp / "rel_link", 10, false).value(), "0123456789");
}

// Everything a streamed reader gives, read through a buffer of `chunk` bytes.
SysResult<std::string> read_streamed(const Platform& os, const fs::path& p, bool no_follow,
                                     std::size_t chunk) {
    // Open and read errors are both handed back in the same form, so a test can compare the code
    // without knowing which step failed.
    auto file = os.open_regular_file(p, no_follow);
    if (!file) return std::unexpected(file.error());
    std::string out;
    std::vector<char> buffer(chunk);
    for (;;) {
        auto n = (*file)->read(buffer);
        if (!n) return std::unexpected(n.error());
        // Zero bytes is the end of the file; a short read is not. The buffer must hold at least
        // one byte, since with a chunk of 0 no read could bring anything.
        if (*n == 0) return out;
        // Only the first *n bytes are fresh. After a short read the rest of the buffer still holds
        // bytes of the read before.
        out.append(buffer.data(), *n);
    }
}

TEST_F(PosixFiles, StreamedReadsAndWritesRefuseAndKeepWhatWholeOnesDo) {
    std::string big(300'000, 'b');
    big[150'000] = 'X';
    write_file(tmp / "big", big);
    // 300,000 is no multiple of 7 or of 65,536, so full reads leave a partial one at the end: 1
    // byte in the first case, 37,856 in the second.
    EXPECT_EQ(read_streamed(os, tmp / "big", true, 7).value(), big);
    EXPECT_EQ(read_streamed(os, tmp / "big", true, 65'536).value(), big);
    write_file(tmp / "empty", "");
    EXPECT_EQ(read_streamed(os, tmp / "empty", true, 16).value(), "");
    EXPECT_EQ(err_of(read_streamed(os, tmp / "fifo", false, 16)), EINVAL);  // and no hang
    EXPECT_EQ(err_of(read_streamed(os, tmp / "dir", false, 16)), EISDIR);
    EXPECT_EQ(err_of(read_streamed(os, tmp / "missing", false, 16)), ENOENT);
    EXPECT_EQ(err_of(read_streamed(os, tmp / "rel_link", true, 16)), ELOOP);
    EXPECT_EQ(read_streamed(os, tmp / "rel_link", false, 16).value(), "0123456789");

    {
        // file.txt held ten digits, so any left-over tail would show up in the comparison with
        // "abc" below. The block ends the writer's life before the file is read back.
        auto file = os.create_file(tmp / "file.txt");  // truncates
        ASSERT_TRUE(file);
        ASSERT_TRUE((*file)->write("ab"));
        // An empty write is accepted in mid-stream and does not end the file: "c" still follows
        // "ab".
        ASSERT_TRUE((*file)->write(""));
        ASSERT_TRUE((*file)->write("c"));
        ASSERT_TRUE((*file)->finish());
    }
    EXPECT_EQ(read_file(tmp / "file.txt"), "abc");
    EXPECT_EQ(err_of(os.create_file(tmp / "missing" / "f")), ENOENT);
}

TEST_F(PosixFiles, PositionalReadsGiveTheBytesAtTheOffsetAndNothingPastTheEnd) {
    std::string big(300'000, 'b');
    big[150'000] = 'X';
    write_file(tmp / "big", big);
    auto file = os.open_regular_file(tmp / "big", true);
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->size(), big.size());
    struct Case {
        std::uint64_t offset;
        std::size_t want;
        std::string expected;
    };
    // The offsets jump back from 150,000 to 0, so each read must depend on its own offset and not
    // on where the last one stopped. At 299,998 only two bytes are left of the 16 wanted; at or
    // past 300,000 the answer is an empty success, not an error.
    const Case cases[] = {
        {150'000, 3, "Xbb"},  {0, 2, "bb"},
        {299'998, 16, "bb"},  // short at the end
        {300'000, 16, ""},    {1ull << 40, 16, ""},
        {UINT64_MAX, 16, ""},  // beyond what the system's offsets can name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<char> buffer(c.want);
        auto n = (*file)->read_at(c.offset, buffer);
        ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buffer.data(), *n), c.expected);
    }
    // The size is the one seen at the open.
    write_file(tmp / "big", "short now");
    // size() still says 300,000 although the path now holds 9 bytes, so it does not promise how
    // much read_at can still deliver.
    EXPECT_EQ((*file)->size(), big.size());
}

TEST_F(PosixFiles, LinkNoReplaceNamesTheFileItselfAndNeverReplaces) {
    write_file(tmp / "line", "pid=1\n");
    // The new name appears with its content already in place, and the old name stays: the second
    // attempt below fails with EEXIST, not ENOENT.
    ASSERT_TRUE(os.link_no_replace(tmp / "line", tmp / "lock"));
    EXPECT_EQ(read_file(tmp / "lock"), "pid=1\n");
    EXPECT_EQ(err_of(os.link_no_replace(tmp / "line", tmp / "lock")), EEXIST);
    // Whatever kind of entry holds the name, it counts as taken, a link to nothing included.
    for (const char* taken : {"dangling", "dir", "fifo", "file.txt"}) {
        EXPECT_EQ(err_of(os.link_no_replace(tmp / "line", tmp / taken)), EEXIST) << taken;
    }
    EXPECT_EQ(read_file(tmp / "file.txt"), "0123456789");
    // A link is linked as a link, never as what it points to.
    ASSERT_TRUE(os.link_no_replace(tmp / "rel_link", tmp / "second_link"));
    // symlink_status looks at the entry itself; fs::status would follow the link and report a
    // regular file.
    EXPECT_EQ(fs::symlink_status(tmp / "second_link").type(), fs::file_type::symlink);
    EXPECT_EQ(err_of(os.link_no_replace(tmp / "missing", tmp / "x")), ENOENT);
}

TEST_F(PosixFiles, MoveNoReplaceNeverReplaces) {
    fs::create_directory(tmp / "empty_dir");
    // Plain rename would silently replace the empty folder with the file.
    auto r = os.move_no_replace(tmp / "file.txt", tmp / "empty_dir");
    // After a refusal both sides must be as before: the source keeps its name and content, and the
    // target is still a folder.
    EXPECT_EQ(err_of(r), EEXIST);
    EXPECT_EQ(read_file(tmp / "file.txt"), "0123456789");
    EXPECT_EQ(os.entry_kind(tmp / "empty_dir").value(), EntryKind::Directory);

    write_file(tmp / "other.txt", "other");
    EXPECT_EQ(err_of(os.move_no_replace(tmp / "other.txt", tmp / "file.txt")), EEXIST);
    // Even a dangling link is something in the way.
    EXPECT_EQ(err_of(os.move_no_replace(tmp / "other.txt", tmp / "dangling")), EEXIST);

    // A folder moves as a whole, with its content. From here on abs_link points to a name that no
    // longer exists.
    ASSERT_TRUE(os.move_no_replace(tmp / "dir", tmp / "moved"));
    EXPECT_EQ(read_file(tmp / "moved" / "inside.txt"), "x");
    EXPECT_FALSE(lexists(tmp / "dir"));

    // A link is moved itself, trailing slash or not; its target stays.
    ASSERT_TRUE(os.move_no_replace(tmp / "abs_link/", tmp / "moved_link"));
    // Only the kind of the entry is checked. is_junction would say no here, because the folder the
    // link points to was moved away above.
    EXPECT_EQ(os.entry_kind(tmp / "moved_link").value(), EntryKind::AbsoluteLink);
}

TEST_F(PosixFiles, ReplaceFileReplacesAFile) {
    write_file(tmp / "new.tmp", "new");
    ASSERT_TRUE(os.replace_file(tmp / "new.tmp", tmp / "file.txt"));
    EXPECT_EQ(read_file(tmp / "file.txt"), "new");
    EXPECT_FALSE(lexists(tmp / "new.tmp"));
    // The first replace used up new.tmp, so repeating it fails for want of a source.
    EXPECT_EQ(err_of(os.replace_file(tmp / "new.tmp", tmp / "file.txt")), ENOENT);
}

TEST_F(PosixFiles, RemovalsNeverGoThroughALink) {
    // rmdir of a link to a folder fails; the folder and its content stay.
    EXPECT_EQ(err_of(os.remove_empty_dir(tmp / "abs_link")), ENOTDIR);
    EXPECT_EQ(err_of(os.remove_empty_dir(tmp / "abs_link/")), ENOTDIR);
    EXPECT_EQ(err_of(os.remove_empty_dir(tmp / "dir")), ENOTEMPTY);
    EXPECT_EQ(read_file(tmp / "dir" / "inside.txt"), "x");
    // EISDIR is what Linux answers when unlink is given a folder; POSIX names EPERM, so this
    // expectation is tied to Linux.
    EXPECT_EQ(err_of(os.remove_file(tmp / "dir")), EISDIR);

    fs::create_directory(tmp / "empty_dir");
    EXPECT_TRUE(os.remove_empty_dir(tmp / "empty_dir"));
    EXPECT_FALSE(lexists(tmp / "empty_dir"));

    // remove_file on a link removes the link, with or without a trailing slash.
    EXPECT_TRUE(os.remove_file(tmp / "rel_link"));
    EXPECT_TRUE(os.remove_file(tmp / "dangling/"));
    EXPECT_FALSE(lexists(tmp / "rel_link"));
    EXPECT_FALSE(lexists(tmp / "dangling"));
    // rel_link pointed here, so removing through the link would have taken this file.
    EXPECT_EQ(read_file(tmp / "file.txt"), "0123456789");
}

TEST_F(PosixFiles, JunctionsAreAbsoluteLinksThatResolve) {
    // remove_junction refuses everything that is not a junction, and leaves it alone.
    EXPECT_EQ(err_of(os.remove_junction(tmp / "dir")), EINVAL);
    EXPECT_EQ(err_of(os.remove_junction(tmp / "rel_link")), EINVAL);
    // An absolute link that reaches no folder is not a junction either. This and the missing name
    // below both give EINVAL, so the caller cannot tell from the code whether anything was there.
    EXPECT_EQ(err_of(os.remove_junction(tmp / "dangling")), EINVAL);
    EXPECT_EQ(err_of(os.remove_junction(tmp / "fifo")), EINVAL);
    EXPECT_EQ(err_of(os.remove_junction(tmp / "missing")), EINVAL);
    EXPECT_TRUE(lexists(tmp / "rel_link"));
    EXPECT_EQ(os.entry_kind(tmp / "dir").value(), EntryKind::Directory);

    // A relative target is refused at creation, since the resulting link would not count as a
    // junction and remove_junction would then refuse it.
    EXPECT_EQ(err_of(os.make_junction("dir", tmp / "j")), EINVAL);  // relative target
    EXPECT_EQ(err_of(os.make_junction(tmp / "dir", tmp / "dangling")), EEXIST);
    EXPECT_EQ(err_of(os.make_junction(tmp / "dir", tmp / "no_parent" / "j")), ENOENT);
    ASSERT_TRUE(os.make_junction(tmp / "dir", tmp / "j"));
    EXPECT_TRUE(os.is_junction(tmp / "j"));
    EXPECT_EQ(os.read_junction_target(tmp / "j").value(), tmp / "dir");

    // The slash must not turn the call towards the folder behind the link: the link goes, and
    // inside.txt is still there.
    ASSERT_TRUE(os.remove_junction(tmp / "j/"));
    EXPECT_FALSE(lexists(tmp / "j"));
    EXPECT_EQ(read_file(tmp / "dir" / "inside.txt"), "x");
}

TEST_F(PosixFiles, ListDirDoesNotFollowALink) {
    write_file(tmp / "dir" / "second", "");
    fs::create_directory(tmp / "dir" / "sub");
    auto names = os.list_dir(tmp / "dir").value();
    // Directory entries come in no fixed order, so they are sorted before comparing. The entries
    // "." and ".." are not in the list, and "sub" is listed but not entered.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"inside.txt", "second", "sub"}));

    // O_DIRECTORY | O_NOFOLLOW on a link: the kernel answers ENOTDIR.
    EXPECT_EQ(err_of(os.list_dir(tmp / "abs_link")), ENOTDIR);
    EXPECT_EQ(err_of(os.list_dir(tmp / "abs_link/")), ENOTDIR);
    // A plain file gives the same ENOTDIR as a link, so the code alone does not tell the two
    // apart.
    EXPECT_EQ(err_of(os.list_dir(tmp / "file.txt")), ENOTDIR);
    EXPECT_EQ(err_of(os.list_dir(tmp / "missing")), ENOENT);
}

TEST_F(PosixFiles, CreateDirsMakesEveryMissingFolder) {
    ASSERT_TRUE(os.create_dirs(tmp / "a" / "b" / "c", 0700));
    EXPECT_EQ(os.entry_kind(tmp / "a" / "b" / "c").value(), EntryKind::Directory);
    // The struct keyword is needed because stat also names the function called on the next line.
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "a" / "b" / "c").c_str(), &st), 0);
    // The mask strips the file type bits. Mode 0700 is compared because a usual umask such as 022
    // clears only bits it does not have; 0777 would come out differently from one environment to
    // the next.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An existing folder is success here, whereas create_dir_exclusive below answers EEXIST.
    // Callers that must know they made the folder themselves need the latter.
    EXPECT_TRUE(os.create_dirs(tmp / "a" / "b", 0777));  // already there
    EXPECT_TRUE(os.create_dirs(tmp / "a//b/d/", 0777));  // doubled and trailing slashes
    EXPECT_EQ(os.entry_kind(tmp / "a" / "b" / "d").value(), EntryKind::Directory);
    // A file in the way gives ENOTDIR both as the last component and in the middle of the path.
    EXPECT_EQ(err_of(os.create_dirs(tmp / "file.txt", 0777)), ENOTDIR);
    EXPECT_EQ(err_of(os.create_dirs(tmp / "file.txt" / "x", 0777)), ENOTDIR);
    EXPECT_EQ(read_file(tmp / "file.txt"), "0123456789");

    EXPECT_TRUE(os.create_dir_exclusive(tmp / "e"));
    EXPECT_EQ(err_of(os.create_dir_exclusive(tmp / "e")), EEXIST);
    EXPECT_EQ(err_of(os.create_dir_exclusive(tmp / "dangling")), EEXIST);
}

TEST_F(PosixFiles, SyncedWritesAndExclusiveCreation) {
    ASSERT_TRUE(os.write_file_synced(tmp / "w", "long content"));
    // The second text is shorter (5 bytes after 12), so a write that did not truncate would leave
    // the tail of the first.
    ASSERT_TRUE(os.write_file_synced(tmp / "w", "short"));
    EXPECT_EQ(read_file(tmp / "w"), "short");
    EXPECT_TRUE(os.write_file_synced(tmp / "w0", ""));
    EXPECT_EQ(os.file_size(tmp / "w0").value(), 0u);

    ASSERT_TRUE(os.create_file_exclusive(tmp / "lock", "pid"));
    EXPECT_EQ(read_file(tmp / "lock"), "pid");
    // Of two creators only the first succeeds, and the loser leaves the winner's content
    // untouched.
    EXPECT_EQ(err_of(os.create_file_exclusive(tmp / "lock", "other")), EEXIST);
    EXPECT_EQ(read_file(tmp / "lock"), "pid");
    // A dangling link is in the way too, and its target is not created through it.
    make_link((tmp / "target_of_link").string(), tmp / "lock_link");
    EXPECT_EQ(err_of(os.create_file_exclusive(tmp / "lock_link", "x")), EEXIST);
    EXPECT_FALSE(lexists(tmp / "target_of_link"));

    EXPECT_TRUE(os.sync_dir(tmp.path()));
    EXPECT_EQ(err_of(os.sync_dir(tmp / "missing")), ENOENT);
    EXPECT_EQ(err_of(os.write_file_synced(tmp / "missing" / "f", "x")), ENOENT);
}

TEST(PosixPaths, AbsoluteAndNetworkForms) {
    const Platform& os = native();
    struct Case {
        const char* path;
        bool absolute;
        PathForm form;
    };
    // Exactly two leading slashes make the network form; three or more count as one, as in POSIX,
    // so "///x" is local. Windows forms get no special treatment: a drive letter or backslashes
    // are ordinary characters here, and the path is relative.
    const Case cases[] = {
        {"/", true, PathForm::Local},          {"/srv/x", true, PathForm::Local},
        {"//srv/x", true, PathForm::Network},  {"//", true, PathForm::Network},
        {"///x", true, PathForm::Local},       {"relative/x", false, PathForm::Local},
        {"C:\\Games", false, PathForm::Local}, {"\\\\server\\share", false, PathForm::Local},
        {"", false, PathForm::Local},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(os.is_absolute(c.path), c.absolute);
        EXPECT_EQ(os.path_form(c.path), c.form);
    }
}

TEST(PosixPaths, NetworkOrDevicePlaces) {
    const Platform& os = native();
    TempDir tmp;
    struct Case {
        std::string path;
        bool expected;
    };
    // The match is by whole components: "/devices" is not below "/dev", nor "/running" below
    // "/run". The last row needs the temporary folder to lie outside these trees and on a local
    // file system.
    const Case cases[] = {
        {"/proc/sys", true}, {"/proc", true},       {"/dev/null", true},
        {"/dev/shm", true},  {"/sys/kernel", true}, {"/run/user", true},
        {"/devices", false}, {"/running", false},   {tmp.path().string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(os.is_network_or_device(c.path), c.expected);
    }
}

TEST(PosixPaths, VolumeSupportsJunctions) {
    const Platform& os = native();
    TempDir tmp;
    // The temporary folder lies on a local disk or tmpfs on every machine we run on.
    EXPECT_TRUE(os.volume_supports_junctions(tmp.path()).value());
    // "No" is a value and a missing path is an error, so callers must check for the error before
    // they read the answer.
    EXPECT_FALSE(os.volume_supports_junctions("/proc/sys").value());
    EXPECT_EQ(err_of(os.volume_supports_junctions(tmp / "missing")), ENOENT);
}

TEST(PosixPaths, CanonicalResolvesLinks) {
    const Platform& os = native();
    TempDir tmp;
    fs::create_directory(tmp / "real");
    make_link((tmp / "real").string(), tmp / "link");
    // The path goes through the link, back up and through it again, and must come out without
    // links or dots. The comparison also relies on the temporary folder's own path holding no
    // link.
    EXPECT_EQ(os.canonical(tmp / "link" / ".." / "link").value(), tmp / "real");
    EXPECT_EQ(err_of(os.canonical(tmp / "missing")), ENOENT);
}

}  // namespace
}  // namespace tarvels::platform
