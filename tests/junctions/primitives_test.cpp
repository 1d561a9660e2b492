// The junction primitives over the junction stand-in (absolute links that resolve): what a
// link path holds, which states may be replaced, and the three changes.
#include "visual_packs/junctions/junction_primitives.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "junction_fixture.h"
#include "lib/path_safety.h"

namespace tarvels {
namespace {

using jtest::describe;
using jtest::err;
using jtest::ok;
namespace fs = std::filesystem;

// Gives each test a fresh temporary directory with an application folder, where links are made,
// and a pack folder, which they lead to. The member order matters: app and pack are created inside
// tmp while the fixture is constructed, so tmp must be declared first.
class JunctionPrimitives : public ::testing::Test {
  protected:
    testing::TempDir tmp;
    fs::path app = jtest::Scene::make_dir(tmp / "FiveM.app");
    fs::path pack = jtest::Scene::make_dir(tmp / "pack");

    // The file lets a test see that removing a junction left the target's content alone: the pack
    // still reads dir[keep.txt] afterwards.
    void SetUp() override { testing::write_file(pack / "keep.txt", "x"); }
};

TEST_F(JunctionPrimitives, ProbeTellsEveryStateAndWhichMayBeReplaced) {
    // A route to the pack through a link, to show that a junction's target is canonical.
    fs::create_directory_symlink(pack, tmp / "via");
    // One kind of entry at the link path, built by make, with the state the probe must report. A
    // refusal of nullopt means the state may be replaced.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        JunctionState state;
        std::optional<std::string> refusal;  // check_link_replaceable's message
    };
    // From the application folder, ../pack does reach the pack, so that row is told from a
    // junction by its relative form and not by a broken target.
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}, JunctionState::missing(), std::nullopt},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("/gone/away", p); },
         JunctionState::missing(), std::nullopt},
        {"junction", [&](const fs::path& p) { fs::create_directory_symlink(tmp / "via", p); },
         JunctionState::junction(pack), std::nullopt},
        {"relative link", [](const fs::path& p) { fs::create_directory_symlink("../pack", p); },
         JunctionState::of(JunctionStateKind::SymbolicLink), kJunctionUnmanagedReparse},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         JunctionState::of(JunctionStateKind::UnknownReparsePoint), kJunctionUnmanagedReparse},
        {"empty folder", [](const fs::path& p) { fs::create_directory(p); },
         JunctionState::of(JunctionStateKind::EmptyDirectory), std::nullopt},
        {"folder with a file",
         [](const fs::path& p) {
             fs::create_directory(p);
             testing::write_file(p / "a", "a");
         },
         JunctionState::of(JunctionStateKind::NonEmptyDirectory), kJunctionNonEmptyFolder},
        {"file", [](const fs::path& p) { testing::write_file(p, "x"); },
         JunctionState::of(JunctionStateKind::File), kJunctionFileInTheWay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path link = app / "mods";
        // Clears what the previous row left. remove_all does not follow links, so the pack
        // survives for the rows after the junction one.
        fs::remove_all(link);
        c.make(link);
        const JunctionState state = ok(probe_junction_state(link));
        EXPECT_EQ(state, c.state);
        // The check takes the probed state and not the path, so it judges what was seen at the
        // probe and does not look at the disk again.
        auto replaceable = check_link_replaceable(state);
        if (c.refusal) {
            EXPECT_EQ(err(replaceable), AppError::junction(*c.refusal));
        } else {
            EXPECT_TRUE(replaceable.has_value());
        }
    }
    // No row above yields Unsupported, so the state is built by hand to cover its refusal.
    EXPECT_EQ(err(check_link_replaceable(JunctionState::of(JunctionStateKind::Unsupported))),
              AppError::junction(kJunctionUnsupported));
}

TEST_F(JunctionPrimitives, MakeJunctionPointsAtTheCanonicalTarget) {
    fs::create_directory_symlink(pack, tmp / "via");
    const fs::path link = app / "mods";
    ok(make_junction(tmp / "via", link));
    EXPECT_EQ(ok(probe_junction_state(link)), JunctionState::junction(pack));

    EXPECT_EQ(err(make_junction(tmp / "gone", app / "plugins")),
              AppError::junction(kJunctionTargetMissing));
    // The refused target must leave no half-made entry behind at the link.
    EXPECT_EQ(describe(app / "plugins"), "missing");

    // Anything at the link, even a dangling link, makes the creation fail with the system's
    // own text.
    fs::create_symlink("/gone/away", app / "plugins");
    // Missing here means that nothing resolves, not that the name is free: the next creation fails
    // on the very path the probe calls missing.
    EXPECT_EQ(ok(probe_junction_state(app / "plugins")), JunctionState::missing());
    const AppError e = err(make_junction(pack, app / "plugins"));
    EXPECT_EQ(e.kind, ErrorKind::Junction);
    EXPECT_EQ(e.text, "File exists (os error 17)");
}

TEST_F(JunctionPrimitives, RemoveManagedJunctionRemovesOnlyTheLink) {
    const fs::path link = app / "mods";
    ok(make_junction(pack, link));
    ok(remove_managed_junction(link));
    EXPECT_EQ(describe(link), "missing");
    EXPECT_EQ(describe(pack), "dir[keep.txt]");

    // A real folder, or a junction whose target is gone, is no managed junction.
    fs::create_directory(link);
    // The folder is empty and is still refused: this function takes away links, while empty
    // folders go through remove_empty_folder.
    EXPECT_EQ(err(remove_managed_junction(link)), AppError::junction(kJunctionNotManaged));
    EXPECT_EQ(describe(link), "dir[]");
    fs::remove(link);
    const fs::path doomed = jtest::Scene::make_dir(tmp / "doomed");
    ok(make_junction(doomed, link));
    fs::remove(doomed);
    EXPECT_EQ(err(remove_managed_junction(link)), AppError::junction(kJunctionNotManaged));
    EXPECT_EQ(describe(link), "-> " + doomed.string());
}

