// Power loss at every step of the cache quarantine: moving a cache folder into the
// quarantine, restoring it, and deleting it for good. After each cut the program boots
// afresh; then the cache's files must still exist (in FiveM's folder or in an entry's
// payload, unless a deletion was recorded), an active entry must hold its payload (so that
// it can still be restored), a restored entry must have its files back in FiveM's folder,
// and the next quarantine, restore or deletion must work.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_fixture.h"
#include "cache/quarantine.h"
#include "reboot.h"

namespace tarvels {
namespace {

using cachetest::ok;
using namespace cache;
using platform::PowerLossWorld;
using testing::power_loss_sweep;
namespace fs = std::filesystem;

struct QuarantineScene : cachetest::Workspace {
    fs::path cache = category("cache");
    QuarantineScene() {
        fs::create_directories(cache / "db");
        testing::write_file(cache / "db" / "index.bin", "index");
        testing::write_file(cache / "blob.bin", "blob");
    }

    fs::path root() const { return tmp.path(); }
    std::vector<std::string> untouched() const { return plt::database_files(state); }

    static bool holds_cache(const fs::path& folder) {
        return fs::exists(folder / "db" / "index.bin") &&
               testing::read_file(folder / "db" / "index.bin") == "index" &&
               fs::exists(folder / "blob.bin") && testing::read_file(folder / "blob.bin") == "blob";
    }

    // Every entry's row with its paths, by state.
    struct Row {
        std::string id;
        fs::path original;
        fs::path payload;
        bool restored = false;
        bool deleted = false;
    };
    std::vector<Row> rows(const AppState& s) const {
        std::vector<Row> out;
        Connection c = ok(s.database.connect());
        ok(c.for_each_row(
            "SELECT id, original_path, quarantine_path, restored_at IS NOT NULL, "
            "deleted_at IS NOT NULL FROM cache_quarantine",
            [&](Statement& st) -> Status {
                out.push_back({ok(st.column_text(0)), ok(st.column_text(1)), ok(st.column_text(2)),
                               ok(st.column_int64(3)) == 1, ok(st.column_int64(4)) == 1});
                return {};
            }));
        return out;
    }

    // The cache's files exist in FiveM's folder or in some payload; an active entry holds
    // its payload; a restored entry's files are back. While deleting, an active entry may
    // have lost part of its payload (the user asked for it gone); it must stay deletable.
    void check(const AppState& s, bool deleting = false) const {
        bool found = holds_cache(cache);
        bool deleted = false;
        for (const Row& r : rows(s)) {
            SCOPED_TRACE(r.id);
            if (r.deleted) {
                deleted = true;
            } else if (r.restored) {
                EXPECT_TRUE(holds_cache(r.original)) << "restored, but the files are not back";
            } else if (!deleting) {
                // (A cut between the move back and the row's update leaves the files in
                // place and the entry active, as a crash there does: deletable, not lost.)
                EXPECT_TRUE(holds_cache(r.payload) || holds_cache(r.original))
                    << "active, but its payload is gone";
            }
        }
        if (!deleted && !deleting) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(s.paths.quarantine, ec)) {
                found = found || holds_cache(e.path() / "payload");
            }
            EXPECT_TRUE(found) << "the cache's files are gone";
        }
    }

    std::string active_id(const AppState& s) const {
        for (const Row& r : rows(s)) {
            if (!r.restored && !r.deleted) return r.id;
        }
        return "";
    }
};

struct QuarantineCut : QuarantineScene {
    bool run() const { return quarantine_category(state, fivem, "cache").has_value(); }
    void reboot_and_check() const {
        const plt::Rebooted r = plt::reboot(state.paths.root);
        check(r.state);
        // The next step works: restore what is quarantined, or quarantine what is back.
        const std::string id = active_id(r.state);
        if (!id.empty()) {
            auto back = restore_quarantined(r.state, id);
            EXPECT_TRUE(back.has_value()) << "the restore fails: " << debug_text(back.error());
        } else if (fs::exists(cache)) {
            // (A cut between the move and the folder's re-creation leaves no cache folder
            // and the moved one without a row, as a crash there does: nothing to quarantine.)
            auto again = quarantine_category(r.state, fivem, "cache");
            EXPECT_TRUE(again.has_value()) << "the quarantine fails: " << debug_text(again.error());
        }
    }
};

struct RestoreCut : QuarantineScene {
    std::string id = ok(quarantine_category(state, fivem, "cache")).id;
    bool run() const { return restore_quarantined(state, id).has_value(); }
    void reboot_and_check() const {
        const plt::Rebooted r = plt::reboot(state.paths.root);
        check(r.state);
        const std::string active = active_id(r.state);
        if (!active.empty() && !holds_cache(cache)) {
            auto back = restore_quarantined(r.state, active);
            EXPECT_TRUE(back.has_value()) << "the restore fails: " << debug_text(back.error());
        } else if (!active.empty()) {
            auto gone = delete_quarantined(r.state, active);
            EXPECT_TRUE(gone.has_value()) << "the deletion fails: " << debug_text(gone.error());
        }
        EXPECT_TRUE(holds_cache(cache)) << "the cache is not back after the restore";
    }
};

struct DeleteCut : QuarantineScene {
    std::string id = ok(quarantine_category(state, fivem, "cache")).id;
    bool run() const { return delete_quarantined(state, id).has_value(); }
    void reboot_and_check() const {
        const plt::Rebooted r = plt::reboot(state.paths.root);
        check(r.state, true);
        const std::string active = active_id(r.state);
        if (!active.empty()) {
            auto gone = delete_quarantined(r.state, active);
            EXPECT_TRUE(gone.has_value()) << "the deletion fails: " << debug_text(gone.error());
        }
    }
};

class PowerLossCache : public ::testing::TestWithParam<PowerLossWorld> {};

TEST_P(PowerLossCache, QuarantineCutAtEveryChangeKeepsTheCache) {
    const auto f = power_loss_sweep<QuarantineCut>("cache quarantine", GetParam());
    EXPECT_GT(f.cuts, 3);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossCache, RestoreCutAtEveryChangeKeepsTheCache) {
    const auto f = power_loss_sweep<RestoreCut>("quarantine restore", GetParam());
    EXPECT_GT(f.cuts, 1);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossCache, DeleteCutAtEveryChangeLeavesAFinishableEntry) {
    const auto f = power_loss_sweep<DeleteCut>("quarantine delete", GetParam());
    EXPECT_GT(f.cuts, 3);
    EXPECT_EQ(f.lost, 0) << f;
}

INSTANTIATE_TEST_SUITE_P(Worlds, PowerLossCache, ::testing::ValuesIn(platform::kPowerLossWorlds),
                         testing::world_test_name);

}  // namespace
}  // namespace tarvels
