// The five cache commands through the program's dispatcher, as the page calls them.
#include "commands/cache_commands.h"

#include <gtest/gtest.h>

#include "cache/cache_inspection.h"
#include "cache/quarantine.h"
#include "cache_fixture.h"
#include "testing/invoke.h"

namespace tarvels::commands {
namespace {

namespace fs = std::filesystem;

class CacheCommands : public ::testing::Test {
  protected:
    cachetest::Workspace w;

    InvokeReply call(std::string name, Json args = Json::object()) {
        std::optional<InvokeReply> got =
            testing::invoke_command(&w.state, std::move(name), std::move(args));
        EXPECT_TRUE(got.has_value());
        return got.value_or(InvokeReply{});
    }
    static std::string payload(const AppError& e) {
        return error_payload_json(to_error_payload(e)).dump();
    }
};

TEST_F(CacheCommands, InspectQuarantineListRestoreDelete) {
    testing::write_file(w.category("cache") / "a", "12345");
    testing::write_file(w.category("server-cache") / "b", "12");

    InvokeReply r = call("inspect_cache");
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json,
              R"({"totalSizeBytes":7,"categories":[)"
              R"({"id":"cache","label":"Cache principal","sizeBytes":5,"exists":true},)"
              R"({"id":"server_cache","label":"Cache serveur","sizeBytes":2,"exists":true},)"
              R"({"id":"server_cache_private","label":"Cache serveur privé","sizeBytes":0,)"
              R"("exists":false}]})");

    r = call("quarantine_cache", {{"category", "cache"}});
    ASSERT_TRUE(r.ok) << r.json;
    const Json moved = Json::parse(r.json);
    std::vector<std::string> keys;
    for (const auto& [key, value] : moved.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "category", "sizeBytes", "createdAt",
                                              "restoredAt", "deletedAt"}));
    EXPECT_EQ(moved["category"], "cache");
    EXPECT_EQ(moved["sizeBytes"], 5);
    EXPECT_TRUE(moved["restoredAt"].is_null());
    const std::string id = moved["id"];
    EXPECT_TRUE(cachetest::is_empty_dir(w.category("cache")));

    r = call("list_quarantine");
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "[" + moved.dump() + "]");

    r = call("restore_quarantine", {{"id", id}});
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_TRUE(Json::parse(r.json)["restoredAt"].is_string());
    EXPECT_EQ(testing::read_file(w.category("cache") / "a"), "12345");

    r = call("quarantine_cache", {{"category", "server_cache"}});
    ASSERT_TRUE(r.ok) << r.json;
    const std::string second = Json::parse(r.json)["id"];
    r = call("delete_quarantine", {{"id", second}});
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_TRUE(Json::parse(r.json)["deletedAt"].is_string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.entry_folder(second))));

    r = call("list_quarantine");
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(Json::parse(r.json).size(), 2u);
}

TEST_F(CacheCommands, RefusalsComeBackAsPayloadsOrArgumentTexts) {
    EXPECT_EQ(call("quarantine_cache", {{"category", "Cache"}}).json,
              payload(AppError::validation(cache::kQuarantineUnknownCategory)));
    EXPECT_EQ(call("restore_quarantine", {{"id", "abc"}}).json,
              payload(AppError::validation(cache::kQuarantineInvalidId)));
    EXPECT_EQ(call("delete_quarantine", {{"id", "abc"}}).json,
              payload(AppError::validation(cache::kQuarantineInvalidId)));

    fs::create_directories(w.category("cache"));
    cachetest::make_link(w.tmp.path(), w.category("cache") / "j");
    const InvokeReply linked = call("inspect_cache");
    EXPECT_FALSE(linked.ok);
    EXPECT_EQ(linked.json, payload(AppError::path(cache::kCacheLinkRefused)));

    w.save_data_folder(std::nullopt);
    const std::string required = payload(AppError::validation(cache::kCacheDataFolderRequired));
    EXPECT_EQ(call("inspect_cache").json, required);
    EXPECT_EQ(call("quarantine_cache", {{"category", "cache"}}).json, required);
    // The other three need no data folder.
    EXPECT_EQ(call("list_quarantine"), InvokeReply::resolved_with("[]"));

    // Unreadable arguments are the shell's plain text; the body does not run.
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"quarantine_cache", Json::object()},
             {"quarantine_cache", {{"category", 1}}},
             {"restore_quarantine", Json::object()},
             {"delete_quarantine", {{"id", nullptr}}},
         }) {
        const InvokeReply r = call(name, args);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(Json::parse(r.json).is_string()) << r.json;
    }
}

}  // namespace
}  // namespace tarvels::commands
