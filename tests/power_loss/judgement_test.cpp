// Power loss at every step of the ways on that the one judgement of a recovery item opens:
// a crash-left apply whose restore is blocked (the restore records its step, then the keep,
// then the next apply), a journal unreadable by permission set aside by the keep (then the
// next apply), and a launch's restore that a rewritten CitizenFX.ini blocks whole (the step
// recorded, nothing undone, then the session's keep, then the next apply). After each cut
// the program boots afresh and takes, for every item, the way the report offers, which must
// then be accepted; the player's files must be as the scene says, no lock may stay, and the
// next apply must work. The set-aside is swept also for a transaction folder that may not be
// searched (the folder goes aside whole).
//
// The same ways killed before each disk change (KillJudgement), beside their power-loss twins
// since they share the scenes: the disk is checked as the kill left it, then the program
// starts again and takes the offers.
#include <errno.h>

#include <functional>
#include <iostream>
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
#include "sweep.h"
#include "testing/crash.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/journal.h"
#include "transactions/recovery.h"
#include "transactions/status.h"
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

using JdgCrashLeftScene = plt::CrashLeftFiles;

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
            plt::reboot_taking_offers(d.paths.root, false, [&](const RecoveryItem& item) {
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
            plt::reboot_taking_offers(d.paths.root, false, [&](const RecoveryItem& item) {
                if (item.transaction_id != id) return;
                EXPECT_FALSE(item.rollback_possible) << "a restore offered without a journal";
                EXPECT_TRUE(item.keep_possible);
                EXPECT_TRUE(item.journal_damaged);
            });
        EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-new") << "FiveM's file touched";
        if (next_apply(s)) EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-next");
    }
};

// Refuses by permission what a user other than root may not reach: one journal made
// unreadable (chmod 000, its folder still searchable: it can be looked at and moved, not
// opened), or everything inside a transaction folder that may not be searched (chmod 000 on
// the folder: it can be looked at and moved as a whole, which needs only its parent, but not
// listed, and nothing in it reached). Once the entry has left its place, its path is free.
class JdgPermissionRefused : public platform::FaultInjectingPlatform {
  public:
    JdgPermissionRefused(platform::Platform& inner, fs::path journal, bool whole_folder)
        : FaultInjectingPlatform(inner),
          inner_(inner),
          journal_(std::move(journal)),
          whole_folder_(whole_folder) {}

