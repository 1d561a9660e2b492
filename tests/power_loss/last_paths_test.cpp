// Power loss at every step, and a kill at every step, of the ways recovery and a session's
// end take that no other sweep reaches: the judgement bringing rows forward to journals
// further along; a launch's restore that both of its transactions block (each records its
// conflict) and one proven whole and carried out; the watcher's end of a session tried again
// after its close failed; the keep of a crash-left transaction whose restore is blocked now,
// with no restore before it (file and switch); the junction restore that meets a link changed
// after its proof; and the keep that sets aside a file standing in a transaction folder's
// place. Each sequence ends with the next apply.
//
// After each cut or kill the records must already keep their promises (every journal parses,
// no row is ahead of its journal), FiveM's files hold whole contents of known bytes; then the
// program starts again and takes, for every item, the way the report offers, which must be
// accepted while what is not offered is refused; the player's files must then be as the
// scene says, and the next apply must work. Sequences whose own writes are database rows
// only (the rows brought forward, the session's close) are also killed at every database
// commit.
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "apply/session_resolution.h"
#include "apply/watcher.h"
#include "sessions/sessions.h"
#include "sweep.h"
#include "visual_packs/junctions/junction_recovery.h"
#include "visual_packs/junctions/junction_switch.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using platform::PowerLossWorld;
using testing::ok;
using testing::power_loss_sweep;
using testing::read_file;
using testing::write_file;

// Points FiveM's `mods` at the player's own folder (outside every pack), as a player who
// re-pointed the link does; through `os`, so that a power-loss run records it.
void lp_repoint_mods(const platform::Platform& os, const fs::path& fivem_app,
                     const fs::path& mine) {
    if (!os.remove_junction(fivem_app / "mods") || !os.make_junction(mine, fivem_app / "mods") ||
        !os.sync_dir(fivem_app)) {
        throw std::runtime_error("the player's link could not be made");
    }
}

// The row's status and current step as they are, to put back after a command moved them on.
struct LpRow {
    std::string status, step, updated_at;
    std::optional<std::string> completed_at;
};
LpRow lp_row(const jtest::Scene& s, const std::string& id) {
    const auto r = s.row(id);
    if (!r) throw std::runtime_error("no row for " + id);
    return {r->status, r->current_step, r->updated_at, r->completed_at};
}
void lp_put_row_back(const jtest::Scene& s, const std::string& id, const LpRow& r) {
    s.exec(
        "UPDATE transactions SET status = ?2, current_step = ?3, updated_at = ?4, "
        "completed_at = ?5 WHERE id = ?1",
        id, r.status, r.step, r.updated_at, r.completed_at);
}

// 1. The launch's file transaction kept with its row write lost (journal "completed", row
// "session_active"), and its switch's restore stopped at a link the player re-pointed with
// the step's row write lost (same status, another step). Under the cut: the report brings
// both rows forward, the switch is kept as offered, then the next apply. At any moment no row
// is ahead of its journal; after the restart both of the launch's rows say what their
// journals say (kept), the player's link is kept, and the next apply works.
struct LpRowsBehindScene : plt::LaunchScene {
    fs::path mine = make_dir(tmp / "Mes mods");

    LpRowsBehindScene() {
        write_file(mine / "mine.asi", "the player's own");
        const LpRow files = lp_row(*this, launched.at(0));
        EXPECT_EQ(ok(keep_by_kind(state, launched.at(0))).status, "completed");
        lp_put_row_back(*this, launched.at(0), files);
        lp_repoint_mods(platform::native(), fivem_app, mine);
        const LpRow pack = lp_row(*this, launched.at(1));
        EXPECT_FALSE(recover_by_kind(state, launched.at(1)).has_value());
        EXPECT_EQ(journal(launched.at(1)).current_step, kStepRestoreConflict);
        lp_put_row_back(*this, launched.at(1), pack);
    }

    bool run() const {
        if (!bootstrap(state)) return false;
        if (row(launched.at(0))->status != "completed" ||
            row(launched.at(1))->current_step != kStepRestoreConflict) {
            return false;  // a row not brought forward
        }
        for (const RecoveryItem& item : ok(list_recovery(state))) {
            if (!item.keep_possible || item.rollback_possible) return false;
            if (!keep_by_kind(state, item.transaction_id)) return false;
        }
        return apply_profile(state, profile).has_value();
    }

