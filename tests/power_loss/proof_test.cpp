// Power loss and kills at every step of the ways on that a proof meeting a failed read opens:
// a crash-left apply whose CitizenFX.ini cannot be read (a failing disk) is blocked, its
// restore records the step, the keep ends it from the proof's verdict without reading the
// file, and the next apply runs once the disk reads again; a crash-left pack switch whose
// `mods` link cannot be read is blocked the same way, nothing of it undone, and kept; a
// crash-left apply whose journal no read gets through (EIO) is set aside by the keep, a move
// that reads nothing, then the next apply runs. After each cut (or kill) the program boots afresh
// with the read still failing and takes, for every item, the way the report offers, which must be
// accepted; FiveM's file must hold what an apply wrote, no lock may stay, and once the disk reads
// again the next apply must work.
#include <errno.h>

#include <functional>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "apply/bootstrap.h"
#include "apply/recovery_commands.h"
#include "junctions/junction_fixture.h"
#include "reboot.h"
#include "sweep.h"
#include "testing/crash.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/recovery.h"
#include "transactions/status.h"
#include "transactions/txn_fixture.h"
#include "visual_packs/junctions/junction_journal.h"
#include "visual_packs/visual_pack_registry.h"
#include "visual_packs/visual_pack_step.h"

namespace tarvels {
namespace {

using platform::PowerLossWorld;
using testing::ok;
using testing::power_loss_sweep;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// Every read of one file's content fails with EIO, as a bad sector makes it; looking at the
// file, and moving it, still work.
class PrfBadSector : public platform::FaultInjectingPlatform {
  public:
    PrfBadSector(platform::Platform& inner, fs::path path)
        : FaultInjectingPlatform(inner), path_(std::move(path)) {}
    platform::SysResult<std::string> read_regular_file(const fs::path& p, std::uint64_t limit,
                                                       bool no_follow) const override {
        if (p == path_) return std::unexpected(platform::SysError{"read", p.string(), EIO});
        return FaultInjectingPlatform::read_regular_file(p, limit, no_follow);
    }
    platform::SysResult<std::unique_ptr<platform::FileReader>> open_regular_file(
        const fs::path& p, bool no_follow) const override {
        if (p == path_) return std::unexpected(platform::SysError{"read", p.string(), EIO});
        return FaultInjectingPlatform::open_regular_file(p, no_follow);
    }

  private:
    fs::path path_;
};

// A file transaction left "applying" by a crash after it wrote a.ini.
struct PrfCrashLeftScene : plt::CrashLeftFiles {
    void expect_an_apply_on_disk() const {
        const std::string a = read_file(d.fivem / "a.ini");
        EXPECT_TRUE(a == "a-new" || a == "a-next") << "FiveM's file touched: " << a;
    }
};

// a.ini cannot be read: the restore is blocked by that read. Under the cut: the restore
// records its step, the keep ends the transaction, then (the disk reading again) the next
// apply runs. After any cut, the read still failing, the crash-left item offers the keep
// only, naming the read; a.ini keeps what an apply wrote; once it reads again an apply works.
struct PrfBlockedByReadScene : PrfCrashLeftScene {
    fs::path ini = d.fivem / "a.ini";
    bool run() const {
        {
            PrfBadSector bad(platform::os(), ini);
            platform::ScopedPlatform installed(bad);
            auto refused = recover_by_kind(state, id);
            if (refused || refused.error().kind != ErrorKind::Recovery) return false;
            auto kept = keep_by_kind(state, id);
            if (!kept || kept->status != "completed") return false;
        }
        return next_apply(state);
    }
    void reboot_and_check() const {
        expect_an_apply_on_disk();
        {
            PrfBadSector bad(platform::native(), ini);
            platform::ScopedPlatform installed(bad);
            plt::reboot_taking_offers(d.paths.root, false, [&](const RecoveryItem& item) {
                if (item.transaction_id != id) return;
                EXPECT_FALSE(item.rollback_possible) << "a restore offered that cannot be proven";
                EXPECT_TRUE(item.keep_possible);
                EXPECT_FALSE(item.journal_damaged);
                EXPECT_EQ(item.restore_blockers.size(), 1u);
            });
        }
        expect_an_apply_on_disk();
        const AppState s = testing::fresh_app_state(d.paths.root);
        if (next_apply(s)) EXPECT_EQ(read_file(ini), "a-next");
    }
};

// The crash-left apply's journal reads as a bad sector. Under the cut: the keep sets it aside
// and closes the row "failed", then the next apply runs. After any cut (the journal, where
// it still is, still unreadable) the item offers the keep only, as a journal that could not
// be read; the journal's bytes are never lost; a.ini keeps what an apply wrote.
struct PrfBadSectorJournalScene : PrfCrashLeftScene {
    fs::path journal = journal_file_path(d.paths.recovery, id);
    std::string bytes = read_file(journal);
    bool run() const {
        PrfBadSector bad(platform::os(), journal);
        platform::ScopedPlatform installed(bad);
        auto kept = keep_by_kind(state, id);
        return kept && kept->status == "failed" && !fs::exists(journal) && next_apply(state);
    }
    // How many files of the transaction's folder hold the journal's bytes.
    int journal_places() const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(journal.parent_path())) {
            if (!fs::is_regular_file(fs::symlink_status(e.path()))) continue;
            if (read_file(e.path()) == bytes) ++n;
        }
        return n;
    }
    void reboot_and_check() const {
        EXPECT_EQ(journal_places(), 1) << "the journal's bytes are not in exactly one place";
        if (d.row(id)->status == "failed") EXPECT_FALSE(fs::exists(journal));
        expect_an_apply_on_disk();
        PrfBadSector bad(platform::native(), journal);
        platform::ScopedPlatform installed(bad);
        const AppState s =
            plt::reboot_taking_offers(d.paths.root, false, [&](const RecoveryItem& item) {
                if (item.transaction_id != id) return;
                EXPECT_FALSE(item.rollback_possible) << "a restore offered without a journal";
                EXPECT_TRUE(item.keep_possible);
                EXPECT_TRUE(item.journal_damaged);
                EXPECT_TRUE(item.journal_unreadable);
            });
        EXPECT_EQ(d.row(id)->status, "failed");
        EXPECT_EQ(journal_places(), 1);
        expect_an_apply_on_disk();
        if (next_apply(s)) EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-next");
    }
};

