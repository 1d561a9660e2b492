// Power loss, and a kill, at every step of a session's end settled by the start-up report: a
// launch of a file and a pack whose row keeps every id of the launch, ended while the
// program was closed under "restore automatically" (the row written, the whole launch
// restored, the row closed with its policy, then the next apply), and the same restore
// stopped after its proof by a CitizenFX.ini that cannot be replaced (the pack undone, the
// stop kept with the row), then the session dialog's restore and the next apply. After each
// cut every journal of ours parses, the program boots afresh, answers the pending session
// the way its report offers (which must be accepted), takes the other offers, and the next
// apply works.
#include <errno.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/citizenfx/capture.h"
#include "apply/apply.h"
#include "apply/bootstrap.h"
#include "apply/recovery_commands.h"
#include "apply/session_resolution.h"
#include "junctions/junction_fixture.h"
#include "reboot.h"
#include "sessions/sessions.h"
#include "settings/settings.h"
#include "sweep.h"
#include "testing/crash.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/journal.h"
#include "transactions/recovery.h"
#include "visual_packs/junctions/junction_journal.h"
#include "visual_packs/visual_pack_registry.h"

namespace tarvels {
namespace {

using platform::PowerLossWorld;
using testing::describe;
using testing::ok;
using testing::power_loss_sweep;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// Refuses to replace CitizenFX.ini, over whatever platform runs now (the recorder of a
// power-loss trace, or the killer of a crash sweep).
class SesRefusedIni : public platform::FaultInjectingPlatform {
  public:
    SesRefusedIni() : FaultInjectingPlatform(platform::os()) {}
    platform::SysStatus replace_file(const fs::path& from, const fs::path& to) const override {
        if (to.filename() == "CitizenFX.ini") {
            return std::unexpected(platform::SysError{"replace_file", to.string(), EIO});
        }
        return FaultInjectingPlatform::replace_file(from, to);
    }
};

// A profile with a captured CitizenFX.ini and a pack, "restore automatically", launched: its
// transactions in the session, its FiveM gone (the row names a program that never ran).
struct SesSettlementScene : jtest::Scene {
    static constexpr std::string_view kUserIni = "[Game]\nSavedBuildNumber=3095\n";
    static constexpr std::string_view kProfileIni = "[Game]\nSavedBuildNumber=2944\n";
    fs::path b = pack("B");
    fs::path ini = fivem_app / "CitizenFX.ini";
    std::vector<std::string> launched;

    SesSettlementScene() {
        fs::create_directory(link("mods"));
        write_file(link("mods") / "a.asi", "a");
        fs::create_directory(link("plugins"));
        write_file(link("plugins") / "c.dll", "c");
        AppSettings settings = default_settings();
        settings.fivem_data_directory = fs::canonical(tmp / "FiveM");
        settings.visual_pack_root = packs;
        ok(persist_settings(state.database, settings));
        const std::string pack_id = ok(register_visual_pack(state.database, "B", b, false)).id;
        write_file(ini, kProfileIni);
        ok(capture_citizenfx(state, profile, ini));
        write_file(ini, kUserIni);
        ok(set_profile_visual_pack(state.database, profile, pack_id));
        {
            Connection c = connect();
            ok(
                c.execute("UPDATE profiles SET restore_policy = 'restore_automatically' "
                          "WHERE id = ?1",
                          profile));
        }
        launched = ok(apply_profile(state, profile)).transaction_ids;
        EXPECT_EQ(launched.size(), 2u);
        for (const std::string& id : launched) ok(begin_session_by_kind(state, id));
    }
    fs::path root() const { return tmp.path(); }
    std::vector<std::string> untouched() const { return plt::database_files(state); }

    // The row of the launch, as launch_profile writes it.
    bool track() const {
        return track_session(state.database, profile, launched.at(0), 4242u,
                             tmp / "never-ran" / "FiveM.exe", std::nullopt, launched)
            .has_value();
    }