    void reboot_and_check() const {
        plt::expect_records_sound(state.paths.recovery, state.database.path());
        EXPECT_EQ(ini_text(), kProfileIni);
        const AppState s = plt::reboot_taking_offers(state.paths.root, false);
        plt::expect_records_sound(state.paths.recovery, state.database.path(), {}, true);
        for (const std::string& id : launched) EXPECT_EQ(row(id)->status, "completed") << id;
        EXPECT_EQ(at("mods"), points_to(mine)) << "the player's link is lost";
        EXPECT_EQ(at("plugins"), points_to(b / "plugins"));
        EXPECT_EQ(ini_text(), kProfileIni);
        expect_user_folders();
        expect_next_apply_works(s);
        EXPECT_EQ(read_file(mine / "mine.asi"), "the player's own");
    }
};

// 2. The game rewrote CitizenFX.ini and the player re-pointed `mods` during the session:
// both of the launch's transactions are blocked. Under the cut: the session's restore,
// refused whole with the conflict recorded on each of them, then the session's keep, then
// the next apply. At any moment nothing of the launch is undone; after the restart both are
// kept, CitizenFX.ini holds the game's bytes unless a later apply was kept, and the next apply
// works.
struct LpBothBlockedScene : plt::LaunchScene {
    fs::path mine = make_dir(tmp / "Mes mods");

    LpBothBlockedScene() {
        write_file(ini, kGameIni);
        write_file(mine / "mine.asi", "the player's own");
        lp_repoint_mods(platform::native(), fivem_app, mine);
    }

    bool run() const {
        auto refused = resolve_session(state, profile, kSessionDecisionRestore);
        if (refused || refused.error().kind != ErrorKind::Recovery) return false;
        if (ini_text() != kGameIni || fs::read_symlink(link("mods")) != mine) return false;
        const TransactionJournal files = ok(read_journal(state.paths.recovery, launched.at(0)));
        if (files.current_step != kStepRestoreConflict ||
            journal(launched.at(1)).current_step != kStepRestoreConflict) {
            return false;  // a blocked transaction without its conflict recorded
        }
        auto kept = resolve_session(state, profile, kSessionDecisionKeep);
        return kept && kept->size() == launched.size() && apply_profile(state, profile).has_value();
    }

    void expect_launch_not_undone() const {
        for (const std::string& id : launched) {
            const auto status = plt::journal_file_status(journal_path(id));
            EXPECT_TRUE(status && *status != TransactionStatus::Restoring &&
                        *status != TransactionStatus::RolledBack)
                << id << " is undone";
        }
    }

    void reboot_and_check() const {
        plt::expect_records_sound(state.paths.recovery, state.database.path());
        expect_launch_not_undone();
        const std::string now = ini_text();
        EXPECT_TRUE(now == kGameIni || (now == kProfileIni && later_file_transaction()))
            << "CitizenFX.ini: " << now;
        const AppState s =
            plt::reboot_taking_offers(state.paths.root, true, [&](const RecoveryItem& item) {
                if (item.transaction_id != launched.at(0) && item.transaction_id != launched.at(1))
                    return;
                EXPECT_FALSE(item.rollback_possible) << "a blocked restore offered";
            });
        plt::expect_records_sound(state.paths.recovery, state.database.path(), {}, true);
        expect_launch_not_undone();
        for (const std::string& id : launched) EXPECT_EQ(row(id)->status, "completed") << id;
        const bool later = later_file_transaction(true);
        EXPECT_EQ(ini_text(), later ? kProfileIni : kGameIni);
        if (!later) {
            EXPECT_EQ(at("mods"), points_to(mine));
        }
        expect_user_folders();
        expect_next_apply_works(s);
        EXPECT_EQ(read_file(mine / "mine.asi"), "the player's own");
    }
};

