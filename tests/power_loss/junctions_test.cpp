// Power loss at every step of a junction transaction: a switch from one pack to another, a
// native migration, the rollback of each, the first visual-pack step of an apply (the
// native pack made, the user's folders adopted and kept, then the switch), and a whole
// apply of a profile with a CitizenFX.ini and a pack, also one whose switch fails. After
// each cut the program boots afresh and recovers; FiveM's entries and the user's folders
// must then be as before, byte for byte (the user's own files always reachable, never
// lost), journals and rows must agree and be finished, no lock may stay, and the same
// operation must work again.
#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "adapters/citizenfx/capture.h"
#include "apply/apply.h"
#include "apply/recovery_commands.h"
#include "junctions/junction_fixture.h"
#include "reboot.h"
#include "settings/settings.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/journal.h"
#include "visual_packs/junctions/junction_recovery.h"
#include "visual_packs/junctions/junction_switch.h"
#include "visual_packs/junctions/native_migration.h"
#include "visual_packs/visual_pack_registry.h"
#include "visual_packs/visual_pack_step.h"

namespace tarvels {
namespace {

using jtest::describe;
using jtest::describe_tree;
using jtest::ok;
using platform::PowerLossWorld;
using testing::power_loss_sweep;
namespace fs = std::filesystem;

using jtest::Picture;

std::string show(const Picture& p) {
    std::string out;
    for (const auto& [k, v] : p) out += k + ": " + v + "; ";
    return out;
}

struct JunctionScene : jtest::Scene {
    fs::path root() const { return tmp.path(); }
    std::vector<std::string> untouched() const { return plt::database_files(state); }
};

// What the scene's recovery must bring back, and what the operation leaves.
template <class S>
Picture picture_before() {
    return S().picture();
}

template <class S>
void reboot_expecting_before(S& s) {
    static const Picture before = picture_before<S>();
    const plt::Rebooted r = plt::reboot(s.state.paths.root);
    EXPECT_EQ(s.picture(), before) << show(s.picture());
    s.expect_journals_settled();
    EXPECT_TRUE(s.operation()) << "the operation fails again after the recovery";
}

struct SwitchScene : JunctionScene {
    fs::path old = pack("Old");
    fs::path b = pack("B");
    SwitchScene() {
        fs::create_directory_symlink(old / "mods", link("mods"));
        fs::create_directory(link("plugins"));
        watched = {link("mods"),    link("plugins"), old / "mods",
                   old / "plugins", b / "mods",      b / "plugins"};
    }
    bool operation() const { return switch_junctions(state, profile, fivem_app, b).has_value(); }
    bool run() const { return operation(); }
    void reboot_and_check() { reboot_expecting_before(*this); }
};

struct MigrationScene : JunctionScene {
    fs::path native = make_dir(packs / "native");
    MigrationScene() {
        fs::create_directory(link("mods"));
        testing::write_file(link("mods") / "a.asi", "a");
        testing::write_file(link("mods") / "b.asi", "b");
        fs::create_directory(link("plugins"));
        testing::write_file(link("plugins") / "c.dll", "c");
        watched = {link("mods"), link("plugins"), native, native / "mods", native / "plugins"};
    }
    bool operation() const {
        return adopt_native_folders(state, profile, fivem_app, native).has_value();
    }
    bool run() const { return operation(); }
    void reboot_and_check() { reboot_expecting_before(*this); }
};

// The operation ran here; its rollback runs under the power cut.
template <class S>
struct JunctionRollbackScene : S {
    std::string id;
    JunctionRollbackScene() {
        EXPECT_TRUE(S::operation());
        id = S::journal_ids().at(0);
    }
    bool run() const {
        auto back = recover_junction_transaction(S::state, id);
        return back && back->status == TransactionStatus::RolledBack;
    }
};

// A switch made and kept at once under the power cut: FiveM's entries must be switched
// once the journal says "completed", and come back otherwise.
struct SwitchKeepScene : SwitchScene {
    bool run() const {
        auto made = switch_junctions(state, profile, fivem_app, b);
        return made && complete_junction_transaction(state, made->id).has_value();
    }
    void reboot_and_check() {
        static const Picture before = picture_before<SwitchScene>();
        static const Picture switched = [] {
            SwitchScene s;
            EXPECT_TRUE(s.operation());
            return s.picture();
        }();
        const plt::Rebooted r = plt::reboot(state.paths.root);
        const auto ids = journal_ids();
        const bool completed = !ids.empty() && fs::exists(journal_path(ids.at(0))) &&
                               journal(ids.at(0)).status == TransactionStatus::Completed;
        EXPECT_EQ(picture(), completed ? switched : before) << show(picture());
        expect_journals_settled();
    }
};

// The first visual-pack step of an apply: the native pack folder does not exist yet, FiveM's
// `mods` and `plugins` are the user's real folders.
struct FirstStepScene : JunctionScene {
    fs::path b = pack("B");
    std::string pack_id;
    FirstStepScene() {
        fs::create_directories(tmp / "FiveM" / "FiveM.app");
        fs::create_directory(link("mods"));
        testing::write_file(link("mods") / "a.asi", "a");
        fs::create_directory(link("plugins"));
        testing::write_file(link("plugins") / "c.dll", "c");
        AppSettings settings = default_settings();
        settings.fivem_data_directory = fs::canonical(tmp / "FiveM");
        settings.visual_pack_root = packs;
        ok(persist_settings(state.database, settings));
        pack_id = ok(register_visual_pack(state.database, "B", b, false)).id;
    }
    bool run() const { return apply_visual_pack_step(state, profile, pack_id).has_value(); }

