// The five cache commands through the program's dispatcher, as the page calls them, and
// with an apply of a visual pack on a whole FiveM installation saved in either form.
#include "commands/cache_commands.h"

#include <gtest/gtest.h>

#include "cache/cache_inspection.h"
#include "cache/quarantine.h"
#include "cache_fixture.h"
#include "settings/discovery.h"
#include "settings/settings.h"
#include "support/uuid.h"
#include "testing/invoke.h"

namespace tarvels::commands {
namespace {

namespace fs = std::filesystem;

class CacheCommands : public ::testing::Test {
  protected:
    cachetest::Workspace w;

    // An empty optional fails the test but does not end it: the caller goes on with a default
    // reply, so its own checks fail too instead of an empty optional being dereferenced.
    InvokeReply call(std::string name, Json args = Json::object()) {
        std::optional<InvokeReply> got =
            testing::invoke_command(&w.state, std::move(name), std::move(args));
        EXPECT_TRUE(got.has_value());
        return got.value_or(InvokeReply{});
    }
    // Gives the expected refusal as text, made by the program's own error conversion. Tests
    // compare it with the whole reply, so a difference in any member fails them.
    static std::string payload(const AppError& e) {
        return error_payload_json(to_error_payload(e)).dump();
    }
};

// The steps build on each other: the main cache goes out and comes back, then the server cache
// goes out and is deleted, and the last listing must still know both entries.
TEST_F(CacheCommands, InspectQuarantineListRestoreDelete) {
    // Five bytes here and two below give the total of 7. The third category's folder is not
    // created, which is why its entry reads size 0 and `exists` false.
    testing::write_file(w.category("cache") / "a", "12345");
    testing::write_file(w.category("server-cache") / "b", "12");

    InvokeReply r = call("inspect_cache");
    ASSERT_TRUE(r.ok) << r.json;
    // Compared as raw text and not as parsed JSON, so member order, spacing and the accented label
    // are part of what is checked.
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
    // Collects the members in the order the reply gives them. The expected order is not
    // alphabetical, so this needs a Json type that keeps insertion order.
    for (const auto& [key, value] : moved.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "category", "sizeBytes", "createdAt",
                                              "restoredAt", "deletedAt"}));
    EXPECT_EQ(moved["category"], "cache");
    EXPECT_EQ(moved["sizeBytes"], 5);
    EXPECT_TRUE(moved["restoredAt"].is_null());
    const std::string id = moved["id"];
    // Quarantining takes the contents away but must leave the category folder itself in place,
    // empty.
    EXPECT_TRUE(cachetest::is_empty_dir(w.category("cache")));

    r = call("list_quarantine");
    ASSERT_TRUE(r.ok) << r.json;
    // The listing must show the entry exactly as the quarantine command returned it, as an array
    // of one.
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
    // `symlink_status` looks at the entry itself. A plain `exists` follows links and would report
    // a leftover dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.entry_folder(second))));

    r = call("list_quarantine");
    ASSERT_TRUE(r.ok) << r.json;
    // Restored and deleted entries both stay in the listing, told apart by their timestamps;
    // neither command removes the record.
    EXPECT_EQ(Json::parse(r.json).size(), 2u);
}

TEST_F(CacheCommands, RefusalsComeBackAsPayloadsOrArgumentTexts) {
    // Category ids match by exact case: "Cache" is unknown although "cache" is valid.
    EXPECT_EQ(call("quarantine_cache", {{"category", "Cache"}}).json,
              payload(AppError::validation(cache::kQuarantineUnknownCategory)));
    EXPECT_EQ(call("restore_quarantine", {{"id", "abc"}}).json,
              payload(AppError::validation(cache::kQuarantineInvalidId)));
    EXPECT_EQ(call("delete_quarantine", {{"id", "abc"}}).json,
              payload(AppError::validation(cache::kQuarantineInvalidId)));

    // Nothing has been written in this test yet, so the folder must be made before a link can be
    // put in it. The link leads to the workspace's own root, a folder that contains the link. One
    // link inside a cache must refuse the whole inspection rather than be skipped or followed.
    fs::create_directories(w.category("cache"));
    cachetest::make_link(w.tmp.path(), w.category("cache") / "j");
    const InvokeReply linked = call("inspect_cache");
    EXPECT_FALSE(linked.ok);
    EXPECT_EQ(linked.json, payload(AppError::path(cache::kCacheLinkRefused)));

    // The link from the previous step is still on disk. The answer must nevertheless change to the
    // missing data folder, so the setting is checked before the disk is looked at.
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
        // The rows cover a missing argument, a wrong type and a null. The refusal is a JSON string
        // value, so it still parses.
        EXPECT_TRUE(Json::parse(r.json).is_string()) << r.json;
    }
}