// Nothing about one link can be read (a failing disk under FiveM's folder): not what it is,
// not where it leads.
class PrfUnreadableLink : public platform::FaultInjectingPlatform {
  public:
    PrfUnreadableLink(platform::Platform& inner, fs::path link)
        : FaultInjectingPlatform(inner), link_(std::move(link)) {}
    platform::SysResult<platform::EntryKind> entry_kind(const fs::path& p) const override {
        if (p == link_) return refuse("lstat", p);
        return FaultInjectingPlatform::entry_kind(p);
    }
    platform::SysResult<platform::EntryKind> follow_kind(const fs::path& p) const override {
        if (p == link_) return refuse("stat", p);
        return FaultInjectingPlatform::follow_kind(p);
    }
    platform::SysResult<fs::path> canonical(const fs::path& p) const override {
        if (p == link_) return refuse("realpath", p);
        return FaultInjectingPlatform::canonical(p);
    }
    platform::SysResult<fs::path> read_link(const fs::path& p) const override {
        if (p == link_) return refuse("readlink", p);
        return FaultInjectingPlatform::read_link(p);
    }
    bool is_junction(const fs::path& p) const override {
        return p != link_ && FaultInjectingPlatform::is_junction(p);
    }
    platform::SysResult<fs::path> read_junction_target(const fs::path& p) const override {
        if (p == link_) return refuse("readlink", p);
        return FaultInjectingPlatform::read_junction_target(p);
    }

  private:
    static std::unexpected<platform::SysError> refuse(const char* op, const fs::path& p) {
        return std::unexpected(platform::SysError{op, p.string(), EIO});
    }
    fs::path link_;
};

// A pack switch left "applying" by a crash, whose `mods` link cannot be read. Under the cut:
// the restore records its step without undoing anything (not even `plugins`), the keep ends
// the switch from the proof's verdict, then (the disk reading again) the next visual-pack
// step runs. After any cut, the link still unreadable, every item is settled by what it
// offers, the crash-left one by the keep only (nothing of it undone), the player's own
// folders are whole in the native pack, and once the link reads again the next step works
// and both links lead to the pack.
struct PrfJunctionReadScene : jtest::Scene {
    fs::path b = pack("B");
    std::string pack_id;
    std::string id;

