/*
 * Takes paths through their approval, from plain text to the disk. check_path_syntax judges the
 * text alone, while validate_approved_root and resolve_within_root go on to the canonical form,
 * where links are resolved and the location is compared with the root. The approved result keeps
 * path and root together, so revalidate_approved_path can repeat the check later, when a link may
 * have taken the file's place. The last test covers the Windows containment rule, which works on
 * text and so runs on any platform.
 */
#include "lib/path_safety.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/windows_path.h"
#include "testing/doubles/fault_injection.h"
#include "testing/temp_dir.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reduces an outcome to one string, so a table can hold "ok" and refusal texts in the same column.
// Io errors are tested by their kind instead.
std::string refusal(const Status& s) {
    return s ? "ok" : s.error().text;
}
template <class T>
std::string refusal(const Result<T>& r) {
    return r ? "ok" : r.error().text;
}

TEST(PathSyntax, RefusalsInOrder) {
    struct Case {
        std::string path;
        std::string expected;
    };
    // The length 9 keeps the NUL and what follows it in the string. Exactly two leading slashes
    // mark a network path; three count as an ordinary absolute path, as POSIX has it.
    const Case cases[] = {
        {std::string("/a/\0/../b", 9), kPathNul},  // NUL wins over ".."
        {"/games/../etc", kPathParent},
        {"//server/share/../x", kPathParent},  // ".." is tested before the network form
        {"//server/share/file", kPathNetwork},
        {"/a/b", "ok"},
        {"a/b", "ok"},
        {"/a/./b", "ok"},
        {"///triple", "ok"},
        {"C:\\Games", "ok"},  // a Windows path is only text here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(check_path_syntax(c.path)), c.expected) << c.path;
    }
}

class PathSafety : public ::testing::Test {
  protected:
    TempDir tmp;
    // Must stay below tmp, which its initialiser reads.
    fs::path root = tmp / "FiveM";
    void SetUp() override {
        fs::create_directories(root / "sub");
        testing::write_file(root / "CitizenFX.ini", "x");
        // A sibling of root, used as the place that links and paths try to reach.
        fs::create_directories(tmp / "outside");
    }
};

TEST_F(PathSafety, ValidateApprovedRoot) {
    EXPECT_EQ(refusal(validate_approved_root("relative/dir")), kPathRootNotAbsolute);
    auto missing = validate_approved_root(tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Io);
    EXPECT_EQ(refusal(validate_approved_root("/proc/sys")), kPathNetwork);
    fs::create_directory_symlink(root, tmp / "via-link");
    // The result is the link's target, not the path as entered, so later comparisons start from
    // the real location.
    EXPECT_EQ(*validate_approved_root(tmp / "via-link"), root);
}

TEST_F(PathSafety, ResolveWithinRoot) {
    EXPECT_EQ(refusal(resolve_within_root(root, "sub/file")), kPathNotAbsolute);
    EXPECT_EQ(refusal(resolve_within_root("rel", root / "x")), kPathRootNotAbsolute);

    // An absent file resolves through its canonical parent and keeps its entered name.
    auto absent = resolve_within_root(root, root / "sub" / "New.ini");
    ASSERT_TRUE(absent) << refusal(absent);
    EXPECT_EQ(absent->path, root / "sub" / "New.ini");
    EXPECT_EQ(absent->root, root);

    // Only the last component may be absent. Here the parent is missing as well, so there is
    // nothing to make canonical and the call fails with Io.
    auto no_parent = resolve_within_root(root, root / "nope" / "file");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().kind, ErrorKind::Io);

    EXPECT_EQ(refusal(resolve_within_root(root, tmp / "outside" / "x")), kPathOutsideRoot);
    EXPECT_EQ(refusal(resolve_within_root(root, "/")), kPathOutsideRoot);
}

TEST_F(PathSafety, LinkInsideRootPointingOutsideIsRefused) {
    fs::create_directory_symlink(tmp / "outside", root / "escape");
    // As text this path lies below root. The refusal comes from the canonical parent, which is the
    // outside folder.
    EXPECT_EQ(refusal(resolve_within_root(root, root / "escape" / "file")), kPathOutsideRoot);
    fs::create_symlink(tmp / "outside" / "gone", root / "dangling");
    // A dangling link counts as absent: it resolves through its parent and passes.
    auto dangling = resolve_within_root(root, root / "dangling");
    ASSERT_TRUE(dangling) << refusal(dangling);
    EXPECT_TRUE(revalidate_approved_path(*dangling));
}

