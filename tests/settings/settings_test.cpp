// The settings record: its JSON forms, its one row in a real database, and the save
// command's body with real game folders.
#include "settings/settings.h"

#include <functional>

#include <gtest/gtest.h>

#include "lib/path_safety.h"
#include "settings/discovery.h"
#include "settings/fixtures.h"
#include "testing/temp_dir.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using settings_testing::make_fivem_install;
using settings_testing::make_gta_install;
using testing::TempDir;

// Null paths are written out rather than dropped, and the keys stand in the order that the
// positional array form in ReadingRules follows.
constexpr const char* kDefaultsJson =
    R"({"setupComplete":false,"fivemExecutable":null,"fivemDataDirectory":null,)"
    R"("gtaDirectory":null,"visualPackRoot":null,"language":"fr","cachePolicy":"prompt_if_large"})";

// Turns success into "ok", so one comparison with an expected message also fails, with a readable
// text, when a save goes through unexpectedly.
std::string outcome(const Result<AppSettings>& r) {
    return r ? "ok" : r.error().text;
}

// ---- JSON form ----

TEST(SettingsJson, WritesAllKeysInOrder) {
    EXPECT_EQ(*settings_text(default_settings()), kDefaultsJson);

    AppSettings s;
    s.setup_complete = true;
    // The raw literal holds backslashes and quotes so that both need escaping: the backslash and
    // quote before GTA become three backslashes and a quote in the JSON.
    s.gta_directory = fs::path(R"(C:\Games\"GTA V")");
    s.language = "en";
    s.cache_policy = "never";
    EXPECT_EQ(*settings_text(s),
              R"({"setupComplete":true,"fivemExecutable":null,"fivemDataDirectory":null,)"
              R"("gtaDirectory":"C:\\Games\\\"GTA V\"","visualPackRoot":null,"language":"en",)"
              R"("cachePolicy":"never"})");
    EXPECT_EQ(*parse_settings(*settings_text(s)), s);

    // The byte 0xff occurs in no valid UTF-8 text, so this path has no JSON form and the writer
    // must fail rather than replace the byte.
    s.visual_pack_root = fs::path("/packs/\xff");
    EXPECT_FALSE(settings_text(s));
}

TEST(SettingsJson, ReadingRules) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // Reading checks shape, not meaning: language "FR" and policy "always" are read here, while
    // save_settings refuses both. An array is taken by position and needs all seven fields, so the
    // one with six fails on its length. A repeated key is an error even when both values have the
    // right type, and so is text after the closing brace.
    const Case cases[] = {
        // Absent and null paths, unknown keys, any language text: all read.
        {R"({"setupComplete":false,"language":"FR","cachePolicy":"always","extra":[1]})", ""},
        {R"({"cachePolicy":"never","language":"en","setupComplete":true,"gtaDirectory":null})", ""},
        {R"([true,"/a",null,null,null,"fr","never"])", ""},
        // The first missing required key in field order is named.
        {R"({"fivemExecutable":null})", "missing field `setupComplete`"},
        {R"({"setupComplete":false})", "missing field `language`"},
        {R"({"setupComplete":false,"language":"fr"})", "missing field `cachePolicy`"},
        {R"({"setupComplete":"true","language":"fr","cachePolicy":"never"})", "setupComplete"},
        {R"({"setupComplete":true,"gtaDirectory":5,"language":"fr","cachePolicy":"never"})",
         "gtaDirectory"},
        {R"([true,"/a",null,null,"fr","never"])", "length"},
        {R"({"setupComplete":true,"setupComplete":false,"language":"fr","cachePolicy":"x"})",
         "setupComplete"},
        {R"({"setupComplete":false,"language":"fr","cachePolicy":"never"} {})", "end of input"},
    };
    for (const auto& c : cases) {
        auto r = parse_settings(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error();
        } else {
            // Fatal, because the next line uses the error, which a successful result does not
            // have.
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
        }
    }
    // Shows that positions map to fields: the second element is the executable, and the null in
    // third place leaves the data directory empty.
    auto positional = parse_settings(R"([true,"/a",null,null,null,"fr","never"])");
    EXPECT_EQ(positional->fivem_executable, fs::path("/a"));
    EXPECT_FALSE(positional->fivem_data_directory);
}

// ---- the stored row ----

class StoredSettings : public ::testing::Test {
  protected:
    TempDir tmp;
    AppState state;
    // Built from tmp in the member initialisers, so tmp must stay declared above both paths.
    fs::path fivem = tmp / "Local" / "FiveM";
    fs::path gta = tmp / "Games" / "GTAV";

    void SetUp() override {
        auto db = open_database(tmp / "tarvels.sqlite");
        ASSERT_TRUE(db) << debug_text(db.error());
        state.database = *db;
        make_fivem_install(fivem);
        make_gta_install(gta);
    }

