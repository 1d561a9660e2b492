// Switching FiveM's entries to a pack: planning, the journaled switch and its verification,
// and what each failure leaves behind.
#include "visual_packs/junctions/junction_switch.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "junction_fixture.h"
#include "transactions/mutation_lock.h"
#include "transactions/records.h"
#include "visual_packs/junctions/junction_primitives.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels {
namespace {

using jtest::err;
using jtest::ok;
using jtest::Scene;
namespace fs = std::filesystem;

// A junction facility that points the junction for `name` at `decoy` instead.
class MisdirectingPlatform : public platform::FaultInjectingPlatform {
  public:
    // Wraps the native platform, so links really appear on disk, and faults can still be planned
    // on top of the misdirection with fail_nth. The decoy is used as the link's target exactly as
    // given, so callers pass the folder itself, such as decoy / "plugins", and not the pack root.
    MisdirectingPlatform(std::string name, fs::path decoy)
        : FaultInjectingPlatform(platform::native()),
          name_(std::move(name)),
          decoy_(std::move(decoy)) {}
    // Decides by the last part of the link's path alone; the requested target plays no part. The
    // result of the real creation is returned unchanged, so the caller sees success although the
    // link leads elsewhere, and only a check of where it points can reveal that.
    platform::SysStatus make_junction(const fs::path& target, const fs::path& link) const override {
        if (link.filename() == name_) return FaultInjectingPlatform::make_junction(decoy_, link);
        return FaultInjectingPlatform::make_junction(target, link);
    }

  private:
    std::string name_;
    fs::path decoy_;
};

// Runs three switches on one scene: from nothing to A, from A to B, and from B to B again. Each
// one has to record what the one before it left behind.
TEST(JunctionSwitch, SwitchesFromMissingThenReplacesTheOldPacksJunctions) {
    Scene s;
    const fs::path a = s.pack("A");
    const fs::path b = s.pack("B");

    const JunctionJournal first = ok(switch_junctions(s.state, s.profile, s.fivem_app, a));
    EXPECT_EQ(first.journal_kind, "junction");
    EXPECT_EQ(first.profile_id, "p1");
    EXPECT_EQ(first.status, TransactionStatus::Applied);
    EXPECT_EQ(first.current_step, "verified");
    // Fatal on a mismatch, because the next lines index into the list. The order is also fixed
    // here: mods first, then plugins.
    ASSERT_EQ(first.operations.size(), 2u);
    EXPECT_EQ(first.operations[0].link, s.link("mods"));
    EXPECT_EQ(first.operations[0].target, a / "mods");
    EXPECT_EQ(first.operations[1].link, s.link("plugins"));
    for (const auto& op : first.operations) {
        EXPECT_EQ(op.previous, JunctionState::missing());
        EXPECT_TRUE(op.applied);
        EXPECT_FALSE(op.restored);
        EXPECT_FALSE(op.moved_to_target);
    }
    // The journal handed back, the stored one and the database rows must agree, since recovery
    // later works from what was stored and not from the returned value.
    EXPECT_EQ(s.journal(first.id), first);
    s.expect_row_mirrors(first);
    EXPECT_EQ(s.at("mods"), Scene::points_to(a / "mods"));
    EXPECT_EQ(s.at("plugins"), Scene::points_to(a / "plugins"));
    EXPECT_FALSE(s.locked());

    const JunctionJournal second = ok(switch_junctions(s.state, s.profile, s.fivem_app, b));
    EXPECT_EQ(second.operations[0].previous, JunctionState::junction(a / "mods"));
    EXPECT_EQ(second.operations[1].previous, JunctionState::junction(a / "plugins"));
    EXPECT_EQ(s.at("mods"), Scene::points_to(b / "mods"));
    EXPECT_EQ(s.at("plugins"), Scene::points_to(b / "plugins"));
    // Replacing a junction must take away only the link. If the removal followed it, A.txt in the
    // old pack's folders would be gone.
    EXPECT_EQ(jtest::describe(a / "mods"), "dir[A.txt]");
    EXPECT_EQ(jtest::describe(a / "plugins"), "dir[A.txt]");

    // The switch itself does not look at other unfinished transactions.
    const JunctionJournal again = ok(switch_junctions(s.state, s.profile, s.fivem_app, b));
    // Switching to the pack that is already in place is not skipped: it gets its own journal, with
    // B's folder as both the previous and the new target.
    EXPECT_NE(again.id, second.id);
    EXPECT_EQ(again.operations[0].previous, JunctionState::junction(b / "mods"));
}

TEST(JunctionSwitch, APackWithOnlyPluginsLeavesModsAlone) {
    Scene s;
    const fs::path a = s.pack("A");
    const fs::path b = s.pack("B", {"plugins"});
    ok(switch_junctions(s.state, s.profile, s.fivem_app, a));
    const JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, b));
    // Operations are planned for the folders the pack has, so index 0 is plugins here, while it is
    // mods for a pack with both. Code that reads a journal has to go by the link and not by the
    // position.
    ASSERT_EQ(j.operations.size(), 1u);
    EXPECT_EQ(j.operations[0].link, s.link("plugins"));
    EXPECT_EQ(s.at("mods"), Scene::points_to(a / "mods"));
    EXPECT_EQ(s.at("plugins"), Scene::points_to(b / "plugins"));
    EXPECT_EQ(s.operation_rows(j.id).size(), 1u);
}

