// The cache quarantine on real folders and a real database: the move, restore and delete
// round trips with their rows, the refusals that must change nothing, and failures
// injected at each disk step, after which everything is back in place.
#include "cache/quarantine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "cache/cache_inspection.h"
#include "cache_fixture.h"
#include "support/uuid.h"
#include "testing/doubles/fault_injection.h"

namespace tarvels::cache {
namespace {

using cachetest::clock_at;
using cachetest::err;
using cachetest::is_empty_dir;
using cachetest::is_real_dir;
using cachetest::make_fifo;
using cachetest::make_link;
using cachetest::ok;
using cachetest::tree_listing;
namespace fs = std::filesystem;

// The test framework builds a new fixture object for each test, so every test starts with its own
// database and folders. Tests that loop over cases make a further workspace per case for the same
// reason.
class Quarantine : public ::testing::Test {
  protected:
    cachetest::Workspace w;

    // A small cache tree of 3 + 4 + 5 bytes.
    void fill(std::string_view folder) {
        testing::write_file(w.category(folder) / "index.bin", "abc");
        testing::write_file(w.category(folder) / "db" / "a.dat", "abcd");
        testing::write_file(w.category(folder) / "db" / "deep" / "b.dat", "abcde");
    }
    // Takes the category id, such as server_cache, whereas fill takes the folder name, such as
    // server-cache. The clock is stopped by default, so created_at is the same on every run.
    QuarantineEntry quarantine(std::string_view category, const Clock& clock = clock_at(100)) {
        return ok(quarantine_category(w.state, w.fivem, category, clock));
    }
    // Looks one level deep and gives no particular order, so callers should rely on the order only
    // when there is at most one entry.
    std::vector<fs::path> entry_folders() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(w.state.paths.quarantine)) {
            out.push_back(e.path());
        }
        return out;
    }
    // Nothing happened: the category folder as it was, no entry folder, no row.
    void expect_untouched(std::string_view folder, const std::vector<std::string>& before) {
        EXPECT_EQ(tree_listing(w.category(folder)), before);
        EXPECT_TRUE(entry_folders().empty());
        EXPECT_EQ(w.rows(), 0);
    }
};

TEST_F(Quarantine, MoveRestoreRoundTripKeepsTheTreeAndRecordsEachStep) {
    fill("cache");
    // The listing holds names and file contents, so comparing it later shows that the whole tree
    // survived, not just its size.
    const auto before = tree_listing(w.category("cache"));

    const QuarantineEntry moved = quarantine("cache", clock_at(100, 250));
    // The id is new on each run, so the test checks its form and then uses it to build the
    // expected entry.
    EXPECT_TRUE(parse_uuid(moved.id).has_value());
    // The size is 3 + 4 + 5 = 12, and 100 seconds plus 250 milliseconds after the epoch is
    // 00:01:40.250.
    EXPECT_EQ(moved, (QuarantineEntry{moved.id, "cache", 12, "1970-01-01T00:01:40.250+00:00",
                                      std::nullopt, std::nullopt}));
    // The cache now lies in the entry's payload; FiveM finds an empty folder.
    EXPECT_TRUE(is_empty_dir(w.category("cache")));
    EXPECT_EQ(tree_listing(w.payload(moved.id)), before);
    EXPECT_EQ(entry_folders(), std::vector<fs::path>{w.entry_folder(moved.id)});
    // Both full paths are stored in the row. Restore depends on them, because it goes back to the
    // recorded place and not to the one the settings name at that time.
    EXPECT_EQ(w.column(moved.id, "original_path"), w.category("cache").string());
    EXPECT_EQ(w.column(moved.id, "quarantine_path"), w.payload(moved.id).string());
    // Times that are not set yet are sent as null; their keys are not left out.
    EXPECT_EQ(
        to_reply_json(moved).dump(),
        R"({"id":")" + moved.id +
            R"(","category":"cache","sizeBytes":12,)"
            R"("createdAt":"1970-01-01T00:01:40.250+00:00","restoredAt":null,"deletedAt":null})");

    const QuarantineEntry restored = ok(restore_quarantined(w.state, moved.id, clock_at(200)));
    // 200 seconds is 3 minutes 20 seconds. With no milliseconds the fraction is left out
    // altogether, unlike in created_at above.
    EXPECT_EQ(restored.restored_at, "1970-01-01T00:03:20+00:00");
    EXPECT_EQ(restored.deleted_at, std::nullopt);
    EXPECT_EQ(tree_listing(w.category("cache")), before);
    EXPECT_TRUE(is_empty_dir(w.entry_folder(moved.id))) << "the emptied entry folder stays";
    // Reading the row back gives the same entry that restore returned, so the returned value
    // matches what was saved.
    EXPECT_EQ(ok(list_quarantine(w.state)), std::vector{restored});
}