// A FiveM folder installed the standard way (FiveM.exe beside FiveM.app, the caches and the
// user's own `mods` in FiveM.app), a pack folder, and the settings saved through the
// command with either form of the FiveM folder.
struct Installation {
    cachetest::Workspace w;
    // Must stay declared after `w`: members are initialised in declaration order, and this one
    // reads `w.tmp`.
    fs::path pack = w.tmp / "packs" / "A";

    // Lays out caches with known sizes: 5 + 3 = 8 bytes in the main cache and 2 in the server
    // cache, 10 in all. The tests below rely on these numbers, so a file added here changes their
    // expected totals.
    explicit Installation(bool setting_is_app) {
        testing::write_file(w.fivem / "FiveM.exe", "MZ");
        testing::write_file(w.app / "CitizenFX.ini", "[Game]\n");
        testing::write_file(w.category("cache") / "db" / "index.bin", "12345");
        testing::write_file(w.category("cache") / "blob", "abc");
        testing::write_file(w.category("server-cache") / "s", "12");
        testing::write_file(w.app / "mods" / "mine.rpf", "mine");
        testing::write_file(pack / "mods" / "pack.rpf", "pack");
        fs::create_directories(pack / "plugins");
        // Comes last because saving is refused for a folder without FiveM's markers, so the files
        // must already exist. A constructor cannot use gtest's ASSERT macros, so a failed save is
        // recorded and the test goes on.
        const InvokeReply saved = call("save_settings", {{"settings", settings(setting_is_app)}});
        EXPECT_TRUE(saved.ok) << saved.json;
    }

    // The complete settings object as the save command takes it. Only the FiveM folder varies; the
    // pack root is the parent of `pack`, not the pack itself.
    Json settings(bool setting_is_app) const {
        return {{"setupComplete", false},
                {"fivemExecutable", nullptr},
                {"fivemDataDirectory", (setting_is_app ? w.app : w.fivem).string()},
                {"gtaDirectory", nullptr},
                {"visualPackRoot", (w.tmp / "packs").string()},
                {"language", "fr"},
                {"cachePolicy", "never"}};
    }
    InvokeReply call(std::string name, Json args = Json::object()) const {
        std::optional<InvokeReply> got =
            testing::invoke_command(&w.state, std::move(name), std::move(args));
        EXPECT_TRUE(got.has_value());
        return got.value_or(InvokeReply{});
    }
    // The reply's value; a refusal fails the test.
    Json value(std::string name, Json args = Json::object()) const {
        // After a refusal the caller receives a null Json and goes on. Use `call` where a refusal
        // is the expected outcome.
        const InvokeReply r = call(std::move(name), std::move(args));
        EXPECT_TRUE(r.ok) << r.json;
        return r.ok ? Json::parse(r.json) : Json();
    }
    // What lies in the FiveM folder, the packs and the quarantine (not the database).
    std::vector<std::string> disk() const {
        std::vector<std::string> out;
        for (const fs::path& root : {w.tmp / "FiveM", w.tmp / "packs", w.state.paths.quarantine}) {
            for (std::string& line : cachetest::tree_listing(root)) {
                // The root's name goes in front because the same relative path, such as `mods`,
                // can occur under more than one root.
                out.push_back(root.filename().string() + ": " + std::move(line));
            }
        }
        return out;
    }
    std::string quarantine(const char* category) const {
        return value("quarantine_cache", {{"category", category}}).value("id", "");
    }
    // A profile whose pack is A, applied through the commands.
    InvokeReply apply_pack() const {
        // The profile and the pack must exist before they can be joined, and the pack must be
        // assigned before the apply. These three steps go through `value` and have to succeed; the
        // apply goes through `call`, so a test can expect it to be refused.
        const std::string profile = value("create_profile", {{"input",
                                                              {{"name", "P"},
                                                               {"notes", nullptr},
                                                               {"serverLabel", nullptr},
                                                               {"serverTarget", nullptr},
                                                               {"pureMode", nullptr},
                                                               {"gameBuild", nullptr},
                                                               {"restorePolicy", "keep_profile"},
                                                               {"favorite", false}}}})
                                        .value("id", "");
        const std::string pack_id =
            value("create_visual_pack", {{"name", "A"}, {"rootPath", pack.string()}})
                .value("id", "");
        value("assign_visual_pack", {{"profileId", profile}, {"packId", pack_id}});
        return call("apply_profile", {{"profileId", profile}});
    }
};