// 3. Nothing changed during the session: the session's restore is proven whole and carried
// out (the switch undone, then the file), then the next apply. After the restart, restoring
// wherever offered: both of the launch's transactions are rolled back, CitizenFX.ini holds
// the user's bytes, FiveM's links lead to the user's own folders, and the next apply works.
struct LpWholeRestoreScene : plt::LaunchScene {
    bool run() const {
        auto restored = resolve_session(state, profile, kSessionDecisionRestore);
        if (!restored || restored->size() != launched.size()) return false;
        for (const TransactionOutcome& o : *restored) {
            if (o.status != "rolled_back") return false;
        }
        if (ini_text() != kUserIni) return false;
        return apply_profile(state, profile).has_value();
    }

    void reboot_and_check() const {
        plt::expect_records_sound(state.paths.recovery, state.database.path());
        const std::string now = ini_text();
        EXPECT_TRUE(now == kUserIni || now == kProfileIni) << "CitizenFX.ini: " << now;
        const AppState s = plt::reboot_taking_offers(state.paths.root, false);
        plt::expect_records_sound(state.paths.recovery, state.database.path(), {}, true);
        for (const std::string& id : launched) EXPECT_EQ(row(id)->status, "rolled_back") << id;
        EXPECT_EQ(ini_text(), kUserIni);
        const fs::path native = packs / kNativeFolderName;
        EXPECT_EQ(at("mods"), points_to(native / "mods"));
        EXPECT_EQ(at("plugins"), points_to(native / "plugins"));
        expect_user_folders();
        expect_next_apply_works(s);
    }
};

// 4. A session under "restore automatically" whose game ended; the watcher's first end could
// not close the row (the database refused the update), after it restored the launch
// (`RestoredFirst`) or before it could (another change held the mutation scope). Under the
// cut: the watcher's next end (restoring what is left, closing the row, the event
// "restored"), then the next apply. After the restart no session is open, both of the
// launch's transactions are rolled back, CitizenFX.ini holds the user's bytes, and the next
// apply works.
template <bool RestoredFirst>
struct LpRetriedCloseScene : plt::LaunchScene {
    std::string session_id;