    // The user's own file in one folder: FiveM's real folder, or the native pack's with
    // FiveM's entry a junction to it.
    void expect_user_folder(const std::string& name, const std::string& file,
                            const std::string& bytes) const {
        SCOPED_TRACE(name);
        const fs::path native = packs / kNativeFolderName / name;
        const auto st = fs::symlink_status(link(name));
        if (fs::is_directory(st) && !fs::is_symlink(st)) {
            EXPECT_EQ(testing::read_file(link(name) / file), bytes);
            EXPECT_FALSE(fs::exists(fs::symlink_status(native))) << "the folder is in two places";
            return;
        }
        ASSERT_TRUE(fs::is_symlink(st)) << describe(link(name));
        EXPECT_EQ(fs::read_symlink(link(name)), native) << "FiveM's entry points elsewhere";
        ASSERT_TRUE(fs::exists(native / file)) << "the user's folder is lost: " << describe(native);
        EXPECT_EQ(testing::read_file(native / file), bytes);
    }

    void reboot_and_check() {
        const plt::Rebooted r = plt::reboot(state.paths.root);
        expect_user_folder("mods", "a.asi", "a");
        expect_user_folder("plugins", "c.dll", "c");
        expect_journals_settled();
        auto again = apply_visual_pack_step(r.state, profile, pack_id);
        EXPECT_TRUE(again.has_value()) << "the next step fails: " << debug_text(again.error());
        EXPECT_EQ(describe(link("mods")), "-> " + (b / "mods").string());
    }
};

// A whole apply of a profile with a captured CitizenFX.ini and a visual pack, on a first
// use: the file transaction, the user's folders adopted into the native pack (kept at once)
// and the switch; at some cuts two transactions are pending. After the recovery,
// CitizenFX.ini holds the user's bytes unless a kept file transaction says otherwise, the
// user's folders are whole (in FiveM's folder, or in the native pack with FiveM's entry
// linked to it, or to the pack where a kept switch says so), every journal is finished and
// agrees with its row, and the next apply works.
struct ApplyProfileScene : FirstStepScene {
    static constexpr std::string_view kUserIni = "[Game]\nSavedBuildNumber=3095\n";
    static constexpr std::string_view kProfileIni = "[Game]\nSavedBuildNumber=2944\n";
    fs::path ini = fivem_app / "CitizenFX.ini";

    ApplyProfileScene() {
        testing::write_file(ini, kProfileIni);
        ok(capture_citizenfx(state, profile, ini));
        testing::write_file(ini, kUserIni);
        ok(set_profile_visual_pack(state.database, profile, pack_id));
    }
    bool run() const { return apply_profile(state, profile).has_value(); }

    // The final status of the last journal of each kind ("" when there is none).
    std::map<std::string, std::string> final_statuses(const AppState& s) const {
        std::map<std::string, std::string> out;
        for (const std::string& id : journal_ids()) {
            if (!fs::exists(journal_path(id))) {
                EXPECT_FALSE(row(id).has_value()) << "a row names a journal that is gone";
                continue;
            }
            auto kind = read_journal_kind(s.paths, id);
            if (!kind) {
                ADD_FAILURE() << id << ": " << debug_text(kind.error());
                continue;
            }
            if (*kind == kJournalKindFiles) {
                auto j = read_journal(s.paths.recovery, id);
                if (!j) {
                    ADD_FAILURE() << id << ": " << debug_text(j.error());
                    continue;
                }
                const auto r = row(id);
                const std::string status(transaction_status_text(j->status));
                EXPECT_TRUE(!r || r->status == status) << id;
                EXPECT_TRUE(!r || is_finished(j->status)) << id << " " << status;
                out[*kind] = status;
            } else {
                const JunctionJournal j = journal(id);
                const auto r = row(id);
                if (r) {
                    expect_row_mirrors(j);
                    EXPECT_TRUE(j.status == TransactionStatus::Completed ||
                                j.status == TransactionStatus::RolledBack)
                        << ::testing::PrintToString(j.status);
                }
                out[*kind] = j.status ? std::string(transaction_status_text(*j.status)) : "";
            }
        }
        return out;
    }

