// Crash at every step. A forked child runs a switch (also one whose previous pack folder
// the user then deletes), a native migration, or the rollback of either, and is killed (SIGKILL)
// just before its k-th disk change, for every k until the operation completes. The parent never ran
// the operation: like a restarted program it recovers (or keeps, when allowed and asked) every
// unfinished transaction and clears a stale lock, then checks that FiveM's entries and the user's
// folders are as they were before (or, only when kept, as after), that journals and rows agree and
// are finished, and that no lock file is left.
//
// Covered steps: the lock file, every create, write, rename, folder removal and sync of each
// journal version, each junction removal and creation, each folder move and each folder
// re-creation of a rollback. Database writes are not disk changes of the platform: a kill
// between a journal write and its row is covered by the kill at the next disk change.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "junction_fixture.h"
#include "testing/crash.h"
#include "transactions/mutation_lock.h"
#include "transactions/records.h"
#include "visual_packs/junctions/junction_recovery.h"
#include "visual_packs/junctions/junction_switch.h"
#include "visual_packs/junctions/native_migration.h"

namespace tarvels {
namespace {

using jtest::describe;
using jtest::ok;
using jtest::Picture;
using jtest::Scene;
namespace fs = std::filesystem;

// Runs `body` in a child that dies just before its k-th disk change. True when it was
// killed, false when the operation ran to its end first.
bool run_killed_at(int k, const std::function<bool()>& body) {
    return testing::run_killed_in_child(
        k, [k](platform::FaultInjectingPlatform& fip) { testing::kill_before_change(fip, k); },
        body);
}

// One data folder with FiveM's entries and the folders a transaction may touch.
struct CrashScene : Scene {
    // What a restarted program does: keep (when allowed and asked) or recover every
    // unfinished transaction, last first, then clear a stale lock. Returns whether any
    // transaction was kept.
    bool settle(bool keep) {
        auto items = ok(list_unfinished_transactions(state.database.path()));
        bool kept = false;
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            const bool may_keep = it->status == TransactionStatus::Applied ||
                                  it->status == TransactionStatus::SessionActive;
            if (keep && may_keep) {
                // The row may lag behind a journal that already says "restoring": keeping
                // is then refused, and the user recovers instead.
                auto done = complete_junction_transaction(state, it->transaction_id);
                if (done) {
                    kept = true;
                    continue;
                }
                EXPECT_EQ(done.error(), AppError::transaction(kJunctionCompleteRefused));
            }
            ok(recover_junction_transaction(state, it->transaction_id));
        }
        ok(clear_stale_lock(state.paths.recovery, state.database.path()));
        return kept;
    }

