// The two settings commands through the dispatcher, as the page calls them: the plain-text
// rejection of an unreadable argument, the error payload of a refused save, and the
// replies written as JSON.
#include "commands/settings_commands.h"

#include <gtest/gtest.h>

#include "settings/discovery.h"
#include "settings/fixtures.h"
#include "settings/settings.h"
#include "testing/invoke.h"
#include "testing/temp_dir.h"

namespace tarvels::commands {
namespace {

namespace fs = std::filesystem;
using settings_testing::make_fivem_install;
using settings_testing::make_gta_install;
using settings_testing::ScopedEnv;
using testing::TempDir;

// Unsets the two folder variables and points the Wine prefix at a path that is not meant to exist,
// so that installations on the host machine do not show up through them. A test that wants one
// found sets its own variable on top.
class SettingsCommands : public ::testing::Test {
  protected:
    // Declared first and so destroyed last: the database file that SetUp opens lies in this
    // folder, and state has to go before the folder does.
    TempDir tmp;
    AppState state;
    ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    ScopedEnv programs{"ProgramFiles", std::nullopt};
    ScopedEnv prefix{"WINEPREFIX", "/nonexistent/wine-prefix"};

    // A fatal assertion here makes GoogleTest skip the test body, so the tests can use
    // state.database without checking it again.
    void SetUp() override {
        auto db = open_database(tmp / "tarvels.sqlite");
        ASSERT_TRUE(db) << debug_text(db.error());
        state.database = *db;
    }

    // Calls through the program's own table, as the shell does.
    std::optional<InvokeReply> call(std::string name, Json args, bool with_state = true) {
        // Without state the dispatcher gets a null pointer, which separates commands that work on
        // their own from those that need the database.
        std::optional<InvokeReply> got = testing::invoke_command(with_state ? &state : nullptr,
                                                                 std::move(name), std::move(args));
        return got;
    }
    static Json parsed(const InvokeReply& r) { return Json::parse(r.json); }
};

TEST_F(SettingsCommands, RefreshDiscoveryNeedsNoStateAndIgnoresArguments) {
    make_fivem_install(tmp / "Local" / "FiveM");
    // Nested inside the fixture's own guard: it finds the variable unset and unsets it again on
    // scope exit, before the fixture puts the outside value back. The dispatched and the direct
    // refresh_discovery both run while it is alive, so their texts can be compared.
    ScopedEnv set_local("LOCALAPPDATA", (tmp / "Local").string());
    auto reply = call("refresh_discovery", Json{{"unexpected", 1}}, /*with_state=*/false);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok) << reply->json;
    EXPECT_EQ(reply->json, to_reply_json(refresh_discovery()).dump());
    Json report = parsed(*reply);
    EXPECT_EQ(report["fivem"][0]["valid"], true);
    // Finding nothing must still give an array; a missing key or null would compare unequal.
    EXPECT_EQ(report["gta"], Json::array());
}

TEST_F(SettingsCommands, SaveSettingsRoundTrip) {
    make_fivem_install(tmp / "FiveM");
    make_gta_install(tmp / "GTAV");
    fs::create_directory_symlink(tmp / "GTAV", tmp / "gta-link");
    // visualPackRoot is left out and comes back as null. gtaDirectory names an executable behind a
    // link and comes back as the real folder, tmp/GTAV.
    Json settings = {{"setupComplete", true},
                     {"fivemExecutable", (tmp / "FiveM" / "FiveM.exe").string()},
                     {"fivemDataDirectory", (tmp / "FiveM").string()},
                     {"gtaDirectory", (tmp / "gta-link" / "GTA5.exe").string()},
                     {"language", "en"},
                     {"cachePolicy", "never"}};
    auto reply = call("save_settings", Json{{"settings", settings}});
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok) << reply->json;
    // Compared as text, so key order counts. The paths are pasted in unescaped, which holds as
    // long as the temporary folder's path is canonical and has no character that JSON escapes.
    EXPECT_EQ(reply->json, R"({"setupComplete":true,"fivemExecutable":")" +
                               (tmp / "FiveM" / "FiveM.exe").string() +
                               R"(","fivemDataDirectory":")" + (tmp / "FiveM").string() +
                               R"(","gtaDirectory":")" + (tmp / "GTAV").string() +
                               R"(","visualPackRoot":null,"language":"en","cachePolicy":"never"})");
    // The reply must describe what was stored, not what was sent.
    EXPECT_EQ(to_reply_json(*load_settings(state.database)).dump(), reply->json);
}

TEST_F(SettingsCommands, UnreadableSettingsAreThePlainTextRejection) {
    const Json base = {{"setupComplete", false}, {"language", "fr"}, {"cachePolicy", "never"}};
    Json number_language = base;
    number_language["language"] = 1;
    Json missing_policy = base;
    missing_policy.erase("cachePolicy");
    // Reading breaks for a different reason in each entry: a wrong type, a missing required key, a
    // string in place of the record, an argument name that differs in case, and no argument.
    const Json cases[] = {
        Json{{"settings", number_language}},
        Json{{"settings", missing_policy}},
        Json{{"settings", "fr"}},
        Json{{"Settings", base}},
        Json::object(),
    };
    for (const Json& args : cases) {
        auto reply = call("save_settings", args);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        Json rejection = parsed(*reply);
        // The shape tells the two failures apart: a string here, an object with code and message
        // when a readable record is refused.
        ASSERT_TRUE(rejection.is_string()) << args.dump() << " -> " << reply->json;
        EXPECT_NE(rejection.get<std::string>().find("`settings`"), std::string::npos) << rejection;
    }
    // State was passed in all these calls, so a count of zero shows that an unreadable argument
    // stores nothing.
    auto stored = state.database.connect()->query_one(
        "SELECT count(*) FROM app_settings", [](Statement& s) { return s.column_int64(0); });
    EXPECT_EQ(**stored, 0);
}

TEST_F(SettingsCommands, RefusedSaveIsThePayloadObject) {
    const Json settings = {{"setupComplete", true}, {"language", "fr"}, {"cachePolicy", "never"}};
    auto reply = call("save_settings", Json{{"settings", settings}});
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    Json payload = parsed(*reply);
    ASSERT_TRUE(payload.is_object()) << reply->json;
    EXPECT_EQ(payload["code"], "VALIDATION_ERROR");
    EXPECT_EQ(payload["message"], kSetupPathsRequired);

    Json language = settings;
    // With setupComplete still true, the missing paths could be reported instead and hide the
    // language error.
    language["setupComplete"] = false;
    language["language"] = "FR";
    reply = call("save_settings", Json{{"settings", language}});
    EXPECT_EQ(parsed(*reply)["message"], kLanguageInvalid);
}

TEST_F(SettingsCommands, SaveSettingsWithoutStateIsRejectedAsText) {
    // Readable settings that need no paths, so the absent state is the reason left for the
    // rejection.
    const Json settings = {{"setupComplete", false}, {"language", "fr"}, {"cachePolicy", "never"}};
    auto reply = call("save_settings", Json{{"settings", settings}}, /*with_state=*/false);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_TRUE(parsed(*reply).is_string());
}

}  // namespace
}  // namespace tarvels::commands