TEST_F(PathSafety, LinkCreatedAfterValidationIsRefused) {
    auto approved = resolve_within_root(root, root / "CitizenFX.ini");
    ASSERT_TRUE(approved);
    EXPECT_TRUE(revalidate_approved_path(*approved));

    // The name has to be freed first, because create_symlink fails when something already exists
    // there.
    fs::remove(root / "CitizenFX.ini");
    testing::write_file(tmp / "outside" / "evil.ini", "e");
    fs::create_symlink(tmp / "outside" / "evil.ini", root / "CitizenFX.ini");
    EXPECT_EQ(refusal(revalidate_approved_path(*approved)), kPathChanged);

    fs::remove(root / "CitizenFX.ini");
    testing::write_file(root / "sub" / "real.ini", "r");
    // This link stays inside root, so containment alone would accept it. It is refused because the
    // approved name itself has become a link, and with a different text from the case that leads
    // outside.
    fs::create_symlink(root / "sub" / "real.ini", root / "CitizenFX.ini");
    EXPECT_EQ(refusal(revalidate_approved_path(*approved)), kPathIsLink);
}

TEST_F(PathSafety, CaseOnlySiblingIsNotInsideOnLinux) {
    fs::create_directories(tmp / "fivem");
    fs::create_directories(tmp / "FiveMx");
    EXPECT_EQ(refusal(resolve_within_root(root, tmp / "fivem" / "x")), kPathOutsideRoot);
    // "FiveMx" begins with the text "FiveM", so a plain prefix comparison would let it in; whole
    // components have to match.
    EXPECT_EQ(refusal(resolve_within_root(root, tmp / "FiveMx" / "x")), kPathOutsideRoot);
}

TEST_F(PathSafety, NonUtf8SiblingsNeverCompareEqual) {
    // Two names that a lossy conversion would both turn into "\uFFFD".
    const fs::path a = tmp / "\xff";
    const fs::path b = tmp / "\xfe";
    fs::create_directories(a);
    fs::create_directories(b);
    // The two folders differ in a single raw byte, so this is refused only if names are compared
    // as bytes.
    EXPECT_EQ(refusal(resolve_within_root(a, b / "file")), kPathOutsideRoot);
    auto inside = resolve_within_root(a, a / "file");
    ASSERT_TRUE(inside) << refusal(inside);
}

TEST_F(PathSafety, ApprovedRelativePath) {
    auto approved = resolve_within_root(root, root / "sub" / "a.ini");
    ASSERT_TRUE(approved);
    EXPECT_EQ(*approved_relative_path(*approved), fs::path("sub/a.ini"));
    // The root itself gives an empty path, not ".". These pairs are built by hand to reach states
    // that resolve_within_root refuses to return.
    EXPECT_EQ(*approved_relative_path({root, root}), fs::path());
    EXPECT_EQ(refusal(approved_relative_path({root, tmp / "outside"})), kPathIncoherent);
    EXPECT_EQ(refusal(approved_relative_path({root, tmp / "FiveMx"})), kPathIncoherent);
}

TEST_F(PathSafety, NetworkFilesystemRefusedAfterCanonicalisation) {
    // A link whose target lies on a refused file system: the syntax passes, the
    // canonical form does not.
    fs::create_directory_symlink("/proc/sys", tmp / "to-proc");
    EXPECT_EQ(refusal(validate_approved_root(tmp / "to-proc")), kPathNetwork);
}

TEST(WindowsContainmentRule, FoldsAsciiCaseAtComponentBoundaries) {
    struct Case {
        const char* path;
        const char* root;
        bool within;
    };
    // Either slash separates components and a trailing one is ignored, so "C:\Root\" lies within
    // "C:\root\". A root counts as within itself, but "C:\rootX" is not within "C:\root", and a
    // path shorter than the root never matches.
    const Case cases[] = {
        {"\\\\?\\C:\\root\\file", "\\\\?\\c:\\ROOT", true},
        {"\\\\?\\C:\\root", "\\\\?\\C:\\root", true},
        {"\\\\?\\C:\\rootX\\file", "\\\\?\\C:\\root", false},
        {"C:\\Root\\", "C:\\root\\", true},
        {"C:\\root/file", "C:\\root", true},
        {"C:\\RÉSEAU\\x", "C:\\réseau", false},  // only A-Z fold
        {"C:\\a", "C:\\a\\b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_path::starts_with_ci(c.path, c.root), c.within)
            << c.path << " in " << c.root;
    }
}

}  // namespace
}  // namespace tarvels