    void check_records() const {
        EXPECT_TRUE(ok(list_unfinished_transactions(state.database.path())).empty());
        EXPECT_FALSE(locked());
        expect_journals_settled();
    }
};

struct SwitchScene : CrashScene {
    fs::path old = pack("Old");
    fs::path b = pack("B");
    SwitchScene() {
        fs::create_directory_symlink(old / "mods", link("mods"));
        fs::create_directory(link("plugins"));
        watched = {link("mods"),    link("plugins"), old / "mods",
                   old / "plugins", b / "mods",      b / "plugins"};
    }
    bool run() const { return switch_junctions(state, profile, fivem_app, b).has_value(); }
};

struct MigrationScene : CrashScene {
    fs::path native = make_dir(packs / "native");
    MigrationScene() {
        fs::create_directory(link("mods"));
        testing::write_file(link("mods") / "a.asi", "a");
        testing::write_file(link("mods") / "b.asi", "b");
        fs::create_directory(link("plugins"));
        testing::write_file(link("plugins") / "c.dll", "c");
        watched = {link("mods"), link("plugins"), native, native / "mods", native / "plugins"};
    }
    bool run() const { return adopt_native_folders(state, profile, fivem_app, native).has_value(); }
};

// A switch from an old pack to B whose old pack folder the user deletes before the
// recovery runs: the old junctions cannot come back, so a recovery points FiveM's entries
// at the user's own folders in the native pack, and never leaves them empty.
struct GoneScene : CrashScene {
    fs::path old = pack("Old");
    fs::path b = pack("B");
    fs::path native = pack("native");
    GoneScene() {
        exec(
            "INSERT INTO visual_packs (id, name, root_path, is_native, created_at, updated_at) "
            "VALUES ('n', 'Natif', ?1, 1, 't', 't'), ('o', 'Old', ?2, 0, 't', 't')",
            native.string(), old.string());
        fs::create_directory_symlink(old / "mods", link("mods"));
        fs::create_directory_symlink(old / "plugins", link("plugins"));
        watched = {link("mods"),  link("plugins"), b / "mods",
                   b / "plugins", native / "mods", native / "plugins"};
    }
    bool run() const { return switch_junctions(state, profile, fivem_app, b).has_value(); }
    void before_recovery() const { fs::remove_all(old); }
    // An entry the switch never reached still dangles into the deleted folder, as the user
    // left it: that counts as the user's own state too. Nothing may be left empty.
    static Picture normalised(Picture p) {
        for (auto& [key, value] : p) {
            for (const char* name : {"mods", "plugins"}) {
                if (value == "-> <tmp>/packs/Old/" + std::string(name)) {
                    value = "-> <tmp>/packs/native/" + std::string(name);
                }
            }
        }
        return p;
    }
    // The next switch succeeds from whatever the recovery left.
    void after_settle() const {
        EXPECT_TRUE(run());
        EXPECT_EQ(describe(link("mods")), "-> " + (b / "mods").string());
        EXPECT_EQ(describe(link("plugins")), "-> " + (b / "plugins").string());
    }
    // What a recovery must reach.
    static Picture restored() {
        GoneScene s;
        s.before_recovery();
        for (const char* name : {"mods", "plugins"}) {
            fs::remove(s.link(name));
            fs::create_directory_symlink(s.native / name, s.link(name));
        }
        return s.picture();
    }
};

// By default a recovery brings back the picture from before the operation, and nothing
// happens between the kill and the recovery.
template <class S>
Picture restored_picture() {
    if constexpr (requires { S::restored(); }) {
        return S::restored();
    } else {
        return S().picture();
    }
}
template <class S>
void before_recovery(const S& s) {
    if constexpr (requires { s.before_recovery(); }) s.before_recovery();
}
template <class S>
Picture normalised(const S& s) {
    if constexpr (requires { S::normalised(Picture()); }) {
        return S::normalised(s.picture());
    } else {
        return s.picture();
    }
}
template <class S>
void after_settle(const S& s) {
    if constexpr (requires { s.after_settle(); }) s.after_settle();
}

// Kills the operation at every disk change; returns how many steps there were.
template <class S>
int crash_everywhere(bool keep) {
    const Picture before = restored_picture<S>();
    Picture after;
    {
        S s;
        EXPECT_TRUE(s.run());
        after = s.picture();
    }
    EXPECT_NE(before, after);
    int k = 1;
    for (;; ++k) {
        SCOPED_TRACE("disk change " + std::to_string(k));
        S s;
        const bool killed = run_killed_at(k, [&] { return s.run(); });
        if (!killed) {
            EXPECT_EQ(s.picture(), after);
            break;
        }
        before_recovery(s);
        const bool kept = s.settle(keep);
        EXPECT_EQ(normalised(s), kept ? after : before);
        s.check_records();
        after_settle(s);
        if (::testing::Test::HasFailure()) break;
    }
    return k;
}

// Runs the operation here, then kills its rollback at every disk change.
template <class S>
int crash_rollback_everywhere(bool keep) {
    const Picture before = restored_picture<S>();
    Picture after;
    int k = 1;
    for (;; ++k) {
        SCOPED_TRACE("disk change " + std::to_string(k));
        S s;
        EXPECT_TRUE(s.run());
        if (after.empty()) after = s.picture();
        before_recovery(s);
        const std::string id = s.journal_ids().at(0);
        const bool killed = run_killed_at(k, [&] {
            auto back = recover_junction_transaction(s.state, id);
            return back && back->status == TransactionStatus::RolledBack;
        });
        if (!killed) {
            EXPECT_EQ(normalised(s), before);
            break;
        }
        const bool kept = s.settle(keep);
        EXPECT_EQ(normalised(s), kept ? after : before);
        s.check_records();
        after_settle(s);
        if (::testing::Test::HasFailure()) break;
    }
    return k;
}

// A switch to B whose restore is blocked: B's folder deleted, `mods` pointed at the player's
// own folder. The restore records the conflict, the player keeps the transaction, and the
// next switch (to C) runs. A restarted program keeps a blocked restore and recovers anything
// else; the player's folder and links then stand as the damage left them, and the next
// switch still works.
struct BlockedScene : CrashScene {
    fs::path old = pack("Old");
    fs::path b = pack("B");
    fs::path c = pack("C");
    fs::path mine = make_dir(tmp / "Mes mods");
    std::string id;
    BlockedScene() {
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
    void settle_blocked() {
        auto items = ok(list_unfinished_transactions(state.database.path()));
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            auto back = recover_junction_transaction(state, it->transaction_id);
            if (back) continue;
            EXPECT_EQ(back.error().kind, ErrorKind::Recovery) << debug_text(back.error());
            ok(complete_junction_transaction(state, it->transaction_id));
        }
        ok(clear_stale_lock(state.paths.recovery, state.database.path()));
    }
    // A rolled-back switch to C puts no dangling link back into B, whose folder is gone and
    // which the native pack cannot stand for here: the entry is then left empty.
    Picture normalised() const {
        Picture p = picture();
        for (auto& [key, value] : p) {
            if (value == "missing" && key.ends_with("plugins") && !key.starts_with("packs")) {
                value = "-> <tmp>/packs/B/plugins";
            }
        }
        return p;
    }
};

TEST(JunctionCrash, ABlockedRestoreKeptThenTheNextSwitchKilledAtEveryChange) {
    const Picture damaged = BlockedScene().normalised();
    Picture after;
    {
        BlockedScene s;
        EXPECT_TRUE(s.run());
        after = s.picture();
    }
    EXPECT_NE(damaged, after);
    int k = 1;
    for (;; ++k) {
        SCOPED_TRACE("disk change " + std::to_string(k));
        BlockedScene s;
        const bool killed = run_killed_at(k, [&] { return s.run(); });
        if (!killed) {
            EXPECT_EQ(s.picture(), after);
            break;
        }
        s.settle_blocked();
        EXPECT_EQ(s.normalised(), damaged);
        s.check_records();
        EXPECT_TRUE(switch_junctions(s.state, s.profile, s.fivem_app, s.c).has_value());
        EXPECT_EQ(s.picture(), after);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(k, 20);
}

TEST(JunctionCrash, SwitchKilledAtEveryChangeIsRecovered) {
    EXPECT_GT(crash_everywhere<SwitchScene>(false), 20);
}

TEST(JunctionCrash, SwitchKilledAtEveryChangeIsKeptWhenApplied) {
    crash_everywhere<SwitchScene>(true);
}

TEST(JunctionCrash, MigrationKilledAtEveryChangeIsRecovered) {
    EXPECT_GT(crash_everywhere<MigrationScene>(false), 20);
}

TEST(JunctionCrash, SwitchFromADeletedPackKilledAtEveryChangeIsRecovered) {
    EXPECT_GT(crash_everywhere<GoneScene>(false), 20);
}

TEST(JunctionCrash, SwitchFromADeletedPackKilledAtEveryChangeIsKeptWhenApplied) {
    crash_everywhere<GoneScene>(true);
}

TEST(JunctionCrash, RollbackToADeletedPackKilledAtEveryChangeIsFinished) {
    EXPECT_GT(crash_rollback_everywhere<GoneScene>(false), 10);
}

TEST(JunctionCrash, SwitchRollbackKilledAtEveryChangeIsFinished) {
    EXPECT_GT(crash_rollback_everywhere<SwitchScene>(false), 10);
}

TEST(JunctionCrash, MigrationRollbackKilledAtEveryChangeIsFinished) {
    EXPECT_GT(crash_rollback_everywhere<MigrationScene>(true), 10);
}

}  // namespace
}  // namespace tarvels