    struct Row {
        std::string value;
        std::string updated_at;
    };
    // Reads the table with plain SQL, so tests see the exact stored text and the number of rows
    // rather than what load_settings makes of them. A failed query is reported but does not stop
    // the test; the rows gathered so far are returned.
    std::vector<Row> rows() {
        auto c = state.database.connect();
        std::vector<Row> out;
        EXPECT_TRUE(c->for_each_row("SELECT value_json, updated_at FROM app_settings",
                                    [&](Statement& s) -> Status {
                                        out.push_back({*s.column_text(0), *s.column_text(1)});
                                        return {};
                                    }));
        return out;
    }
    // Goes round save_settings and its checks, to plant texts that a save would not write. The
    // assertion leaves only this helper when it fails; the calling test runs on.
    void put_row(const std::string& text) { ASSERT_TRUE(store_settings(state.database, text)); }

    // The paths are already canonical, so a save returns this record unchanged and tests can
    // compare against it directly. Language and cache policy keep the defaults of AppSettings.
    AppSettings complete() {
        AppSettings s;
        s.setup_complete = true;
        s.fivem_executable = fivem / "FiveM.exe";
        s.fivem_data_directory = fivem;
        s.gta_directory = gta;
        return s;
    }
};

TEST_F(StoredSettings, FreshDatabaseGivesDefaultsAndWritesNothing) {
    auto loaded = load_settings(state.database);
    ASSERT_TRUE(loaded) << debug_text(loaded.error());
    EXPECT_EQ(*loaded, default_settings());
    // Loading must not store the defaults as a side effect; the table stays empty until a save.
    EXPECT_TRUE(rows().empty());
}

TEST_F(StoredSettings, SaveWithoutSetupStoresNullPaths) {
    AppSettings s;
    s.language = "en";
    auto saved = save_settings(state, s);
    ASSERT_TRUE(saved) << debug_text(saved.error());
    EXPECT_EQ(*saved, s);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].value, R"({"setupComplete":false,"fivemExecutable":null,)"
                               R"("fivemDataDirectory":null,"gtaDirectory":null,)"
                               R"("visualPackRoot":null,"language":"en",)"
                               R"("cachePolicy":"prompt_if_large"})");
    EXPECT_EQ(*load_settings(state.database), s);
}

TEST_F(StoredSettings, CompletedSetupNeedsTheThreeGamePaths) {
    // Pointers to members let one loop empty a different path each time. Each round starts from a
    // fresh complete(), so exactly one path is missing when the save is refused.
    for (auto clear : {&AppSettings::fivem_executable, &AppSettings::fivem_data_directory,
                       &AppSettings::gta_directory}) {
        AppSettings s = complete();
        s.*clear = std::nullopt;
        EXPECT_EQ(outcome(save_settings(state, s)), kSetupPathsRequired);
    }
    EXPECT_TRUE(rows().empty());

    // The pack root is not required.
    auto saved = save_settings(state, complete());
    ASSERT_TRUE(saved) << debug_text(saved.error());
    EXPECT_EQ(*load_settings(state.database), complete());
}

TEST_F(StoredSettings, SavedPathsAreCanonical) {
    fs::create_directory_symlink(tmp / "Local", tmp / "local-link");
    fs::create_directory_symlink(tmp / "Games", tmp / "games-link");
    fs::create_directories(tmp / "packs");
    // Each path is given in a roundabout way: through a link, through a link and down to an
    // executable, or with a dot component. The data directory is the inner FiveM.app here, whereas
    // complete() uses the folder above it; both are accepted.
    AppSettings s = complete();
    s.fivem_executable = tmp / "local-link" / "FiveM" / "FiveM.exe";
    s.fivem_data_directory = tmp / "local-link" / "FiveM" / "FiveM.app";
    s.gta_directory = tmp / "games-link" / "GTAV" / "GTA5.exe";  // a chosen executable
    s.visual_pack_root = tmp / "." / "packs";

    auto saved = save_settings(state, s);
    ASSERT_TRUE(saved) << debug_text(saved.error());
    EXPECT_EQ(saved->fivem_executable, fivem / "FiveM.exe");
    EXPECT_EQ(saved->fivem_data_directory, fivem / "FiveM.app");
    // The executable name is dropped as well as the link, so the record holds the folder GTAV.
    EXPECT_EQ(saved->gta_directory, gta);
    EXPECT_EQ(saved->visual_pack_root, tmp / "packs");
    // The stored row holds the resolved paths, not the ones passed in.
    EXPECT_EQ(*load_settings(state.database), *saved);
}