    LpRetriedCloseScene() {
        exec("UPDATE profiles SET restore_policy = 'restore_automatically' WHERE id = ?1", profile);
        // A FiveM.exe no process runs: the game has ended.
        session_id = ok(track_session(state.database, profile, launched.at(0), std::nullopt,
                                      tmp / "Game" / "FiveM.exe"))
                         .id;
        exec(
            "CREATE TRIGGER lp_no_close BEFORE UPDATE ON sessions "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        WatchTiming impatient;
        impatient.mutation_patience = std::chrono::milliseconds(0);
        if (RestoredFirst) {
            EXPECT_FALSE(end_watched_session(watched(), impatient).has_value());
        } else {
            // Another change of this process holds the scope for the whole first end.
            std::mutex m;
            std::condition_variable cv;
            bool held = false, done = false;
            std::thread other([&] {
                auto scope = enter_mutation_scope();
                std::unique_lock<std::mutex> hold(m);
                held = true;
                cv.notify_all();
                cv.wait(hold, [&] { return done; });
            });
            {
                std::unique_lock<std::mutex> hold(m);
                cv.wait(hold, [&] { return held; });
            }
            EXPECT_FALSE(end_watched_session(watched(), impatient).has_value());
            {
                std::lock_guard<std::mutex> hold(m);
                done = true;
            }
            cv.notify_all();
            other.join();
        }
        exec("DROP TRIGGER lp_no_close");
        EXPECT_FALSE(ok(find_session(state.database, session_id))->ended_at) << "the row closed";
        const std::string expected = RestoredFirst ? "rolled_back" : "session_active";
        for (const std::string& id : launched) EXPECT_EQ(row(id)->status, expected) << id;
    }

    WatchedSession watched() const {
        return WatchedSession{
            clone_app_state(state), session_id, profile, tmp / "Game" / "FiveM.exe", launched,
            std::nullopt,           {}};
    }

    bool run() const {
        auto ended = end_watched_session(watched());
        if (!ended || ended->kind != WatchedEnd::Kind::Ended || !ended->event ||
            ended->event->resolution != kResolutionRestored) {
            return false;
        }
        return apply_profile(state, profile).has_value();
    }

    void reboot_and_check() const {
        plt::expect_records_sound(state.paths.recovery, state.database.path());
        const std::string now = ini_text();
        EXPECT_TRUE(now == kUserIni || now == kProfileIni) << "CitizenFX.ini: " << now;
        const AppState s = plt::reboot_taking_offers(state.paths.root, false);
        plt::expect_records_sound(state.paths.recovery, state.database.path(), {}, true);
        EXPECT_FALSE(ok(select_active_session(s.database)).has_value()) << "the session is open";
        const SessionRecord closed = ok(select_session(s.database, session_id));
        EXPECT_EQ(closed.restore_decision, "restore_automatically");
        for (const std::string& id : launched) EXPECT_EQ(row(id)->status, "rolled_back") << id;
        EXPECT_EQ(ini_text(), kUserIni);
        expect_user_folders();
        expect_next_apply_works(s);
    }
};

// 5a. A file apply left "applying" by a crash, and a.ini rewritten by the game since: the
// keep, with no restore before it, then the next apply. After the restart the crash-left
// item offers the keep only, and a.ini keeps the game's bytes.
struct LpKeepBlockedFileScene : plt::CrashLeftFiles {
    LpKeepBlockedFileScene() { write_file(d.fivem / "a.ini", "edited by the game"); }
    bool run() const {
        auto kept = keep_by_kind(state, id);
        return kept && kept->status == "completed" && next_apply(state);
    }
    void reboot_and_check() const {
        plt::expect_records_sound(d.paths.recovery, d.database);
        const std::string a = read_file(d.fivem / "a.ini");
        EXPECT_TRUE(a == "edited by the game" || a == "a-next") << a;
        const AppState s =
            plt::reboot_taking_offers(d.paths.root, false, [&](const RecoveryItem& item) {
                if (item.transaction_id != id) return;
                EXPECT_FALSE(item.rollback_possible) << "a blocked restore offered";
                EXPECT_TRUE(item.keep_possible) << "the keep of a blocked restore not offered";
                EXPECT_EQ(item.restore_blockers.size(), 1u);
            });
        plt::expect_records_sound(d.paths.recovery, d.database, {}, true);
        EXPECT_EQ(d.row(id)->status, "completed");
        EXPECT_EQ(read_file(d.fivem / "a.ini"), "edited by the game") << "the game's file lost";
        if (next_apply(s)) {
            EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-next");
        }
    }
};

// 5b. A switch from Old to B left "applying" by a crash after both links were made, and
// `mods` re-pointed by the player since: the keep, with no restore before it, then a switch
// to C. After the restart the crash-left item offers the keep only, the player's link and
// B's `plugins` stand as kept, and a switch to C works.
struct LpKeepBlockedSwitchScene : jtest::Scene {
    fs::path old = pack("Old");
    fs::path b = pack("B");
    fs::path c = pack("C");
    fs::path mine = make_dir(tmp / "Mes mods");
    std::string id;

    LpKeepBlockedSwitchScene() {
        fs::create_directory_symlink(old / "mods", link("mods"));
        fs::create_directory_symlink(old / "plugins", link("plugins"));
        id = ok(switch_junctions(state, profile, fivem_app, b)).id;
        JunctionJournal j = journal(id);
        j.status = TransactionStatus::Applying;
        j.current_step = kStepSwitching;
        ok(write_junction_journal(journal_path(id), j));
        ok(update_transaction_status(state.database.path(), id, TransactionStatus::Applying,
                                     j.updated_at, j.current_step));
        write_file(mine / "mine.rpf", "the player's own");
        lp_repoint_mods(platform::native(), fivem_app, mine);
    }
    fs::path root() const { return tmp.path(); }
    std::vector<std::string> untouched() const { return plt::database_files(state); }

