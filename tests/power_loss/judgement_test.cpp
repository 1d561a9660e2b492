// Power loss at every step of the ways on that the one judgement of a recovery item opens:
// a crash-left apply whose restore is blocked (the restore records its step, then the keep,
// then the next apply), a journal unreadable by permission set aside by the keep (then the
// next apply), and a launch's restore that a rewritten CitizenFX.ini blocks whole (the step
// recorded, nothing undone, then the session's keep, then the next apply). After each cut
// the program boots afresh and takes, for every item, the way the report offers, which must
// then be accepted; the player's files must be as the scene says, no lock may stay, and the
// next apply must work.
#include <errno.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/citizenfx/capture.h"
#include "apply/apply.h"
#include "apply/bootstrap.h"
#include "apply/recovery_commands.h"
#include "apply/session_resolution.h"
#include "junctions/junction_fixture.h"
#include "reboot.h"
#include "settings/settings.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/journal.h"
#include "transactions/recovery.h"
#include "transactions/txn_fixture.h"
#include "visual_packs/visual_pack_registry.h"
#include "visual_packs/visual_pack_step.h"

namespace tarvels {
namespace {

using platform::PowerLossWorld;
using testing::describe;
using testing::ok;
using testing::power_loss_sweep;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// Boots over `data` and takes, last first, the way each item of the report offers: the
// restore where offered (`prefer_keep` false), else the keep; an item that offers neither
// has no way on. Every command taken must be accepted, and afterwards nothing is left
// unfinished and no lock file stays. `check` sees each item before its way is taken.
AppState jdg_reboot_taking_offers(const fs::path& data, bool prefer_keep,
                                  const std::function<void(const RecoveryItem&)>& check = {}) {
    AppState state = testing::fresh_app_state(data);
    const BootstrapPayload boot = ok(bootstrap(state));
    const std::vector<RecoveryItem> items = ok(list_recovery(state));
    EXPECT_EQ(items.size(), boot.recovery.size());
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        SCOPED_TRACE(it->transaction_id);
        if (check) check(*it);
        EXPECT_TRUE(it->rollback_possible || it->keep_possible) << "an item with no way on";
        const bool keep = it->keep_possible && (prefer_keep || !it->rollback_possible);
        if (keep) {
            auto kept = keep_by_kind(state, it->transaction_id);
            EXPECT_TRUE(kept.has_value())
                << "the offered keep is refused: " << (kept ? "" : debug_text(kept.error()));
        } else if (it->rollback_possible) {
            auto back = recover_by_kind(state, it->transaction_id);
            EXPECT_TRUE(back.has_value())
                << "the offered restore is refused: " << (back ? "" : debug_text(back.error()));
        }
        ok(bootstrap(state));
    }
    EXPECT_TRUE(ok(list_recovery(state)).empty()) << "a transaction stays unfinished";
    EXPECT_FALSE(fs::exists(fs::symlink_status(state.paths.recovery / "mutation.lock")))
        << "the lock file stays";
    return state;
}

// A file transaction left "applying" by a crash after it wrote a.ini, in a data folder the
// program's state opens.
struct JdgCrashLeftScene {
    txntest::EngineFolder d;
    std::string id;
    AppState state = testing::fresh_app_state(d.paths.root);
    // Stored before the cut, as a profile's content is.
    std::string next_object = d.object("a-next");