    // After any cut: the journals parse; the program starts again; the pending session is
    // answered as its report offers (restore when every item of the launch offers it, else
    // the keep), then every other item; the next apply works.
    void reboot_and_check() const {
        plt::expect_journals_parse(state);
        const AppState s = testing::fresh_app_state(state.paths.root);
        const BootstrapPayload boot = ok(bootstrap(s));
        if (boot.pending_session) {
            EXPECT_EQ(boot.pending_session->profile_id, profile);
            bool restore = true;
            bool keep = true;
            for (const std::string& id : boot.pending_session->transaction_ids) {
                auto item = std::ranges::find(boot.recovery, id, &RecoveryItem::transaction_id);
                ASSERT_NE(item, boot.recovery.end()) << "a pending transaction not listed";
                restore = restore && item->rollback_possible;
                keep = keep && item->keep_possible;
            }
            EXPECT_TRUE(restore || keep) << "a pending session with no way on";
            auto answered = resolve_session(
                s, profile, restore ? kSessionDecisionRestore : kSessionDecisionKeep);
            EXPECT_TRUE(answered.has_value()) << "the offered answer is refused: "
                                              << (answered ? "" : debug_text(answered.error()));
        }
        const plt::Rebooted after = plt::reboot(s.paths.root);
        EXPECT_FALSE(ok(bootstrap(after.state)).pending_session) << "the session still waits";
        plt::expect_journals_parse(after.state);
        for (const auto& [name, file, bytes] :
             {std::tuple{"mods", "a.asi", "a"}, std::tuple{"plugins", "c.dll", "c"}}) {
            const fs::path native = packs / kNativeFolderName / name / file;
            EXPECT_TRUE(fs::exists(native) && read_file(native) == bytes)
                << "the user's folder is lost: " << describe(packs / kNativeFolderName);
        }
        auto again = apply_profile(after.state, profile);
        EXPECT_TRUE(again.has_value()) << "the next apply fails: " << debug_text(again.error());
        EXPECT_EQ(read_file(ini), kProfileIni);
        EXPECT_EQ(describe(link("mods")), points_to(b / "mods"));
    }
};

// The row written, the start-up report restoring the whole launch, then the next apply.
struct SesEndedRestoreScene : SesSettlementScene {
    bool run() const {
        if (!track()) return false;
        auto boot = bootstrap(state);
        if (!boot || !boot->ended_session || boot->ended_session->resolution != "restored") {
            return false;
        }
        if (read_file(ini) != kUserIni || boot->pending_session) return false;
        return apply_profile(state, profile).has_value();
    }
};

// The row written; the start-up restore undoes the pack, then CitizenFX.ini cannot be
// replaced: the stop is kept with the row and the file waits; then the session dialog's
// restore ends it, and the next apply.
struct SesStoppedRestoreScene : SesSettlementScene {
    bool run() const {
        if (!track()) return false;
        {
            SesRefusedIni refused;
            platform::ScopedPlatform installed(refused);
            auto boot = bootstrap(state);
            if (!boot || !boot->pending_session || !boot->pending_session->restore_stopped) {
                return false;
            }
            if (boot->pending_session->transaction_ids != std::vector<std::string>{launched[0]}) {
                return false;
            }
        }
        if (read_file(ini) != kProfileIni) return false;
        auto restored = resolve_session(state, profile, kSessionDecisionRestore);
        if (!restored || read_file(ini) != kUserIni) return false;
        return apply_profile(state, profile).has_value();
    }
};

class PowerLossSessionSettlement : public ::testing::TestWithParam<PowerLossWorld> {};

TEST_P(PowerLossSessionSettlement, EndedSessionRestoredAtStartThenApplyCutAtEveryChange) {
    const auto f = power_loss_sweep<SesEndedRestoreScene>("ended session restored at start, apply",
                                                          GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossSessionSettlement,
       RestoreStoppedAfterItsProofThenRestoreThenApplyCutAtEveryChange) {
    const auto f = power_loss_sweep<SesStoppedRestoreScene>(
        "session restore stopped after its proof, restore, apply", GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

INSTANTIATE_TEST_SUITE_P(Worlds, PowerLossSessionSettlement,
                         ::testing::ValuesIn(platform::kPowerLossWorlds), testing::world_test_name);

// Each sweep kills a launch's sequence well over a hundred times, each after applying the
// profile afresh, and sanitized forks are slow: each is split in two tests at about half of
// its steps, the first of which must all be kills.
TEST(KillSessionSettlement, EndedSessionRestoredAtStartThenApplyFirstHalf) {
    EXPECT_EQ(plt::kill_sweep<SesEndedRestoreScene>("ended session restored at start, apply", false,
                                                    1, 70),
              70);
}

TEST(KillSessionSettlement, EndedSessionRestoredAtStartThenApplySecondHalf) {
    EXPECT_GT(
        plt::kill_sweep<SesEndedRestoreScene>("ended session restored at start, apply", false, 71),
        10);
}

TEST(KillSessionSettlement, RestoreStoppedAfterItsProofThenRestoreThenApplyFirstHalf) {
    EXPECT_EQ(plt::kill_sweep<SesStoppedRestoreScene>(
                  "session restore stopped after its proof, restore, apply", false, 1, 80),
              80);
}

TEST(KillSessionSettlement, RestoreStoppedAfterItsProofThenRestoreThenApplySecondHalf) {
    EXPECT_GT(plt::kill_sweep<SesStoppedRestoreScene>(
                  "session restore stopped after its proof, restore, apply", false, 81),
              10);
}

}  // namespace
}  // namespace tarvels
