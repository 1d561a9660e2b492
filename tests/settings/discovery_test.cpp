// Discovery under fake LOCALAPPDATA / ProgramFiles folders, and the three game-path
// checks on a real file system with real links.
#include "settings/discovery.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "lib/path_safety.h"
#include "settings/fixtures.h"
#include "testing/temp_dir.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using settings_testing::make_fivem_install;
using settings_testing::make_gta_install;
using settings_testing::ScopedEnv;
using settings_testing::ShareAsNetwork;
using testing::TempDir;

template <class T>
std::string outcome(const Result<T>& r) {
    return r ? "ok" : r.error().text;
}

// ---- discovery ----

TEST(RefreshDiscovery, UnsetVariablesGiveNoItems) {
    TempDir tmp;
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    ScopedEnv programs("ProgramFiles", std::nullopt);
    // A Wine prefix without the two folders counts as no prefix.
    fs::create_directories(tmp / "prefix" / "drive_c");
    ScopedEnv prefix("WINEPREFIX", (tmp / "prefix").string());
    DiscoveryReport report = refresh_discovery();
    EXPECT_EQ(to_reply_json(report).dump(),
              R"({"supportedPlatform":true,"fivem":[],"gta":[],"citizenfx":[]})");
}

// On Linux FiveM lives in a Wine prefix, where no variable points at it.
TEST(RefreshDiscovery, UnsetVariablesAreReadFromTheWinePrefix) {
    TempDir tmp;
    const fs::path local = tmp / "prefix" / "drive_c" / "users" / "alice" / "AppData" / "Local";
    const fs::path pf = tmp / "prefix" / "drive_c" / "Program Files";
    make_fivem_install(local / "FiveM");
    make_gta_install(pf / "Rockstar Games" / "Grand Theft Auto V");
    ScopedEnv unset_local("LOCALAPPDATA", std::nullopt);
    ScopedEnv unset_programs("ProgramFiles", std::nullopt);
    ScopedEnv prefix("WINEPREFIX", (tmp / "prefix").string());
    ScopedEnv user("USER", "alice");

    DiscoveryReport report = refresh_discovery();
    EXPECT_EQ(report.fivem, std::vector{discovery_item("fivem", local / "FiveM" / "FiveM.exe", true,
                                                       "LOCALAPPDATA")});
    EXPECT_EQ(report.citizenfx,
              std::vector{discovery_item("fivem_data", local / "FiveM", true, "LOCALAPPDATA")});
    ASSERT_EQ(report.gta.size(), 3u);
    EXPECT_EQ(report.gta[0], discovery_item("gta", pf / "Rockstar Games" / "Grand Theft Auto V",
                                            true, "standard_path"));

    // A set variable still wins over the prefix.
    ScopedEnv set_local("LOCALAPPDATA", (tmp / "elsewhere").string());
    EXPECT_EQ(refresh_discovery().fivem[0].path, tmp / "elsewhere" / "FiveM" / "FiveM.exe");
}

