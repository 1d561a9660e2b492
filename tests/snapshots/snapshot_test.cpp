// Capture, verified load and restore: what is stored, in which order, what a failure
// leaves, and the conflict checks that keep a restore from overwriting someone's change.
#include "snapshots/snapshot.h"

#include <gtest/gtest.h>

#include "lib/digest.h"
#include "lib/path_safety.h"
#include "store_fixture.h"
#include "testing/doubles/fault_injection.h"

namespace tarvels {
namespace {

using snaptest::DataFolder;
using snaptest::err;
using snaptest::ok;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// Takes snapshots through their whole life, with a new data folder for each test. capture() hands
// files below d.fivem to capture_snapshot, which stores their contents as objects, writes a
// manifest and then adds the database rows. load_manifest reads a manifest back and verifies it
// together with its objects, and restore_entry puts a single entry back on disk. Tests change
// files, manifests or objects between these steps and check both the error and what is left;
// count() does the same for the rows.
class Snapshots : public ::testing::Test {
  protected:
    // Names are relative to d.fivem, which is also the approved root of each target. The Result is
    // returned unopened, so that a test can look at either the manifest or the error.
    Result<SnapshotManifest> capture(const std::vector<std::string>& names,
                                     std::optional<std::string> profile = std::nullopt) {
        std::vector<CaptureTarget> targets;
        for (const auto& n : names) targets.push_back({d.fivem, d.fivem / n});
        // The last argument marks the snapshot as protected, which the row check in the first test
        // reads back as protected = 1.
        return capture_snapshot(d.store, profile, SnapshotKind::PreLaunchRecovery, kPreApplyReason,
                                targets, true);
    }
    std::int64_t count(const char* sql) {
        Connection c = d.connect();
        // There are two layers to open: ok() takes the query's result, and value() takes the row,
        // which COUNT(*) always gives.
        return ok(c.query_one(sql, [](Statement& s) { return s.column_int64(0); })).value();
    }

    DataFolder d;
};

TEST_F(Snapshots, CaptureStoresContentsSortsEntriesAndWritesRows) {
    write_file(d.fivem / "b.ini", "bee");
    // Targets given b, then a (missing): stored a, then b.
    const SnapshotManifest m = ok(capture({"b.ini", "a.ini"}));
    ASSERT_EQ(m.entries.size(), 2u);
    // A missing file is recorded, not skipped, because a restore needs to know that the path has
    // to be absent again.
    EXPECT_EQ(m.entries[0], (SnapshotEntry{d.fivem, "a.ini", false, std::nullopt, 0}));
    EXPECT_EQ(m.entries[1], (SnapshotEntry{d.fivem, "b.ini", true, sha256_hex("bee"), 3}));
    EXPECT_EQ(m.size_bytes, 3u);
    EXPECT_EQ(ok(read_object(d.store, sha256_hex("bee"))), "bee");
    // The manifest read from disk equals the returned one in full, seal included.
    EXPECT_EQ(ok(load_manifest(d.store, m.id)), m);

    EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots WHERE kind = 'pre_launch_recovery' AND "
                    "protected = 1 AND size_bytes = 3 AND profile_id IS NULL"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM snapshot_files WHERE relative_path = 'a.ini' AND "
                    "existed = 0 AND object_hash IS NULL"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM snapshot_files WHERE relative_path = 'b.ini' AND "
                    "existed = 1 AND size_bytes = 3"),
              1);
}

TEST_F(Snapshots, CaptureRefusals) {
    EXPECT_EQ(err(capture({})), AppError::snapshot(kSnapshotEmpty));

    fs::create_directories(d.fivem / "mods");
    EXPECT_EQ(err(capture({"mods"})), AppError::snapshot(std::string(kSnapshotOnlyFiles) + "mods"));
    // The link gets its target on the next line, so at capture it leads to a readable file and is
    // still refused.
    fs::create_symlink(d.tmp / "elsewhere", d.fivem / "link.ini");
    write_file(d.tmp / "elsewhere", "x");
    EXPECT_EQ(err(capture({"link.ini"})).kind, ErrorKind::Path);  // a link is never captured

    // The file lies outside the root given with it. It does not exist either, but that alone would
    // be accepted, so the error comes from its place.
    std::vector<CaptureTarget> outside = {{d.fivem, d.tmp / "other.ini"}};
    EXPECT_EQ(
        err(capture_snapshot(d.store, std::nullopt, SnapshotKind::Manual, "r", outside, false))
            .kind,
        ErrorKind::Path);
    // None of the refused captures got as far as writing a manifest.
    EXPECT_TRUE(DataFolder::files_below(d.paths.manifests).empty());
}

