// The dispatcher arms of export_profile and import_profile: arguments read by key, replies
// written with their keys in order, errors sent as the error payload.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "commands/dispatcher.h"
#include "db/app_state.h"
#include "db/database.h"
#include "lib/app_paths.h"
#include "profiles/profile_store.h"
#include "testing/temp_dir.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Answer {
    bool ok;
    Json value;
};

class ArchiveCommands : public ::testing::Test {
  protected:
    testing::TempDir tmp;
    AppState state = [&] {
        AppPaths paths = *build_app_paths(tmp / "data");
        DatabaseFile database = *open_database(paths.database);
        return AppState{std::move(paths), std::move(database)};
    }();

    Answer call(std::string name, Json args) {
        std::optional<commands::InvokeReply> reply;
        commands::InvokeCall c;
        c.name = std::move(name);
        c.args = std::move(args);
        c.state = &state;
        c.reply = [&](commands::InvokeReply r) { reply = std::move(r); };
        EXPECT_TRUE(commands::invoke_handler(std::move(c)));
        if (!reply) throw std::runtime_error("no reply");
        if (!reply->ok && reply->json.front() != '{') return {false, Json(reply->json)};
        return {reply->ok, Json::parse(reply->json)};
    }
};

TEST_F(ArchiveCommands, ExportThenImportThroughTheDispatcher) {
    const Profile p = *insert_profile(
        state.database, ProfileInput{.name = "Alpha", .notes = "", .favorite = false});
    const std::string destination = (tmp / "Alpha.TARVEL").string();

    const Answer exported =
        call("export_profile", {{"profileId", p.id}, {"destination", destination}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    EXPECT_EQ(exported.value.dump(), R"({"path":")" + destination + R"(","sizeBytes":)" +
                                         std::to_string(fs::file_size(destination)) + "}");

    const Answer imported = call("import_profile", {{"source", destination}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    ASSERT_EQ(imported.value.size(), 2u);
    EXPECT_EQ(imported.value.begin().key(), "profile");
    EXPECT_EQ(imported.value["profile"]["name"], "Alpha \u2014 importé");
    EXPECT_EQ(imported.value["warnings"], Json::array());

    const Answer refused = call("import_profile", {{"source", (tmp / "absent").string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "IMPORT_ERROR");
    EXPECT_EQ(refused.value["message"], "L’archive de profil est introuvable.");

    const Answer network =
        call("export_profile",
             {{"profileId", p.id}, {"destination", "/" + tmp.path().string() + "/x.tarvel"}});
    EXPECT_EQ(network.value["code"], "UNSAFE_PATH");

    // A missing argument is the shell's plain-text rejection, before any work.
    const Answer unread = call("export_profile", {{"profileId", p.id}});
    EXPECT_FALSE(unread.ok);
    EXPECT_TRUE(unread.value.is_string());
}

}  // namespace
}  // namespace tarvels