    bool run() const {
        auto kept = keep_by_kind(state, id);
        return kept && kept->status == "completed" &&
               switch_junctions(state, profile, fivem_app, c).has_value();
    }
    void reboot_and_check() const {
        plt::expect_records_sound(state.paths.recovery, state.database.path());
        const AppState s =
            plt::reboot_taking_offers(state.paths.root, false, [&](const RecoveryItem& item) {
                if (item.transaction_id != id) return;
                EXPECT_FALSE(item.rollback_possible) << "a blocked restore offered";
                EXPECT_TRUE(item.keep_possible) << "the keep of a blocked restore not offered";
            });
        plt::expect_records_sound(state.paths.recovery, state.database.path(), {}, true);
        EXPECT_EQ(row(id)->status, "completed");
        EXPECT_EQ(at("mods"), points_to(mine)) << "the player's link is lost";
        EXPECT_EQ(at("plugins"), points_to(b / "plugins"));
        auto next = switch_junctions(s, profile, fivem_app, c);
        EXPECT_TRUE(next.has_value()) << "the next switch fails: " << debug_text(next.error());
        EXPECT_EQ(at("mods"), points_to(c / "mods"));
        EXPECT_EQ(at("plugins"), points_to(c / "plugins"));
        EXPECT_EQ(read_file(mine / "mine.rpf"), "the player's own");
    }
};

// 6. The restore of a switch from Old to B, proven, meets `mods` re-pointed by the player
// after it put `plugins` back: it stops, records its conflict and names the link; the keep
// ends it, then a switch to C. After the restart, restoring wherever offered: `plugins` leads
// to Old, `mods` to Old or to the player's folder (kept), and a switch to C works.
struct LpUndoStopScene : jtest::Scene {
    fs::path old = pack("Old");
    fs::path b = pack("B");
    fs::path c = pack("C");
    fs::path mine = make_dir(tmp / "Mes mods");
    std::string id;

    LpUndoStopScene() {
        fs::create_directory_symlink(old / "mods", link("mods"));
        fs::create_directory_symlink(old / "plugins", link("plugins"));
        id = ok(switch_junctions(state, profile, fivem_app, b)).id;
        write_file(mine / "mine.rpf", "the player's own");
    }
    fs::path root() const { return tmp.path(); }
    std::vector<std::string> untouched() const { return plt::database_files(state); }

    bool run() const {
        {
            // `plugins` is undone first; as its previous link is made again, the player
            // re-points `mods`.
            platform::Platform& inner = platform::os();
            platform::FaultInjectingPlatform player(inner);
            player.before(platform::Op::MakeJunction, [&](platform::Op, const fs::path&, int n) {
                if (n == 1) lp_repoint_mods(inner, fivem_app, mine);
            });
            platform::ScopedPlatform installed(player);
            auto stopped = recover_by_kind(state, id);
            if (stopped || stopped.error().kind != ErrorKind::Recovery) return false;
            if (to_error_payload(stopped.error()).message.find(kJunctionChangedAfterCrash) ==
                std::string::npos) {
                return false;
            }
        }
        const JunctionJournal j = journal(id);
        if (j.current_step != kStepRestoreConflict || !j.operations.at(1).restored) return false;
        auto kept = keep_by_kind(state, id);
        return kept && kept->status == "completed" &&
               switch_junctions(state, profile, fivem_app, c).has_value();
    }
    void reboot_and_check() const {
        plt::expect_records_sound(state.paths.recovery, state.database.path());
        const AppState s = plt::reboot_taking_offers(state.paths.root, false);
        plt::expect_records_sound(state.paths.recovery, state.database.path(), {}, true);
        const std::string mods = at("mods");
        EXPECT_TRUE(mods == points_to(old / "mods") || mods == points_to(mine)) << mods;
        const bool kept = mods == points_to(mine);
        EXPECT_EQ(row(id)->status, kept ? "completed" : "rolled_back");
        // Also after a kill between the removal of `plugins` and its put-back, followed by
        // the player's change: the keep puts `plugins` back first.
        EXPECT_EQ(at("plugins"), points_to(old / "plugins"));
        auto next = switch_junctions(s, profile, fivem_app, c);
        EXPECT_TRUE(next.has_value()) << "the next switch fails: " << debug_text(next.error());
        EXPECT_EQ(at("mods"), points_to(c / "mods"));
        EXPECT_EQ(at("plugins"), points_to(c / "plugins"));
        EXPECT_EQ(read_file(mine / "mine.rpf"), "the player's own");
        for (const fs::path& folder : {old, b, c}) {
            EXPECT_EQ(jtest::describe_tree(folder / "mods"), "dir[" + folder.filename().string() +
                                                                 ".txt=file{" +
                                                                 folder.filename().string() + "}]");
        }
    }
};

// 7. A crash-left file apply whose transaction folder is a file: the keep sets it aside as
// "<id>.damaged-<uuid>" and closes the row "failed", then the next apply. At any moment the
// file's bytes are in exactly one place and the row is never "failed" while it is still in
// the folder's place; after the restart the item offers the keep only, as a damaged journal,
// and a.ini keeps what the crash-left apply wrote.
struct LpFileInFolderPlaceScene : plt::CrashLeftFiles {
    static constexpr std::string_view kBytes = "not a transaction folder";
    fs::path folder = journal_file_path(d.paths.recovery, id).parent_path();