TEST(RefreshDiscovery, FindsFivemAndSteamInstallation) {
    TempDir tmp;
    make_fivem_install(tmp / "Local" / "FiveM");
    make_gta_install(tmp / "Programs" / "Steam" / "steamapps" / "common" / "Grand Theft Auto V");
    // Only PlayGTAV.exe: discovery does not look for it.
    make_gta_install(tmp / "Programs" / "Rockstar Games" / "Grand Theft Auto V", "PlayGTAV.exe");
    ScopedEnv local("LOCALAPPDATA", (tmp / "Local").string());
    ScopedEnv programs("ProgramFiles", (tmp / "Programs").string());

    DiscoveryReport report = refresh_discovery();

    EXPECT_TRUE(report.supported_platform);
    ASSERT_EQ(report.fivem.size(), 1u);
    EXPECT_EQ(report.fivem[0],
              discovery_item("fivem", tmp / "Local" / "FiveM" / "FiveM.exe", true, "LOCALAPPDATA"));
    ASSERT_EQ(report.citizenfx.size(), 1u);
    // The item names the FiveM folder, not its FiveM.app.
    EXPECT_EQ(report.citizenfx[0],
              discovery_item("fivem_data", tmp / "Local" / "FiveM", true, "LOCALAPPDATA"));

    const fs::path pf = tmp / "Programs";
    const std::vector<DiscoveryItem> expected_gta = {
        discovery_item("gta", pf / "Rockstar Games" / "Grand Theft Auto V", false, "standard_path"),
        discovery_item("gta", pf / "Epic Games" / "GTAV", false, "standard_path"),
        discovery_item("gta", pf / "Steam" / "steamapps" / "common" / "Grand Theft Auto V", true,
                       "standard_path"),
    };
    EXPECT_EQ(report.gta, expected_gta);

    auto json = to_reply_json(report);
    EXPECT_EQ(json["fivem"][0].dump(),
              R"({"kind":"fivem","path":")" + (tmp / "Local" / "FiveM" / "FiveM.exe").string() +
                  R"(","valid":true,"source":"LOCALAPPDATA","message":"Détecté"})");
    EXPECT_EQ(json["gta"][1]["message"], "Non trouvé");
    EXPECT_EQ(json["gta"][1]["valid"], false);

    // The folder holding only PlayGTAV.exe is still accepted when chosen by hand.
    EXPECT_EQ(outcome(check_gta_directory(expected_gta[0].path.value())), "ok");
}

TEST(RefreshDiscovery, FollowsLinksAndNeedsTheRightKinds) {
    TempDir tmp;
    // FiveM.exe a link to a real file, FiveM.app a file instead of a folder.
    fs::create_directories(tmp / "Local" / "FiveM");
    testing::write_file(tmp / "real.exe", "MZ");
    fs::create_symlink(tmp / "real.exe", tmp / "Local" / "FiveM" / "FiveM.exe");
    testing::write_file(tmp / "Local" / "FiveM" / "FiveM.app", "not a folder");
    ScopedEnv local("LOCALAPPDATA", (tmp / "Local").string());
    ScopedEnv programs("ProgramFiles", std::nullopt);
    ScopedEnv prefix("WINEPREFIX", (tmp / "no-prefix").string());

    DiscoveryReport report = refresh_discovery();
    ASSERT_EQ(report.fivem.size(), 1u);
    EXPECT_TRUE(report.fivem[0].valid);
    ASSERT_EQ(report.citizenfx.size(), 1u);
    EXPECT_FALSE(report.citizenfx[0].valid);
    EXPECT_EQ(report.citizenfx[0].message, kNotFound);
    EXPECT_TRUE(report.gta.empty());
}

TEST(RefreshDiscovery, PathThatIsNotUtf8IsStillAnswered) {
    ScopedEnv local("LOCALAPPDATA", std::string("/nowhere/\xff"));
    ScopedEnv programs("ProgramFiles", std::nullopt);
    ScopedEnv prefix("WINEPREFIX", "/nowhere/prefix");
    DiscoveryReport report = refresh_discovery();
    ASSERT_EQ(report.fivem.size(), 1u);
    EXPECT_FALSE(report.fivem[0].valid);
    // The page gets a readable text instead of a failed call.
    EXPECT_EQ(to_reply_json(report)["fivem"][0]["path"], "/nowhere/\xEF\xBF\xBD/FiveM/FiveM.exe");
}

// ---- checks ----

class GamePathChecks : public ::testing::Test {
  protected:
    TempDir tmp;
    fs::path fivem = tmp / "FiveM";
    fs::path gta = tmp / "GTAV";
    void SetUp() override {
        make_fivem_install(fivem);
        make_gta_install(gta);
        fs::create_directories(tmp / "empty");
    }
    // A path from the current folder to `p`: exists, but is relative.
    static fs::path relative_to_cwd(const fs::path& p) {
        return fs::relative(p, fs::current_path());
    }
};

