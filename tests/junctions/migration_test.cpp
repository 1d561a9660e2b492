// The native migration: when it is needed, the move of FiveM's real folders into the native
// root with junctions in their place, its refusals, and what failures leave for recovery.
#include "visual_packs/junctions/native_migration.h"

#include <errno.h>

#include <functional>

#include <gtest/gtest.h>

#include "junction_fixture.h"
#include "transactions/mutation_lock.h"
#include "visual_packs/junctions/junction_primitives.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels {
namespace {

using jtest::err;
using jtest::ok;
using jtest::Scene;
namespace fs = std::filesystem;

// The native root lies under the pack root named in the scene's settings, so a later restore
// accepts targets inside it. It starts as an empty real folder.
struct Migration : Scene {
    fs::path native = make_dir(packs / "native");

    // Each file's content is the name of the folder it was made in, so a test can tell where a
    // file came from after a move. An empty list makes an empty folder, which counts as real too.
    void real(const std::string& name, std::vector<std::string> files = {"mine.asi"}) {
        fs::create_directory(link(name));
        for (const auto& f : files) testing::write_file(link(name) / f, name);
    }
};

// Reports a junction's target in another letter case the first time it is canonicalised,
// as a facility that hands back a differently written path would.
class CaseShiftingPlatform : public platform::FaultInjectingPlatform {
  public:
    explicit CaseShiftingPlatform(fs::path watched)
        : FaultInjectingPlatform(platform::native()), watched_(std::move(watched)) {}
    platform::SysResult<fs::path> canonical(const fs::path& p) const override {
        // The path must match exactly as spelled. Only the first question gets the altered answer;
        // later ones get the true path, so the restore that follows a failed check sees the disk
        // as it is.
        if (p == watched_ && !shifted_) {
            shifted_ = true;
            return watched_.parent_path() / "MODS";
        }
        return FaultInjectingPlatform::canonical(p);
    }