TEST(CacheCommandsOnAnInstallation, BothFormsOfTheFiveMFolderReachFiveMApp) {
    for (const bool setting_is_app : {false, true}) {
        SCOPED_TRACE(setting_is_app ? "FiveM.app itself" : "the FiveM folder");
        Installation i(setting_is_app);
        const cachetest::Workspace& w = i.w;
        // Listed before anything moves, as the reference for both the quarantined copy and the
        // restored folder.
        const auto cache_before = cachetest::tree_listing(w.category("cache"));

        const Json inspected = i.value("inspect_cache");
        EXPECT_EQ(inspected["totalSizeBytes"], 10);
        EXPECT_EQ(inspected["categories"][0]["sizeBytes"], 8);
        EXPECT_EQ(inspected["categories"][1]["sizeBytes"], 2);
        // The private server cache was never created by the installation, so it adds nothing to
        // the 10 bytes.
        EXPECT_EQ(inspected["categories"][2]["exists"], false);

        // Out and back, byte for byte.
        const std::string moved = i.quarantine("cache");
        EXPECT_TRUE(cachetest::is_empty_dir(w.category("cache")));
        EXPECT_EQ(cachetest::tree_listing(w.payload(moved)), cache_before);
        // 10 - 8 = 2: quarantined bytes no longer count as cache.
        EXPECT_EQ(i.value("inspect_cache")["totalSizeBytes"], 2);
        EXPECT_TRUE(i.value("restore_quarantine", {{"id", moved}})["restoredAt"].is_string());
        EXPECT_EQ(cachetest::tree_listing(w.category("cache")), cache_before);

        const std::string deleted = i.quarantine("server_cache");
        EXPECT_TRUE(i.value("delete_quarantine", {{"id", deleted}})["deletedAt"].is_string());
        EXPECT_FALSE(fs::exists(fs::symlink_status(w.entry_folder(deleted))));
        EXPECT_TRUE(cachetest::is_empty_dir(w.category("server-cache")));

        // The pack is linked inside FiveM.app, where the user's own mods were taken from.
        const InvokeReply applied = i.apply_pack();
        ASSERT_TRUE(applied.ok) << applied.json;
        // `read_symlink` returns the target as stored, so the link must hold the resolved path of
        // the pack's folder, not merely lead there.
        EXPECT_EQ(fs::read_symlink(w.app / "mods"), fs::canonical(i.pack / "mods"));
        EXPECT_EQ(fs::read_symlink(w.app / "plugins"), fs::canonical(i.pack / "plugins"));
        // The user's own mods are not lost to the link: they are moved into `native` under the
        // pack root.
        EXPECT_EQ(testing::read_file(w.tmp / "packs" / "native" / "mods" / "mine.rpf"), "mine");
        // Would exist if the folder name were appended to a setting that already is FiveM.app. The
        // next line covers the opposite slip, linking beside FiveM.app when the outer folder is
        // saved.
        EXPECT_FALSE(fs::exists(fs::symlink_status(w.app / "FiveM.app")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(w.fivem / "mods")));
    }
}

TEST(CacheCommandsOnAnInstallation, AFolderWithNeitherIsRefusedBeforeAnythingChanges) {
    Installation i(false);
    // Has FiveM.exe and a `mods` folder but no FiveM.app, so the executable alone must not be
    // enough to accept it.
    const fs::path bare = i.w.tmp / "Bare";
    testing::write_file(bare / "FiveM.exe", "MZ");
    testing::write_file(bare / "mods" / "x", "x");
    Json settings = i.settings(false);
    settings["fivemDataDirectory"] = bare.string();
    const std::string markers =
        error_payload_json(to_error_payload(AppError::validation(kFivemMarkersMissing))).dump();
    EXPECT_EQ(i.call("save_settings", {{"settings", settings}}).json, markers);
    // Saved while it was FiveM's; then FiveM.app was taken away.
    AppSettings stored = default_settings();
    stored.fivem_data_directory = bare;
    stored.visual_pack_root = i.w.tmp / "packs";
    // Written straight to the database, because the save command has just refused this same
    // folder.
    testing::ok(persist_settings(i.w.state.database, stored));

    const auto before = i.disk();
    // `disk` does not list `Bare`, so it needs a snapshot of its own.
    const auto bare_before = cachetest::tree_listing(bare);
    EXPECT_EQ(i.call("inspect_cache").json, markers);
    EXPECT_EQ(i.call("quarantine_cache", {{"category", "cache"}}).json, markers);
    // Creating the profile and the pack still works with the unusable folder; only the final apply
    // is refused.
    const InvokeReply applied = i.apply_pack();
    EXPECT_FALSE(applied.ok);
    EXPECT_EQ(applied.json, markers);
    EXPECT_EQ(i.disk(), before);
    EXPECT_EQ(cachetest::tree_listing(bare), bare_before);
}