TEST_F(Quarantine, DeleteRemovesOnlyTheEntryFolder) {
    fill("server-cache");
    const QuarantineEntry moved = quarantine("server_cache");
    // A link inside the entry folder is removed as the link itself, never followed.
    testing::write_file(w.tmp / "outside" / "keep.txt", "keep");
    // The link lies beside the payload, directly in the entry folder. Its place matters: a link
    // inside the payload makes delete refuse, as LinksInsideAPayloadBlockRestoreAndDelete shows.
    make_link(w.tmp / "outside", w.entry_folder(moved.id) / "stray");

    const QuarantineEntry deleted = ok(delete_quarantined(w.state, moved.id, clock_at(300)));
    EXPECT_EQ(deleted.deleted_at, "1970-01-01T00:05:00+00:00");
    EXPECT_EQ(deleted.restored_at, std::nullopt);
    // symlink_status does not follow links, so a dangling link left at this path would still count
    // as existing and fail the test.
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.entry_folder(moved.id))));
    // Delete leaves alone the empty folder that was put at the cache's old place during the move.
    EXPECT_TRUE(is_empty_dir(w.category("server-cache")));
    EXPECT_EQ(testing::read_file(w.tmp / "outside" / "keep.txt"), "keep");
}

TEST_F(Quarantine, ListHoldsEveryEntryNewestFirst) {
    fill("cache");
    fill("server-cache");
    fill("server-cache-priv");
    // The three creation times differ, so the expected order is fixed: 30, 20, 10. The later
    // restore at 40 and delete at 50 touch the two older entries and must not move them up.
    const auto a = quarantine("cache", clock_at(10));
    const auto b = quarantine("server_cache", clock_at(20));
    const auto c = quarantine("server_cache_private", clock_at(30));
    ok(restore_quarantined(w.state, a.id, clock_at(40)));
    ok(delete_quarantined(w.state, b.id, clock_at(50)));

    const auto listed = ok(list_quarantine(w.state));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], c);
    EXPECT_EQ(listed[1].id, b.id);
    EXPECT_EQ(listed[1].deleted_at, "1970-01-01T00:00:50+00:00");
    EXPECT_EQ(listed[2].id, a.id);
    EXPECT_EQ(listed[2].restored_at, "1970-01-01T00:00:40+00:00");

    // A stored size of zero or less is sent as 0.
    w.exec("UPDATE cache_quarantine SET size_bytes = -5 WHERE id = ?1", c.id);
    // The stored number is signed and the field is unsigned, so converting -5 directly would give
    // an enormous size.
    EXPECT_EQ(ok(load_quarantine_entry(w.state, c.id)).size_bytes, 0u);
}

// An empty folder still counts as something to move, unlike a missing one, and gives an entry of
// size 0 with an empty payload.
TEST_F(Quarantine, EmptyCacheFolderCanBeQuarantined) {
    fs::create_directories(w.category("server-cache-priv"));
    const QuarantineEntry moved = quarantine("server_cache_private");
    EXPECT_EQ(moved.size_bytes, 0u);
    EXPECT_TRUE(is_empty_dir(w.payload(moved.id)));
    EXPECT_TRUE(is_empty_dir(w.category("server-cache-priv")));
}