TEST_F(Snapshots, RowFailureLeavesTheManifestWithoutRows) {
    // An unknown profile breaks the foreign key; the same file twice breaks uniqueness.
    EXPECT_EQ(err(capture({"a.ini"}, "no-such-profile")).kind, ErrorKind::Database);
    EXPECT_EQ(err(capture({"a.ini", "a.ini"})).kind, ErrorKind::Database);
    // The manifest is written before the rows, so each of the two failed captures leaves its own
    // file behind.
    EXPECT_EQ(DataFolder::files_below(d.paths.manifests).size(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), 0);
    // The first of the two equal rows is valid by itself, so a count of zero shows that the rows
    // are kept together or not at all.
    EXPECT_EQ(count("SELECT COUNT(*) FROM snapshot_files"), 0);
}

TEST_F(Snapshots, LoadVerifiesIdSealAndObjects) {
    write_file(d.fivem / "CitizenFX.ini", "[Game]\n");
    const SnapshotManifest m = ok(capture({"CitizenFX.ini", "new.ini"}));
    const fs::path file = manifest_file_path(d.paths.manifests, m.id);
    const std::string original = read_file(file);
    // Each edit starts from the original text, so the changes do not add up and each error has one
    // cause. A text that is not found makes replace throw.
    auto rewrite = [&](std::string_view from, std::string_view to) {
        std::string s = original;
        s.replace(s.find(from), from.size(), to);
        write_file(file, s);
    };

    // An id of the wrong form is refused as such, while the uppercase id below passes the form
    // check and fails only when its file is not found.
    EXPECT_EQ(err(load_manifest(d.store, "abc")), AppError::snapshot(kSnapshotIdInvalid));
    std::string upper = m.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(err(load_manifest(d.store, upper)).kind, ErrorKind::Io);  // case-sensitive here

    rewrite("\"reason\": \"État", "\"reason\": \"Autre état");
    // The reason is outside the seal, so a manifest with another reason still loads.
    EXPECT_TRUE(load_manifest(d.store, m.id).has_value());
    // "[Game]" and its newline make 7 bytes. The line break in the pattern picks the entry's size,
    // since the total is followed by a comma; the entry then no longer matches the seal.
    rewrite("\"sizeBytes\": 7\n", "\"sizeBytes\": 8\n");
    EXPECT_EQ(err(load_manifest(d.store, m.id)), AppError::snapshot(kSnapshotCorrupt));
    rewrite("\"schemaVersion\": 1", "\"schemaVersion\": 2");
    EXPECT_EQ(err(load_manifest(d.store, m.id)), AppError::snapshot(kSnapshotMismatch));
    // This puts a second id, a number, at the start of the object, and parsing fails before any
    // seal is compared.
    rewrite("{", "{\"id\": 1,");
    EXPECT_EQ(err(load_manifest(d.store, m.id)).kind, ErrorKind::Serialization);

    write_file(file, original);
    // The manifest is whole again, but loading also checks that the objects its entries name are
    // there.
    fs::remove(ok(object_path(d.store, sha256_hex("[Game]\n"))));
    EXPECT_EQ(err(load_manifest(d.store, m.id)), AppError::snapshot(kObjectMissing));
}

TEST_F(Snapshots, RestoreChecksTheExpectedContentBeforeTouchingAnything) {
    write_file(d.fivem / "CitizenFX.ini", "before");
    const SnapshotManifest m = ok(capture({"CitizenFX.ini"}));
    const SnapshotEntry& entry = m.entries[0];
    write_file(d.fivem / "CitizenFX.ini", "ours");

    // Someone else changed it: kept as it is.
    write_file(d.fivem / "CitizenFX.ini", "theirs");
    // The digest states what the caller believes is on disk. "theirs" does not match it, so the
    // file is left alone even though the stored object is fine.
    EXPECT_EQ(err(restore_entry(d.store, entry, sha256_hex("ours"))),
              AppError::recovery("Conflit détecté pour CitizenFX.ini. La version actuelle est "
                                 "conservée."));
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "theirs");

    fs::remove(d.fivem / "CitizenFX.ini");
    // An expected file that has gone is a conflict too: someone removed it, and the restore does
    // not bring it back.
    EXPECT_EQ(err(restore_entry(d.store, entry, sha256_hex("ours"))),
              AppError::recovery("Conflit détecté pour CitizenFX.ini : le fichier attendu est "
                                 "absent."));
    EXPECT_FALSE(fs::exists(d.fivem / "CitizenFX.ini"));

    write_file(d.fivem / "CitizenFX.ini", "ours");
    ok(restore_entry(d.store, entry, sha256_hex("ours")));
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "before");

    // Without an expected digest whatever is there is overwritten.
    write_file(d.fivem / "CitizenFX.ini", "anything");
    ok(restore_entry(d.store, entry, std::nullopt));
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "before");
}

