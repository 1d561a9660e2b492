// Visual packs never leave the user at a dead end. Each case drives a real FiveM folder and
// real pack folders through the commands into a state that once blocked every apply; the
// user then does what the page offers (at most one keep or restore from the recovery list),
// and the next apply must succeed, with the user's own `mods` and `plugins` content intact
// and no lock file left.
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "apply/apply.h"
#include "apply/recovery_commands.h"
#include "apply_fixture.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/mutation_lock.h"
#include "visual_packs/junctions/junction_recovery.h"
#include "visual_packs/junctions/junction_switch.h"

namespace tarvels {
namespace {

using namespace applytest;

// Every folder and file under the user's own `mods` and `plugins`, with the files' bytes.
using Tree = std::map<std::string, std::string>;

// Keys are built from `name` and the path relative to `root`, so the same content gives the same
// keys in the native pack and in FiveM's folder. A folder's key ends in a slash and a file's does
// not: a `mods` holding user.rpf gives "mods/" and "mods/user.rpf". The iterator throws on a
// missing root, so callers check that it is a folder first.
void add_tree(Tree& out, const fs::path& root, const std::string& name) {
    // The root gets its own entry, so an empty folder still differs from one that is gone.
    out[name + "/"] = "";
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string key = name + "/" + fs::relative(e.path(), root).string();
        if (e.is_directory()) {
            out[key + "/"] = "";
        } else {
            out[key] = testing::read_file(e.path());
        }
    }
}

// Where the user's folders live now: in the native pack once migrated, else in FiveM's
// folder as real folders.
Tree user_content(const World& w) {
    Tree out;
    for (const std::string name : {"mods", "plugins"}) {
        const fs::path native = w.native_folder() / name;
        const fs::path own = w.app / name;
        // The native pack is tried first and each name is decided alone, so one folder can be read
        // from there while the other is still a real folder in FiveM's.
        if (fs::is_directory(native)) {
            // `symlink_status` does not follow links, so a link into a visual pack is not a
            // directory here and the pack's files are never counted as the user's.
            add_tree(out, native, name);
        } else if (fs::is_directory(fs::symlink_status(own))) {
            add_tree(out, own, name);
        }
    }
    return out;
}

// A junction facility that points the next junction made for `name` somewhere else, once.
class MisdirectingPlatform : public platform::FaultInjectingPlatform {
  public:
    MisdirectingPlatform(std::string name, fs::path decoy)
        : FaultInjectingPlatform(platform::native()),
          name_(std::move(name)),
          decoy_(std::move(decoy)) {}
    platform::SysStatus make_junction(const fs::path& target, const fs::path& link) const override {
        // Only the last part of the link's path is compared. The flag is set before the call, so
        // the fault is spent on the first match and a later junction of the same name, such as one
        // made while undoing the switch, gets its real target.
        if (link.filename() == name_ && !done_) {
            done_ = true;
            return FaultInjectingPlatform::make_junction(decoy_, link);
        }
        return FaultInjectingPlatform::make_junction(target, link);
    }

  private:
    std::string name_;
    fs::path decoy_;
    // Mutable because the override it is set in is const.
    mutable bool done_ = false;
};

// Two profiles, each with its own pack: p1 with A, p2 with B.
struct Scenario {
    // Members are initialised in declaration order: `w` must come before the profiles, and each
    // profile before the pack created for it.
    World w;
    std::string p1 = w.profile("Un");
    std::string p2 = w.profile("Deux");
    std::string a = w.pack(p1, "A");
    std::string b = w.pack(p2, "B");
    // Filled by `run_case` before the arranging starts; an arrange step that adds user content has
    // to take it again.
    Tree expected;  // the user's content, as it must be at the end

