// `import_cover` and `resolve_cover` through the program's dispatcher table, as the page
// calls them: the reply's exact form, the profile's cover after success and after each
// kind of failure, and the resolution of covers that outlive their profile.
#include "commands/cover_commands.h"

#include <gtest/gtest.h>

#include "covers/cover_store.h"
#include "covers/picture_fixtures.h"
#include "platform/platform.h"
#include "testing/invoke.h"
#include "testing/temp_dir.h"

namespace tarvels::commands {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Drives the cover commands against a real database and real files under a temporary folder. Setup
// has to run in its order: the paths give the database its place, the open database takes the
// profile row 'p1', and a small PNG is written as the picture to import. The tests send JSON
// arguments through the dispatcher, then look past the reply at the profile row and the covers
// folder to see what changed. The last test calls the profile update directly, without the
// dispatcher.
class CoverCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        auto paths = build_app_paths(tmp / "data");
        ASSERT_TRUE(paths.has_value());
        state.paths = *paths;
        auto db = open_database(state.paths.database);
        ASSERT_TRUE(db.has_value()) << debug_text(db.error());
        state.database = *db;
        auto c = state.database.connect();
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(c->execute("INSERT INTO profiles (id, name, slug, created_at, updated_at) "
                               "VALUES ('p1', 'Course', 'course', 't0', 't0')")
                        .has_value());
        picture = tmp / "pictures" / "cover.png";
        write_file(picture, testing::png_file(testing::solid_rgb(320, 180, testing::kBlue)));
    }

    // A command that gives no reply comes back as a default-constructed InvokeReply, so callers
    // can read the fields without checking an optional.
    InvokeReply call(std::string name, Json args) {
        std::optional<InvokeReply> got =
            testing::invoke_command(&state, std::move(name), std::move(args));
        return got.value_or(InvokeReply{});
    }

    // Gives nullopt both for a profile without a cover and for a failed lookup; the EXPECT marks
    // the second case as a test failure.
    std::optional<std::string> cover_of(const std::string& profile_id) {
        auto profile = find_profile(state.database, profile_id);
        EXPECT_TRUE(profile.has_value());
        return profile ? profile->cover_asset_id : std::nullopt;
    }

    // A folder that cannot be listed also counts as 0, so only a count above zero proves that the
    // listing worked.
    std::size_t cover_count() {
        auto names = platform::os().list_dir(state.paths.covers);
        return names ? names->size() : 0;
    }

    // Members are destroyed in reverse order, so the state, with its database, goes before the
    // temporary folder it lives in.
    TempDir tmp;
    AppState state;
    fs::path picture;
};

TEST_F(CoverCommands, ImportStoresTheCoverAndGivesItToTheProfile) {
    InvokeReply reply =
        call("import_cover", Json{{"profileId", "p1"}, {"source", picture.string()}});
    ASSERT_TRUE(reply.ok) << reply.json;
    const Json asset = Json::parse(reply.json);
    const std::string id = asset["id"];
    // Comparing the whole text fixes the key order and rules out extra keys, which a comparison of
    // parsed values would not do for the order. The 320 by 180 source is enlarged four times to
    // 1280 by 720.
    EXPECT_EQ(reply.json, R"({"id":")" + id + R"(","path":")" + (state.paths.covers / id).string() +
                              R"(","width":1280,"height":720})");
    EXPECT_EQ(cover_of("p1"), id);

    InvokeReply resolved = call("resolve_cover", Json{{"assetId", id}});
    ASSERT_TRUE(resolved.ok) << resolved.json;
    // The reply is a bare JSON string holding the path, not an object.
    EXPECT_EQ(resolved.json, Json((state.paths.covers / id).string()).dump());

    // The cover outlives its profile.
    auto c = state.database.connect();
    ASSERT_TRUE(c->execute("DELETE FROM profiles WHERE id = 'p1'").has_value());
    EXPECT_TRUE(call("resolve_cover", Json{{"assetId", id}}).ok);
}

TEST_F(CoverCommands, AnUnknownProfileFailsAfterTheFileIsStored) {
    InvokeReply reply =
        call("import_cover", Json{{"profileId", "nobody"}, {"source", picture.string()}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(Json::parse(reply.json)["message"], "Profil introuvable.");
    // The one file left behind shows that the picture is stored before the profile is looked up,
    // and that the failure does not remove it.
    EXPECT_EQ(cover_count(), 1u);
}

TEST_F(CoverCommands, ARefusedPictureLeavesTheProfileCoverAsItWas) {
    // A first import gives the profile an id to lose. Starting from no cover, a failure that
    // cleared the column would go unnoticed.
    ASSERT_TRUE(call("import_cover", Json{{"profileId", "p1"}, {"source", picture.string()}}).ok);
    const auto before = cover_of("p1");

    const fs::path gif = tmp / "pictures" / "anim.gif";
    write_file(gif, testing::gif_file(100, 100));
    InvokeReply reply = call("import_cover", Json{{"profileId", "p1"}, {"source", gif.string()}});
    ASSERT_FALSE(reply.ok);
    const Json payload = Json::parse(reply.json);
    EXPECT_EQ(payload["code"], "VALIDATION_ERROR");
    EXPECT_EQ(payload["message"], "Format d’image non pris en charge.");
    EXPECT_EQ(cover_of("p1"), before);
}

TEST_F(CoverCommands, ResolveRefusesMalformedAndMissingIds) {
    // The first three ids fail on their form. The last two have an acceptable form, even "..", and
    // fail only when the file is looked for, hence the other message.
    const std::pair<std::string, const char*> cases[] = {
        {"", "Identifiant de couverture invalide."},
        {std::string(129, 'a'), "Identifiant de couverture invalide."},
        {"../tarvels.sqlite", "Identifiant de couverture invalide."},
        {std::string(64, 'f') + ".webp", "Couverture introuvable."},
        {"..", "Couverture introuvable."},
    };
    for (const auto& [id, message] : cases) {
        InvokeReply reply = call("resolve_cover", Json{{"assetId", id}});
        ASSERT_FALSE(reply.ok) << id;
        EXPECT_EQ(Json::parse(reply.json)["message"], message) << id;
    }
    // An argument of another type is the shell's plain-text refusal.
    InvokeReply wrong = call("resolve_cover", Json{{"assetId", 7}});
    ASSERT_FALSE(wrong.ok);
    // Failures of the command itself are objects with a message, as above; this one is a plain
    // string.
    EXPECT_TRUE(Json::parse(wrong.json).is_string());
}

TEST_F(CoverCommands, SetProfileCoverChecksTheProfileThenTheId) {
    // Both arguments are bad here, so the message tells which check runs first.
    auto unknown = set_profile_cover(state.database, "nobody", "bad/id");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text, "Profil introuvable.");

    auto malformed = set_profile_cover(state.database, "p1", "bad/id");
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().text, "Identifiant de couverture invalide.");
    EXPECT_EQ(cover_of("p1"), std::nullopt);

    // No such cover was ever stored: the id is checked for its form, not for a file behind it.
    auto set = set_profile_cover(state.database, "p1", "any-id.webp");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->cover_asset_id, "any-id.webp");
}

}  // namespace
}  // namespace tarvels::commands