    PrfJunctionReadScene() {
        fs::create_directory(link("mods"));
        write_file(link("mods") / "a.asi", "a");
        fs::create_directory(link("plugins"));
        write_file(link("plugins") / "c.dll", "c");
        pack_id = ok(register_visual_pack(state.database, "B", b, false)).id;
        ok(apply_visual_pack_step(state, profile, pack_id));
        id = journal_ids().back();
        JunctionJournal j = journal(id);
        j.status = TransactionStatus::Applying;
        j.current_step = "applying";
        ok(save_junction_journal(state, j, journal_path(id)));
    }
    fs::path root() const { return tmp.path(); }
    std::vector<std::string> untouched() const { return plt::database_files(state); }

    bool run() const {
        {
            PrfUnreadableLink unreadable(platform::os(), link("mods"));
            platform::ScopedPlatform installed(unreadable);
            auto refused = recover_by_kind(state, id);
            if (refused || refused.error().kind != ErrorKind::Recovery) return false;
            if (at("plugins") != points_to(b / "plugins")) return false;  // half undone
            auto kept = keep_by_kind(state, id);
            if (!kept || kept->status != "completed") return false;
        }
        return apply_visual_pack_step(state, profile, pack_id).has_value();
    }
    void expect_players_folders() const {
        for (const auto& [name, file, bytes] :
             {std::tuple{"mods", "a.asi", "a"}, std::tuple{"plugins", "c.dll", "c"}}) {
            const fs::path native = packs / kNativeFolderName / name / file;
            EXPECT_TRUE(fs::exists(native) && read_file(native) == bytes)
                << "the player's folder is lost: " << describe(packs / kNativeFolderName);
        }
    }
    void reboot_and_check() const {
        // A cut inside the next step may leave its own switch half made; nothing of the
        // player's is ever lost.
        expect_players_folders();
        {
            PrfUnreadableLink unreadable(platform::native(), link("mods"));
            platform::ScopedPlatform installed(unreadable);
            plt::reboot_taking_offers(state.paths.root, false, [&](const RecoveryItem& item) {
                if (item.transaction_id != id) return;
                EXPECT_FALSE(item.rollback_possible) << "a restore offered that cannot be proven";
                EXPECT_TRUE(item.keep_possible);
                EXPECT_EQ(item.restore_blockers.size(), 1u);
                // Nothing of the crash-left switch was undone.
                EXPECT_EQ(at("plugins"), points_to(b / "plugins"));
            });
        }
        expect_players_folders();
        const AppState s = testing::fresh_app_state(state.paths.root);
        auto again = apply_visual_pack_step(s, profile, pack_id);
        EXPECT_TRUE(again.has_value()) << "the next step fails: " << debug_text(again.error());
        EXPECT_EQ(at("mods"), points_to(b / "mods"));
        EXPECT_EQ(at("plugins"), points_to(b / "plugins"));
        expect_players_folders();
    }
};

class PowerLossProof : public ::testing::TestWithParam<PowerLossWorld> {};

TEST_P(PowerLossProof, RestoreBlockedByAReadThenKeepThenApplyCutAtEveryChange) {
    const auto f = power_loss_sweep<PrfBlockedByReadScene>("restore blocked by a read, keep, apply",
                                                           GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossProof, BadSectorJournalSetAsideThenApplyCutAtEveryChange) {
    const auto f = power_loss_sweep<PrfBadSectorJournalScene>("bad-sector journal set aside, apply",
                                                              GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossProof, SwitchBlockedByAnUnreadableLinkThenKeepThenStepCutAtEveryChange) {
    const auto f = power_loss_sweep<PrfJunctionReadScene>(
        "switch blocked by an unreadable link, keep, step", GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

INSTANTIATE_TEST_SUITE_P(Worlds, PowerLossProof, ::testing::ValuesIn(platform::kPowerLossWorlds),
                         testing::world_test_name);

TEST(KillProof, RestoreBlockedByAReadThenKeepThenApply) {
    EXPECT_GT(plt::kill_sweep<PrfBlockedByReadScene>("restore blocked by a read, keep, apply"), 3);
}

TEST(KillProof, BadSectorJournalSetAsideThenApply) {
    EXPECT_GT(plt::kill_sweep<PrfBadSectorJournalScene>("bad-sector journal set aside, apply"), 3);
}

TEST(KillProof, SwitchBlockedByAnUnreadableLinkThenKeepThenStep) {
    EXPECT_GT(
        plt::kill_sweep<PrfJunctionReadScene>("switch blocked by an unreadable link, keep, step"),
        3);
}

}  // namespace
}  // namespace tarvels