TEST_F(Quarantine, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        const char* category;
        std::function<void(const cachetest::Workspace&)> arrange;
        AppError want;
    };
    // Covers a missing folder, a regular file and a dangling link alike. Inspection is stricter
    // about the regular file, which it reports as an unmanaged target.
    const AppError nothing = AppError::validation(kQuarantineNothingToMove);
    const std::vector<Case> cases = {
        {"capital letter", "Cache", [](auto&) {}, AppError::validation(kQuarantineUnknownCategory)},
        {"leading space", " cache", [](auto&) {}, AppError::validation(kQuarantineUnknownCategory)},
        {"missing folder", "cache", [](auto&) {}, nothing},
        {"regular file", "cache", [](auto& w) { testing::write_file(w.category("cache"), "x"); },
         nothing},
        {"dangling junction", "cache",
         [](auto& w) { make_link(w.tmp / "gone", w.category("cache")); }, nothing},
        {"junction to a folder", "server_cache",
         [](auto& w) {
             testing::write_file(w.tmp / "elsewhere" / "f", "f");
             // The target exists, which makes this an unmanaged folder; with a missing target, as
             // in the case before, there would be nothing to move.
             make_link(w.tmp / "elsewhere", w.category("server-cache"));
         },
         AppError::path(kCacheUnmanagedTarget)},
        {"link inside", "cache",
         [](auto& w) {
             testing::write_file(w.category("cache") / "f", "f");
             // The target is the workspace's own root, which contains this link. A walk that
             // followed it would come back to the same place again and again.
             make_link(w.tmp.path(), w.category("cache") / "j");
         },
         AppError::path(kCacheLinkRefused)},
        {"FIFO inside", "cache",
         [](auto& w) {
             fs::create_directories(w.category("cache"));
             make_fifo(w.category("cache") / "p");
         },
         AppError::path(kCacheReparseRefused)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new workspace for each case keeps one case's files from deciding the result of the
        // next.
        cachetest::Workspace fresh;
        c.arrange(fresh);
        // Lists the whole FiveM folder and not the category, since in some cases the category is
        // missing or is a file, and listing it would throw.
        const auto before = tree_listing(fresh.fivem);
        EXPECT_EQ(err(quarantine_category(fresh.state, fresh.fivem, c.category)), c.want);
        EXPECT_EQ(tree_listing(fresh.fivem), before);
        EXPECT_TRUE(fs::is_empty(fresh.state.paths.quarantine));
        EXPECT_EQ(fresh.rows(), 0);
    }
}

// Both the folder and the category are wrong in the first call. The folder's error comes back,
// which shows the order of the two checks.
TEST_F(Quarantine, FiveMFolderIsCheckedFirst) {
    fill("cache");
    EXPECT_EQ(err(quarantine_category(w.state, w.tmp / "nowhere", "nope")),
              AppError::validation(kCacheDataFolderMissing));
    // quarantine_cache takes the folder from the saved settings instead of an argument. A folder
    // that was never set has its own error, separate from one that is set but missing.
    w.save_data_folder(std::nullopt);
    EXPECT_EQ(err(quarantine_cache(w.state, "cache")),
              AppError::validation(kCacheDataFolderRequired));
    EXPECT_EQ(w.rows(), 0);
}

