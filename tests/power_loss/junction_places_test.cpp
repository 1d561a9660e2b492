// The record of the places the junction engine changed, under a power cut and a kill: the
// record written before a switch's journal (to a pack outside the pack root, which nothing
// but the record vouches for), and the one-time fill of the record from the journals of a
// database older than it, met by a restore. After each cut or kill the program boots afresh:
// every journal on disk has its places recorded, the recovery the page offers is accepted
// (never a damaged journal), FiveM's entries are as before and no lock stays.
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "apply/recovery_commands.h"
#include "junctions/junction_fixture.h"
#include "reboot.h"
#include "testing/crash.h"
#include "testing/doubles/fault_injection.h"
#include "visual_packs/junctions/junction_places.h"
#include "visual_packs/junctions/junction_recovery.h"
#include "visual_packs/junctions/junction_switch.h"

namespace tarvels {
namespace {

using jtest::ok;
using jtest::Picture;
using platform::PowerLossWorld;
using testing::power_loss_sweep;
namespace fs = std::filesystem;

struct PlacesScene : jtest::Scene {
    // A pack folder outside the pack root, registered nowhere.
    fs::path b = make_dir(tmp / "Ailleurs" / "B");
    fs::path a = pack("A");

    PlacesScene() {
        for (const char* name : {"mods", "plugins"}) {
            fs::create_directories(b / name);
            testing::write_file(b / name / "b.txt", "b");
        }
        ok(switch_junctions(state, profile, fivem_app, a));
        ok(complete_junction_transaction(state, journal_ids().at(0)));
        watched = {link("mods"), link("plugins"), a / "mods", b / "mods"};
    }
    fs::path root() const { return tmp.path(); }
    std::vector<std::string> untouched() const { return plt::database_files(state); }

    // Every journal on disk names only recorded places.
    void expect_journals_recorded(const AppState& rebooted) const {
        const JunctionPlaces places = ok(load_junction_places(rebooted));
        const auto recorded = [](const std::vector<fs::path>& list, const fs::path& p) {
            return std::find(list.begin(), list.end(), p) != list.end();
        };
        for (const std::string& id : journal_ids()) {
            auto journal = read_junction_journal(journal_path(id));
            if (!journal) continue;  // torn before its first write: no journal to judge
            for (const JunctionOperation& op : journal->operations) {
                EXPECT_TRUE(recorded(places.links, op.link)) << op.link;
                EXPECT_TRUE(recorded(places.targets, op.target)) << op.target;
            }
        }
    }
};

// The switch to B, under the cut: its places recorded before its journal.
struct RecordedSwitchScene : PlacesScene {
    bool run() const { return switch_junctions(state, profile, fivem_app, b).has_value(); }
    void reboot_and_check() {
        static const Picture before = PlacesScene().picture();
        {
            const AppState rebooted = testing::fresh_app_state(state.paths.root);
            expect_journals_recorded(rebooted);
        }
        plt::reboot(state.paths.root);
        EXPECT_EQ(picture(), before);
    }
};

// A database older than the record, with the switch to B left applied: the record is wiped
// and marked for its fill. The restore, under the cut, fills it first, then puts A back.
struct UnfilledHistoryScene : PlacesScene {
    std::string id;
    UnfilledHistoryScene() {
        id = ok(switch_junctions(state, profile, fivem_app, b)).id;
        exec("DELETE FROM junction_places");
        exec("INSERT INTO junction_places_unfilled (pending) VALUES (1)");
    }
    bool run() const {
        auto back = recover_by_kind(state, id);
        return back && back->status == "rolled_back";
    }
    void reboot_and_check() {
        static const Picture before = [] {
            PlacesScene s;
            return s.picture();
        }();
        {
            const AppState rebooted = testing::fresh_app_state(state.paths.root);
            expect_journals_recorded(rebooted);
        }
        plt::reboot(state.paths.root);
        EXPECT_EQ(picture(), before);
    }
};

class PowerLossJunctionPlaces : public ::testing::TestWithParam<PowerLossWorld> {};

TEST_P(PowerLossJunctionPlaces, SwitchRecordedBeforeItsJournal) {
    const auto f = power_loss_sweep<RecordedSwitchScene>("switch, places recorded", GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossJunctionPlaces, RecordFilledByARestore) {
    const auto f = power_loss_sweep<UnfilledHistoryScene>("record filled, restore", GetParam());
    EXPECT_GT(f.cuts, 5);
    EXPECT_EQ(f.lost, 0) << f;
}

INSTANTIATE_TEST_SUITE_P(Worlds, PowerLossJunctionPlaces,
                         ::testing::ValuesIn(platform::kPowerLossWorlds), testing::world_test_name);

// The run killed at its k-th step as `arm_kill` counts them, until it runs to its end; after
// each kill the same checks as after a power cut.
template <class S>
void places_kill_sweep(
    const std::string& name,
    const std::function<void(platform::FaultInjectingPlatform&, int)>& arm_kill) {
    int kills = 0;
    for (int k = 1; k <= 1000; ++k) {
        S s;
        const bool killed = testing::run_killed_in_child(
            k, [&](platform::FaultInjectingPlatform& fip) { arm_kill(fip, k); },
            [&] { return s.run(); });
        SCOPED_TRACE((killed ? "killed at step " : "ran to its end, k ") + std::to_string(k));
        s.reboot_and_check();
        if (!killed || ::testing::Test::HasFailure()) break;
        ++kills;
    }
    std::cout << "[kill] " << name << ": " << kills << " kills" << std::endl;
    EXPECT_GT(kills, 0);
}

void kill_before_change(platform::FaultInjectingPlatform& fip, int k) {
    testing::kill_before_change(fip, k);
}

// Killed before each journal read, the fill's (before it commits) and the restore's own.
void kill_before_journal_read(platform::FaultInjectingPlatform& fip, int k) {
    auto reads = std::make_shared<int>(0);
    fip.before(platform::Op::ReadRegularFile, [k, reads](platform::Op, const fs::path& p, int) {
        if (p.filename() == "journal.json" && ++*reads == k) ::raise(SIGKILL);
    });
}

TEST(KillJunctionPlaces, SwitchRecordedBeforeItsJournal) {
    places_kill_sweep<RecordedSwitchScene>("switch, places recorded", kill_before_change);
}

TEST(KillJunctionPlaces, RecordFilledByARestore) {
    places_kill_sweep<UnfilledHistoryScene>("record filled, restore: changes", kill_before_change);
    places_kill_sweep<UnfilledHistoryScene>("record filled, restore: journal reads",
                                            kill_before_journal_read);
}

}  // namespace
}  // namespace tarvels