    platform::SysResult<platform::EntryKind> entry_kind(const fs::path& p) const override {
        if (refused(p, false)) return denied("lstat", p);
        return FaultInjectingPlatform::entry_kind(p);
    }
    platform::SysResult<platform::EntryKind> follow_kind(const fs::path& p) const override {
        if (refused(p, false)) return denied("stat", p);
        return FaultInjectingPlatform::follow_kind(p);
    }
    platform::SysResult<fs::path> read_link(const fs::path& p) const override {
        if (refused(p, false)) return denied("readlink", p);
        return FaultInjectingPlatform::read_link(p);
    }
    platform::SysResult<std::vector<std::string>> list_dir(const fs::path& p) const override {
        if (refused(p, true)) return denied("opendir", p);
        return FaultInjectingPlatform::list_dir(p);
    }
    platform::SysResult<std::unique_ptr<platform::DirReader>> open_dir(
        const fs::path& p) const override {
        if (refused(p, true)) return denied("opendir", p);
        return FaultInjectingPlatform::open_dir(p);
    }
    platform::SysResult<platform::FileTime> modified_time(const fs::path& p) const override {
        if (refused(p, false)) return denied("stat", p);
        return FaultInjectingPlatform::modified_time(p);
    }
    platform::SysResult<std::uint64_t> file_size(const fs::path& p) const override {
        if (refused(p, false)) return denied("stat", p);
        return FaultInjectingPlatform::file_size(p);
    }
    platform::SysResult<std::string> read_regular_file(const fs::path& p, std::uint64_t limit,
                                                       bool no_follow) const override {
        if (refused(p, true)) return denied("open", p);
        return FaultInjectingPlatform::read_regular_file(p, limit, no_follow);
    }
    platform::SysResult<std::unique_ptr<platform::FileReader>> open_regular_file(
        const fs::path& p, bool no_follow) const override {
        if (refused(p, true)) return denied("open", p);
        return FaultInjectingPlatform::open_regular_file(p, no_follow);
    }
    platform::SysResult<std::unique_ptr<platform::FileWriter>> create_file(
        const fs::path& p) const override {
        if (refused(p, true)) return denied("open", p);
        return FaultInjectingPlatform::create_file(p);
    }
    platform::SysStatus create_dirs(const fs::path& p, unsigned mode) const override {
        if (refused(p, false)) return denied("mkdir", p);
        return FaultInjectingPlatform::create_dirs(p, mode);
    }
    platform::SysStatus create_dir_exclusive(const fs::path& p) const override {
        if (refused(p, false)) return denied("mkdir", p);
        return FaultInjectingPlatform::create_dir_exclusive(p);
    }
    platform::SysStatus create_file_exclusive(const fs::path& p,
                                              std::string_view bytes) const override {
        if (refused(p, true)) return denied("open", p);
        return FaultInjectingPlatform::create_file_exclusive(p, bytes);
    }
    platform::SysStatus write_file_synced(const fs::path& p,
                                          std::string_view bytes) const override {
        if (refused(p, true)) return denied("open", p);
        return FaultInjectingPlatform::write_file_synced(p, bytes);
    }
    platform::SysStatus replace_file(const fs::path& from, const fs::path& to) const override {
        if (refused(from, false) || refused(to, false)) return denied("rename", from);
        return FaultInjectingPlatform::replace_file(from, to);
    }
    platform::SysStatus move_no_replace(const fs::path& from, const fs::path& to) const override {
        if (refused(from, false) || refused(to, false)) return denied("renameat2", from);
        return FaultInjectingPlatform::move_no_replace(from, to);
    }
    platform::SysStatus link_no_replace(const fs::path& existing,
                                        const fs::path& link) const override {
        if (refused(existing, false) || refused(link, false)) return denied("symlink", link);
        return FaultInjectingPlatform::link_no_replace(existing, link);
    }
    platform::SysStatus remove_file(const fs::path& p) const override {
        if (refused(p, false)) return denied("unlink", p);
        return FaultInjectingPlatform::remove_file(p);
    }
    platform::SysStatus remove_empty_dir(const fs::path& p) const override {
        if (refused(p, false)) return denied("rmdir", p);
        return FaultInjectingPlatform::remove_empty_dir(p);
    }
    platform::SysStatus sync_dir(const fs::path& p) const override {
        if (refused(p, true)) return denied("open", p);
        return FaultInjectingPlatform::sync_dir(p);
    }

  private:
    static std::unexpected<platform::SysError> denied(const char* op, const fs::path& p) {
        return std::unexpected(platform::SysError{op, p.string(), EACCES});
    }
    bool here(const fs::path& p, platform::EntryKind kind) const {
        auto at = inner_.entry_kind(p);
        return at && *at == kind;
    }
    // `opens`: the call opens `p` itself (a read, a listing, a write into it), as against
    // only looking at it or moving it, which its parent's permissions allow.
    bool refused(const fs::path& p, bool opens) const {
        if (!whole_folder_) {
            return opens && p == journal_ && here(journal_, platform::EntryKind::RegularFile);
        }
        const fs::path folder = journal_.parent_path();
        const fs::path rel = p.lexically_normal().lexically_relative(folder);
        if (rel.empty() || *rel.begin() == "..") return false;
        if (rel == "." && !opens) return false;
        return here(folder, platform::EntryKind::Directory);
    }

    platform::Platform& inner_;
    fs::path journal_;
    bool whole_folder_;
};

// The keep of the crash-left apply whose journal (or, `WholeFolder`, whose transaction
// folder) the user may not read, then the next apply, killed before each disk change; the
// refusal stays after the restart, as permissions do. At any moment the journal's bytes are
// in exactly one place (in place or set aside), the row is never "failed" while journal.json
// is still in place, and a.ini holds what an apply wrote; after the restart the item offers
// the keep only, as a damaged journal, that one keep ends it, and the next apply works.
template <bool WholeFolder>
struct JdgPermissionKeepScene : JdgCrashLeftScene {
    fs::path journal = journal_file_path(d.paths.recovery, id);
    std::string bytes = read_file(journal);