TEST_F(Quarantine, FailureAtEachDiskStepLeavesEverythingInPlace) {
    struct Case {
        const char* name;
        // Receives the workspace as well as the faults, because the last case breaks the database
        // and not a disk call.
        std::function<void(platform::FaultInjectingPlatform&, cachetest::Workspace&)> inject;
        ErrorKind want;
    };
    // The cases follow the order of the work: make the entry folder, move the cache in, make an
    // empty folder in its place, insert the row. The later the failure, the more has to be undone:
    // the last two cases must also move the payload back over the original path.
    const std::vector<Case> cases = {
        {"entry folder cannot be made",
         [](auto& f, auto&) { f.fail_nth(platform::Op::CreateDirExclusive, 1, ENOSPC); },
         ErrorKind::Io},
        {"rename refused across volumes",
         [](auto& f, auto&) { f.fail_nth(platform::Op::MoveNoReplace, 1, EXDEV); }, ErrorKind::Io},
        {"folder busy", [](auto& f, auto&) { f.fail_nth(platform::Op::MoveNoReplace, 1, EBUSY); },
         ErrorKind::Io},
        {"empty folder cannot be made again",
         // The first create_dirs is the quarantine folder's.
         [](auto& f, auto&) { f.fail_nth(platform::Op::CreateDirs, 2, ENOSPC); }, ErrorKind::Io},
        {"row cannot be inserted", [](auto&, auto& w) { w.exec("DROP TABLE cache_quarantine"); },
         ErrorKind::Database},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cachetest::Workspace fresh;
        testing::write_file(fresh.category("cache") / "db" / "a", "a");
        const auto before = tree_listing(fresh.category("cache"));
        platform::FaultInjectingPlatform faults(platform::native());
        c.inject(faults, fresh);
        platform::ScopedPlatform installed(faults);
        // Only the kind is compared, since the Io cases carry different error codes.
        EXPECT_EQ(err(quarantine_category(fresh.state, fresh.fivem, "cache")).kind, c.want);
        EXPECT_EQ(tree_listing(fresh.category("cache")), before);
        EXPECT_TRUE(fs::is_empty(fresh.state.paths.quarantine));
        // In the database case the table itself is gone, so counting its rows would fail for that
        // reason alone.
        if (c.want != ErrorKind::Database) {
            EXPECT_EQ(fresh.rows(), 0);
        }
    }
}

TEST_F(Quarantine, RealCrossDeviceMoveFailsAndKeepsTheCache) {
    // /dev/shm is a tmpfs where the system has one; elsewhere the seam provides EXDEV.
    struct stat shm {
    }, here{};
    // A rename fails with EXDEV only between different devices, so finding /dev/shm is not enough.
    // If the temporary folder lies on that same device, the comparison is false and the injected
    // fault is used. The second stat runs only when the first succeeded.
    const bool other_volume = ::stat("/dev/shm", &shm) == 0 &&
                              ::stat(w.tmp.path().c_str(), &here) == 0 && shm.st_dev != here.st_dev;
    platform::FaultInjectingPlatform faults(platform::native());
    fs::path data = w.fivem;
    std::optional<fs::path> shm_root;
    if (other_volume) {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array and
        // not a string literal.
        char templ[] = "/dev/shm/tarvels-cache-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        shm_root = templ;
        // Only the FiveM side moves to the other device. The quarantine stays under the
        // workspace's application data, so the move has to cross between the two.
        data = *shm_root;
    } else {
        faults.fail_nth(platform::Op::MoveNoReplace, 1, EXDEV);
    }
    const fs::path cache = data / "FiveM.app" / "data" / "cache";
    // Writing the file also makes FiveM.app/data above it, which lets the otherwise empty folder
    // on the other device pass as a FiveM folder.
    testing::write_file(cache / "f", "f");
    const auto before = tree_listing(cache);
    {
        // The platform is installed for the real move too, but then no fault is armed, and EXDEV
        // has to come from the system.
        platform::ScopedPlatform installed(faults);
        const AppError e = err(quarantine_category(w.state, data, "cache"));
        EXPECT_EQ(e.kind, ErrorKind::Io);
        EXPECT_EQ(e.code, EXDEV);
    }
    EXPECT_EQ(tree_listing(cache), before);
    EXPECT_TRUE(fs::is_empty(w.state.paths.quarantine));
    EXPECT_EQ(w.rows(), 0);
    // This folder lies outside the workspace's temporary folder, so it needs removing by hand.
    if (shm_root) fs::remove_all(*shm_root);
}

// The first move puts the cache into the payload, making the empty folder fails, and the second
// move, which would put the cache back, fails too. The payload is then the only copy of the cache,
// so the clean-up must not remove the entry folder as it does after a successful undo.
TEST_F(Quarantine, UndoThatCannotMoveBackKeepsThePayloadInTheQuarantine) {
    testing::write_file(w.category("cache") / "a", "a");
    platform::FaultInjectingPlatform faults(platform::native());
    faults.fail_nth(platform::Op::CreateDirs, 2, ENOSPC);    // re-creating the folder
    faults.fail_nth(platform::Op::MoveNoReplace, 2, EBUSY);  // moving it back
    platform::ScopedPlatform installed(faults);
    const AppError e = err(quarantine_category(w.state, w.fivem, "cache"));
    EXPECT_EQ(e.code, ENOSPC) << "the failed step's error, not the undo's";
    const auto folders = entry_folders();
    // Stops the test if the count is wrong, because the next line reads the first element.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(testing::read_file(folders[0] / "payload" / "a"), "a");
    // The kept payload has no row, so it can be found only on disk and not through the list.
    EXPECT_EQ(w.rows(), 0);
}

