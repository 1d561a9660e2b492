// Every way out of recovery, cut by a power loss at every disk change (three worlds) and
// killed before every disk change: a restore that meets a changed CitizenFX.ini or a link
// the player replaced (it records the conflict), the keep that then ends it, and the next
// apply; the keep of a damaged journal (set aside, the row closed "failed"), and the next
// apply; an unreadable lock set aside by the start-up report or by a restore, and the next
// apply. After each cut or kill, before the program starts again, the disk must already
// keep its promises: every journal parses, or is the damaged one, whole, in one place; no
// row is ahead of its journal (never "completed" beside a journal that says otherwise, never
// "failed" while the journal is still in place); the unreadable lock is in exactly one place.
// Then the program boots, takes at most one action per transaction that the recovery list
// offers, and the player's bytes must be intact and the next apply must work.
//
// The kill sweeps share the scenes, so they live here beside the power-loss ones.
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/citizenfx/capture.h"
#include "apply/apply.h"
#include "apply/bootstrap.h"
#include "apply/recovery_commands.h"
#include "junctions/junction_fixture.h"
#include "reboot.h"
#include "settings/settings.h"
#include "support/json.h"
#include "sweep.h"
#include "testing/crash.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/journal.h"
#include "transactions/status.h"
#include "visual_packs/visual_pack_registry.h"
#include "visual_packs/visual_pack_step.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using jtest::describe;
using jtest::describe_tree;
using jtest::ok;
using platform::PowerLossWorld;
using testing::power_loss_sweep;

constexpr std::string_view kWoUserIni = "[Game]\nSavedBuildNumber=3095\n";
constexpr std::string_view kWoProfileIni = "[Game]\nSavedBuildNumber=2944\n";
// What the player or the game wrote after the apply.
constexpr std::string_view kWoEditedIni = "[Game]\nSavedBuildNumber=3258\n";

// How many regular files under `root` (links not followed) are named `name` and hold `bytes`.
int wo_copies(const fs::path& root, const std::string& name, const std::string& bytes) {
    int n = 0;
    if (!fs::exists(fs::symlink_status(root))) return 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!fs::is_regular_file(fs::symlink_status(e.path()))) continue;
        if (e.path().filename() == name && testing::read_file(e.path()) == bytes) ++n;
    }
    return n;
}

// A FiveM folder with the player's CitizenFX.ini and real `mods` and `plugins`, a pack B,
// and a profile that captured its own CitizenFX.ini.
struct WaysOutScene : jtest::Scene {
    fs::path ini = fivem_app / "CitizenFX.ini";
    fs::path b = pack("B");
    std::string pack_id;
    // The bytes of the damaged journal of `damaged_id`, when the scene damaged one.
    std::string damaged_id;
    std::optional<std::string> damaged;
    // What stood at mutation.lock before the run, when the scene made it unreadable.
    std::optional<std::string> unreadable_lock;

    WaysOutScene() {
        fs::create_directory(link("mods"));
        testing::write_file(link("mods") / "a.asi", "a");
        fs::create_directory(link("plugins"));
        testing::write_file(link("plugins") / "c.dll", "c");
        AppSettings settings = default_settings();
        settings.fivem_data_directory = fs::canonical(tmp / "FiveM");
        settings.visual_pack_root = packs;
        ok(persist_settings(state.database, settings));
        pack_id = ok(register_visual_pack(state.database, "B", b, false)).id;
        testing::write_file(ini, kWoProfileIni);
        ok(capture_citizenfx(state, profile, ini));
        testing::write_file(ini, kWoUserIni);
    }

    fs::path root() const { return tmp.path(); }
    std::vector<std::string> untouched() const { return plt::database_files(state); }
    fs::path transactions() const { return state.paths.recovery / "transactions"; }
    std::string ini_text() const {
        return fs::exists(ini) ? testing::read_file(ini) : std::string("<none>");
    }

    // The file transaction of a plain apply of the profile (it has no pack).
    std::string apply_files() const {
        return ok(apply_profile(state, profile)).transaction_ids.at(0);
    }