TEST(JunctionSwitch, AnEmptyRealFolderIsReplacedAndRecorded) {
    Scene s;
    const fs::path a = s.pack("A");
    fs::create_directory(s.link("mods"));
    const JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, a));
    // An empty folder is recorded as a state of its own, distinct from missing, so that an undo
    // can put a folder back instead of leaving the place empty.
    EXPECT_EQ(j.operations[0].previous, JunctionState::of(JunctionStateKind::EmptyDirectory));
    EXPECT_EQ(s.at("mods"), Scene::points_to(a / "mods"));
}

// Refusals of the planning: nothing written, no lock taken, the links as they were.
TEST(JunctionSwitch, PlanningRefusalsWriteNothing) {
    // Each case prepares a fresh scene through arrange and names the exact error expected, kind
    // and message together.
    struct Case {
        std::string name;
        std::function<fs::path(Scene&)> arrange;  // returns the pack root
        AppError error;
    };
    const std::vector<Case> cases = {
        {"pack with neither folder", [](Scene& s) { return s.pack("E", {}); },
         AppError::validation(kPackHasNoFolders)},
        {"real folder with content",
         [](Scene& s) {
             // The obstacle is at plugins while mods is free. The unchanged mods afterwards shows
             // that both entries are examined before either is changed.
             fs::create_directory(s.link("plugins"));
             testing::write_file(s.link("plugins") / "mine.asi", "x");
             return s.pack("A");
         },
         AppError::junction(kJunctionNonEmptyFolder)},
        {"file at a link",
         [](Scene& s) {
             testing::write_file(s.link("mods"), "x");
             return s.pack("A");
         },
         AppError::junction(kJunctionFileInTheWay)},
        {"someone else's dangling link",
         [](Scene& s) {
             // No pack is registered for this target, which makes the link foreign.
             // OurDanglingLinkIsReplaced covers the opposite case, where a visual_packs row
             // exists.
             fs::create_directory_symlink("/gone/elsewhere", s.link("mods"));
             return s.pack("A");
         },
         AppError::junction(kJunctionUnmanagedReparse)},
        {"missing pack folder", [](Scene& s) { return s.packs / "none"; },
         AppError::validation(kJunctionLocalFolderMissing)},
        {"left-over lock",
         [](Scene& s) {
             // The lock is there before the call, so lock_before is true and the last check
             // demands that it stays: a refused switch must not delete a lock it did not take.
             testing::write_file(s.lock(), "pid=1\n");
             return s.pack("A");
         },
         AppError::recovery(kLockBusy)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        const fs::path root = c.arrange(s);
        // Taken after arrange and before the switch, so the comparison is with the arranged
        // obstacle and not with an empty scene.
        const std::string mods = s.at("mods"), plugins = s.at("plugins");
        const bool lock_before = s.locked();
        EXPECT_EQ(err(switch_junctions(s.state, s.profile, s.fivem_app, root)), c.error);
        EXPECT_EQ(s.at("mods"), mods);
        EXPECT_EQ(s.at("plugins"), plugins);
        EXPECT_TRUE(s.journal_ids().empty());
        EXPECT_EQ(s.locked(), lock_before);
    }
}

TEST(JunctionSwitch, AVolumeWithoutJunctionsIsRefusedBeforeAnyProbe) {
    Scene s;
    const fs::path a = s.pack("A");
    testing::write_file(s.link("mods"), "x");  // planning would refuse this
    // The file at mods would give kJunctionFileInTheWay if planning came first. Getting
    // kJunctionsNeedNtfs instead proves the order of the two checks.
    jtest::NoJunctionVolumes fip;
    platform::ScopedPlatform scoped(fip);
    EXPECT_EQ(err(switch_junctions(s.state, s.profile, s.fivem_app, a)),
              AppError::junction(kJunctionsNeedNtfs));
    EXPECT_TRUE(s.journal_ids().empty());
}

TEST(JunctionSwitch, FailedRowsLeaveThePreparedJournalAndNoRow) {
    Scene s;
    const fs::path a = s.pack("A");
    // Makes every insert into transaction_operations abort, so the failure comes while the rows
    // are being written and before any link is changed.
    s.exec(
        "CREATE TRIGGER refuse_ops BEFORE INSERT ON transaction_operations "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(err(switch_junctions(s.state, s.profile, s.fivem_app, a)).kind, ErrorKind::Database);
    const auto ids = s.journal_ids();
    ASSERT_EQ(ids.size(), 1u);
    // The journal is stored before the rows, which is why it survives as Prepared. The
    // transaction's own row is absent too, although the trigger only guards the operations: the
    // rows are kept together or not at all.
    EXPECT_EQ(s.journal(ids[0]).status, TransactionStatus::Prepared);
    EXPECT_FALSE(s.row(ids[0]).has_value());
    EXPECT_EQ(s.at("mods"), "missing");
    EXPECT_FALSE(s.locked());
}

// A change that fails midway is undone at once, the flagged operation and also the one it
// caught half done: a failed attempt leaves nothing unfinished behind.
TEST(JunctionSwitch, AFailedChangeIsRestoredAtOnce) {
    Scene s;
    const fs::path old = s.pack("Old");
    const fs::path a = s.pack("A");
    // The two entries start in different states, a link to Old and an empty folder, so the undo
    // has to rebuild one of each kind.
    fs::create_directory_symlink(old / "mods", s.link("mods"));
    fs::create_directory(s.link("plugins"));
    {
        platform::FaultInjectingPlatform fip(platform::native());
        platform::ScopedPlatform scoped(fip);
        // The first creation is the one for mods and succeeds; the second, for plugins, fails.
        // Only that one call fails, so the undo can still make the link back to Old.
        fip.fail_nth(platform::Op::MakeJunction, 2, EIO);
        const AppError e = err(switch_junctions(s.state, s.profile, s.fivem_app, a));
        EXPECT_EQ(e, AppError::junction("Input/output error (os error 5)"));
    }
    const auto ids = s.journal_ids();
    ASSERT_EQ(ids.size(), 1u);
    const JunctionJournal j = s.journal(ids[0]);
    EXPECT_EQ(j.status, TransactionStatus::RolledBack);
    EXPECT_TRUE(j.operations[0].applied);
    EXPECT_TRUE(j.operations[0].restored);
    // The applied flag is set only after a change has fully succeeded, so it is false here
    // although the empty folder had to be put back. An undo that looked at applied alone would
    // miss this operation.
    EXPECT_FALSE(j.operations[1].applied);
    EXPECT_TRUE(j.operations[1].restored);
    s.expect_row_mirrors(j);
    EXPECT_FALSE(s.locked());
    EXPECT_EQ(s.at("mods"), Scene::points_to(old / "mods"));
    EXPECT_EQ(s.at("plugins"), "dir[]");
    EXPECT_TRUE(ok(list_unfinished_transactions(s.state.database.path())).empty());

    // When the undo fails as well, the step's error is still the one reported and the
    // transaction waits in the recovery list, which then finishes it.
    Scene t;
    const fs::path b = t.pack("B");
    fs::create_directory(t.link("plugins"));
    {
        platform::FaultInjectingPlatform fip(platform::native());
        platform::ScopedPlatform scoped(fip);
        fip.fail_nth(platform::Op::MakeJunction, 2, EIO);
        // Both places start without a junction, so the switch has none to remove on its way
        // forward. The first removal is therefore the undo taking mods away again, and its failure
        // leaves the journal at Restoring.
        fip.fail_nth(platform::Op::RemoveJunction, 1, EIO);
        EXPECT_EQ(err(switch_junctions(t.state, t.profile, t.fivem_app, b)),
                  AppError::junction("Input/output error (os error 5)"));
    }
    const JunctionJournal stuck = t.journal(t.journal_ids().at(0));
    EXPECT_EQ(stuck.status, TransactionStatus::Restoring);
    EXPECT_FALSE(t.locked());
    // The faulty platform went out of scope with the block above, so this attempt meets no planned
    // fault and can finish the undo.
    EXPECT_EQ(ok(recover_junction_transaction(t.state, stuck.id)).status,
              TransactionStatus::RolledBack);
    EXPECT_EQ(t.at("mods"), "missing");
    EXPECT_EQ(t.at("plugins"), "dir[]");
}

// A link of ours that dangles because its pack folder was deleted does not block the next
// switch: it is released like a missing entry.
TEST(JunctionSwitch, OurDanglingLinkIsReplaced) {
    Scene s;
    const fs::path a = s.pack("A");
    const fs::path b = s.pack("B");
    // This row is what makes the link count as ours once its target is gone. Its root_path has to
    // be the pack's root, as the links point to folders below it.
    s.exec(
        "INSERT INTO visual_packs (id, name, root_path, is_native, created_at, updated_at) "
        "VALUES ('a', 'A', ?1, 0, 't', 't')",
        a.string());
    ok(switch_junctions(s.state, s.profile, s.fivem_app, a));
    fs::remove_all(a);
    const JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, b));
    // Recorded as the link it was, not as nothing.
    EXPECT_EQ(j.operations[0].previous, JunctionState::junction(a / "mods"));
    EXPECT_EQ(s.at("mods"), Scene::points_to(b / "mods"));
    EXPECT_EQ(s.at("plugins"), Scene::points_to(b / "plugins"));
    // Restoring it leaves the place empty, as the deleted pack left it.
    ok(recover_junction_transaction(s.state, j.id));
    // The recorded target no longer exists, so no link is made back to it. The journal was already
    // complete at this point: recovery also undoes a switch that succeeded.
    EXPECT_EQ(s.at("mods"), "missing");
    EXPECT_FALSE(s.locked());
}