TEST_F(Quarantine, RestoreReplacesOnlyAnEmptyRecreatedFolder) {
    fill("cache");
    const auto before = tree_listing(w.category("cache"));
    const QuarantineEntry moved = quarantine("cache");

    // FiveM wrote a new cache meanwhile: it is kept and nothing moves.
    testing::write_file(w.category("cache") / "new.bin", "new");
    // The folder put there by the move was empty; now it holds a file. Replacing it would lose the
    // new cache, so restore stops before touching either side.
    EXPECT_EQ(err(restore_quarantined(w.state, moved.id)),
              AppError::recovery(kQuarantineCacheRecreated));
    EXPECT_EQ(testing::read_file(w.category("cache") / "new.bin"), "new");
    EXPECT_EQ(tree_listing(w.payload(moved.id)), before);

    // Something other than a plain folder there is refused.
    fs::remove_all(w.category("cache"));
    // The link leads to an existing folder, so a check that followed it would take it for a usable
    // one.
    make_link(w.tmp.path(), w.category("cache"));
    EXPECT_EQ(err(restore_quarantined(w.state, moved.id)), AppError::path(kCacheUnmanagedTarget));
    // Removes the link itself; its target is the root of the whole workspace and must stay.
    fs::remove(w.category("cache"));
    testing::write_file(w.category("cache"), "file");
    EXPECT_EQ(err(restore_quarantined(w.state, moved.id)), AppError::path(kCacheUnmanagedTarget));
    fs::remove(w.category("cache"));

    // A missing folder is fine too.
    EXPECT_TRUE(ok(restore_quarantined(w.state, moved.id)).restored_at.has_value());
    // The full tree comes back after three refused attempts, so none of them had damaged the
    // payload or finished the entry.
    EXPECT_EQ(tree_listing(w.category("cache")), before);
}

TEST_F(Quarantine, RestoreGoesToTheStoredFolderEvenAfterTheSettingsChanged) {
    fill("cache");
    const auto before = tree_listing(w.category("cache"));
    const QuarantineEntry moved = quarantine("cache");
    // The second folder is a complete FiveM installation, so a restore that read the current
    // settings would have had a valid place to go and would have put the cache there.
    const fs::path other = cachetest::Workspace::make_fivem(w.tmp / "OtherFiveM");
    w.save_data_folder(other);
    ok(restore_quarantined(w.state, moved.id));
    EXPECT_EQ(tree_listing(w.category("cache")), before);
    EXPECT_FALSE(fs::exists(other / "FiveM.app" / "data" / "cache"));
}

TEST_F(Quarantine, FinishedEntriesAreRefused) {
    fill("cache");
    fill("server-cache");
    const auto r = quarantine("cache");
    const auto d = quarantine("server_cache");
    ok(restore_quarantined(w.state, r.id));
    ok(delete_quarantined(w.state, d.id));
    // A finished entry is refused whichever way it was finished. The error follows from the action
    // attempted: restore always gives the first one and delete the second.
    const AppError not_restorable = AppError::validation(kQuarantineNotRestorable);
    const AppError final = AppError::validation(kQuarantineAlreadyFinal);
    EXPECT_EQ(err(restore_quarantined(w.state, r.id)), not_restorable);
    EXPECT_EQ(err(restore_quarantined(w.state, d.id)), not_restorable);
    EXPECT_EQ(err(delete_quarantined(w.state, r.id)), final);
    EXPECT_EQ(err(delete_quarantined(w.state, d.id)), final);
}