    void expect_user_folders(bool switch_kept) const {
        for (const auto& [name, file, bytes] :
             {std::tuple{"mods", "a.asi", "a"}, std::tuple{"plugins", "c.dll", "c"}}) {
            SCOPED_TRACE(name);
            const fs::path native = packs / kNativeFolderName / name;
            const auto st = fs::symlink_status(link(name));
            if (fs::is_directory(st) && !fs::is_symlink(st)) {
                EXPECT_FALSE(switch_kept) << "a kept switch, and FiveM's real folder in place";
                EXPECT_EQ(describe_tree(link(name)),
                          "dir[" + std::string(file) + "=file{" + bytes + "}]");
                EXPECT_FALSE(fs::exists(fs::symlink_status(native))) << "in two places";
                continue;
            }
            ASSERT_TRUE(fs::is_symlink(st)) << describe(link(name));
            EXPECT_EQ(fs::read_symlink(link(name)), switch_kept ? b / name : native);
            EXPECT_EQ(describe_tree(native), "dir[" + std::string(file) + "=file{" + bytes + "}]")
                << "the user's folder is lost";
        }
    }

    void reboot_and_check(bool keep = false) {
        const plt::Rebooted r = plt::reboot(state.paths.root, keep);
        const auto statuses = final_statuses(r.state);
        const auto kept = [&](std::string_view kind) {
            auto it = statuses.find(std::string(kind));
            return it != statuses.end() && it->second == "completed";
        };
        const bool files_kept = kept(kJournalKindFiles);
        const bool switch_kept = kept(kJournalKindSwitch);
        EXPECT_EQ(testing::read_file(ini), files_kept ? kProfileIni : kUserIni);
        expect_user_folders(switch_kept);
        auto again = apply_profile(r.state, profile);
        EXPECT_TRUE(again.has_value()) << "the next apply fails: " << debug_text(again.error());
        EXPECT_EQ(testing::read_file(ini), kProfileIni);
        EXPECT_EQ(describe(link("mods")), "-> " + (b / "mods").string());
    }
};

struct ApplyProfileKeptScene : ApplyProfileScene {
    void reboot_and_check() { ApplyProfileScene::reboot_and_check(true); }
};

// The same apply, its switch refused by the disk at FiveM's second folder: the switch
// undoes itself and the apply rolls its file transaction back, all under the cut.
struct FailedApplyProfileScene : ApplyProfileScene {
    bool run() const {
        platform::FaultInjectingPlatform faults(platform::os());
        // The adoption links both folders to the native pack; the switch's second link fails.
        faults.fail_nth(platform::Op::MakeJunction, 4, EIO);
        platform::ScopedPlatform installed(faults);
        auto applied = apply_profile(state, profile);
        return !applied && applied.error().kind == ErrorKind::Junction &&
               testing::read_file(ini) == kUserIni;
    }
};

// A switch to B whose restore is blocked (B's folder deleted, `mods` pointed at the player's
// own folder): the restore records the conflict, the keep ends the transaction, and the next
// switch (to C) runs, all under the power cut. After the reboot a blocked restore is kept,
// anything else recovered; the player's folder and links stand as the damage left them, or
// as the switch to C left them, and the next switch works.
struct BlockedRestoreScene : JunctionScene {
    fs::path old = pack("Old");
    fs::path b = pack("B");
    fs::path c = pack("C");
    fs::path mine = make_dir(tmp / "Mes mods");
    std::string id;
    BlockedRestoreScene() {
        fs::create_directory_symlink(old / "mods", link("mods"));
        fs::create_directory_symlink(old / "plugins", link("plugins"));
        id = ok(switch_junctions(state, profile, fivem_app, b)).id;
        fs::remove_all(b);
        fs::remove(link("mods"));
        testing::write_file(mine / "mine.rpf", "the player's own");
        fs::create_directory_symlink(mine, link("mods"));
        watched = {link("mods"),    link("plugins"), mine,         old / "mods",
                   old / "plugins", c / "mods",      c / "plugins"};
    }
    bool run() const {
        auto back = recover_junction_transaction(state, id);
        if (back || back.error().kind != ErrorKind::Recovery) return false;
        if (!complete_junction_transaction(state, id)) return false;
        return switch_junctions(state, profile, fivem_app, c).has_value();
    }
    // A rolled-back switch to C puts no dangling link back into B (its folder gone, no
    // native pack to stand for it): the entry is then left empty.
    Picture normalised() const {
        Picture p = picture();
        for (auto& [key, value] : p) {
            if (value == "missing" && key.ends_with("plugins") && !key.starts_with("packs")) {
                value = "-> <tmp>/packs/B/plugins";
            }
        }
        return p;
    }
    void reboot_and_check() {
        static const Picture damaged = BlockedRestoreScene().normalised();
        static const Picture switched = [] {
            BlockedRestoreScene s;
            EXPECT_TRUE(s.run());
            return s.picture();
        }();
        AppState rebooted = testing::fresh_app_state(state.paths.root);
        ok(bootstrap(rebooted));
        for (const RecoveryItem& item : ok(list_recovery(rebooted))) {
            if (recover_by_kind(rebooted, item.transaction_id)) continue;
            auto kept = keep_by_kind(rebooted, item.transaction_id);
            EXPECT_TRUE(kept.has_value()) << (kept ? "" : debug_text(kept.error()));
        }
        EXPECT_TRUE(ok(list_recovery(rebooted)).empty()) << "a transaction stays unfinished";
        EXPECT_FALSE(fs::exists(fs::symlink_status(lock()))) << "the lock file stays";
        const Picture now = normalised();
        EXPECT_TRUE(now == damaged || now == switched) << show(now);
        expect_journals_settled();
        EXPECT_TRUE(switch_junctions(rebooted, profile, fivem_app, c).has_value());
        EXPECT_EQ(picture(), switched) << show(picture());
    }
};

class PowerLossJunctions : public ::testing::TestWithParam<PowerLossWorld> {};

TEST_P(PowerLossJunctions, SwitchCutAtEveryChangeIsRecovered) {
    const auto f = power_loss_sweep<SwitchScene>("junction switch", GetParam());
    EXPECT_GT(f.cuts, 20);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossJunctions, MigrationCutAtEveryChangeIsRecovered) {
    const auto f = power_loss_sweep<MigrationScene>("native migration", GetParam());
    EXPECT_GT(f.cuts, 20);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossJunctions, SwitchRollbackCutAtEveryChangeIsFinished) {
    const auto f = power_loss_sweep<JunctionRollbackScene<SwitchScene>>("junction switch rollback",
                                                                        GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossJunctions, MigrationRollbackCutAtEveryChangeIsFinished) {
    const auto f = power_loss_sweep<JunctionRollbackScene<MigrationScene>>(
        "native migration rollback", GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossJunctions, SwitchThenKeepCutAtEveryChangeKeepsOrRestores) {
    const auto f = power_loss_sweep<SwitchKeepScene>("junction switch, then keep", GetParam());
    EXPECT_GT(f.cuts, 20);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossJunctions, BlockedRestoreKeptThenNextSwitchCutAtEveryChange) {
    const auto f =
        power_loss_sweep<BlockedRestoreScene>("blocked restore, keep, next switch", GetParam());
    EXPECT_GT(f.cuts, 20);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossJunctions, FirstPackStepCutAtEveryChangeKeepsTheUsersFolders) {
    const auto f = power_loss_sweep<FirstStepScene>("first visual-pack step", GetParam());
    EXPECT_GT(f.cuts, 30);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossJunctions, ProfileApplyCutAtEveryChangeIsRecovered) {
    const auto f = power_loss_sweep<ApplyProfileScene>("profile apply", GetParam());
    EXPECT_GT(f.cuts, 100);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossJunctions, ProfileApplyCutAtEveryChangeIsKeptWhereAllowed) {
    const auto f = power_loss_sweep<ApplyProfileKeptScene>("profile apply, kept", GetParam());
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossJunctions, FailedProfileApplyCutAtEveryChangeIsRecovered) {
    const auto f = power_loss_sweep<FailedApplyProfileScene>("failed profile apply", GetParam());
    EXPECT_GT(f.cuts, 100);
    EXPECT_EQ(f.lost, 0) << f;
}

INSTANTIATE_TEST_SUITE_P(Worlds, PowerLossJunctions,
                         ::testing::ValuesIn(platform::kPowerLossWorlds), testing::world_test_name);

}  // namespace
}  // namespace tarvels
