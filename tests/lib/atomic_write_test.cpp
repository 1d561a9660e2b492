/*
 * Exercises write_atomic on the real file system, partly through a wrapper that records calls and
 * makes a chosen one fail. The rule behind the tests is that the target holds either its old
 * content or the whole new one, and that no working entry stays behind. New parent folders must
 * also be flushed before a file is written. The last test covers the SHA-256 helpers, in one call
 * and in pieces.
 */
#include "lib/atomic_write.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <vector>

#include "lib/digest.h"
#include "testing/doubles/fault_injection.h"
#include "testing/temp_dir.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using platform::Op;
using testing::TempDir;

// Looks only at the direct entries of dir, so a test asks once for each folder that may have been
// used.
bool has_leftover(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(".atomicwrite")) return true;
    }
    return false;
}

TEST(WriteAtomic, CreatesParentsReplacesAndLeavesNothingBehind) {
    TempDir tmp;
    const auto target = tmp / "a" / "b" / "file.json";
    ASSERT_TRUE(write_atomic(target, "first"));
    ASSERT_TRUE(write_atomic(target, "second"));
    EXPECT_EQ(testing::read_file(target), "second");
    ASSERT_TRUE(write_atomic(tmp / "empty", ""));
    EXPECT_EQ(fs::file_size(tmp / "empty"), 0u);
    EXPECT_FALSE(has_leftover(tmp / "a" / "b"));
    EXPECT_FALSE(has_leftover(tmp.path()));
}

TEST(WriteAtomic, BareNameGoesThroughTheCurrentFolder) {
    TempDir tmp;
    const auto previous = fs::current_path();
    fs::current_path(tmp.path());
    auto r = write_atomic("bare.txt", "x");
    // The current folder belongs to the whole process. It is put back before the ASSERT, which
    // would leave the function on failure and skip this line.
    fs::current_path(previous);
    ASSERT_TRUE(r);
    EXPECT_EQ(testing::read_file(tmp / "bare.txt"), "x");
    EXPECT_FALSE(has_leftover(tmp.path()));
}

TEST(WriteAtomic, FolderAtTargetFailsAndStays) {
    TempDir tmp;
    // The inner folder makes the target non-empty and shows afterwards that nothing in it was
    // removed.
    fs::create_directories(tmp / "target" / "inside");
    auto r = write_atomic(tmp / "target", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_TRUE(fs::is_directory(tmp / "target" / "inside"));
    EXPECT_FALSE(has_leftover(tmp.path()));
}

TEST(WriteAtomic, FileInThePlaceOfAParentFails) {
    TempDir tmp;
    testing::write_file(tmp / "blocker", "b");
    auto r = write_atomic(tmp / "blocker" / "file", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(testing::read_file(tmp / "blocker"), "b");
}

TEST(WriteAtomic, InjectedFailureAtEachStepKeepsTheOldContent) {
    // CreateDirs is in the list although the parent exists here: the call is made every time, so
    // its failure stops the write too.
    for (Op op : {Op::CreateDirs, Op::CreateDirExclusive, Op::WriteFileSynced, Op::ReplaceFile}) {
        TempDir tmp;
        const auto target = tmp / "file";
        testing::write_file(target, "old");
        platform::FaultInjectingPlatform faulty(platform::native());
        // Declared after faulty and so destroyed before it, which keeps the wrapper alive for as
        // long as it is installed.
        platform::ScopedPlatform installed(faulty);
        faulty.fail_nth(op, 1, EIO);
        auto r = write_atomic(target, "new");
        ASSERT_FALSE(r) << platform::op_name(op);
        EXPECT_EQ(r.error().kind, ErrorKind::Io);
        EXPECT_EQ(r.error().code, EIO);
        EXPECT_EQ(testing::read_file(target), "old") << platform::op_name(op);
        EXPECT_FALSE(has_leftover(tmp.path())) << platform::op_name(op);
    }
}

TEST(WriteAtomic, NewParentFoldersAreFlushedIntoTheirParents) {
    TempDir tmp;
    platform::FaultInjectingPlatform faulty(platform::native());
    platform::ScopedPlatform installed(faulty);
    std::vector<fs::path> synced;
    faulty.before(Op::SyncDir, [&](Op, const fs::path& p, int) { synced.push_back(p); });
    ASSERT_TRUE(write_atomic(tmp / "a" / "b" / "file", "x"));
    // The target's own folder is flushed by the rename.
    EXPECT_EQ(synced, (std::vector<fs::path>{tmp.path(), tmp / "a"}));
    EXPECT_EQ(testing::read_file(tmp / "a" / "b" / "file"), "x");

    synced.clear();
    ASSERT_TRUE(write_atomic(tmp / "a" / "b" / "file", "y"));
    // Both folders exist by now, so the second write has no new entry to flush.
    EXPECT_TRUE(synced.empty());

    // A folder that cannot be flushed fails the write before any file is written.
    faulty.fail_nth(Op::SyncDir, 1, EIO);
    auto r = write_atomic(tmp / "c" / "file", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_FALSE(fs::exists(tmp / "c" / "file"));
}

TEST(WriteAtomic, NameCollisionDrawsAgain) {
    TempDir tmp;
    platform::FaultInjectingPlatform faulty(platform::native());
    platform::ScopedPlatform installed(faulty);
    // EEXIST only means that the drawn name is taken, so it leads to another try, while the EIO
    // used above ends the write. Two collisions and one success make three calls.
    faulty.fail_nth(Op::CreateDirExclusive, 1, EEXIST);
    faulty.fail_nth(Op::CreateDirExclusive, 2, EEXIST);
    ASSERT_TRUE(write_atomic(tmp / "f", "x"));
    EXPECT_EQ(faulty.calls(Op::CreateDirExclusive), 3);
    EXPECT_EQ(testing::read_file(tmp / "f"), "x");
}

TEST(Sha256Hex, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(is_sha256_hex(sha256_hex(std::string(1 << 20, 'x'))));
    // The length is right, but upper-case digits are not accepted.
    EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));

    // Fed in pieces of any size, the same digest.
    const std::string big(200'001, 'y');
    // The 200,001 bytes divide evenly only into pieces of 1. With 65,536 there are four updates,
    // the last of 3,393 bytes; 300,000 exceeds the input, and substr cuts it to a single update.
    for (std::size_t piece : {1u, 7u, 65'536u, 300'000u}) {
        Sha256 sha;
        for (std::size_t at = 0; at < big.size(); at += piece) {
            sha.update(std::string_view(big).substr(at, piece));
        }
        EXPECT_EQ(sha.hex(), sha256_hex(big)) << piece;
    }
    Sha256 none;
    EXPECT_EQ(none.hex(), sha256_hex(""));
}

}  // namespace
}  // namespace tarvels