TEST_F(Quarantine, IdsAreCheckedThenMatchedExactly) {
    fill("cache");
    const std::string id = quarantine("cache").id;
    std::string upper = id;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string bare = id;
    std::erase(bare, '-');
    // There are two stages. Text that is no accepted UUID form is invalid; text that parses is
    // then compared with the stored id as written. Capital letters, missing hyphens, braces and a
    // lower-case urn:uuid: prefix therefore pass the first stage and find no row, although they
    // stand for the same UUID.
    const AppError invalid = AppError::validation(kQuarantineInvalidId);
    const AppError missing = AppError::validation(kQuarantineNotFound);
    struct Case {
        std::string id;
        AppError want;
    };
    for (const Case& c : std::vector<Case>{
             {"abc", invalid},
             {"", invalid},
             {"URN:UUID:" + id, invalid},
             {id + " ", invalid},
             {upper, missing},
             {bare, missing},
             {"{" + id + "}", missing},
             {"urn:uuid:" + id, missing},
             {"018f0000-0000-7000-8000-000000000000", missing},
         }) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(err(restore_quarantined(w.state, c.id)), c.want);
        EXPECT_EQ(err(delete_quarantined(w.state, c.id)), c.want);
    }
    // None of the attempts may have acted on the real entry, even those that spelled its id
    // differently.
    EXPECT_TRUE(is_real_dir(w.payload(id)));
}

TEST_F(Quarantine, LinksInsideAPayloadBlockRestoreAndDelete) {
    fill("cache");
    const QuarantineEntry moved = quarantine("cache");
    testing::write_file(w.tmp / "outside" / "keep", "keep");
    // Added after the move, when the tree had already passed the link check once. Restore and
    // delete therefore have to check the payload again themselves.
    make_link(w.tmp / "outside", w.payload(moved.id) / "db" / "j");
    const auto payload_before = tree_listing(w.payload(moved.id));
    EXPECT_EQ(err(restore_quarantined(w.state, moved.id)), AppError::path(kCacheLinkRefused));
    EXPECT_EQ(err(delete_quarantined(w.state, moved.id)), AppError::path(kCacheLinkRefused));
    // An unchanged listing, with the link still in it, shows that the refusal comes before the
    // first removal and not when the walk reaches the link.
    EXPECT_EQ(tree_listing(w.payload(moved.id)), payload_before);
    EXPECT_TRUE(is_empty_dir(w.category("cache")));
    EXPECT_EQ(testing::read_file(w.tmp / "outside" / "keep"), "keep");
    EXPECT_FALSE(ok(load_quarantine_entry(w.state, moved.id)).deleted_at.has_value());
}

// With no payload there is nothing to delete, so the entry can still be finished. The entry folder
// is left as it is, while a normal delete removes it.
TEST_F(Quarantine, DeleteOfAPayloadRemovedByHandOnlyMarksTheEntry) {
    fill("cache");
    const QuarantineEntry moved = quarantine("cache");
    fs::remove_all(w.payload(moved.id));
    EXPECT_TRUE(ok(delete_quarantined(w.state, moved.id)).deleted_at.has_value());
    EXPECT_TRUE(is_empty_dir(w.entry_folder(moved.id)));
}