    // What the disk must hold at any moment, before the program starts again.
    void expect_disk_promises() const {
        plt::expect_records_sound(state.paths.recovery, state.database.path(),
                                  damaged ? damaged_id : std::string());
        if (damaged) {
            int places = 0;
            const fs::path folder = transactions() / damaged_id;
            for (const auto& e : fs::directory_iterator(folder)) {
                const std::string name = e.path().filename().string();
                if (name != "journal.json" && !name.starts_with("journal.json.damaged-")) continue;
                EXPECT_EQ(testing::read_file(e.path()), *damaged)
                    << name << " is not the damaged journal";
                ++places;
            }
            EXPECT_EQ(places, 1) << "the damaged journal is not in one place";
        }
        if (fs::exists(transactions())) {
            for (const auto& folder : fs::directory_iterator(transactions())) {
                if (folder.path().filename() == damaged_id) continue;
                if (!fs::is_directory(fs::symlink_status(folder.path()))) continue;
                for (const auto& e : fs::directory_iterator(folder.path())) {
                    EXPECT_FALSE(e.path().filename().string().starts_with("journal.json.damaged-"))
                        << "a sound journal set aside";
                }
            }
        }

        if (unreadable_lock) {
            int places = 0;
            for (const auto& e : fs::directory_iterator(state.paths.recovery)) {
                const std::string name = e.path().filename().string();
                if (name != "mutation.lock" && !name.starts_with("mutation.lock.unreadable-")) {
                    continue;
                }
                if (describe_tree(e.path()) == *unreadable_lock) ++places;
            }
            EXPECT_EQ(places, 1) << "the unreadable lock is not in exactly one place";
        }
    }

    // The program starts again and the user takes, for each unfinished transaction, the
    // one action the recovery list offers for it: the keep for a transaction that was
    // applied, stopped at a conflict, or whose journal cannot be restored from; else the
    // restore.
    AppState reboot_and_settle() const {
        AppState s = testing::fresh_app_state(state.paths.root);
        EXPECT_TRUE(bootstrap(s).has_value());
        const std::vector<RecoveryItem> items = ok(list_recovery(s));
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            SCOPED_TRACE(it->transaction_id + " " + it->current_step);
            const bool keep = it->current_step == kStepRestoreConflict || !it->rollback_possible ||
                              it->status == TransactionStatus::Applied ||
                              it->status == TransactionStatus::SessionActive;
            auto done =
                keep ? keep_by_kind(s, it->transaction_id) : recover_by_kind(s, it->transaction_id);
            EXPECT_TRUE(done.has_value())
                << (keep ? "keep: " : "restore: ") << (done ? "" : debug_text(done.error()));
            EXPECT_TRUE(bootstrap(s).has_value());
        }
        EXPECT_TRUE(ok(list_recovery(s)).empty()) << "a transaction stays unfinished";
        EXPECT_FALSE(locked()) << "the lock file stays";
        return s;
    }

    // A file journal other than `first` that ended "completed".
    bool later_file_transaction_completed(const std::string& first) const {
        for (const std::string& id : journal_ids()) {
            if (id == first) continue;
            const fs::path journal = transactions() / id / "journal.json";
            if (!fs::exists(journal)) continue;
            auto kind = read_journal_kind(state.paths, id);
            if (kind && *kind == kJournalKindFiles &&
                plt::journal_file_status(journal) == TransactionStatus::Completed) {
                return true;
            }
        }
        return false;
    }

    void expect_next_apply_works(const AppState& s) const {
        auto again = apply_profile(s, profile);
        EXPECT_TRUE(again.has_value()) << "the next apply fails: " << debug_text(again.error());
        EXPECT_EQ(testing::read_file(ini), kWoProfileIni);
    }
};

// A restore of a file transaction meets the CitizenFX.ini the player changed after the
// apply: it records the conflict and restores nothing; the keep ends it; the next apply.
struct FileConflictScene : WaysOutScene {
    std::string id = apply_files();
    FileConflictScene() { testing::write_file(ini, kWoEditedIni); }
    bool run() const {
        auto refused = recover_by_kind(state, id);
        if (refused || refused.error().kind != ErrorKind::Recovery) return false;
        auto kept = keep_by_kind(state, id);
        if (!kept || kept->status != "completed") return false;
        return apply_profile(state, profile).has_value();
    }
    void reboot_and_check() {
        expect_disk_promises();
        const AppState s = reboot_and_settle();
        expect_disk_promises();
        // The player's file is never replaced by the snapshot from before the apply.
        EXPECT_EQ(ini_text(), later_file_transaction_completed(id) ? kWoProfileIni : kWoEditedIni);
        EXPECT_EQ(testing::read_file(transactions() / id / "journal.json").find("rolled_back"),
                  std::string::npos)
            << "the conflicting transaction was rolled back";
        expect_next_apply_works(s);
    }
};