TEST_F(StoredSettings, RefusalsLeaveTheStoredRecordUnchanged) {
    ASSERT_TRUE(save_settings(state, complete()));
    // Kept as text, so the comparison at the end also notices a rewrite that merely changes the
    // formatting.
    const std::string before = rows()[0].value;

    // Serves two cases: as the executable it has the wrong name, and as the pack root it exists
    // but is no folder.
    testing::write_file(tmp / "a-file", "");
    // The link itself lies in an ordinary folder, so the refusal depends on where it leads.
    fs::create_directory_symlink("/proc/sys", tmp / "to-proc");
    fs::create_directories(tmp / "packs");
    struct Case {
        std::function<void(AppSettings&)> change;
        std::string expected;
    };
    // Each change is applied to a fresh complete(). The relative "packs" is refused although tmp
    // holds a folder of that name. Putting a slash before an absolute path gives a path such as
    // //tmp/x/packs, which counts as a network path even though the folder exists.
    const Case cases[] = {
        {[](AppSettings& s) { s.language = "FR"; }, kLanguageInvalid},
        {[](AppSettings& s) { s.cache_policy = "always"; }, kCachePolicyUnknown},
        // Paths are checked before the language.
        {[&](AppSettings& s) {
             // Two faults at once: the expected message is the one about the folder, which pins
             // the order of the checks.
             s.language = "FR";
             s.gta_directory = tmp / "empty-missing";
         },
         kFolderNotFound},
        {[&](AppSettings& s) { s.fivem_executable = tmp / "a-file"; }, kFivemExeWrongName},
        {[&](AppSettings& s) { s.visual_pack_root = tmp / "a-file"; }, kLocalFolderMissing},
        {[&](AppSettings& s) { s.visual_pack_root = tmp / "missing"; }, kLocalFolderMissing},
        {[&](AppSettings& s) { s.visual_pack_root = fs::path("packs"); }, kLocalFolderMissing},
        {[&](AppSettings& s) { s.visual_pack_root = tmp / "to-proc"; }, kPathNetwork},
        {[&](AppSettings& s) { s.visual_pack_root = "/" + (tmp / "packs").string(); },
         kPathNetwork},
    };
    for (const auto& c : cases) {
        AppSettings s = complete();
        c.change(s);
        EXPECT_EQ(outcome(save_settings(state, s)), c.expected);
    }
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].value, before);
}

TEST_F(StoredSettings, PathThatIsNotUtf8IsASerializationErrorAndStoresNothing) {
    // The folder really exists, so the path checks have nothing to refuse and the failure comes
    // from writing the record as JSON.
    fs::create_directories(tmp / "packs-\xff");
    AppSettings s = complete();
    s.visual_pack_root = tmp / "packs-\xff";
    auto saved = save_settings(state, s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::Serialization);
    EXPECT_TRUE(rows().empty());
}

TEST_F(StoredSettings, StoredRowsAreReadStrictly) {
    // Lacks cachePolicy. A damaged row must give an error, not silently fall back to the defaults
    // as an empty table does.
    put_row(R"({"setupComplete":true,"fivemExecutable":null,"language":"en"})");
    auto missing = load_settings(state.database);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Serialization);

    // Complete but for the repeated language key; neither value may win.
    put_row(R"({"setupComplete":false,"language":"fr","language":"en","cachePolicy":"never"})");
    EXPECT_EQ(load_settings(state.database).error().kind, ErrorKind::Serialization);

    // Without visualPackRoot, and with a key this program does not know: both load, and
    // the unknown key is gone after the next save.
    put_row(R"(  {"setupComplete":false,"language":"en","cachePolicy":"never","theme":"dark"} )");
    auto loaded = load_settings(state.database);
    ASSERT_TRUE(loaded) << debug_text(loaded.error());
    EXPECT_FALSE(loaded->visual_pack_root);
    EXPECT_EQ(loaded->language, "en");
    // The save writes the text anew from the record, which has no place for the theme key.
    ASSERT_TRUE(save_settings(state, *loaded));
    EXPECT_EQ(rows()[0].value.find("theme"), std::string::npos);
}

TEST_F(StoredSettings, TwoSavesLeaveOneRowStampedBySecond) {
    using namespace std::chrono;
    // Makes a clock that stands still at t, passed to save_settings in place of the real time.
    auto at = [](sys_seconds t) { return [t] { return TimePoint(t); }; };
    const sys_seconds first = sys_days{2026y / 3 / 1} + 8h;
    // 08:00:00 plus 90 seconds is 08:01:30, so the stamp of the second save differs from the first
    // in minutes and seconds.
    const sys_seconds second = first + 90s;

    ASSERT_TRUE(save_settings(state, complete(), at(first)));
    AppSettings changed = complete();
    changed.cache_policy = "prompt_before_launch";
    ASSERT_TRUE(save_settings(state, changed, at(second)));

    auto all = rows();
    // One row with the second stamp and the changed policy shows that a save replaces the record
    // instead of adding to it.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].updated_at, "2026-03-01T08:01:30+00:00");
    EXPECT_EQ(*load_settings(state.database), changed);
}

TEST_F(StoredSettings, QueryFailureIsDatabaseError) {
    ASSERT_TRUE(state.database.connect()->exec("DROP TABLE app_settings"));
    EXPECT_EQ(load_settings(state.database).error().kind, ErrorKind::Database);
    // The default record has setup incomplete, so no game path is required and the save gets as
    // far as the missing table.
    EXPECT_EQ(save_settings(state, AppSettings{}).error().kind, ErrorKind::Database);
}

}  // namespace
}  // namespace tarvels