TEST_F(JunctionPrimitives, RemoveEmptyFolderKeepsAFolderThatGainedAnEntry) {
    const fs::path link = app / "mods";
    fs::create_directory(link);
    testing::write_file(link / "new.asi", "x");
    // The refusal comes from what the folder holds at the moment of removal, so an entry added
    // after an earlier probe is not lost.
    EXPECT_EQ(err(remove_empty_folder(link)), AppError::junction(kJunctionFolderNotEmpty));
    EXPECT_EQ(describe(link), "dir[new.asi]");
    fs::remove(link / "new.asi");
    ok(remove_empty_folder(link));
    EXPECT_EQ(describe(link), "missing");
}

TEST_F(JunctionPrimitives, ReleaseActsOnTheRecordedStateNotOnANewProbe) {
    const fs::path link = app / "mods";
    // Recorded missing: whatever is there now stays.
    testing::write_file(link, "x");
    ok(release_link(link, JunctionState::missing()));
    EXPECT_EQ(describe(link), "file");
    fs::remove(link);

    // Recorded junction: the junction there now is removed whatever it points at.
    ok(make_junction(pack, link));
    // The junction leads to the pack while the record says /elsewhere. The targets are not
    // compared here, so a caller that needs them to match must check before releasing.
    ok(release_link(link, JunctionState::junction("/elsewhere")));
    EXPECT_EQ(describe(link), "missing");

    // Recorded empty folder: removed only while empty.
    fs::create_directory(link);
    ok(release_link(link, JunctionState::of(JunctionStateKind::EmptyDirectory)));
    EXPECT_EQ(describe(link), "missing");

    // Nothing is at the link any more, yet each kind is refused: the recorded kind alone decides.
    for (auto kind : {JunctionStateKind::NonEmptyDirectory, JunctionStateKind::File,
                      JunctionStateKind::SymbolicLink}) {
        EXPECT_EQ(err(release_link(link, JunctionState::of(kind))),
                  AppError::junction(kJunctionCannotRelease));
    }
}

TEST_F(JunctionPrimitives, LinkPathTakesOnlyABareNameInsideTheFolder) {
    EXPECT_EQ(ok(junction_link_path(app, "mods")), app / "mods");
    // Both separators and the colon are refused, as are control characters, including U+0085,
    // which UTF-8 writes as the two bytes C2 85. The names .. and . hold no separator, so they
    // need a refusal of their own.
    for (std::string_view name :
         {"", "a\\b", "a/b", "a:b", "a\tb", "\x7f", "a\xC2\x85", "..", "."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(err(junction_link_path(app, name)), AppError::path(kJunctionNameInvalid));
    }
    // A folder given through a link is not the canonical folder the link must sit in.
    fs::create_directory_symlink(app, tmp / "app-link");
    EXPECT_EQ(err(junction_link_path(tmp / "app-link", "mods")),
              AppError::path(kJunctionOutsideRoot));
    EXPECT_EQ(err(junction_link_path(tmp / "missing", "mods")).kind, ErrorKind::Io);
    EXPECT_EQ(err(junction_link_path("", "mods")), AppError::path(kJunctionNoParent));
}

TEST_F(JunctionPrimitives, LocalFolderAndVolume) {
    // A relative path, an absent path and a plain file all get this same error.
    const AppError missing = AppError::validation(kJunctionLocalFolderMissing);
    EXPECT_EQ(err(require_local_folder("FiveM.app")), missing);
    EXPECT_EQ(err(require_local_folder(tmp / "none")), missing);
    testing::write_file(tmp / "file", "x");
    EXPECT_EQ(err(require_local_folder(tmp / "file")), missing);
    // This path does lead to the existing pack folder, so it is the .. itself that is refused.
    EXPECT_EQ(err(require_local_folder(app / ".." / "pack")), AppError::path(kPathParent));
    fs::create_directory_symlink(pack, tmp / "via");
    EXPECT_EQ(ok(require_local_folder(tmp / "via")), pack);
    // On Linux /proc/sys is an existing folder, so the refusal is about the file system it sits
    // on, not about absence.
    EXPECT_EQ(err(require_local_folder("/proc/sys")), AppError::path(kPathNetwork));

    EXPECT_TRUE(ok(is_ntfs_volume(app)));
    EXPECT_FALSE(ok(is_ntfs_volume("/proc/sys")));
    EXPECT_EQ(err(is_ntfs_volume("FiveM.app")), AppError::junction(kJunctionNoVolume));
    // The same absent path that require_local_folder answers with a validation error gives a
    // junction error here, carrying the system's text.
    EXPECT_EQ(err(is_ntfs_volume(tmp / "none")),
              AppError::junction("No such file or directory (os error 2)"));
}

TEST(PathsEqualIgnoreCase, FoldsOnlyAsciiLetters) {
    EXPECT_TRUE(paths_equal_ignore_case("/A/Mods", "/a/mODS"));
    // In UTF-8 the two letters are C3 89 and C3 A9, outside ASCII, so they stay different.
    EXPECT_FALSE(paths_equal_ignore_case("/a/É", "/a/é"));
    // A trailing slash counts: the paths are not normalised before they are compared.
    EXPECT_FALSE(paths_equal_ignore_case("/a/mods", "/a/mods/"));
    // Neither byte is valid UTF-8. Decoding both to a replacement character first would make these
    // two paths equal.
    EXPECT_FALSE(paths_equal_ignore_case("/a/\xff", "/a/\xfe"));  // different bytes
}

}  // namespace
}  // namespace tarvels