// The pack switch of an apply, its `mods` link replaced by the player's own folder: the
// restore records the conflict and touches nothing, the keep ends it, and the next visual-
// pack step adopts the player's folder and switches again.
struct JunctionConflictScene : WaysOutScene {
    std::string id;
    JunctionConflictScene() {
        ok(apply_visual_pack_step(state, profile, pack_id));
        id = journal_ids().back();
        fs::remove(link("mods"));
        fs::create_directory(link("mods"));
        testing::write_file(link("mods") / "mine.asi", "the player's own");
    }
    bool run() const {
        auto refused = recover_by_kind(state, id);
        if (refused || refused.error().kind != ErrorKind::Recovery) return false;
        auto kept = keep_by_kind(state, id);
        if (!kept || kept->status != "completed") return false;
        return apply_visual_pack_step(state, profile, pack_id).has_value();
    }
    void expect_players_files() const {
        for (const auto& [name, bytes] : {std::pair{"mine.asi", "the player's own"},
                                          std::pair{"a.asi", "a"}, std::pair{"c.dll", "c"}}) {
            EXPECT_EQ(wo_copies(fivem_app, name, bytes) + wo_copies(packs, name, bytes), 1)
                << name << " is not in exactly one place";
        }
    }
    void reboot_and_check() {
        expect_disk_promises();
        expect_players_files();
        const AppState s = reboot_and_settle();
        expect_disk_promises();
        expect_players_files();
        auto again = apply_visual_pack_step(s, profile, pack_id);
        EXPECT_TRUE(again.has_value()) << "the next step fails: " << debug_text(again.error());
        EXPECT_EQ(describe(link("mods")), "-> " + (b / "mods").string());
        expect_players_files();
    }
};

// An applied file transaction whose journal was cut short: the keep sets it aside and closes
// the row "failed"; the next apply.
struct DamagedJournalScene : WaysOutScene {
    DamagedJournalScene() {
        damaged_id = apply_files();
        const fs::path journal = transactions() / damaged_id / "journal.json";
        const std::string whole = testing::read_file(journal);
        damaged = whole.substr(0, whole.size() / 2);
        testing::write_file(journal, *damaged);
    }
    bool run() const {
        auto kept = keep_by_kind(state, damaged_id);
        if (!kept || kept->status != "failed") return false;
        return apply_profile(state, profile).has_value();
    }
    void reboot_and_check() {
        expect_disk_promises();
        const AppState s = reboot_and_settle();
        expect_disk_promises();
        // A damaged journal never restores anything.
        EXPECT_EQ(ini_text(), kWoProfileIni);
        expect_next_apply_works(s);
    }
};

enum class WoLock { NotUtf8, TooLarge, Folder };

// A lock no writer of ours made, with nothing unfinished (set aside by the start-up
// report's clearing), or beside an applied transaction (set aside by its restore).
template <WoLock Kind, bool ByRestore>
struct UnreadableLockScene : WaysOutScene {
    std::string id;
    UnreadableLockScene() {
        if (ByRestore) id = apply_files();
        const fs::path lock_path = lock();
        switch (Kind) {
            case WoLock::NotUtf8:
                testing::write_file(lock_path, std::string("pid=\xff\xfe\n"));
                break;
            case WoLock::TooLarge:
                testing::write_file(lock_path, "pid=1\n" + std::string(5000, 'x'));
                break;
            case WoLock::Folder:
                fs::create_directory(lock_path);
                testing::write_file(lock_path / "note.txt", "someone's");
                break;
        }
        unreadable_lock = describe_tree(lock_path);
    }
    bool run() const {
        if (ByRestore) {
            auto back = recover_by_kind(state, id);
            if (!back || back->status != "rolled_back") return false;
        } else if (!bootstrap(state)) {
            return false;
        }
        return apply_profile(state, profile).has_value();
    }
    void reboot_and_check() {
        expect_disk_promises();
        const AppState s = reboot_and_settle();
        expect_disk_promises();
        const std::string now = ini_text();
        EXPECT_TRUE(now == kWoUserIni || now == kWoProfileIni) << now;
        expect_next_apply_works(s);
    }
};

using NotUtf8LockAtStart = UnreadableLockScene<WoLock::NotUtf8, false>;
using TooLargeLockAtStart = UnreadableLockScene<WoLock::TooLarge, false>;
using FolderLockAtStart = UnreadableLockScene<WoLock::Folder, false>;
using NotUtf8LockAtRestore = UnreadableLockScene<WoLock::NotUtf8, true>;
using TooLargeLockAtRestore = UnreadableLockScene<WoLock::TooLarge, true>;
using FolderLockAtRestore = UnreadableLockScene<WoLock::Folder, true>;

