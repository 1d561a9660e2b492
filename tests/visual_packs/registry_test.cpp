// The visual-pack register: name and folder checks, the rows, the native pack, removal and
// the assignment to a profile.
#include "visual_packs/visual_pack_registry.h"

#include <gtest/gtest.h>

#include "components/components.h"
#include "pack_fixture.h"

namespace tarvels {
namespace {

using packtest::err;
using packtest::ok;
using packtest::Workspace;
namespace fs = std::filesystem;

// Joins `n` copies of `s`. With "é", two bytes in UTF-8, 64 copies make 128 bytes, which lets the
// tests show that the name limit counts characters and not bytes.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(VisualPackName, AcceptsTrimmedNamesOfOneToSixtyFourCharacters) {
    // The 64 copies of "é" sit exactly on the upper limit and the single "a" on the lower one.
    // Inner spaces, parentheses and a typographic apostrophe are allowed.
    for (const std::string& name : {std::string("  Cinématique  "), repeat("é", 64),
                                    std::string("a"), std::string("Pack d’été (2)")}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(validate_pack_name(name).has_value());
    }
    const AppError invalid = AppError::validation(kPackNameInvalid);
    // Covers blank names, one character over the limit, control characters, reserved punctuation
    // and, last, a lone 0xFF byte that is not valid UTF-8. The tab in "a\tb" stands inside the
    // name, where trimming cannot remove it. The U+0085 literal is split in two because the hex
    // escape would otherwise take the following "b" as another digit.
    for (const std::string& name :
         {std::string(""), std::string(" \t\u3000"), repeat("é", 65), std::string("a:b"),
          std::string("a\tb"),
          std::string("a\xC2\x85"
                      "b"),
          std::string("a\x7f"), std::string("a\\b"), std::string("a/b"), std::string("a*b"),
          std::string("a?b"), std::string("a\"b"), std::string("a<b"), std::string("a>b"),
          std::string("a|b"), std::string("a\xff")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(err(validate_pack_name(name)), invalid);
    }
}

TEST(VisualPackFolder, MustBeALocalExistingFolder) {
    Workspace w;
    const fs::path folder = w.pack_folder("A");
    testing::write_file(w.tmp / "file", "x");
    const AppError missing = AppError::validation(kPackFolderMissing);
    // A relative path, an absent path and a plain file share one refusal. The relative one is not
    // looked up under the workspace, where `packs/A` does exist.
    EXPECT_EQ(err(validate_pack_folder("packs/A")), missing);
    EXPECT_EQ(err(validate_pack_folder(w.tmp / "none")), missing);
    EXPECT_EQ(err(validate_pack_folder(w.tmp / "file")), missing);
    // Two leading separators mark a network share: refused when it exists, unknown when not.
    EXPECT_EQ(err(validate_pack_folder("/" + folder.string())),
              AppError::path(kPackFolderNotLocal));
    EXPECT_EQ(err(validate_pack_folder("//server-that-is-not/share")), missing);
    EXPECT_TRUE(validate_pack_folder(folder).has_value());
}

TEST(VisualPackRegistry, RegistersTrimmedNameAndCanonicalFolder) {
    Workspace w;
    const fs::path folder = w.pack_folder("A");
    // The pack is registered through a symlink, so the `root_path` check below proves that the
    // resolved folder is stored and not the path that was given.
    fs::create_directory_symlink(folder, w.tmp / "via");
    const VisualPackRecord pack =
        ok(register_visual_pack(w.state.database, "  Cinématique  ", w.tmp / "via", false));
    EXPECT_EQ(pack.name, "Cinématique");
    EXPECT_EQ(pack.root_path, folder.string());
    EXPECT_EQ(pack.cover_asset_id, std::nullopt);
    EXPECT_FALSE(pack.is_native);
    // A new pack has one timestamp in both fields, which is why the JSON below can use
    // `created_at` twice.
    EXPECT_EQ(pack.created_at, pack.updated_at);
    EXPECT_EQ(ok(get_visual_pack(w.state.database, pack.id)), pack);
    // Comparing the whole text pins the key names, their order and the null for an unset cover.
    // The folder is inserted unescaped, which works as long as the temporary path holds no quote
    // or backslash.
    EXPECT_EQ(to_reply_json(pack).dump(),
              "{\"id\":\"" + pack.id + "\",\"name\":\"Cinématique\",\"rootPath\":\"" +
                  folder.string() + "\",\"coverAssetId\":null,\"isNative\":false,\"createdAt\":\"" +
                  pack.created_at + "\",\"updatedAt\":\"" + pack.created_at + "\"}");

    // Nothing is unique: the same folder again is a second pack.
    const VisualPackRecord twin =
        ok(register_visual_pack(w.state.database, "Cinématique", folder, false));
    EXPECT_NE(twin.id, pack.id);
    EXPECT_EQ(twin.root_path, pack.root_path);

    // A refused call stores nothing.
    EXPECT_EQ(err(register_visual_pack(w.state.database, "a:b", folder, false)),
              AppError::validation(kPackNameInvalid));
    EXPECT_EQ(err(register_visual_pack(w.state.database, "ok", w.tmp / "none", false)),
              AppError::validation(kPackFolderMissing));
    // The two rows are `pack` and `twin`.
    EXPECT_EQ(ok(select_visual_packs(w.state.database)).size(), 2u);
}

TEST(VisualPackRegistry, ListsTheNativePackFirstThenByName) {
    Workspace w;
    EXPECT_TRUE(ok(select_visual_packs(w.state.database)).empty());
    const fs::path folder = w.pack_folder("A");
    // Packs are added out of order and in mixed case. Plain byte order would put "Beta" before
    // "alpha", so the expected list shows that case is ignored, and the native pack comes first
    // although it is added last.
    ok(register_visual_pack(w.state.database, "Beta", folder, false));
    ok(register_visual_pack(w.state.database, "alpha", folder, false));
    ok(register_visual_pack(w.state.database, "Zèbre", folder, false));
    const fs::path native_root = Workspace::make_dir(w.packs / "native");
    const VisualPackRecord native = ok(ensure_native_pack(w.state.database, native_root));
    EXPECT_EQ(native.name, "Natif");
    EXPECT_TRUE(native.is_native);
    EXPECT_EQ(native.root_path, native_root.string());

    std::vector<std::string> names;
    for (const auto& p : ok(select_visual_packs(w.state.database))) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Natif", "alpha", "Beta", "Zèbre"}));

    // Never a second native pack, even for another root; the root must still be a folder.
    const fs::path other = Workspace::make_dir(w.packs / "other-native");
    // The call with another root returns the record made by the first call, with its original
    // root, so the new path is not adopted.
    EXPECT_EQ(ok(ensure_native_pack(w.state.database, other)), native);
    // The folder is checked even though a native pack is already registered, so a repeated call
    // can still fail.
    EXPECT_EQ(err(ensure_native_pack(w.state.database, w.packs / "none")),
              AppError::validation(kPackFolderMissing));
    // Three ordinary packs and one native pack.
    EXPECT_EQ(ok(select_visual_packs(w.state.database)).size(), 4u);
}

TEST(VisualPackRegistry, RemovesAnyPackButTheNativeOne) {
    Workspace w;
    const fs::path folder = w.pack_folder("A");
    const VisualPackRecord pack = ok(register_visual_pack(w.state.database, "A", folder, false));
    const VisualPackRecord native =
        ok(ensure_native_pack(w.state.database, Workspace::make_dir(w.packs / "native")));
    // Kept so that the component can be compared after its pack is removed.
    const ProfileComponent assigned = ok(set_profile_visual_pack(w.state.database, "p1", pack.id));

    EXPECT_EQ(err(remove_visual_pack(w.state.database, native.id)),
              AppError::validation(kNativePackProtected));
    EXPECT_EQ(err(remove_visual_pack(w.state.database, "unknown")),
              AppError::validation(kPackNotFound));
    ok(remove_visual_pack(w.state.database, pack.id));
    EXPECT_EQ(err(get_visual_pack(w.state.database, pack.id)), AppError::validation(kPackNotFound));
    // The folder and the profile's component stay.
    EXPECT_EQ(packtest::describe(folder), "dir[mods,plugins]");
    const auto components = ok(list_profile_components(w.state.database, "p1"));
    ASSERT_EQ(components.size(), 1u);
    // The component is unchanged and so still names the removed pack. Code that starts from a
    // component must expect its pack id to match no row.
    EXPECT_EQ(components[0], assigned);
}

TEST(VisualPackRegistry, AssignsOnePackPerProfile) {
    Workspace w;
    const fs::path folder = w.pack_folder("A");
    const VisualPackRecord a = ok(register_visual_pack(w.state.database, "A", folder, false));
    const VisualPackRecord b = ok(register_visual_pack(w.state.database, "B", folder, false));

    // With both ids unknown the profile is reported first; the pack is reported once the profile
    // exists.
    EXPECT_EQ(err(set_profile_visual_pack(w.state.database, "nobody", "nothing")),
              AppError::validation(kPackProfileNotFound));
    EXPECT_EQ(err(set_profile_visual_pack(w.state.database, "p1", "nothing")),
              AppError::validation(kPackNotFound));

    const ProfileComponent first = ok(set_profile_visual_pack(w.state.database, "p1", a.id));
    EXPECT_EQ(first.kind, "visual_pack");
    EXPECT_EQ(first.status, "ready");
    EXPECT_TRUE(first.enabled);
    // Switched off on purpose, so that the next assignment is seen to enable the component again.
    ok(toggle_component(w.state.database, "p1", "visual_pack", false));
    const ProfileComponent second = ok(set_profile_visual_pack(w.state.database, "p1", b.id));
    // A new assignment updates the profile's existing component instead of adding one: the id
    // stays, the pack id changes from `a` to `b`, and the count below is still one.
    EXPECT_EQ(second.id, first.id);
    EXPECT_TRUE(second.enabled);
    // The accessor returns a pointer, so it is checked before the next line reads through it.
    ASSERT_NE(second.configuration.visual_pack(), nullptr);
    EXPECT_EQ(second.configuration.visual_pack()->pack_id, b.id);
    EXPECT_EQ(ok(list_profile_components(w.state.database, "p1")).size(), 1u);
}

}  // namespace
}  // namespace tarvels