TEST_F(Quarantine, StoredPathsOutsideTheQuarantineAreRefused) {
    fill("cache");
    const QuarantineEntry moved = quarantine("cache");
    // Rewrites the path in the row directly, to show that restore and delete check the stored text
    // before acting on it.
    auto store = [&](const fs::path& p) {
        w.exec("UPDATE cache_quarantine SET quarantine_path = ?1 WHERE id = ?2", p.string(),
               moved.id);
    };
    const AppError outside = AppError::path(kQuarantineOutside);
    const AppError invalid = AppError::path(kQuarantineInvalidPath);

    // An entry folder that reaches outside through a link.
    const fs::path elsewhere = w.tmp / "elsewhere";
    fs::create_directories(elsewhere);
    testing::write_file(elsewhere / "payload" / "keep", "keep");
    // As text, escape/payload lies under the quarantine folder. Only resolving the link shows that
    // it leads elsewhere, so a comparison of the written paths would accept it.
    make_link(elsewhere, w.state.paths.quarantine / "escape");
    // A sibling whose name merely begins like the quarantine folder's.
    const fs::path sibling = w.state.paths.root / "quarantine-other";
    testing::write_file(sibling / "payload" / "keep", "keep");
    struct Case {
        fs::path stored;
        AppError want;
    };
    // Absolute paths in the wrong place are outside. The root, a relative path and an empty one
    // are invalid as paths, wherever they might lead.
    for (const Case& c : std::vector<Case>{
             {w.state.paths.quarantine / "escape" / "payload", outside},
             {sibling / "payload", outside},
             // Deleting it would take every other entry along.
             {w.state.paths.quarantine / "payload", outside},
             {"/", invalid},
             {"payload", invalid},
             {"", invalid},
         }) {
        SCOPED_TRACE(c.stored);
        store(c.stored);
        // Delete and restore must give the same error, so neither is a way round the check.
        // Neither finishes the entry, and the same row serves all the cases.
        EXPECT_EQ(err(delete_quarantined(w.state, moved.id)), c.want);
        EXPECT_EQ(err(restore_quarantined(w.state, moved.id)), c.want);
    }
    EXPECT_EQ(testing::read_file(elsewhere / "payload" / "keep"), "keep");
    EXPECT_EQ(testing::read_file(sibling / "payload" / "keep"), "keep");

    // With the entry folder gone, neither can finish the entry.
    store(w.payload(moved.id));
    // The stored path is correct again, but now the entry folder is missing as well as the
    // payload. That is an Io error, whereas a missing payload in an existing entry folder lets
    // delete succeed.
    fs::remove_all(w.entry_folder(moved.id));
    EXPECT_EQ(err(delete_quarantined(w.state, moved.id)).kind, ErrorKind::Io);
    EXPECT_EQ(err(restore_quarantined(w.state, moved.id)).kind, ErrorKind::Io);
    EXPECT_FALSE(ok(load_quarantine_entry(w.state, moved.id)).deleted_at.has_value());
}

TEST_F(Quarantine, DeleteFailingPartWayKeepsTheEntryActive) {
    fill("cache");
    const QuarantineEntry moved = quarantine("cache");
    platform::FaultInjectingPlatform faults(platform::native());
    // Files may already be gone when the first folder removal fails, so the test makes no claim
    // about the payload's contents, only that the entry folder remains.
    faults.fail_nth(platform::Op::RemoveEmptyDir, 1, EIO);
    {
        platform::ScopedPlatform installed(faults);
        EXPECT_EQ(err(delete_quarantined(w.state, moved.id)).kind, ErrorKind::Io);
    }
    EXPECT_TRUE(is_real_dir(w.entry_folder(moved.id)));
    // The row is marked only once the removal is complete. Marked earlier, the entry would count
    // as finished and the second delete below would be refused, leaving the rest on disk.
    EXPECT_FALSE(ok(load_quarantine_entry(w.state, moved.id)).deleted_at.has_value());
    // What was not reached is deleted by the next try.
    EXPECT_TRUE(ok(delete_quarantined(w.state, moved.id)).deleted_at.has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.entry_folder(moved.id))));
}

TEST_F(Quarantine, RestoreWhoseRenameFailsCanBeRetried) {
    fill("cache");
    const auto before = tree_listing(w.category("cache"));
    const QuarantineEntry moved = quarantine("cache");
    platform::FaultInjectingPlatform faults(platform::native());
    // Armed after the quarantine, so the first move it sees is the restore's own.
    faults.fail_nth(platform::Op::MoveNoReplace, 1, EBUSY);
    {
        platform::ScopedPlatform installed(faults);
        EXPECT_EQ(err(restore_quarantined(w.state, moved.id)).kind, ErrorKind::Io);
    }
    // The empty folder has to go before the rename, which does not replace an existing target.
    // When the rename then fails, the category path is left absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.category("cache"))));
    EXPECT_FALSE(ok(load_quarantine_entry(w.state, moved.id)).restored_at.has_value());
    // The retry works from that state because restore accepts a missing folder as well as an empty
    // one, and the entry was not marked as restored.
    ok(restore_quarantined(w.state, moved.id));
    EXPECT_EQ(tree_listing(w.category("cache")), before);
}

}  // namespace
}  // namespace tarvels::cache