  private:
    fs::path watched_;
    // Mutable because canonical() is const but has to remember that it has answered once.
    mutable bool shifted_ = false;
};

TEST(NativeMigration, NeededAsSoonAsARealFolderIsFound) {
    struct Case {
        std::string name;
        std::function<void(Migration&)> arrange;
        std::optional<bool> needed;  // nullopt: refused
    };
    // Directory symlinks play the junctions here. The order of the two names matters: a real mods
    // answers yes even when plugins is a plain file, while a plain file at mods is refused.
    const std::vector<Case> cases = {
        {"nothing", [](Migration&) {}, false},
        {"junctions",
         [](Migration& m) {
             fs::create_directory_symlink(m.pack("A") / "mods", m.link("mods"));
             fs::create_directory_symlink(m.pack("B") / "plugins", m.link("plugins"));
         },
         false},
        {"real mods", [](Migration& m) { m.real("mods"); }, true},
        {"empty real plugins", [](Migration& m) { m.real("plugins", {}); }, true},
        {"junction mods, real plugins",
         [](Migration& m) {
             fs::create_directory_symlink(m.pack("A") / "mods", m.link("mods"));
             m.real("plugins");
         },
         true},
        {"real mods before a file plugins",
         [](Migration& m) {
             m.real("mods");
             testing::write_file(m.link("plugins"), "x");
         },
         true},
        {"file mods", [](Migration& m) { testing::write_file(m.link("mods"), "x"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scene for each case, so no folder or link carries over to the next.
        Migration m;
        c.arrange(m);
        auto needed = native_migration_needed(m.fivem_app);
        if (c.needed) {
            EXPECT_EQ(ok(std::move(needed)), *c.needed);
        } else {
            EXPECT_EQ(err(needed), AppError::junction(kUnmanagedVisualEntry));
        }
    }
    // An application folder that does not exist is an error, not a "no migration needed".
    EXPECT_EQ(err(native_migration_needed("/nowhere/FiveM.app")),
              AppError::validation(kJunctionLocalFolderMissing));
}

TEST(NativeMigration, MovesTheRealFoldersAndLinksThemBack) {
    Migration m;
    m.real("mods", {"a.asi", "b.asi"});
    m.real("plugins", {});
    const JunctionJournal j = ok(adopt_native_folders(m.state, m.profile, m.fivem_app, m.native));
    EXPECT_EQ(j.journal_kind, "junction_adoption");
    // Adoption stops at Applied, not Completed. The transaction is still open to a restore, as the
    // taken-name test below does.
    EXPECT_EQ(j.status, TransactionStatus::Applied);
    EXPECT_EQ(j.current_step, "native_adopted");
    ASSERT_EQ(j.operations.size(), 2u);
    EXPECT_EQ(j.operations[0].target, m.native / "mods");
    // The journal tells a folder with content from an empty one, although both are moved and
    // linked in the same way.
    EXPECT_EQ(j.operations[0].previous, JunctionState::of(JunctionStateKind::NonEmptyDirectory));
    EXPECT_EQ(j.operations[1].previous, JunctionState::of(JunctionStateKind::EmptyDirectory));
    for (const auto& op : j.operations) {
        EXPECT_TRUE(op.moved_to_target);
        EXPECT_TRUE(op.applied);
        EXPECT_FALSE(op.restored);
    }
    // What the caller gets back is exactly what was last saved to disk, and the row agrees with
    // it.
    EXPECT_EQ(m.journal(j.id), j);
    m.expect_row_mirrors(j);
    EXPECT_EQ(m.at("mods"), Scene::points_to(m.native / "mods"));
    EXPECT_EQ(m.at("plugins"), Scene::points_to(m.native / "plugins"));
    EXPECT_EQ(jtest::describe(m.native / "mods"), "dir[a.asi,b.asi]");
    EXPECT_FALSE(m.locked());

    // Afterwards the links are junctions: no second migration.
    EXPECT_FALSE(ok(native_migration_needed(m.fivem_app)));
    // Asking again is refused rather than treated as a success with no operations.
    EXPECT_EQ(err(adopt_native_folders(m.state, m.profile, m.fivem_app, m.native)),
              AppError::validation(kNoNativeFolders));
}

// FiveM made a real `plugins` after `mods` became a junction: that folder alone is adopted,
// its content kept, and the junction is left as it is.
TEST(NativeMigration, ARealFolderBesideAJunctionIsAdoptedAlone) {
    Migration m;
    const fs::path a = m.pack("A");
    fs::create_directory_symlink(a / "mods", m.link("mods"));
    m.real("plugins", {"late.dll"});
    EXPECT_TRUE(ok(native_migration_needed(m.fivem_app)));
    const JunctionJournal j = ok(adopt_native_folders(m.state, m.profile, m.fivem_app, m.native));
    ASSERT_EQ(j.operations.size(), 1u);
    EXPECT_EQ(j.operations[0].link, m.link("plugins"));
    EXPECT_EQ(m.at("mods"), Scene::points_to(a / "mods"));
    EXPECT_EQ(m.at("plugins"), Scene::points_to(m.native / "plugins"));
    // The content is the word real() wrote, so the file itself moved and was not made anew.
    EXPECT_EQ(testing::read_file(m.native / "plugins" / "late.dll"), "plugins");
    EXPECT_FALSE(ok(native_migration_needed(m.fivem_app)));
}

// The native root already holds the name (the user's folders adopted earlier, and FiveM
// made a new real folder since): the new one moves beside it under a free name, nothing is
// merged or overwritten, and the apply is not stopped.
TEST(NativeMigration, ATakenNameInTheNativeRootMovesTheFolderBesideIt) {
    Migration m;
    m.real("mods", {"new.asi"});
    fs::create_directory(m.native / "mods");
    testing::write_file(m.native / "mods" / "old.asi", "adopted earlier");
    // A check that follows links would call this name free, since its target does not exist. With
    // mods and mods (2) both taken, the search goes on to mods (3).
    fs::create_directory_symlink("/gone", m.native / "mods (2)");  // taken, even dangling
    const JunctionJournal j = ok(adopt_native_folders(m.state, m.profile, m.fivem_app, m.native));
    ASSERT_EQ(j.operations.size(), 1u);
    EXPECT_EQ(j.operations[0].target, m.native / "mods (3)");
    EXPECT_EQ(m.at("mods"), Scene::points_to(m.native / "mods (3)"));
    EXPECT_EQ(testing::read_file(m.native / "mods (3)" / "new.asi"), "mods");
    EXPECT_EQ(testing::read_file(m.native / "mods" / "old.asi"), "adopted earlier");

    // Its restore moves it back to FiveM's folder.
    EXPECT_EQ(ok(recover_junction_transaction(m.state, j.id)).status,
              TransactionStatus::RolledBack);
    EXPECT_EQ(m.at("mods"), "dir[new.asi]");
    // Looks at the entry itself, so a leftover dangling link would be noticed as well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m.native / "mods (3)")));
}

// Names that keep turning up taken although the listing did not show them (made meanwhile,
// or folded onto a listed one by the file system): the search ends with a clear refusal
// before anything is moved or journaled.
class EveryNameTakenPlatform : public platform::FaultInjectingPlatform {
  public:
    explicit EveryNameTakenPlatform(fs::path root)
        : FaultInjectingPlatform(platform::native()), root_(std::move(root)) {}
    platform::SysResult<platform::EntryKind> entry_kind(const fs::path& p) const override {
        // Covers mods and every numbered form of it directly in the root, so no candidate is ever
        // free. The real folder stays empty, so a directory listing shows none of them. Other
        // paths get their true answer.
        if (p.parent_path() == root_ && p.filename().string().starts_with("mods")) {
            return platform::EntryKind::Directory;
        }
        return FaultInjectingPlatform::entry_kind(p);
    }

  private:
    fs::path root_;
};

TEST(NativeMigration, ASearchForAFreeNameThatNeverEndsIsRefusedFirst) {
    Migration m;
    m.real("mods");
    EveryNameTakenPlatform os(m.native);
    platform::ScopedPlatform installed(os);
    // Both sides are recorded before the call, so the checks below compare against the true
    // starting state.
    const std::string mods = m.at("mods"), native = jtest::describe(m.native);
    EXPECT_EQ(err(adopt_native_folders(m.state, m.profile, m.fivem_app, m.native)),
              AppError::junction(kNativePackNoFreeName));
    EXPECT_EQ(m.at("mods"), mods);
    EXPECT_EQ(jtest::describe(m.native), native);
    const fs::path journals = m.state.paths.recovery / "transactions";
    // The transactions folder may or may not exist by now; what counts is that no journal was
    // started in it.
    EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals));
}

TEST(NativeMigration, OnlyTheFoldersFoundAreMoved) {
    Migration m;
    m.real("mods");
    const JunctionJournal j = ok(adopt_native_folders(m.state, m.profile, m.fivem_app, m.native));
    ASSERT_EQ(j.operations.size(), 1u);
    // A name that was absent stays absent: no junction is made for it, and no empty folder appears
    // in the native root.
    EXPECT_EQ(m.at("plugins"), "missing");
    EXPECT_EQ(jtest::describe(m.native), "dir[mods]");
}

TEST(NativeMigration, RefusalsMoveNothing) {
    struct Case {
        std::string name;
        std::function<void(Migration&)> arrange;
        AppError error;
    };
    // All of these are refused before a journal exists, so recovery has nothing to pick up. The
    // held lock is just a file already lying at the lock's path.
    const std::vector<Case> cases = {
        {"no real folder", [](Migration&) {}, AppError::validation(kNoNativeFolders)},
        {"junctions only",
         [](Migration& m) {
             fs::create_directory_symlink(m.pack("A") / "mods", m.link("mods"));
             fs::create_directory_symlink(m.pack("A") / "plugins", m.link("plugins"));
         },
         AppError::validation(kNoNativeFolders)},
        {"file mods", [](Migration& m) { testing::write_file(m.link("mods"), "x"); },
         AppError::junction(kUnmanagedVisualEntry)},
        {"lock held",
         [](Migration& m) {
             m.real("mods");
             testing::write_file(m.lock(), "pid=1\n");
         },
         AppError::recovery(kLockBusy)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Migration m;
        c.arrange(m);
        // Taken after arrange(), so it includes whatever the case put there.
        const std::string mods = m.at("mods"), native = jtest::describe(m.native);
        EXPECT_EQ(err(adopt_native_folders(m.state, m.profile, m.fivem_app, m.native)), c.error);
        EXPECT_EQ(m.at("mods"), mods);
        EXPECT_EQ(jtest::describe(m.native), native);
        EXPECT_TRUE(m.journal_ids().empty());
    }

    // Kept out of the table because the platform has to be replaced around the call. With a real
    // folder present, the refusal comes from the volume and not from a lack of folders.
    Migration m;
    m.real("mods");
    jtest::NoJunctionVolumes fip;
    platform::ScopedPlatform scoped(fip);
    EXPECT_EQ(err(adopt_native_folders(m.state, m.profile, m.fivem_app, m.native)),
              AppError::junction(kMigrationNeedsNtfs));
}

TEST(NativeMigration, AMoveToAnotherVolumeFailsAndTouchesNothing) {
    Migration m;
    m.real("mods");
    {
        platform::FaultInjectingPlatform fip(platform::native());
        platform::ScopedPlatform scoped(fip);
        // EXDEV is what a rename between two file systems reports. The adoption gives up on it and
        // does not fall back to copying.
        fip.fail_nth(platform::Op::MoveNoReplace, 1, EXDEV);
        EXPECT_EQ(err(adopt_native_folders(m.state, m.profile, m.fivem_app, m.native)).kind,
                  ErrorKind::Io);
    }
    // Unlike the refusals above, this failure comes after the journal was written, so there is one
    // to read. at() throws if there is none.
    const JunctionJournal j = m.journal(m.journal_ids().at(0));
    EXPECT_EQ(j.status, TransactionStatus::RolledBack);
    // The flag is set only for a move that took place. With nothing moved there is nothing to put
    // back, so restored stays false even though the transaction ends as RolledBack.
    EXPECT_FALSE(j.operations[0].moved_to_target);
    EXPECT_FALSE(j.operations[0].restored);
    m.expect_row_mirrors(j);
    EXPECT_FALSE(m.locked());
    EXPECT_EQ(m.at("mods"), "dir[mine.asi]");
    EXPECT_EQ(jtest::describe(m.native), "dir[]");
}

// A failure after the move puts the folder back at once; when that fails too, recovery
// moves it back later.
TEST(NativeMigration, AFolderMovedBeforeItsJunctionGoesBack) {
    for (const bool undo_fails : {false, true}) {
        SCOPED_TRACE(undo_fails ? "undo fails" : "undo works");
        Migration m;
        m.real("mods");
        {
            platform::FaultInjectingPlatform fip(platform::native());
            platform::ScopedPlatform scoped(fip);
            // The folder has already moved when the junction fails, so for a moment FiveM's folder
            // has no mods at all.
            fip.fail_nth(platform::Op::MakeJunction, 1, EIO);
            // The first such move is the adoption itself and the second is the undo, so failing
            // number 2 hits only the way back.
            if (undo_fails) fip.fail_nth(platform::Op::MoveNoReplace, 2, EIO);
            // The caller sees the junction's error in both rounds; a failed undo does not replace
            // it. The text is Linux's message for EIO, which is error 5 there.
            EXPECT_EQ(err(adopt_native_folders(m.state, m.profile, m.fivem_app, m.native)),
                      AppError::junction("Input/output error (os error 5)"));
        }
        JunctionJournal j = m.journal(m.journal_ids().at(0));
        // It stays true even after the folder went back, so it records that the move happened and
        // not where the folder is now.
        EXPECT_TRUE(j.operations[0].moved_to_target);
        EXPECT_FALSE(j.operations[0].applied);
        // Restoring marks an undo that was begun but not finished, which is the state recovery
        // continues from.
        EXPECT_EQ(j.status,
                  undo_fails ? TransactionStatus::Restoring : TransactionStatus::RolledBack);
        if (undo_fails) {
            EXPECT_EQ(m.at("mods"), "missing");
            // The failing platform went out of scope with the block above, so recovery runs on the
            // real one. From here both rounds must end alike.
            j = ok(recover_junction_transaction(m.state, j.id));
        }
        EXPECT_EQ(j.status, TransactionStatus::RolledBack);
        EXPECT_EQ(m.at("mods"), "dir[mine.asi]");
        EXPECT_EQ(jtest::describe(m.native), "dir[]");
        EXPECT_FALSE(m.locked());
    }
}

TEST(NativeMigration, AnUnverifiedJunctionIsRestoredAtOnce) {
    Migration m;
    m.real("mods");
    // Watches the target in the native root, not the link in FiveM's folder. The answer ends in
    // MODS where mods is expected, so the junction counts as unverified although it was made.
    CaseShiftingPlatform fip(m.native / "mods");
    platform::ScopedPlatform scoped(fip);
    EXPECT_EQ(err(adopt_native_folders(m.state, m.profile, m.fivem_app, m.native)),
              AppError::junction(kMigrationVerifyFailed));
    const JunctionJournal j = m.journal(m.journal_ids().at(0));
    EXPECT_EQ(j.status, TransactionStatus::RolledBack);
    // Here the junction was in place and had to be undone, so restored is set, unlike after a move
    // that never happened.
    EXPECT_TRUE(j.operations[0].restored);
    m.expect_row_mirrors(j);
    EXPECT_EQ(m.at("mods"), "dir[mine.asi]");
    // The folder left the native root again, and neither a copy nor an empty shell stays behind.
    EXPECT_EQ(jtest::describe(m.native), "dir[]");
    EXPECT_FALSE(m.locked());
}

}  // namespace
}  // namespace tarvels