    JdgCrashLeftScene() {
        write_file(d.fivem / "a.ini", "a-old");
        TransactionJournal j =
            ok(apply_transaction(d.manager, std::nullopt, {d.item("a.ini", "a-new")}));
        j.status = TransactionStatus::Applying;
        j.current_step = "applying";
        ok(write_journal(journal_file_path(d.paths.recovery, j.id), j));
        ok(update_transaction_rows(d.database, j));
        id = j.id;
    }
    fs::path root() const { return d.tmp.path(); }
    std::vector<std::string> untouched() const { return {d.database.string()}; }
    bool next_apply(const AppState& s) const {
        const TransactionManager m = new_transaction_manager(clone_app_paths(s.paths), d.database);
        auto next = apply_transaction(m, std::nullopt, {{d.fivem, d.fivem / "a.ini", next_object}});
        EXPECT_TRUE(next.has_value()) << "the next apply fails: " << debug_text(next.error());
        return next.has_value();
    }
};

// The game rewrote a.ini after the crash: the restore is blocked. Under the cut: the
// restore records its step, the keep ends the transaction, the next apply runs. After any
// cut the item offers the keep only, a.ini keeps the game's bytes (the next apply undone
// by its offered restore), and an apply works.
struct JdgBlockedRestoreScene : JdgCrashLeftScene {
    JdgBlockedRestoreScene() { write_file(d.fivem / "a.ini", "edited by the game"); }
    bool run() const {
        auto refused = recover_by_kind(state, id);
        if (refused || refused.error().kind != ErrorKind::Recovery) return false;
        auto kept = keep_by_kind(state, id);
        return kept && kept->status == "completed" && next_apply(state);
    }
    void reboot_and_check() const {
        const AppState s =
            jdg_reboot_taking_offers(d.paths.root, false, [&](const RecoveryItem& item) {
                if (item.transaction_id != id) return;
                EXPECT_FALSE(item.rollback_possible) << "a blocked restore offered";
                EXPECT_TRUE(item.keep_possible);
                EXPECT_FALSE(item.journal_damaged);
                EXPECT_EQ(item.restore_blockers.size(), 1u);
            });
        EXPECT_EQ(read_file(d.fivem / "a.ini"), "edited by the game") << "the game's file lost";
        if (next_apply(s)) EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-next");
    }
};

// Refuses every read of one journal by permission, as a journal made unreadable (chmod 000)
// for the user running the program is.
class JdgUnreadableJournal : public platform::FaultInjectingPlatform {
  public:
    JdgUnreadableJournal(platform::Platform& inner, fs::path journal)
        : FaultInjectingPlatform(inner), journal_(std::move(journal)) {}
    platform::SysResult<std::string> read_regular_file(const fs::path& p, std::uint64_t limit,
                                                       bool no_follow) const override {
        if (p == journal_) return std::unexpected(platform::SysError{"open", p.string(), EACCES});
        return FaultInjectingPlatform::read_regular_file(p, limit, no_follow);
    }

  private:
    fs::path journal_;
};

// The crash-left apply's journal may not be read. Under the cut: the keep sets it aside and
// closes the row "failed", then the next apply runs. After any cut (the journal still
// unreadable) the item offers the keep only, as a damaged journal, and a.ini keeps what the
// crash-left apply wrote: nothing of FiveM's is touched without a journal.
struct JdgUnreadableJournalScene : JdgCrashLeftScene {
    fs::path journal = journal_file_path(d.paths.recovery, id);
    bool run() const {
        JdgUnreadableJournal unreadable(platform::os(), journal);
        platform::ScopedPlatform installed(unreadable);
        auto kept = keep_by_kind(state, id);
        return kept && kept->status == "failed" && !fs::exists(journal) && next_apply(state);
    }
    void reboot_and_check() const {
        JdgUnreadableJournal unreadable(platform::native(), journal);
        platform::ScopedPlatform installed(unreadable);
        const AppState s =
            jdg_reboot_taking_offers(d.paths.root, false, [&](const RecoveryItem& item) {
                if (item.transaction_id != id) return;
                EXPECT_FALSE(item.rollback_possible) << "a restore offered without a journal";
                EXPECT_TRUE(item.keep_possible);
                EXPECT_TRUE(item.journal_damaged);
            });
        EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-new") << "FiveM's file touched";
        if (next_apply(s)) EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-next");
    }
};

// A profile with a captured CitizenFX.ini and a visual pack, applied and in a session; the
// game then rewrote CitizenFX.ini. Under the cut: the session's restore, which undoes
// nothing and records the file's conflict, then the session's keep, then the next apply.
// After any cut, taking the keep wherever offered: CitizenFX.ini holds the game's bytes
// unless a later apply's file transaction was kept, the pack's links still lead to the pack
// (nothing of the launch was undone), the user's folders are whole in the native pack, and
// the next apply works.
struct JdgSessionScene : jtest::Scene {
    static constexpr std::string_view kUserIni = "[Game]\nSavedBuildNumber=3095\n";
    static constexpr std::string_view kProfileIni = "[Game]\nSavedBuildNumber=2944\n";
    static constexpr std::string_view kGameIni = "[Game]\nSavedBuildNumber=3258\n";
    fs::path b = pack("B");
    fs::path ini = fivem_app / "CitizenFX.ini";
    std::vector<std::string> launched;