    bool run() const {
        JdgPermissionRefused refused(platform::os(), journal, WholeFolder);
        platform::ScopedPlatform installed(refused);
        auto kept = keep_by_kind(state, id);
        return kept && kept->status == "failed" && set_aside_whole() == WholeFolder &&
               next_apply(state);
    }
    // Whether the folder went aside whole, rather than the journal within it; nothing while
    // neither did.
    std::optional<bool> set_aside_whole() const {
        const fs::path folder = journal.parent_path();
        if (fs::exists(journal)) return std::nullopt;
        for (const auto& e :
             fs::directory_iterator(fs::exists(folder) ? folder : folder.parent_path())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("journal.json.damaged-")) return false;
            if (name.starts_with(id + ".damaged-")) return true;
        }
        return std::nullopt;
    }

    // How many files under the transactions folder hold the journal's bytes, each named as
    // the journal or its set-aside.
    int journal_places() const {
        int n = 0;
        for (const auto& e : fs::recursive_directory_iterator(d.paths.recovery / "transactions")) {
            const std::string name = e.path().filename().string();
            if (!fs::is_regular_file(fs::symlink_status(e.path()))) continue;
            if (name != "journal.json" && !name.starts_with("journal.json.damaged-")) continue;
            if (read_file(e.path()) == bytes) ++n;
        }
        return n;
    }
    // A journal other than the crash-left one that ended "completed".
    bool later_apply_completed() const {
        for (const std::string& other : d.journal_ids()) {
            if (other == id || !fs::exists(journal_file_path(d.paths.recovery, other))) continue;
            auto j = read_journal(d.paths.recovery, other);
            if (j && j->status == TransactionStatus::Completed) return true;
        }
        return false;
    }
    void expect_disk_promises() const {
        EXPECT_EQ(journal_places(), 1) << "the journal's bytes are not in exactly one place";
        const auto row = d.row(id);
        ASSERT_TRUE(row.has_value());
        if (row->status == "failed") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(journal)))
                << "closed \"failed\" while journal.json is still in place";
            EXPECT_EQ(row->current_step, kStepJournalSetAside);
        }
        const std::string a = read_file(d.fivem / "a.ini");
        EXPECT_TRUE(a == "a-new" || a == "a-next") << a;
    }
    void reboot_and_check() const {
        expect_disk_promises();
        JdgPermissionRefused refused(platform::native(), journal, WholeFolder);
        platform::ScopedPlatform installed(refused);
        const AppState s =
            plt::reboot_taking_offers(d.paths.root, false, [&](const RecoveryItem& item) {
                if (item.transaction_id != id) return;
                EXPECT_FALSE(item.rollback_possible) << "a restore offered without a journal";
                EXPECT_TRUE(item.keep_possible);
                EXPECT_TRUE(item.journal_damaged);
            });
        expect_disk_promises();
        EXPECT_EQ(d.row(id)->status, "failed");
        EXPECT_EQ(read_file(d.fivem / "a.ini"), later_apply_completed() ? "a-next" : "a-new")
            << "FiveM's file touched";
        if (next_apply(s)) {
            EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-next");
        }
    }
};

// A profile with a captured CitizenFX.ini and a visual pack, applied and in a session; the
// game then rewrote CitizenFX.ini. Under the cut: the session's restore, which undoes
// nothing and records the file's conflict, then the session's keep, then the next apply.
// After any cut, taking the keep wherever offered: CitizenFX.ini holds the game's bytes
// unless a later apply's file transaction was kept, the pack's links still lead to the pack
// (nothing of the launch was undone), the user's folders are whole in the native pack, and
// the next apply works.
struct JdgSessionScene : plt::LaunchScene {
    JdgSessionScene() { write_file(ini, kGameIni); }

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
        // The program's own journals stay readable at every cut, a conflict step included.
        plt::expect_journals_parse(state);
        const AppState s =
            plt::reboot_taking_offers(state.paths.root, true, [&](const RecoveryItem& item) {
                if (item.transaction_id != launched.at(0)) return;
                EXPECT_FALSE(item.rollback_possible) << "the blocked file's restore offered";
                EXPECT_TRUE(item.keep_possible);
            });
        // A kept file transaction of a later apply wrote the profile's bytes.
        const bool later_kept = later_file_transaction(true);
        EXPECT_EQ(read_file(ini), later_kept ? kProfileIni : kGameIni);
        EXPECT_EQ(describe(link("mods")), points_to(b / "mods")) << "the launch's pack undone";
        expect_user_folders();
        auto again = apply_profile(s, profile);
        EXPECT_TRUE(again.has_value()) << "the next apply fails: " << debug_text(again.error());
        EXPECT_EQ(read_file(ini), kProfileIni);
    }
};