TEST_F(GamePathChecks, FivemExecutable) {
    testing::write_file(tmp / "other" / "fivem.EXE", "MZ");
    testing::write_file(tmp / "other" / "FiveM_b2189.exe", "MZ");
    fs::create_directories(tmp / "dir" / "FiveM.exe");
    struct Case {
        fs::path path;
        std::string expected;
    };
    const Case cases[] = {
        {fivem / "FiveM.exe", "ok"},
        {tmp / "other" / "fivem.EXE", "ok"},
        {relative_to_cwd(fivem / "FiveM.exe"), kFivemExeNotFound},
        {tmp / "missing" / "FiveM.exe", kFivemExeNotFound},
        {tmp / "dir" / "FiveM.exe", kFivemExeNotFound},  // a folder is not the program
        {tmp / "other" / "FiveM_b2189.exe", kFivemExeWrongName},
        {"/" + (fivem / "FiveM.exe").string(), kPathNetwork},  // "//x" is a network form
        {fivem / ".." / "FiveM" / "FiveM.exe", kPathParent},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(check_fivem_executable(c.path)), c.expected) << c.path;
    }
    EXPECT_EQ(*check_fivem_executable(tmp / "other" / "fivem.EXE"), tmp / "other" / "fivem.EXE");
}

TEST_F(GamePathChecks, FivemExecutableThroughLinksIsStoredCanonical) {
    fs::create_directory_symlink(fivem, tmp / "alias");
    EXPECT_EQ(*check_fivem_executable(tmp / "alias" / "FiveM.exe"), fivem / "FiveM.exe");

    // A FiveM.exe that is a link to a program of another name would be stored under that
    // name and refused by the same check before every launch.
    testing::write_file(tmp / "launcher.bin", "MZ");
    fs::create_directories(tmp / "linked");
    fs::create_symlink(tmp / "launcher.bin", tmp / "linked" / "FiveM.exe");
    EXPECT_EQ(outcome(check_fivem_executable(tmp / "linked" / "FiveM.exe")), kFivemExeWrongName);
}

TEST_F(GamePathChecks, FivemDataDirectory) {
    testing::write_file(tmp / "ini-only" / "CitizenFX.ini", "");
    testing::write_file(tmp / "lower-case" / "citizenfx.ini", "");  // names are exact here
    testing::write_file(tmp / "data-file" / "data", "");            // a file, not the folder
    struct Case {
        fs::path path;
        std::string expected;
    };
    const Case cases[] = {
        {fivem, "ok"},                // the folder discovery proposes
        {fivem / "FiveM.app", "ok"},  // FiveM's application folder itself
        {tmp / "ini-only", "ok"},
        {tmp / "empty", kFivemMarkersMissing},
        {tmp / "lower-case", kFivemMarkersMissing},
        {tmp / "data-file", kFivemMarkersMissing},
        {tmp / "missing", kFolderNotFound},
        {fivem / "FiveM.exe", kFolderNotFound},
        {relative_to_cwd(fivem), kFolderNotFound},
        {"/" + fivem.string(), kPathNetwork},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(check_fivem_data_directory(c.path)), c.expected) << c.path;
    }
    fs::create_directory_symlink(fivem, tmp / "alias");
    EXPECT_EQ(*check_fivem_data_directory(tmp / "alias"), fivem);
}

