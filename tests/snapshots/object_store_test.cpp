// The object store: names, verification on every read and reuse, write-once storing, and
// what a failed store leaves behind.
#include "snapshots/object_store.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "lib/digest.h"
#include "store_fixture.h"
#include "testing/doubles/fault_injection.h"

namespace tarvels {
namespace {

using snaptest::DataFolder;
using snaptest::err;
using snaptest::ok;
using testing::read_file;
using testing::write_file;

// Exercises a store that names each object by the SHA-256 of its bytes. Content goes in from
// memory or from a file, and comes out through read_object or, over a target file, through
// write_object_to; the tests then compare results, errors and the files left in the folders. For
// failures, a FaultInjectingPlatform wraps the native platform and a ScopedPlatform installs it,
// so that a chosen call fails or a hook runs just before it. Calls are numbered from the moment of
// installation, so set-up that must not count has to come first.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ObjectPath, RefusesAnythingButSixtyFourHexBytes) {
    DataFolder d;
    const std::string good(64, 'a');
    // One digit short, one too many, and the right length with a letter outside the hex range; the
    // last one has the right number of characters but not of bytes.
    for (const std::string& bad :
         {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
          std::string(62, 'a') + "é"}) {  // 64 characters, 65 bytes (é is two)
        EXPECT_EQ(err(object_path(d.store, bad)), AppError::snapshot(kObjectHashInvalid)) << bad;
    }
    // The first two digits name the shard folder and the other 62 the file in it.
    EXPECT_EQ(ok(object_path(d.store, good)), d.paths.objects / "aa" / std::string(62, 'a'));
    // The case is kept: an uppercase name is a different file here.
    const std::string upper(64, 'A');
    EXPECT_EQ(ok(object_path(d.store, upper)), d.paths.objects / "AA" / std::string(62, 'A'));
}

TEST(ObjectStore, StoresBytesOnceAndReadsThemBackVerified) {
    DataFolder d;
    const std::string hash = ok(store_object_from_bytes(d.store, "hello"));
    EXPECT_EQ(hash, sha256_hex("hello"));
    // Read directly from disk: the object file holds the content as it is, with nothing added
    // around it.
    EXPECT_EQ(read_file(d.paths.objects / hash.substr(0, 2) / hash.substr(2)), "hello");
    EXPECT_EQ(ok(read_object(d.store, hash)), "hello");

    // A second store of the same content only verifies: nothing is written.
    platform::FaultInjectingPlatform fip(platform::native());
    platform::ScopedPlatform scoped(fip);
    EXPECT_EQ(ok(store_object_from_bytes(d.store, "hello")), hash);
    EXPECT_EQ(fip.changes(), 0);
}

TEST(ObjectStore, EmptyContentIsTheObjectOfZeroBytes) {
    DataFolder d;
    write_file(d.tmp / "empty", "");
    const FileDigest digest = ok(store_object_from_file(d.store, d.tmp / "empty"));
    // The file route and the bytes route must agree on the name. The second store and the read
    // then meet an existing object of zero length, which must count as present and valid, not as
    // missing.
    EXPECT_EQ(digest.hash, kEmptyHash);
    EXPECT_EQ(digest.size, 0u);
    EXPECT_EQ(ok(store_object_from_bytes(d.store, "")), kEmptyHash);
    EXPECT_EQ(ok(read_object(d.store, kEmptyHash)), "");
}

TEST(ObjectStore, StoreFromFileGivesHashAndSizeAndLeavesNoTemporaryFile) {
    DataFolder d;
    // More than one 64 KiB hashing read, so the digest and the size have to be carried across
    // reads.
    const std::string content(100'000, 'z');
    write_file(d.tmp / "src", content);
    const FileDigest digest = ok(store_object_from_file(d.store, d.tmp / "src"));
    EXPECT_EQ(digest.hash, sha256_hex(content));
    EXPECT_EQ(digest.size, content.size());
    // The whole listing is compared, so a leftover temporary file anywhere below the objects
    // folder would show up as a second name.
    EXPECT_EQ(DataFolder::files_below(d.paths.objects),
              std::vector<std::string>{digest.hash.substr(0, 2) + "/" + digest.hash.substr(2)});
}

TEST(ObjectStore, DamagedObjectIsReportedNeverRepairedNorUsed) {
    DataFolder d;
    const std::string hash = ok(store_object_from_bytes(d.store, "original"));
    const auto path = ok(object_path(d.store, hash));
    // Both words have eight letters, so the size gives nothing away and only the hash can tell
    // them apart.
    write_file(path, "tampered");
    EXPECT_EQ(err(read_object(d.store, hash)), AppError::snapshot(kObjectIntegrity));
    // Storing the right content again does not replace the damaged file. The existing object is
    // verified, and the mismatch is returned to the caller.
    EXPECT_EQ(err(store_object_from_bytes(d.store, "original")),
              AppError::snapshot(kObjectIntegrity));
    write_file(d.tmp / "src", "original");
    EXPECT_EQ(err(store_object_from_file(d.store, d.tmp / "src")),
              AppError::snapshot(kObjectIntegrity));
    // The refused stores left the damaged bytes where they were.
    EXPECT_EQ(read_file(path), "tampered");
}

TEST(ObjectStore, MissingOrFolderOrUppercaseObjectIsAbsent) {
    DataFolder d;
    const std::string hash = sha256_hex("x");
    EXPECT_EQ(err(read_object(d.store, hash)), AppError::snapshot(kObjectMissing));

    // A folder now stands where the object file should be. Reading and storing both report the
    // object as missing, and the store does not claim success just because the name exists.
    std::filesystem::create_directories(ok(object_path(d.store, hash)));
    EXPECT_EQ(err(read_object(d.store, hash)), AppError::snapshot(kObjectMissing));
    EXPECT_EQ(err(store_object_from_bytes(d.store, "x")), AppError::snapshot(kObjectMissing));

    // Digests are lowercase, so an uppercase name never verifies (here: never exists).
    const std::string y = ok(store_object_from_bytes(d.store, "y"));
    std::string upper = y;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(err(read_object(d.store, upper)), AppError::snapshot(kObjectMissing));
    // The content is right for the digest, but the computed name is lowercase and the comparison
    // is exact, so the object fails verification under its uppercase name.
    write_file(ok(object_path(d.store, upper)), "y");
    EXPECT_EQ(err(read_object(d.store, upper)), AppError::snapshot(kObjectIntegrity));
}

TEST(ObjectStore, FailedCopyLeavesNeitherObjectNorTemporaryFile) {
    DataFolder d;
    write_file(d.tmp / "src", "content");
    platform::FaultInjectingPlatform fip(platform::native());
    platform::ScopedPlatform scoped(fip);
    // The replace is the step that gives the finished copy its final name. When it fails, the
    // temporary file is complete and must still be removed.
    fip.fail_nth(platform::Op::ReplaceFile, 1, EIO);
    EXPECT_EQ(err(store_object_from_file(d.store, d.tmp / "src")).kind, ErrorKind::Io);
    EXPECT_TRUE(DataFolder::files_below(d.paths.objects).empty());
}

TEST(ObjectStore, CopyThatDoesNotHashToItsNameIsRefused) {
    DataFolder d;
    write_file(d.tmp / "src", "content");
    platform::FaultInjectingPlatform fip(platform::native());
    platform::ScopedPlatform scoped(fip);
    // Something rewrites the temporary copy between its write and its check.
    fip.before(platform::Op::ReadRegularFile,
               [](platform::Op, const std::filesystem::path& p, int) {
                   // The suffix check leaves reads of the source alone, so the name still comes
                   // from "content" while the copy now holds "other".
                   if (p.filename().string().ends_with(".tmp")) write_file(p, "other");
               });
    // The copy is hashed again from disk before it gets its object name, so bytes that changed
    // after the write never become an object.
    EXPECT_EQ(err(store_object_from_file(d.store, d.tmp / "src")),
              AppError::snapshot(kObjectIntegrity));
    EXPECT_TRUE(DataFolder::files_below(d.paths.objects).empty());
}

// A content larger than one read of either size, with a mark that a shifted copy would lose.
std::string large_content() {
    std::string bytes(300'000, 'x');
    // This byte falls inside the third 64 KiB read (from 131,072) and the nineteenth 8 KiB read
    // (from 147,456), away from the edges of both.
    bytes[150'000] = 'M';
    return bytes;
}

TEST(ObjectStore, FilesAreHashedAndCopiedInBoundedReads) {
    DataFolder d;
    const std::string bytes = large_content();
    write_file(d.tmp / "src", bytes);
    platform::FaultInjectingPlatform fip(platform::native());
    platform::ScopedPlatform scoped(fip);
    int source_reads = 0;
    fip.before(platform::Op::ReadChunk, [&](platform::Op, const std::filesystem::path& p, int) {
        // Only the source is counted, because hashing the finished copy again also goes through
        // ReadChunk, under another path.
        if (p == d.tmp / "src") ++source_reads;
    });
    const FileDigest stored = ok(store_object_from_file(d.store, d.tmp / "src"));
    EXPECT_EQ(stored.hash, sha256_hex(bytes));
    EXPECT_EQ(stored.size, bytes.size());
    // Hashing in 64 KiB reads (5 and the end), copying in 8 KiB reads (37 and the end):
    // nothing ever holds the whole file.
    EXPECT_EQ(source_reads, 6 + 38);
    // One write for each copying read that returned data; the read that finds the end writes
    // nothing. This has to be checked before write_object_to below adds writes of its own.
    EXPECT_EQ(fip.calls(platform::Op::WriteChunk), 37);
    EXPECT_EQ(read_file(ok(object_path(d.store, stored.hash))), bytes);

    // Written back over a file through a streamed atomic write, verified as it is copied.
    write_file(d.fivem / "target", "old");
    ok(write_object_to(d.store, stored.hash, d.fivem / "target"));
    EXPECT_EQ(read_file(d.fivem / "target"), bytes);
    // The temporary file of the atomic write must be gone from the target's folder.
    EXPECT_EQ(DataFolder::files_below(d.fivem), std::vector<std::string>{"target"});
}

TEST(ObjectStore, AFailureAtAnyReadOrWriteOfAStreamLeavesNothingBehind) {
    const std::string bytes = large_content();
    struct Case {
        const char* what;
        platform::Op op;
        int nth;
    };
    // The read numbers run through the whole store call: 1 to 6 hash the source, 7 to 44 copy it,
    // and from 45 on the copy is hashed again. Read 20 is therefore inside the copying, and 6 + 38
    // + 2 = 46 is the second read of the check. If a buffer size changes, these numbers must
    // change too.
    const Case cases[] = {
        {"first hashing read", platform::Op::ReadChunk, 1},
        {"last hashing read", platform::Op::ReadChunk, 6},
        {"a copying read", platform::Op::ReadChunk, 20},
        {"opening the copy", platform::Op::WriteFileSynced, 1},
        {"a copying write", platform::Op::WriteChunk, 10},
        {"flushing the copy", platform::Op::SyncFile, 1},
        {"re-hashing the copy", platform::Op::ReadChunk, 6 + 38 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so that an object stored by one case cannot be reused by the
        // next.
        DataFolder d;
        write_file(d.tmp / "src", bytes);
        platform::FaultInjectingPlatform fip(platform::native());
        platform::ScopedPlatform scoped(fip);
        fip.fail_nth(c.op, c.nth, EIO);
        const AppError e = err(store_object_from_file(d.store, d.tmp / "src"));
        EXPECT_EQ(e.kind, ErrorKind::Io);
        // The file route keeps the system's error number in the error, besides the kind.
        EXPECT_EQ(e.code, EIO);
        EXPECT_TRUE(DataFolder::files_below(d.paths.objects).empty());
    }

    // The same for an object written over a file: the target keeps its content.
    for (const Case& c : {Case{"a copying read", platform::Op::ReadChunk, 3},
                          Case{"a copying write", platform::Op::WriteChunk, 3},
                          Case{"flushing", platform::Op::SyncFile, 1}}) {
        SCOPED_TRACE(c.what);
        DataFolder d;
        // Stored before the failing platform is installed, so the third read or write counted
        // below belongs to write_object_to.
        const std::string hash = ok(store_object_from_bytes(d.store, bytes));
        write_file(d.fivem / "target", "old");
        platform::FaultInjectingPlatform fip(platform::native());
        platform::ScopedPlatform scoped(fip);
        fip.fail_nth(c.op, c.nth, EIO);
        EXPECT_EQ(err(write_object_to(d.store, hash, d.fivem / "target")).kind, ErrorKind::Io);
        // The new content goes to a temporary file first, so a failure halfway through cannot
        // leave the target cut short.
        EXPECT_EQ(read_file(d.fivem / "target"), "old");
        EXPECT_EQ(DataFolder::files_below(d.fivem), std::vector<std::string>{"target"});
    }
}

TEST(ObjectStore, ChangedSourcesAndDamagedObjectsNeverReachTheirDestination) {
    DataFolder d;
    write_file(d.tmp / "src", "first");
    {
        // The source changes between its hashing and its copy.
        platform::FaultInjectingPlatform fip(platform::native());
        // The inner block takes this platform and its hook away again before the second half of
        // the test.
        platform::ScopedPlatform scoped(fip);
        fip.before(platform::Op::ReadRegularFile,
                   [&](platform::Op, const std::filesystem::path& p, int call) {
                       // The name was computed from "first" but the copy receives "second", so
                       // hashing the copy again gives another digest and the store is refused.
                       if (p == d.tmp / "src" && call == 2) write_file(p, "second");
                   });
        EXPECT_EQ(err(store_object_from_file(d.store, d.tmp / "src")),
                  AppError::snapshot(kObjectIntegrity));
        EXPECT_TRUE(DataFolder::files_below(d.paths.objects).empty());
    }

    // An object damaged in the store is refused before it replaces the target.
    const std::string hash = ok(store_object_from_bytes(d.store, "intact"));
    write_file(ok(object_path(d.store, hash)), "damaged");
    write_file(d.fivem / "target", "old");
    EXPECT_EQ(err(write_object_to(d.store, hash, d.fivem / "target")),
              AppError::snapshot(kObjectIntegrity));
    EXPECT_EQ(read_file(d.fivem / "target"), "old");
    EXPECT_EQ(DataFolder::files_below(d.fivem), std::vector<std::string>{"target"});
    // This name is well formed but was never stored, so the error is a missing object and not an
    // invalid hash.
    EXPECT_EQ(err(write_object_to(d.store, std::string(64, 'a'), d.fivem / "target")),
              AppError::snapshot(kObjectMissing));
}

TEST(ObjectStore, FailedAtomicWriteOfBytesCarriesTheSystemMessage) {
    DataFolder d;
    platform::FaultInjectingPlatform fip(platform::native());
    platform::ScopedPlatform scoped(fip);
    fip.fail_nth(platform::Op::WriteFileSynced, 1, ENOSPC);
    // The bytes route reports a failed write as a snapshot error carrying the system's text. The
    // file route returns an Io error when the same operation fails, so callers cannot expect one
    // kind from both.
    EXPECT_EQ(err(store_object_from_bytes(d.store, "data")),
              AppError::snapshot("No space left on device (os error 28)"));
    EXPECT_TRUE(DataFolder::files_below(d.paths.objects).empty());
}

TEST(ObjectStore, NewFoldersAreFlushedIntoTheirParents) {
    DataFolder d;
    platform::FaultInjectingPlatform fip(platform::native());
    platform::ScopedPlatform scoped(fip);
    std::vector<std::filesystem::path> synced;
    fip.before(platform::Op::SyncDir,
               [&](platform::Op, const std::filesystem::path& p, int) { synced.push_back(p); });
    ok(create_dirs_durably(d.tmp / "a" / "b"));
    // Creating a folder changes its parent, so the parent is what gets flushed: d.tmp for "a",
    // then "a" for "b", from the outside in.
    EXPECT_EQ(synced, (std::vector<std::filesystem::path>{d.tmp.path(), d.tmp / "a"}));
    EXPECT_TRUE(std::filesystem::is_directory(d.tmp / "a" / "b"));
    synced.clear();
    ok(create_dirs_durably(d.tmp / "a" / "b"));
    // Folders that already exist cost no flush.
    EXPECT_TRUE(synced.empty());

    // A new shard folder is flushed into the objects folder before the object is reported.
    const std::string hash = ok(store_object_from_bytes(d.store, "fresh"));
    // Only the first flush is checked, since storing the object may flush other folders after it.
    EXPECT_EQ(synced.front(), d.paths.objects);
    EXPECT_EQ(ok(object_path(d.store, hash)).parent_path().parent_path(), d.paths.objects);
}

TEST(ObjectStore, FileInPlaceOfTheShardFolderIsAnIoError) {
    DataFolder d;
    const std::string hash = sha256_hex("blocked");
    // A plain file takes the shard's name, so the folder that the object needs cannot be made.
    write_file(d.paths.objects / hash.substr(0, 2), "not a folder");
    // Here the bytes route does give an Io error, unlike when the write itself fails: making the
    // folder is a separate step with its own error.
    EXPECT_EQ(err(store_object_from_bytes(d.store, "blocked")).kind, ErrorKind::Io);
    write_file(d.tmp / "src", "blocked");
    EXPECT_EQ(err(store_object_from_file(d.store, d.tmp / "src")).kind, ErrorKind::Io);
    // An existing name is not enough for success; it has to be a folder.
    EXPECT_EQ(err(create_dirs_durably(d.paths.objects / hash.substr(0, 2))).kind, ErrorKind::Io);
}

TEST(ObjectStore, UnreadableSourceIsAnIoError) {
    DataFolder d;
    // A missing source fails with the same kind whether it is to be stored or only hashed.
    EXPECT_EQ(err(store_object_from_file(d.store, d.tmp / "nope")).kind, ErrorKind::Io);
    EXPECT_EQ(err(hash_file_hex(d.tmp / "nope")).kind, ErrorKind::Io);
}

}  // namespace
}  // namespace tarvels