// The same launch and rewritten CitizenFX.ini, the sequence the page drives killed before
// each disk change: the answer "restore", refused whole with the conflict recorded on the
// file transaction only, then "keep", then the next apply. At any moment nothing of the
// launch is undone (neither transaction restoring or rolled back, the pack still linked while
// the file transaction is unfinished), no conflict is recorded on the pack's transaction, and
// CitizenFX.ini holds the game's bytes (or a later apply's); after the restart the same as
// after a power cut, and both of the launch's transactions end kept.
struct JdgSessionKillScene : JdgSessionScene {
    bool run() const {
        auto refused = resolve_session(state, profile, kSessionDecisionRestore);
        if (refused || refused.error().kind != ErrorKind::Recovery) return false;
        if (read_file(ini) != kGameIni || fs::read_symlink(link("mods")) != b / "mods") {
            return false;  // something of the launch was undone
        }
        if (ok(read_journal(state.paths.recovery, launched.at(0))).current_step !=
                kStepRestoreConflict ||
            journal(launched.at(1)).current_step == kStepRestoreConflict) {
            return false;
        }
        auto kept = resolve_session(state, profile, kSessionDecisionKeep);
        return kept && kept->size() == launched.size() && apply_profile(state, profile).has_value();
    }

    // The row's status and current step.
    std::pair<std::string, std::string> row(const std::string& id) const {
        Connection c = connect();
        auto found = ok(c.query_one(
            "SELECT status, current_step FROM transactions WHERE id = ?1",
            [](Statement& st) -> Result<std::pair<std::string, std::string>> {
                return std::pair{ok(st.column_text(0)), ok(st.column_text(1))};
            },
            id));
        EXPECT_TRUE(found.has_value()) << "no row for " << id;
        return found.value_or(std::pair<std::string, std::string>{});
    }

    void expect_launch_not_undone() const {
        const TransactionJournal files = ok(read_journal(state.paths.recovery, launched.at(0)));
        const JunctionJournal pack = journal(launched.at(1));
        for (const auto& [what, status] :
             {std::pair{"the file journal", std::optional(files.status)},
              std::pair{"the pack's journal", pack.status},
              std::pair{"the file row", known_status(row(launched.at(0)).first)},
              std::pair{"the pack's row", known_status(row(launched.at(1)).first)}}) {
            EXPECT_TRUE(status && *status != TransactionStatus::Restoring &&
                        *status != TransactionStatus::RolledBack)
                << what << " is undone: " << (status ? transaction_status_text(*status) : "?");
        }
        EXPECT_NE(pack.current_step, kStepRestoreConflict) << "a conflict on the pack";
        EXPECT_NE(row(launched.at(1)).second, kStepRestoreConflict) << "a conflict on the pack";
    }

    void reboot_and_check() const {
        expect_launch_not_undone();
        if (!is_finished(*known_status(row(launched.at(0)).first))) {
            EXPECT_EQ(describe(link("mods")), points_to(b / "mods")) << "the launch's pack undone";
        }
        const std::string now = read_file(ini);
        EXPECT_TRUE(now == kGameIni || (now == kProfileIni && later_file_transaction()))
            << "the game's CitizenFX.ini lost: " << now;
        JdgSessionScene::reboot_and_check();
        expect_launch_not_undone();
        for (const std::string& id : launched) EXPECT_EQ(row(id).first, "completed") << id;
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

TEST_P(PowerLossJudgement, UnsearchableTransactionFolderSetAsideThenApplyCutAtEveryChange) {
    const auto f = power_loss_sweep<JdgPermissionKeepScene<true>>(
        "unsearchable transaction folder set aside, apply", GetParam());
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

TEST(KillJudgement, UnreadableJournalSetAsideThenApply) {
    EXPECT_GT(plt::kill_sweep<JdgPermissionKeepScene<false>>("unreadable journal set aside, apply"),
              3);
    EXPECT_GT(plt::kill_sweep<JdgPermissionKeepScene<true>>(
                  "unsearchable transaction folder set aside, apply"),
              3);
}

TEST(KillJudgement, BlockedSessionRestoreThenKeepThenApply) {
    EXPECT_GT(plt::kill_sweep<JdgSessionKillScene>("blocked session restore, keep, apply"), 10);
}

}  // namespace
}  // namespace tarvels