    JdgSessionScene() {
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
        launched = ok(apply_profile(state, profile)).transaction_ids;
        EXPECT_EQ(launched.size(), 2u);
        for (const std::string& id : launched) ok(begin_session_by_kind(state, id));
        write_file(ini, kGameIni);
    }
    fs::path root() const { return tmp.path(); }
    std::vector<std::string> untouched() const { return plt::database_files(state); }

    bool run() const {
        auto refused = restore_session_transactions(state, launched);
        if (refused || refused.error().kind != ErrorKind::Recovery) return false;
        if (read_file(ini) != kGameIni || fs::read_symlink(link("mods")) != b / "mods") {
            return false;  // something of the launch was undone
        }
        auto kept = resolve_session(state, profile, kSessionDecisionKeep);
        return kept && kept->size() == launched.size() && apply_profile(state, profile).has_value();
    }

    void reboot_and_check() const {
        const AppState s =
            jdg_reboot_taking_offers(state.paths.root, true, [&](const RecoveryItem& item) {
                if (item.transaction_id != launched.at(0)) return;
                EXPECT_FALSE(item.rollback_possible) << "the blocked file's restore offered";
                EXPECT_TRUE(item.keep_possible);
            });
        // A kept file transaction of a later apply wrote the profile's bytes.
        bool later_kept = false;
        for (const std::string& id : journal_ids()) {
            if (id <= launched.back() || !fs::exists(journal_path(id))) continue;
            auto kind = read_journal_kind(s.paths, id);
            if (!kind || *kind != kJournalKindFiles) continue;
            auto j = read_journal(s.paths.recovery, id);
            if (j && j->status == TransactionStatus::Completed) later_kept = true;
        }
        EXPECT_EQ(read_file(ini), later_kept ? kProfileIni : kGameIni);
        EXPECT_EQ(describe(link("mods")), points_to(b / "mods")) << "the launch's pack undone";
        for (const auto& [name, file, bytes] :
             {std::tuple{"mods", "a.asi", "a"}, std::tuple{"plugins", "c.dll", "c"}}) {
            const fs::path native = packs / kNativeFolderName / name / file;
            EXPECT_TRUE(fs::exists(native) && read_file(native) == bytes)
                << "the user's folder is lost: " << describe(packs / kNativeFolderName);
        }
        auto again = apply_profile(s, profile);
        EXPECT_TRUE(again.has_value()) << "the next apply fails: " << debug_text(again.error());
        EXPECT_EQ(read_file(ini), kProfileIni);
    }
};

class PowerLossJudgement : public ::testing::TestWithParam<PowerLossWorld> {};

TEST_P(PowerLossJudgement, BlockedRestoreThenKeepThenApplyCutAtEveryChange) {
    const auto f =
        power_loss_sweep<JdgBlockedRestoreScene>("blocked restore, keep, apply", GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossJudgement, UnreadableJournalSetAsideThenApplyCutAtEveryChange) {
    const auto f = power_loss_sweep<JdgUnreadableJournalScene>(
        "unreadable journal set aside, apply", GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossJudgement, BlockedSessionRestoreThenKeepThenApplyCutAtEveryChange) {
    const auto f =
        power_loss_sweep<JdgSessionScene>("blocked session restore, keep, apply", GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

INSTANTIATE_TEST_SUITE_P(Worlds, PowerLossJudgement,
                         ::testing::ValuesIn(platform::kPowerLossWorlds), testing::world_test_name);

}  // namespace
}  // namespace tarvels