TEST(CacheCommandsOnAnInstallation, ALinkOrSpecialEntryAtAnyFolderOnTheWayIsRefused) {
    struct Case {
        const char* name;
        bool setting_is_app;
        // A function and not a path, because each case's workspace exists only once its
        // installation has been built in the loop.
        fs::path (*level)(const cachetest::Workspace&);
    };
    // The lambdas capture nothing, so they convert to function pointers. Each must return
    // `fs::path` by value, as the conversion needs the exact return type.
    const std::vector<Case> cases = {
        {"the FiveM folder", false, [](auto& w) { return w.fivem; }},
        {"FiveM.app below it", false, [](auto& w) { return w.app; }},
        {"data below it", false, [](auto& w) { return w.app / "data"; }},
        {"FiveM.app saved itself", true, [](auto& w) { return w.app; }},
        {"data below the saved FiveM.app", true, [](auto& w) { return w.app / "data"; }},
    };
    const std::string link =
        error_payload_json(to_error_payload(AppError::path(cache::kCacheLinkRefused))).dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation i(c.setting_is_app);
        const cachetest::Workspace& w = i.w;
        // Made while the folders are still real, so that the restore below has an entry to refuse.
        // The snapshot follows it and therefore includes that entry.
        const std::string taken = i.quarantine("server_cache");
        const auto before = i.disk();

        // The folder moves aside and a link to it takes its place.
        const fs::path level = c.level(w);
        // Joined as a string to get a sibling, `data` becoming `data-real`; the path operator `/`
        // would give a child instead.
        const fs::path aside = level.string() + "-real";
        fs::rename(level, aside);
        cachetest::make_link(aside, level);
        EXPECT_EQ(i.call("inspect_cache").json, link);
        EXPECT_EQ(i.call("quarantine_cache", {{"category", "cache"}}).json, link);
        EXPECT_EQ(i.call("restore_quarantine", {{"id", taken}}).json, link);
        // `fs::remove` deletes the link and not the folder behind it, which frees the name for the
        // real folder.
        fs::remove(level);
        fs::rename(aside, level);
        // Compared only after the folder is back under its name, since the swap itself would show
        // in the listing. What remains would be changes made by the three refused commands.
        EXPECT_EQ(i.disk(), before);

        // Any other special entry where a folder belongs is refused as well.
        if (level.filename() == "data") {
            fs::rename(level, aside);
            cachetest::make_fifo(level);
            EXPECT_EQ(
                i.call("inspect_cache").json,
                error_payload_json(to_error_payload(AppError::path(cache::kCacheReparseRefused)))
                    .dump());
            fs::remove(level);
            fs::rename(aside, level);
        }
        // The earlier refusals must not have used up the entry: with the real folders back, the
        // same id restores normally.
        EXPECT_TRUE(i.value("restore_quarantine", {{"id", taken}})["restoredAt"].is_string());
        EXPECT_EQ(testing::read_file(w.category("server-cache") / "s"), "12");
    }
}

// A quarantine made while caches were looked up beside FiveM.app (as earlier versions did)
// goes back to the folder it was taken from; the caches under FiveM.app stay where they are.
TEST(CacheCommandsOnAnInstallation, AQuarantineFromTheEarlierPlaceGoesBackThere) {
    Installation i(false);
    const cachetest::Workspace& w = i.w;
    // Beside FiveM.app, not inside it, so this is a different folder from the current main cache.
    const fs::path old_place = w.fivem / "data" / "cache";
    testing::write_file(old_place / "old.bin", "old bytes");
    const auto old_before = cachetest::tree_listing(old_place);
    const auto app_before = cachetest::tree_listing(w.app);
    // The row and the move as that version made them.
    const std::string id = new_uuid_v7();
    // The entry folder comes first because a rename creates no missing parent folders.
    fs::create_directories(w.entry_folder(id));
    fs::rename(old_place, w.payload(id));
    // The rename took the folder itself away, so an empty one is put back, as a quarantine leaves
    // it.
    fs::create_directory(old_place);
    // Values go in by column position, so a change to the table must be followed here. The 9 is
    // the length of "old bytes", and the restore must use the original path stored in this row.
    w.exec(
        "INSERT INTO cache_quarantine VALUES (?1, 'cache', ?2, ?3, 9, "
        "'2026-01-01T00:00:00+00:00', NULL, NULL)",
        id, old_place.string(), w.payload(id).string());

    EXPECT_EQ(i.value("inspect_cache")["totalSizeBytes"], 10) << "FiveM.app's caches only";
    EXPECT_TRUE(i.value("restore_quarantine", {{"id", id}})["restoredAt"].is_string());
    EXPECT_EQ(cachetest::tree_listing(old_place), old_before);
    EXPECT_EQ(cachetest::tree_listing(w.app), app_before);
}

}  // namespace
}  // namespace tarvels::commands