class PowerLossWaysOut : public ::testing::TestWithParam<PowerLossWorld> {};

TEST_P(PowerLossWaysOut, FileConflictKeepAndNextApply) {
    const auto f = power_loss_sweep<FileConflictScene>("file conflict, keep, apply", GetParam());
    EXPECT_GT(f.cuts, 20);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossWaysOut, JunctionConflictKeepAndNextStep) {
    const auto f =
        power_loss_sweep<JunctionConflictScene>("junction conflict, keep, step", GetParam());
    EXPECT_GT(f.cuts, 20);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossWaysOut, DamagedJournalKeptAndNextApply) {
    const auto f = power_loss_sweep<DamagedJournalScene>("damaged journal kept, apply", GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossWaysOut, UnreadableLockSetAsideAndNextApply) {
    for (const auto& f :
         {power_loss_sweep<NotUtf8LockAtStart>("non-UTF-8 lock at start-up", GetParam()),
          power_loss_sweep<TooLargeLockAtStart>("oversized lock at start-up", GetParam()),
          power_loss_sweep<FolderLockAtStart>("folder lock at start-up", GetParam()),
          power_loss_sweep<NotUtf8LockAtRestore>("non-UTF-8 lock at a restore", GetParam()),
          power_loss_sweep<TooLargeLockAtRestore>("oversized lock at a restore", GetParam()),
          power_loss_sweep<FolderLockAtRestore>("folder lock at a restore", GetParam())}) {
        EXPECT_GT(f.cuts, 10);
        EXPECT_EQ(f.lost, 0) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Worlds, PowerLossWaysOut, ::testing::ValuesIn(platform::kPowerLossWorlds),
                         testing::world_test_name);

// The same scenes, the run killed before each of its disk changes in turn, until it runs to
// its end; after each kill (and after the end) the same checks as after a power cut. The
// figures: how many kills, and how many of them broke a promise.
template <class S>
void wo_kill_sweep(const std::string& name) {
    int kills = 0;
    int broken = 0;
    for (int k = 1; k <= 1000; ++k) {
        S s;
        const bool killed = testing::run_killed_in_child(
            k, [k](platform::FaultInjectingPlatform& fip) { testing::kill_before_change(fip, k); },
            [&] { return s.run(); });
        SCOPED_TRACE((killed ? "killed before change " : "ran to its end, k ") + std::to_string(k));
        const int before = ::testing::Test::HasFailure() ? 1 : 0;
        s.reboot_and_check();
        if (!before && ::testing::Test::HasFailure()) ++broken;
        if (!killed) break;
        ++kills;
        if (broken > 0) break;  // the first broken state says enough
    }
    std::cout << "[kill] " << name << ": " << kills << " kills, " << broken << " broken"
              << std::endl;
    EXPECT_GT(kills, 5);
}

TEST(KillWaysOut, FileConflictKeepAndNextApply) {
    wo_kill_sweep<FileConflictScene>("file conflict, keep, apply");
}

TEST(KillWaysOut, JunctionConflictKeepAndNextStep) {
    wo_kill_sweep<JunctionConflictScene>("junction conflict, keep, step");
}

TEST(KillWaysOut, DamagedJournalKeptAndNextApply) {
    wo_kill_sweep<DamagedJournalScene>("damaged journal kept, apply");
}

// One test per kind of unreadable lock, each set aside at start-up and at a restore: the
// six sweeps together would come too close to a sweep program's bound under the sanitizers.
TEST(KillWaysOut, NotUtf8LockSetAsideAndNextApply) {
    wo_kill_sweep<NotUtf8LockAtStart>("non-UTF-8 lock at start-up");
    wo_kill_sweep<NotUtf8LockAtRestore>("non-UTF-8 lock at a restore");
}

TEST(KillWaysOut, OversizedLockSetAsideAndNextApply) {
    wo_kill_sweep<TooLargeLockAtStart>("oversized lock at start-up");
    wo_kill_sweep<TooLargeLockAtRestore>("oversized lock at a restore");
}

TEST(KillWaysOut, FolderLockSetAsideAndNextApply) {
    wo_kill_sweep<FolderLockAtStart>("folder lock at start-up");
    wo_kill_sweep<FolderLockAtRestore>("folder lock at a restore");
}

}  // namespace
}  // namespace tarvels