TEST_F(Snapshots, RestoreOfAPathThatDidNotExistRemovesOnlyAPlainFile) {
    const SnapshotEntry entry = ok(capture({"new.ini"})).entries[0];
    ok(restore_entry(d.store, entry, std::nullopt));  // still missing: nothing to do
    write_file(d.fivem / "new.ini", "created later");
    // For an entry that did not exist, restoring means removing the file, and the expected digest
    // is accepted here because the content matches it.
    ok(restore_entry(d.store, entry, sha256_hex("created later")));
    EXPECT_FALSE(fs::exists(d.fivem / "new.ini"));

    fs::create_directories(d.fivem / "new.ini");
    // Even without an expected digest, a folder under that name is refused and stays in place.
    EXPECT_EQ(err(restore_entry(d.store, entry, std::nullopt)),
              AppError::path(kSnapshotNotManaged));
    EXPECT_TRUE(fs::is_directory(d.fivem / "new.ini"));
}

TEST_F(Snapshots, RestoreRefusesIncoherentOrEscapingEntries) {
    // The two fields have to agree: a file that existed needs a hash to restore from, and one that
    // did not exist must have none.
    EXPECT_EQ(err(restore_entry(d.store, {d.fivem, "x.ini", true, std::nullopt, 0}, std::nullopt)),
              AppError::snapshot(kSnapshotEntryIncoherent));
    EXPECT_EQ(err(restore_entry(d.store, {d.fivem, "x.ini", false, std::string(64, 'a'), 0},
                                std::nullopt)),
              AppError::snapshot(kSnapshotEntryIncoherent));
    EXPECT_EQ(err(restore_entry(d.store, {d.fivem, "../escape.ini", false, std::nullopt, 0},
                                std::nullopt)),
              AppError::path(kPathParent));
    // In std::filesystem, joining an absolute path to a root drops the root, so such an entry
    // could name a file anywhere. It must be refused as outside the root.
    EXPECT_EQ(err(restore_entry(d.store, {d.fivem, d.tmp / "abs.ini", false, std::nullopt, 0},
                                std::nullopt)),
              AppError::path(kPathOutsideRoot));
}

TEST_F(Snapshots, RestoredContentIsVerifiedAfterTheWrite) {
    write_file(d.fivem / "a.ini", "before");
    const SnapshotEntry entry = ok(capture({"a.ini"})).entries[0];
    platform::FaultInjectingPlatform fip(platform::native());
    platform::ScopedPlatform scoped(fip);
    // A hook rewrites the target after it is renamed into place, before it is re-read.
    int reads = 0;
    fip.before(platform::Op::ReadRegularFile, [&](platform::Op, const fs::path& p, int) {
        // The path is tested first, so only reads of the target are counted. With no expected
        // digest, the target is not read before the write, which makes its first read the check
        // that follows.
        if (p == d.fivem / "a.ini" && ++reads == 1) write_file(p, "garbled");
    });
    // Replacing the file succeeded, but the restore reports success only when the bytes read back
    // match the entry.
    EXPECT_EQ(err(restore_entry(d.store, entry, std::nullopt)),
              AppError::snapshot(kSnapshotRestoreVerify));
}

TEST(SnapshotNames, DisplayName) {
    EXPECT_EQ(target_display_name("/x/CitizenFX.ini"), "CitizenFX.ini");
    EXPECT_EQ(target_display_name("/x/dir/"), "dir");
    // The name is meant for messages, so a name that is not valid UTF-8 gives way to a general
    // word, as does a path with no usable last name, such as "/" or one ending in "..".
    EXPECT_EQ(target_display_name("/x/bad\xff"), "fichier");
    EXPECT_EQ(target_display_name("/"), "fichier");
    EXPECT_EQ(target_display_name("/x/.."), "fichier");
}

}  // namespace
}  // namespace tarvels