    // Applies the profile and keeps what the apply made.
    void apply_and_keep(const std::string& profile) const {
        for (const std::string& id : ok(apply_profile(w.state, profile)).transaction_ids) {
            ok(keep_by_kind(w.state, id));
        }
    }
    // The one switch an apply made.
    std::string apply(const std::string& profile) const {
        // `at` throws when the apply made no transaction, which the loop over the cases reports as
        // a failure.
        return ok(apply_profile(w.state, profile)).transaction_ids.at(0);
    }
    std::string link(const std::string& name) const {
        // Reading the link does not need its target to exist, so a dangling link still gives its
        // stored path. A real folder and a missing entry both fail the read and both give "not a
        // link".
        std::error_code ec;
        const fs::path target = fs::read_symlink(w.app / name, ec);
        return ec ? "not a link" : target.string();
    }
    std::string in_pack(const std::string& pack, const std::string& name) const {
        return (w.pack_folder(pack) / name).string();
    }
    std::string in_native(const std::string& name) const {
        return (w.native_folder() / name).string();
    }
    std::string migration_id() const {
        Connection c = ok(w.state.database.connect());
        std::vector<std::string> ids;
        // Oldest first, and the ids are gathered before any journal is looked at, so the loop
        // below returns the earliest adoption.
        ok(c.for_each_row("SELECT id FROM transactions ORDER BY started_at",
                          [&](Statement& row) -> Status {
                              ids.push_back(ok(row.column_text(0)));
                              return {};
                          }));
        for (const std::string& id : ids) {
            if (w.journal_kind(id) == "junction_adoption") return id;
        }
        throw std::runtime_error("no migration");
    }
    // Runs on a connection of its own. A trigger created this way belongs to the database's
    // schema, so it also acts on the connections the commands use and stays until it is dropped.
    void sql(std::string_view statement) const {
        Connection c = ok(w.state.database.connect());
        ok(c.execute(statement));
    }
    fs::path lock() const { return w.state.paths.recovery / "mutation.lock"; }
};

// Arranges the state, lets the user settle what the recovery list offers, then applies.
void run_case(const std::function<void(Scenario&)>& arrange, Settle settle,
              const std::string& outcome, const std::function<void(Scenario&)>& check,
              bool apply_p1_last) {
    Scenario s;
    s.expected = user_content(s.w);
    // Without a known user file at the start, the final comparison could pass on two empty trees.
    ASSERT_TRUE(s.expected.contains("mods/user.rpf"));
    arrange(s);
    // An ASSERT inside `arrange` returns from that lambda alone, so the failure has to be looked
    // for here before going on.
    if (::testing::Test::HasFatalFailure()) return;

    const auto items = ok(list_recovery(s.w.state));
    if (settle == Settle::Nothing) {
        EXPECT_TRUE(items.empty());
    } else {
        // Exactly one item may be on offer, and settling it must empty the list: the user needs no
        // second step.
        ASSERT_EQ(items.size(), 1u);
        const std::string& id = items[0].transaction_id;
        const TransactionOutcome done = ok(settle == Settle::Keep ? keep_by_kind(s.w.state, id)
                                                                  : recover_by_kind(s.w.state, id));
        EXPECT_EQ(done.status, outcome);
        EXPECT_TRUE(ok(list_recovery(s.w.state)).empty());
    }
    // Runs after the settling and before the last apply, while the links still show what the
    // restore left. An empty function means there is nothing to look at.
    if (check) check(s);

    // The profile is chosen to differ from the one whose pack was last kept, so there is a real
    // switch to make and the list of transactions cannot be empty.
    const ApplyResult next = ok(apply_profile(s.w.state, apply_p1_last ? s.p1 : s.p2));
    EXPECT_FALSE(next.transaction_ids.empty());
    EXPECT_EQ(user_content(s.w), s.expected);
    // The link itself is looked at, so even a dangling link at the lock's path would count as left
    // behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.lock())));
}

TEST(PackDeadEnds, EachWayBackEndsInAWorkingApply) {
    struct Case {
        std::string name;
        std::function<void(Scenario&)> arrange;
        Settle settle;
        std::string outcome;  // the status the keep or restore replies
        std::function<void(Scenario&)> check;
        bool apply_p1_last = false;  // else p2
    };
    const std::vector<Case> cases = {
        {"a kept switch recovered again stays kept",
         [](Scenario& s) {
             const std::string id = s.apply(s.p1);
             ok(keep_by_kind(s.w.state, id));
             // Recovering a kept switch replies "completed", not "rolled_back", and the link
             // checked below still leads into A.
             EXPECT_EQ(ok(recover_by_kind(s.w.state, id)), (TransactionOutcome{id, "completed"}));
             EXPECT_EQ(s.w.status(id), "completed");
             EXPECT_EQ(s.link("mods"), s.in_pack("A", "mods"));
         },
         Settle::Nothing, "", nullptr},
        {"a kept migration recovered after a later switch stays kept",
         [](Scenario& s) {
             s.apply_and_keep(s.p1);
             s.apply_and_keep(s.p2);
             const std::string id = s.migration_id();
             EXPECT_EQ(ok(recover_by_kind(s.w.state, id)), (TransactionOutcome{id, "completed"}));
             EXPECT_EQ(s.w.status(id), "completed");
             // The links stay on B although the migration is older than that switch. This case
             // therefore applies p1 last, since p2 is already in place.
             EXPECT_EQ(s.link("mods"), s.in_pack("B", "mods"));
         },
         Settle::Nothing, "", nullptr, true},
        {"a restore whose previous pack folder was deleted",
         [](Scenario& s) {
             s.apply_and_keep(s.p1);
             // This switch is not kept, so it is the one item on the recovery list. Its previous
             // target is A, which the next line deletes, and the restore falls back to the native
             // folders.
             s.apply(s.p2);
             fs::remove_all(s.w.pack_folder("A"));
         },
         Settle::Restore, "rolled_back",
         [](Scenario& s) {
             EXPECT_EQ(s.link("mods"), s.in_native("mods"));
             EXPECT_EQ(s.link("plugins"), s.in_native("plugins"));
         }},
        {"the same restore, found stopped halfway",
         [](Scenario& s) {
             s.apply_and_keep(s.p1);
             const std::string id = s.apply(s.p2);
             fs::remove_all(s.w.pack_folder("A"));
             // Local to the lambda, so the fault is gone when `run_case` restores again. It is
             // declared before `scoped` because locals are destroyed in reverse and the scope
             // refers to it.
             platform::FaultInjectingPlatform fip(platform::native());
             platform::ScopedPlatform scoped(fip);
             fip.fail_nth(platform::Op::MakeJunction, 1, EIO);
             EXPECT_FALSE(recover_by_kind(s.w.state, id));
             // The row already says the restore began, so the second one starts from a half-done
             // state, not from "applied".
             EXPECT_EQ(s.w.status(id), "restoring");
         },
         Settle::Restore, "rolled_back",
         [](Scenario& s) {
             EXPECT_EQ(s.link("mods"), s.in_native("mods"));
             EXPECT_EQ(s.link("plugins"), s.in_native("plugins"));
         }},
        {"the links dangle into a deleted pack folder",
         [](Scenario& s) {
             s.apply_and_keep(s.p1);
             // The switch to p1 was kept, so nothing is left to recover; the next apply has to
             // replace links whose target is gone.
             fs::remove_all(s.w.pack_folder("A"));
         },
         Settle::Nothing, "", nullptr},
        {"the links dangle into a pack removed from the list, then deleted",
         [](Scenario& s) {
             s.apply_and_keep(s.p1);
             ok(remove_visual_pack(s.w.state.database, s.a));
             fs::remove_all(s.w.pack_folder("A"));
         },
         Settle::Nothing, "", nullptr},
        {"failed switch attempts leave nothing unfinished",
         [](Scenario& s) {
             s.apply_and_keep(s.p1);
             for (int attempt = 0; attempt < 2; ++attempt) {
                 // A new double for each attempt restarts its count. Failing the second junction
                 // stops the switch after one was already made, so both links must be put back on
                 // A; the second attempt shows that the first left nothing in the way.
                 platform::FaultInjectingPlatform fip(platform::native());
                 platform::ScopedPlatform scoped(fip);
                 fip.fail_nth(platform::Op::MakeJunction, 2, EIO);
                 EXPECT_FALSE(apply_profile(s.w.state, s.p2));
             }
             EXPECT_EQ(s.link("mods"), s.in_pack("A", "mods"));
             EXPECT_EQ(s.link("plugins"), s.in_pack("A", "plugins"));
         },
         Settle::Nothing, "", nullptr},
        {"a real plugins folder appeared beside the mods junction",
         [](Scenario& s) {
             // With `plugins` gone from both FiveM's folder and pack A, the first apply has no
             // such folder to migrate or link, which leaves the name free for the real folder made
             // below.
             fs::remove_all(s.w.app / "plugins");
             fs::remove_all(s.w.pack_folder("A") / "plugins");
             s.apply_and_keep(s.p1);
             ASSERT_EQ(s.link("mods"), s.in_pack("A", "mods"));
             fs::create_directory(s.w.app / "plugins");
             testing::write_file(s.w.app / "plugins" / "late.dll", "made by FiveM");
             // Taken again because late.dll is now the user's content too. No native `plugins`
             // exists, so it is read from FiveM's folder.
             s.expected = user_content(s.w);
             ASSERT_TRUE(s.expected.contains("plugins/late.dll"));
         },
         Settle::Nothing, "", [](Scenario& s) { EXPECT_EQ(s.link("plugins"), "not a link"); }},
        {"a keep whose row write failed",
         [](Scenario& s) {
             const std::string id = s.apply(s.p1);
             // The trigger refuses just the update that sets 'completed'; other writes to the row
             // pass.
             s.sql(
                 "CREATE TRIGGER no_keep BEFORE UPDATE ON transactions "
                 "WHEN NEW.status = 'completed' BEGIN SELECT RAISE(ABORT, 'refused'); END");
             EXPECT_EQ(err(keep_by_kind(s.w.state, id)).kind, ErrorKind::Database);
             s.sql("DROP TRIGGER no_keep");
             // The row still says "applied", yet `run_case` then expects an empty recovery list
             // and a working apply, with no second keep.
             EXPECT_EQ(s.w.status(id), "applied");
         },
         Settle::Nothing, "", nullptr},
        {"a restore whose first row write failed",
         [](Scenario& s) {
             s.apply_and_keep(s.p1);
             const std::string id = s.apply(s.p2);
             s.sql(
                 "CREATE TRIGGER no_restore BEFORE UPDATE ON transactions "
                 "WHEN NEW.status = 'restoring' BEGIN SELECT RAISE(ABORT, 'refused'); END");
             EXPECT_EQ(err(recover_by_kind(s.w.state, id)).kind, ErrorKind::Database);
             s.sql("DROP TRIGGER no_restore");
             // The refused write left the row at "applied", while the list below reports the same
             // transaction as Restoring: what the user is shown does not rest on the row alone.
             EXPECT_EQ(s.w.status(id), "applied");
             const auto items = ok(list_recovery(s.w.state));
             ASSERT_EQ(items.size(), 1u);
             EXPECT_EQ(items[0].status, TransactionStatus::Restoring);
         },
         Settle::Restore, "rolled_back",
         [](Scenario& s) { EXPECT_EQ(s.link("mods"), s.in_pack("A", "mods")); }},
        {"a junction that fails its check",
         [](Scenario& s) {
             s.apply_and_keep(s.p1);
             const fs::path decoy = s.w.tmp / "decoy";
             // The decoy must exist, so that the junction is made and resolves and its wrong
             // target is what fails the check.
             fs::create_directories(decoy);
             MisdirectingPlatform fip("plugins", decoy);
             platform::ScopedPlatform scoped(fip);
             EXPECT_EQ(err(apply_profile(s.w.state, s.p2)),
                       AppError::junction(kJunctionVerifyFailed));
             EXPECT_EQ(s.link("mods"), s.in_pack("A", "mods"));
             // This is the misdirected name; it leads back to A because the fault was already
             // spent when the switch was undone.
             EXPECT_EQ(s.link("plugins"), s.in_pack("A", "plugins"));
         },
         Settle::Nothing, "", nullptr},
        {"the lock of another running copy of this program",
         [](Scenario& s) {
             s.apply_and_keep(s.p1);
             const std::string id = s.apply(s.p2);
             std::optional<testing::RunningCopy> other;
             other.emplace();
             // The lock names a process that is really running, so it counts as held. The restore
             // must be refused with the file's bytes and the row untouched.
             const std::string held = "pid=" + std::to_string(other->pid) + "\n";
             testing::write_file(s.lock(), held);
             EXPECT_EQ(err(recover_by_kind(s.w.state, id)), AppError::recovery(kLockBusy));
             EXPECT_EQ(testing::read_file(s.lock()), held);
             EXPECT_EQ(s.w.status(id), "applied");
             // Once that process is gone its lock is a leftover.
             other.reset();
         },
         Settle::Restore, "rolled_back",
         [](Scenario& s) { EXPECT_EQ(s.link("mods"), s.in_pack("A", "mods")); }},
    };
    for (const Case& c : cases) {
        // Names the case in each failure reported from inside `run_case`, which all the cases
        // share.
        SCOPED_TRACE(c.name);
        // A refused step throws: report it and go on with the next case.
        try {
            run_case(c.arrange, c.settle, c.outcome, c.check, c.apply_p1_last);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

}  // namespace
}  // namespace tarvels
