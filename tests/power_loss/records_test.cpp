// Power loss at every step of the smaller writes: saving the settings, importing a cover
// for a profile, exporting a profile archive. After each cut the program boots afresh;
// then what the database says must be on disk (a profile's cover file present and named by
// its content), an export's destination must hold its old content or the whole new
// archive, and the same operation must work again.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archives/profile_archive.h"
#include "covers/cover_store.h"
#include "covers/picture_fixtures.h"
#include "lib/digest.h"
#include "profiles/profile_store.h"
#include "reboot.h"
#include "settings/settings.h"
#include "snapshots/object_store.h"
#include "testing/temp_dir.h"

namespace tarvels {
namespace {

using platform::PowerLossWorld;
using testing::ok;
using testing::power_loss_sweep;
namespace fs = std::filesystem;

struct RecordScene {
    testing::TempDir tmp;
    AppState state = testing::fresh_app_state(tmp / "data");
    std::string profile_id = ok(insert_profile(state.database, ProfileInput{.name = "Alpha"})).id;

    fs::path root() const { return tmp.path(); }
    std::vector<std::string> untouched() const { return plt::database_files(state); }
};

struct SettingsCut : RecordScene {
    fs::path packs = make_dir(tmp / "packs");
    static fs::path make_dir(const fs::path& p) {
        fs::create_directories(p);
        return fs::canonical(p);
    }
    AppSettings wanted() const {
        AppSettings s = default_settings();
        s.visual_pack_root = packs;
        return s;
    }
    bool run() const { return save_settings(state, wanted()).has_value(); }
    void reboot_and_check() const {
        const plt::Rebooted r = plt::reboot(state.paths.root);
        // The save returned before the cut: its commit must have stayed.
        EXPECT_EQ(ok(load_settings(r.state.database)).visual_pack_root, packs);
        EXPECT_TRUE(save_settings(r.state, wanted()).has_value());
    }
};

struct CoverCut : RecordScene {
    fs::path picture = tmp / "pictures" / "cover.png";
    CoverCut() {
        testing::write_file(picture,
                            testing::png_file(testing::solid_rgb(320, 180, testing::kBlue)));
    }
    bool import(const AppState& s) const {
        auto asset = import_cover_image(s.paths, picture);
        return asset && set_profile_cover(s.database, profile_id, asset->id).has_value();
    }
    bool run() const { return import(state); }
    void reboot_and_check() const {
        const plt::Rebooted r = plt::reboot(state.paths.root);
        const Profile p = ok(find_profile(r.state.database, profile_id));
        if (p.cover_asset_id) {
            auto path = resolve_cover_path(r.state.paths, *p.cover_asset_id);
            ASSERT_TRUE(path.has_value()) << "the profile names a cover file that is gone";
            const std::string bytes = testing::read_file(*path);
            EXPECT_EQ(sha256_hex(bytes) + ".webp", *p.cover_asset_id)
                << "the cover file does not hold what its name says";
        }
        EXPECT_TRUE(import(r.state)) << "the next import fails";
    }
};

struct ExportCut : RecordScene {
    fs::path out = tmp / "exports";
    fs::path destination = out / "Alpha.tarvel";
    ExportCut() {
        fs::create_directories(out);
        testing::write_file(destination, "an older file the user keeps");
    }
    bool run() const {
        return archives::write_profile_archive(state, profile_id, destination).has_value();
    }
    void reboot_and_check() const {
        const plt::Rebooted r = plt::reboot(state.paths.root);
        const std::string now = testing::read_file(destination);
        if (now != "an older file the user keeps") {
            auto imported = archives::read_profile_archive(r.state, destination);
            EXPECT_TRUE(imported.has_value())
                << "the destination holds a broken archive: " << debug_text(imported.error());
        }
        EXPECT_TRUE(archives::write_profile_archive(r.state, profile_id, destination).has_value());
    }
};

class PowerLossRecords : public ::testing::TestWithParam<PowerLossWorld> {};

TEST_P(PowerLossRecords, SettingsSaveCutAfterItReturnedIsKept) {
    // The settings live in the database only: the one cut point is after the save.
    const auto f = power_loss_sweep<SettingsCut>("settings save", GetParam());
    EXPECT_EQ(f.cuts, 1);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossRecords, CoverImportCutAtEveryChangeNamesOnlyPresentCovers) {
    const auto f = power_loss_sweep<CoverCut>("cover import", GetParam());
    EXPECT_GT(f.cuts, 3);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossRecords, ExportCutAtEveryChangeLeavesTheOldFileOrTheWholeArchive) {
    const auto f = power_loss_sweep<ExportCut>("profile export", GetParam());
    EXPECT_GT(f.cuts, 2);
    EXPECT_EQ(f.lost, 0) << f;
}

// A committed transaction is durable at its commit only when SQLite flushes the log at
// every commit: the sweeps above rely on it.
TEST(PowerLossDatabase, ConnectionsFlushTheLogAtEveryCommit) {
    testing::TempDir tmp;
    const AppState state = testing::fresh_app_state(tmp / "data");
    Connection c = ok(state.database.connect());
    EXPECT_EQ(ok(c.query_one("PRAGMA journal_mode", [](Statement& s) { return s.column_text(0); })),
              "wal");
    // FULL (2).
    EXPECT_EQ(ok(c.query_one("PRAGMA synchronous", [](Statement& s) { return s.column_int64(0); })),
              2);
}

INSTANTIATE_TEST_SUITE_P(Worlds, PowerLossRecords, ::testing::ValuesIn(platform::kPowerLossWorlds),
                         testing::world_test_name);

}  // namespace
}  // namespace tarvels