    LpFileInFolderPlaceScene() {
        fs::remove_all(folder);
        write_file(folder, std::string(kBytes));
    }
    bool run() const {
        auto kept = keep_by_kind(state, id);
        return kept && kept->status == "failed" && !fs::exists(fs::symlink_status(folder)) &&
               next_apply(state);
    }
    void expect_set_aside_promises() const {
        int places = 0;
        for (const auto& e : fs::directory_iterator(folder.parent_path())) {
            const std::string name = e.path().filename().string();
            if (name != id && !name.starts_with(id + ".damaged-")) continue;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(e.path()))) << name;
            if (fs::is_regular_file(fs::symlink_status(e.path())) && read_file(e.path()) == kBytes)
                ++places;
        }
        EXPECT_EQ(places, 1) << "the file is not in exactly one place";
        if (d.row(id)->status == "failed") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder)))
                << "closed \"failed\" while the file is still in place";
        }
    }
    void reboot_and_check() const {
        expect_set_aside_promises();
        plt::expect_records_sound(d.paths.recovery, d.database);
        const std::string a = read_file(d.fivem / "a.ini");
        EXPECT_TRUE(a == "a-new" || a == "a-next") << a;
        const AppState s =
            plt::reboot_taking_offers(d.paths.root, false, [&](const RecoveryItem& item) {
                if (item.transaction_id != id) return;
                EXPECT_FALSE(item.rollback_possible) << "a restore offered without a journal";
                EXPECT_TRUE(item.keep_possible);
                EXPECT_TRUE(item.journal_damaged);
            });
        expect_set_aside_promises();
        plt::expect_records_sound(d.paths.recovery, d.database, {}, true);
        EXPECT_EQ(d.row(id)->status, "failed");
        EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-new") << "FiveM's file touched";
        if (next_apply(s)) {
            EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-next");
        }
    }
};

// A restore of the switch from Old to B killed after it removed `plugins` and before it made
// Old's link again; the player then re-pointed `mods`. The restart offers the keep only (the
// restore is blocked at `mods`); the keep first puts `plugins` back as it was before the
// switch, then ends the transaction: left empty, FiveM would run without the plugins, and
// nothing would ever put them back. Then a switch to C.
struct LpCutUndoKeptScene : LpUndoStopScene {
    LpCutUndoKeptScene() {
        const bool killed = testing::run_killed_in_child(
            1,
            [](platform::FaultInjectingPlatform& fip) {
                fip.before(platform::Op::MakeJunction, [](platform::Op, const fs::path&, int n) {
                    if (n == 1) ::raise(SIGKILL);
                });
            },
            [&] { return recover_by_kind(state, id).has_value(); });
        EXPECT_TRUE(killed);
        EXPECT_EQ(at("plugins"), "missing");
        lp_repoint_mods(platform::native(), fivem_app, mine);
    }
    bool run() const {
        auto kept = keep_by_kind(state, id);
        return kept && kept->status == "completed" && at("plugins") == points_to(old / "plugins") &&
               switch_junctions(state, profile, fivem_app, c).has_value();
    }
    void reboot_and_check() const {
        plt::expect_records_sound(state.paths.recovery, state.database.path());
        // Before the keep has put it back, `plugins` holds nothing; the transaction is then
        // unfinished, and the restart's keep puts it back.
        const std::string plugins = at("plugins");
        EXPECT_TRUE(plugins == "missing" || plugins == points_to(old / "plugins") ||
                    plugins == points_to(c / "plugins"))
            << plugins;
        const AppState s = plt::reboot_taking_offers(state.paths.root, false);
        plt::expect_records_sound(state.paths.recovery, state.database.path(), {}, true);
        EXPECT_EQ(row(id)->status, "completed");
        EXPECT_NE(at("plugins"), "missing") << "FiveM's plugins left empty by the keep";
        auto next = switch_junctions(s, profile, fivem_app, c);
        EXPECT_TRUE(next.has_value()) << "the next switch fails: " << debug_text(next.error());
        EXPECT_EQ(at("mods"), points_to(c / "mods"));
        EXPECT_EQ(at("plugins"), points_to(c / "plugins"));
        EXPECT_EQ(read_file(mine / "mine.rpf"), "the player's own");
    }
};

