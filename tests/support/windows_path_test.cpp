// The Windows path grammar, checked with Windows examples: it judges archive entry names on
// every platform, so a Linux build must read "C:\x" or "\\srv\s" exactly as Windows would.
#include "support/windows_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvels::windows_path {
namespace {

using namespace std::string_view_literals;

TEST(WindowsPathPrefix, RecognisesEveryForm) {
    // The number beside each kind is the length of the prefix within the path, without the
    // separator that follows it. For \\server\share\x that is 2 + 6 + 1 + 5 = 14, and for
    // \\?\UNC\srv\s\x it is 4 + 3 + 1 + 3 + 1 + 1 = 13.
    struct Case {
        std::string_view path;
        std::optional<Prefix> prefix;
    };
    const Case cases[] = {
        {"C:\\Games\\x", Prefix{PrefixKind::Disk, 2}},
        {"z:", Prefix{PrefixKind::Disk, 2}},
        {"C:x", Prefix{PrefixKind::Disk, 2}},
        {"1:\\x", std::nullopt},
        {"\\\\server\\share\\x", Prefix{PrefixKind::Unc, 14}},
        {"//srv/s", Prefix{PrefixKind::Unc, 7}},
        {"\\/srv\\s/x", Prefix{PrefixKind::Unc, 7}},
        {"\\\\server", std::nullopt},  // no share: a root, then a name
        {"\\\\server\\", std::nullopt},
        {"\\\\", std::nullopt},
        {"\\\\?\\C:\\x", Prefix{PrefixKind::VerbatimDisk, 6}},
        {"\\\\?\\C:", Prefix{PrefixKind::VerbatimDisk, 6}},
        {"\\\\?\\C:x", Prefix{PrefixKind::Verbatim, 7}},
        {"\\\\?\\UNC\\srv\\s\\x", Prefix{PrefixKind::VerbatimUnc, 13}},
        {"\\\\?\\Volume{1b3}\\x", Prefix{PrefixKind::Verbatim, 15}},
        {"\\\\?\\C:/x", Prefix{PrefixKind::Verbatim, 8}},  // "/" is part of the name
        {"//?/C:/x", Prefix{PrefixKind::DeviceNs, 6}},     // not verbatim once written with '/'
        {"\\\\.\\COM1", Prefix{PrefixKind::DeviceNs, 8}},
        {"//./pipe/x", Prefix{PrefixKind::DeviceNs, 8}},
        {"\\x", std::nullopt},
        {"/x", std::nullopt},
        {"x\\y", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_prefix(c.path), c.prefix) << c.path;
    }
}

TEST(WindowsPathAbsolute, NeedsAPrefixWithARoot) {
    // A drive alone is not enough: "C:Profil.tarvel" depends on the current folder of C:, and
    // "\Exports\x" on the current drive. A share counts as rooted even with nothing after it.
    const std::pair<std::string_view, bool> cases[] = {
        {"C:\\Exports\\Profil.tarvel", true},
        {"C:/Exports", true},
        {"C:\\", true},
        {"C:", false},
        {"C:Profil.tarvel", false},
        {"\\Exports\\x", false},
        {"/Exports/x", false},
        {"Profil.tarvel", false},
        {"\\\\srv\\share", true},
        {"\\\\srv\\share\\x.tarvel", true},
        {"\\\\?\\C:\\x", true},
        {"\\\\.\\COM1", true},
    };
    for (const auto& [path, absolute] : cases) {
        EXPECT_EQ(is_absolute(path), absolute) << path;
    }
}

TEST(WindowsPathComponents, SplitsOnBothSeparatorsOutsideVerbatimPaths) {
    using K = ComponentKind;
    struct Case {
        std::string_view path;
        std::vector<Component> parts;
    };
    // A "." is dropped in the middle of a path but kept at its start or right after a bare drive,
    // as in "C:.\a". A ".." is reported and not resolved against the name before it. Repeated or
    // trailing separators add no part, and the root keeps the separator as it was written.
    const Case cases[] = {
        {"a/./b\\..\\c",
         {{K::Normal, "a"}, {K::Normal, "b"}, {K::ParentDir, ".."}, {K::Normal, "c"}}},
        {"./a//", {{K::CurDir, "."}, {K::Normal, "a"}}},
        {"C:.\\a", {{K::Prefix, "C:"}, {K::CurDir, "."}, {K::Normal, "a"}}},
        {"C:\\a\\", {{K::Prefix, "C:"}, {K::RootDir, "\\"}, {K::Normal, "a"}}},
        {"/./a", {{K::RootDir, "/"}, {K::Normal, "a"}}},
        {"\\\\srv\\s\\..", {{K::Prefix, "\\\\srv\\s"}, {K::RootDir, "\\"}, {K::ParentDir, ".."}}},
        // Verbatim paths are not normalised: '/' is part of a name and "." stays.
        {"\\\\?\\C:\\a/b\\.",
         {{K::Prefix, "\\\\?\\C:"}, {K::RootDir, "\\"}, {K::Normal, "a/b"}, {K::CurDir, "."}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(components(c.path), c.parts) << c.path;
    }
}

TEST(WindowsPathEnclosed, RefusesEveryWayOutOfTheFolder) {
    // What counts is whether the path climbs above its start at some point, not whether it
    // contains "..". Counting depth, "a/../b" goes 1, 0, 1 and passes, "x/.." ends at 0 and
    // passes, while "x/../../y" reaches -1 after its second ".." and is refused even though it
    // comes down again. "a:b" is refused because it reads as drive a:. The entry with the NUL
    // needs the sv suffix: built from a plain char pointer, the view would end at the NUL and the
    // case would test just "x".
    const std::pair<std::string_view, bool> cases[] = {
        {"manifest.json", true},
        {"objects/0123abcd", true},
        {"objects/", true},  // a folder is judged elsewhere
        {"a/../b", true},
        {"a\\..\\b", true},
        {"x/..", true},
        {"./x", true},
        {"...", true},
        {"a b", true},
        {"../x", false},
        {"..\\x", false},
        {"x/../../y", false},
        {"a/b/../../..", false},
        {"\\x", false},
        {"/x", false},
        {"C:\\x", false},
        {"C:x", false},  // drive-relative still names another drive
        {"a:b", false},
        {"//srv/s", false},
        {"\\\\srv\\s\\x", false},
        {"\\\\server", false},  // a root
        {"\\\\?\\C:\\x", false},
        {"\\\\.\\COM1", false},
        {"x\0y"sv, false},
    };
    for (const auto& [path, enclosed] : cases) {
        EXPECT_EQ(is_enclosed_relative(path), enclosed) << path;
    }
}

TEST(WindowsPathFolderMark, EitherSeparatorAtTheEnd) {
    // Both separators mark a folder on every platform, so a name written with a backslash is
    // judged the same on a Linux build.
    EXPECT_TRUE(ends_with_separator("objects/"));
    EXPECT_TRUE(ends_with_separator("objects\\"));
    EXPECT_FALSE(ends_with_separator("objects"));
    EXPECT_FALSE(ends_with_separator(""));
}

}  // namespace
}  // namespace tarvels::windows_path