TEST_F(GamePathChecks, FivemApplicationDirectoryOfEachAcceptedForm) {
    testing::write_file(tmp / "ini-only" / "CitizenFX.ini", "");
    fs::create_directories(tmp / "both" / "FiveM.app");
    fs::create_directories(tmp / "both" / "data");
    testing::write_file(tmp / "app-file" / "FiveM.app", "");
    fs::create_directories(tmp / "app-file" / "data");
    struct Case {
        fs::path setting;
        std::optional<fs::path> app;  // nullopt: refused
    };
    const Case cases[] = {
        {fivem, fivem / "FiveM.app"},                // the folder discovery proposes
        {fivem / "FiveM.app", fivem / "FiveM.app"},  // FiveM.app itself
        {tmp / "ini-only", tmp / "ini-only"},        // FiveM.app before FiveM made data
        {tmp / "both", tmp / "both" / "FiveM.app"},  // FiveM.app comes first
        {tmp / "app-file", tmp / "app-file"},        // a file named FiveM.app is no folder
        {tmp / "empty", std::nullopt},
        {tmp / "missing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const auto app = fivem_application_directory(c.setting);
        if (c.app) {
            EXPECT_EQ(app.value_or(""), *c.app);
        } else {
            EXPECT_EQ(outcome(app), kFivemMarkersMissing);
        }
    }
}

TEST_F(GamePathChecks, GtaDirectory) {
    make_gta_install(tmp / "launcher-only", "PlayGTAV.exe");
    testing::write_file(tmp / "GTAV-copy" / "gta5.EXE", "MZ");
    testing::write_file(tmp / "GTAV-copy" / "GTA5_old.exe", "MZ");
    struct Case {
        fs::path path;
        std::string expected;
    };
    const Case cases[] = {
        {gta, "ok"},
        {gta / "GTA5.exe", "ok"},
        {tmp / "launcher-only", "ok"},
        {tmp / "launcher-only" / "PlayGTAV.exe", "ok"},
        {relative_to_cwd(gta / "GTA5.exe"), kGtaExeNotFound},
        {tmp / "missing", kFolderNotFound},
        {relative_to_cwd(gta), kFolderNotFound},
        {tmp / "GTAV-copy" / "GTA5_old.exe", kGtaExeWrongName},
        // A file named in another case passes the name check, but the folder look-up
        // uses the file system's exact names.
        {tmp / "GTAV-copy" / "gta5.EXE", kGtaFolderWithoutExe},
        {tmp / "empty", kGtaFolderWithoutExe},
        {"/" + (gta / "GTA5.exe").string(), kPathNetwork},
        {"/" + gta.string(), kPathNetwork},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(check_gta_directory(c.path)), c.expected) << c.path;
    }
    // A chosen executable yields its canonical folder.
    fs::create_directory_symlink(gta, tmp / "alias");
    EXPECT_EQ(*check_gta_directory(tmp / "alias" / "GTA5.exe"), gta);
}

TEST_F(GamePathChecks, LinkToRefusedFileSystem) {
    // The share passes the checks' own prefix rule and is refused after canonicalisation,
    // like a mapped network drive.
    fs::path share = tmp / "share";
    make_fivem_install(share / "FiveM");
    make_gta_install(share / "GTAV");
    fs::create_directories(tmp / "links");
    fs::create_directory_symlink(share / "FiveM", tmp / "links" / "FiveM");
    fs::create_directory_symlink(share / "GTAV", tmp / "links" / "GTAV");
    ShareAsNetwork remote(share);
    platform::ScopedPlatform scoped(remote);

    EXPECT_EQ(outcome(check_fivem_executable(tmp / "links" / "FiveM" / "FiveM.exe")), kPathNetwork);
    EXPECT_EQ(outcome(check_fivem_data_directory(tmp / "links" / "FiveM")), kPathNetwork);
    EXPECT_EQ(outcome(check_gta_directory(tmp / "links" / "GTAV" / "GTA5.exe")), kPathNetwork);
    // The local install next to it still passes.
    EXPECT_EQ(outcome(check_gta_directory(gta)), "ok");
}

TEST_F(GamePathChecks, CanonicalisationFailureIsIo) {
    platform::FaultInjectingPlatform faulty(platform::native());
    faulty.fail_nth(platform::Op::Canonical, 1, EIO);
    platform::ScopedPlatform scoped(faulty);
    auto r = check_gta_directory(gta);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(r.error().code, EIO);
}

}  // namespace
}  // namespace tarvels