TEST(JunctionSwitch, AMisdirectedJunctionIsRestoredAtOnce) {
    Scene s;
    const fs::path a = s.pack("A");
    const fs::path decoy = s.pack("Decoy");
    // mods is linked correctly and applied first; plugins then gets a link to a folder that really
    // exists. Checking merely that the link resolves would not catch this.
    MisdirectingPlatform fip("plugins", decoy / "plugins");
    platform::ScopedPlatform scoped(fip);
    EXPECT_EQ(err(switch_junctions(s.state, s.profile, s.fivem_app, a)),
              AppError::junction(kJunctionVerifyFailed));
    const JunctionJournal j = s.journal(s.journal_ids().at(0));
    EXPECT_EQ(j.status, TransactionStatus::RolledBack);
    EXPECT_TRUE(j.operations[0].restored);
    // The check comes before the flag is set, so a link that fails it is never recorded as
    // applied.
    EXPECT_FALSE(j.operations[1].applied);
    s.expect_row_mirrors(j);
    EXPECT_TRUE(s.row(j.id)->completed_at.has_value());
    EXPECT_TRUE(j.operations[1].restored);
    EXPECT_EQ(s.at("mods"), "missing");
    // The junction that failed its check was made by the switch: "rolled_back" means it is
    // gone too, and the decoy's folder is untouched.
    EXPECT_EQ(s.at("plugins"), "missing");
    EXPECT_EQ(jtest::describe(decoy / "plugins"), "dir[Decoy.txt]");
    EXPECT_FALSE(s.locked());

    // When that junction cannot be removed, the removal's error is the one reported, and
    // the transaction waits in the recovery list.
    Scene t;
    const fs::path b = t.pack("B");
    const fs::path other = t.pack("Other");
    MisdirectingPlatform stuck("plugins", other / "plugins");
    platform::ScopedPlatform stuck_scope(stuck);
    // mods was missing, so the first removal is the one for the misdirected plugins link.
    stuck.fail_nth(platform::Op::RemoveJunction, 1, EIO);
    EXPECT_EQ(err(switch_junctions(t.state, t.profile, t.fivem_app, b)),
              AppError::junction("Input/output error (os error 5)"));
    const JunctionJournal left = t.journal(t.journal_ids().at(0));
    // The status stays at Applying, unlike the Restoring seen after a failed undo in
    // AFailedChangeIsRestoredAtOnce. Both count as unfinished and are listed for recovery.
    EXPECT_EQ(left.status, TransactionStatus::Applying);
    EXPECT_FALSE(left.operations[1].applied);
    t.expect_row_mirrors(left);
    EXPECT_EQ(ok(list_unfinished_transactions(t.state.database.path())).size(), 1u);
    EXPECT_EQ(t.at("plugins"), Scene::points_to(other / "plugins"));
    EXPECT_FALSE(t.locked());
}

}  // namespace
}  // namespace tarvels