TEST(LastPaths, AKeepAfterACutUndoPutsBackTheLinkItHadTakenAway) {
    LpCutUndoKeptScene s;
    const AppState restarted = testing::fresh_app_state(s.state.paths.root);
    ok(bootstrap(restarted));
    const std::vector<RecoveryItem> items = ok(list_recovery(restarted));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].rollback_possible);
    ASSERT_TRUE(items[0].keep_possible);
    EXPECT_EQ(ok(keep_by_kind(restarted, s.id)).status, "completed");
    EXPECT_EQ(s.at("mods"), s.points_to(s.mine));
    EXPECT_EQ(s.at("plugins"), s.points_to(s.old / "plugins"));
}

class PowerLossLastPaths : public ::testing::TestWithParam<PowerLossWorld> {};

TEST_P(PowerLossLastPaths, RowsBroughtForwardThenKeepThenApplyCutAtEveryChange) {
    const auto f =
        power_loss_sweep<LpRowsBehindScene>("rows brought forward, keep, apply", GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossLastPaths, LaunchRestoreBlockedTwiceThenKeepThenApplyCutAtEveryChange) {
    const auto f = power_loss_sweep<LpBothBlockedScene>("launch restore blocked twice, keep, apply",
                                                        GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossLastPaths, LaunchRestoreCarriedOutThenApplyCutAtEveryChange) {
    const auto f =
        power_loss_sweep<LpWholeRestoreScene>("launch restore carried out, apply", GetParam());
    EXPECT_GT(f.cuts, 20);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossLastPaths, WatcherRetriedCloseAfterItsRestoreThenApplyCutAtEveryChange) {
    const auto f = power_loss_sweep<LpRetriedCloseScene<true>>(
        "retried close after the restore, apply", GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossLastPaths, WatcherRetriedCloseWithItsRestoreThenApplyCutAtEveryChange) {
    const auto f = power_loss_sweep<LpRetriedCloseScene<false>>(
        "retried close with the restore, apply", GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossLastPaths, KeepOfABlockedRestoreWithoutRestoreCutAtEveryChange) {
    for (const auto& f :
         {power_loss_sweep<LpKeepBlockedFileScene>("blocked file kept, apply", GetParam()),
          power_loss_sweep<LpKeepBlockedSwitchScene>("blocked switch kept, switch", GetParam())}) {
        EXPECT_GT(f.cuts, 5);
        EXPECT_EQ(f.lost, 0) << f;
    }
}

TEST_P(PowerLossLastPaths, JunctionUndoStoppedAfterItsProofThenKeepCutAtEveryChange) {
    const auto f =
        power_loss_sweep<LpUndoStopScene>("undo stopped after the proof, keep", GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossLastPaths, FileInATransactionFolderPlaceSetAsideCutAtEveryChange) {
    const auto f = power_loss_sweep<LpFileInFolderPlaceScene>(
        "file in a transaction folder's place set aside, apply", GetParam());
    EXPECT_GT(f.cuts, 5);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossLastPaths, KeepAfterACutUndoPutsTheLinkBackCutAtEveryChange) {
    const auto f = power_loss_sweep<LpCutUndoKeptScene>("cut undo kept, switch", GetParam());
    EXPECT_GT(f.cuts, 3);
    EXPECT_EQ(f.lost, 0) << f;
}

INSTANTIATE_TEST_SUITE_P(Worlds, PowerLossLastPaths,
                         ::testing::ValuesIn(platform::kPowerLossWorlds), testing::world_test_name);

// The sweeps of a launch kill its sequence over a hundred times, each after applying the
// profile afresh, and sanitized forks are slow: each of those sweeps is split in two tests at
// about half of its steps, the first of which must all be kills.
template <class S>
void lp_first_half(const std::string& name, bool commits, int half) {
    EXPECT_EQ(plt::kill_sweep<S>(name, commits, 1, half - 1), half - 1);
}
template <class S>
void lp_second_half(const std::string& name, bool commits, int half) {
    EXPECT_GT(plt::kill_sweep<S>(name, commits, half), 10);
}

TEST(KillLastPaths, RowsBroughtForwardThenKeepThenApplyFirstHalf) {
    lp_first_half<LpRowsBehindScene>("rows brought forward, keep, apply", true, 55);
}

TEST(KillLastPaths, RowsBroughtForwardThenKeepThenApplySecondHalf) {
    lp_second_half<LpRowsBehindScene>("rows brought forward, keep, apply", true, 55);
}

TEST(KillLastPaths, LaunchRestoreBlockedTwiceFirstHalf) {
    lp_first_half<LpBothBlockedScene>("launch restore blocked twice, keep, apply", false, 55);
}

TEST(KillLastPaths, LaunchRestoreBlockedTwiceSecondHalf) {
    lp_second_half<LpBothBlockedScene>("launch restore blocked twice, keep, apply", false, 55);
}

TEST(KillLastPaths, LaunchRestoreCarriedOutThenApplyFirstHalf) {
    lp_first_half<LpWholeRestoreScene>("launch restore carried out, apply", false, 70);
}

TEST(KillLastPaths, LaunchRestoreCarriedOutThenApplySecondHalf) {
    lp_second_half<LpWholeRestoreScene>("launch restore carried out, apply", false, 70);
}

TEST(KillLastPaths, WatcherRetriedCloseAfterItsRestoreFirstHalf) {
    lp_first_half<LpRetriedCloseScene<true>>("retried close after the restore, apply", true, 50);
}

TEST(KillLastPaths, WatcherRetriedCloseAfterItsRestoreSecondHalf) {
    lp_second_half<LpRetriedCloseScene<true>>("retried close after the restore, apply", true, 50);
}

TEST(KillLastPaths, WatcherRetriedCloseWithItsRestoreFirstHalf) {
    lp_first_half<LpRetriedCloseScene<false>>("retried close with the restore, apply", true, 85);
}

TEST(KillLastPaths, WatcherRetriedCloseWithItsRestoreSecondHalf) {
    lp_second_half<LpRetriedCloseScene<false>>("retried close with the restore, apply", true, 85);
}

TEST(KillLastPaths, KeepOfABlockedFileRestoreWithoutRestore) {
    EXPECT_GT(plt::kill_sweep<LpKeepBlockedFileScene>("blocked file kept, apply"), 3);
}

TEST(KillLastPaths, KeepOfABlockedSwitchRestoreWithoutRestore) {
    EXPECT_GT(plt::kill_sweep<LpKeepBlockedSwitchScene>("blocked switch kept, switch"), 3);
}

TEST(KillLastPaths, JunctionUndoStoppedAfterItsProofThenKeep) {
    EXPECT_GT(plt::kill_sweep<LpUndoStopScene>("undo stopped after the proof, keep"), 5);
}

TEST(KillLastPaths, KeepAfterACutUndoPutsTheLinkBack) {
    EXPECT_GT(plt::kill_sweep<LpCutUndoKeptScene>("cut undo kept, switch"), 2);
}

TEST(KillLastPaths, FileInATransactionFolderPlaceSetAside) {
    EXPECT_GT(plt::kill_sweep<LpFileInFolderPlaceScene>(
                  "file in a transaction folder's place set aside, apply"),
              3);
}

}  // namespace
}  // namespace tarvels
