// What follows a junction transaction: session, keep, and the rollback that never overwrites
// what it did not make.
#include "visual_packs/junctions/junction_recovery.h"

#include <errno.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "junction_fixture.h"
#include "transactions/mutation_lock.h"
#include "visual_packs/junctions/junction_primitives.h"
#include "visual_packs/junctions/junction_switch.h"
#include "visual_packs/junctions/native_migration.h"

namespace tarvels {
namespace {

using jtest::describe;
using jtest::err;
using jtest::ok;
using jtest::Scene;
namespace fs = std::filesystem;

TEST(JunctionSession, OnlyAnAppliedSwitchEntersASession) {
    Scene s;
    const fs::path a = s.pack("A");
    const JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, a));
    const JunctionJournal in_session = ok(begin_junction_session(s.state, j.id));
    EXPECT_EQ(in_session.status, TransactionStatus::SessionActive);
    EXPECT_EQ(in_session.current_step, "session_active");
    EXPECT_EQ(s.journal(j.id), in_session);
    s.expect_row_mirrors(in_session);
    EXPECT_EQ(err(begin_junction_session(s.state, j.id)),
              AppError::transaction(kJunctionSessionRefused));

    Scene m;
    fs::create_directory(m.link("mods"));
    const fs::path native = Scene::make_dir(m.packs / "native");
    const JunctionJournal adoption =
        ok(adopt_native_folders(m.state, m.profile, m.fivem_app, native));
    EXPECT_EQ(err(begin_junction_session(m.state, adoption.id)),
              AppError::transaction(kJunctionSessionRefused));
    EXPECT_EQ(m.journal(adoption.id).status, TransactionStatus::Applied);
}

TEST(JunctionKeep, KeepsAnAppliedOrSessionTransactionOnce) {
    Scene s;
    const fs::path a = s.pack("A");
    const JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, a));
    ok(begin_junction_session(s.state, j.id));
    const JunctionJournal kept = ok(complete_junction_transaction(s.state, j.id));
    EXPECT_EQ(kept.status, TransactionStatus::Completed);
    EXPECT_EQ(kept.current_step, "completed");
    s.expect_row_mirrors(kept);
    EXPECT_EQ(s.row(j.id)->completed_at, kept.updated_at);
    EXPECT_EQ(s.at("mods"), Scene::points_to(a / "mods"));
    EXPECT_EQ(err(complete_junction_transaction(s.state, j.id)),
              AppError::transaction(kJunctionCompleteRefused));
}

TEST(JunctionLoad, IdsAndJournalsThatDoNotMatch) {
    Scene s;
    const fs::path a = s.pack("A");
    const JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, a));

    // Ids that are not UUIDs never become paths.
    for (std::string_view id : {"../../x", "", "not-a-uuid"}) {
        EXPECT_EQ(err(recover_junction_transaction(s.state, id)).kind, ErrorKind::Io);
        EXPECT_EQ(err(complete_junction_transaction(s.state, id)).kind, ErrorKind::Io);
    }
    const std::string other = "01900000-0000-7000-8000-0000000000aa";
    EXPECT_EQ(err(recover_junction_transaction(s.state, other)).kind, ErrorKind::Io);

    // A journal that names another id: refused, nothing changed.
    fs::create_directories(s.journal_path(other).parent_path());
    fs::copy_file(s.journal_path(j.id), s.journal_path(other));
    EXPECT_EQ(err(recover_junction_transaction(s.state, other)),
              AppError::recovery(kJunctionJournalInvalid));
    EXPECT_EQ(err(complete_junction_transaction(s.state, other)),
              AppError::transaction(kJunctionCompleteRefused));
    EXPECT_EQ(s.at("mods"), Scene::points_to(a / "mods"));
    EXPECT_EQ(s.journal(j.id).status, TransactionStatus::Applied);

    // A journal of another schema version: neither engine acts on it, nothing is changed.
    auto newer = nlohmann::json::parse(testing::read_file(s.journal_path(j.id)));
    newer["schemaVersion"] = 2;
    testing::write_file(s.journal_path(j.id), newer.dump());
    EXPECT_EQ(err(recover_junction_transaction(s.state, j.id)),
              AppError::recovery(kJunctionJournalInvalid));
    EXPECT_EQ(err(complete_junction_transaction(s.state, j.id)),
              AppError::transaction(kJunctionCompleteRefused));
    EXPECT_EQ(err(begin_junction_session(s.state, j.id)),
              AppError::transaction(kJunctionSessionRefused));
    EXPECT_EQ(s.at("mods"), Scene::points_to(a / "mods"));
    EXPECT_EQ(testing::read_file(s.journal_path(j.id)), newer.dump());

    // A file transaction's journal is not a junction journal.
    testing::write_file(s.journal_path(other), R"({"schemaVersion": 1, "id": "x"})");
    EXPECT_EQ(err(recover_junction_transaction(s.state, other)).kind, ErrorKind::Serialization);
}

TEST(JunctionRecovery, RollsASwitchBackToEveryPreviousState) {
    Scene s;
    const fs::path old = s.pack("Old");
    const fs::path b = s.pack("B");
    fs::create_directory_symlink(old / "mods", s.link("mods"));
    fs::create_directory(s.link("plugins"));
    const JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, b));
    // A left-over lock from a crash (its process gone) is removed, and none is left
    // afterwards.
    testing::write_file(s.lock(), "pid=999999999\n");

    const JunctionJournal back = ok(recover_junction_transaction(s.state, j.id));
    EXPECT_EQ(back.status, TransactionStatus::RolledBack);
    EXPECT_EQ(back.current_step, "rolled_back");
    EXPECT_EQ(s.journal(j.id), back);
    s.expect_row_mirrors(back);
    EXPECT_EQ(s.row(j.id)->completed_at, back.updated_at);
    EXPECT_EQ(s.at("mods"), Scene::points_to(old / "mods"));
    EXPECT_EQ(s.at("plugins"), "dir[]");
    EXPECT_EQ(jtest::describe(b / "mods"), "dir[B.txt]");
    EXPECT_FALSE(s.locked());

    // Again: nothing left to undo.
    const JunctionJournal twice = ok(recover_junction_transaction(s.state, j.id));
    EXPECT_EQ(twice.status, TransactionStatus::RolledBack);
    EXPECT_EQ(s.at("mods"), Scene::points_to(old / "mods"));
    EXPECT_EQ(s.at("plugins"), "dir[]");

    // From a missing link, nothing is left there.
    Scene t;
    const JunctionJournal fresh =
        ok(switch_junctions(t.state, t.profile, t.fivem_app, t.pack("A")));
    ok(recover_junction_transaction(t.state, fresh.id));
    EXPECT_EQ(t.at("mods"), "missing");
    EXPECT_EQ(t.at("plugins"), "missing");
}

TEST(JunctionRecovery, RollsAMigrationBackWithItsContent) {
    Scene s;
    const fs::path native = Scene::make_dir(s.packs / "native");
    fs::create_directory(s.link("mods"));
    testing::write_file(s.link("mods") / "mine.asi", "x");
    const JunctionJournal j = ok(adopt_native_folders(s.state, s.profile, s.fivem_app, native));
    ok(recover_junction_transaction(s.state, j.id));
    EXPECT_EQ(s.at("mods"), "dir[mine.asi]");
    EXPECT_EQ(jtest::describe(native), "dir[]");
}

// A link the user changed stops the restore before any link is undone, and is kept: half
// the links put back would mix two states. The journal records the conflict, so the user can
// keep the transaction as the disk holds it; once the user has cleared the link instead, a
// new recovery undoes everything.
TEST(JunctionRecovery, ProvesEveryLinkBeforeUndoingAny) {
    Scene s;
    const fs::path a = s.pack("A");
    const JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, a));
    fs::remove(s.link("mods"));
    fs::create_directory(s.link("mods"));
    testing::write_file(s.link("mods") / "user.asi", "x");

    EXPECT_EQ(err(recover_junction_transaction(s.state, j.id)),
              AppError::recovery(std::string(kJunctionChangedAfterCrash) +
                                     " Lien concerné : mods." + kRestoredNothingTail,
                                 kSuggestKeepAfterConflict));
    JunctionJournal stopped = s.journal(j.id);
    EXPECT_EQ(stopped.status, TransactionStatus::Applied);
    EXPECT_EQ(stopped.current_step, kStepRestoreConflict);
    EXPECT_FALSE(stopped.operations[0].restored);
    EXPECT_FALSE(stopped.operations[1].restored);
    s.expect_row_mirrors(stopped);
    EXPECT_EQ(s.at("mods"), "dir[user.asi]");
    EXPECT_EQ(s.at("plugins"), Scene::points_to(a / "plugins"));
    EXPECT_FALSE(s.locked());

    // Both links changed: each named with its own sentence.
    fs::remove(s.link("plugins"));
    fs::create_directory(s.link("plugins"));
    EXPECT_EQ(err(recover_junction_transaction(s.state, j.id)),
              AppError::recovery(std::string(kJunctionChangedAfterCrash) +
                                     " Lien concerné : mods. " + kJunctionChangedAfterCrash +
                                     " Lien concerné : plugins." + kRestoredNothingTail,
                                 kSuggestKeepAfterConflict));
    fs::remove(s.link("plugins"));
    fs::create_directory_symlink(a / "plugins", s.link("plugins"));

    fs::remove_all(s.link("mods"));
    const JunctionJournal back = ok(recover_junction_transaction(s.state, j.id));
    EXPECT_EQ(back.status, TransactionStatus::RolledBack);
    EXPECT_TRUE(back.operations[0].restored);
    EXPECT_TRUE(back.operations[1].restored);
    EXPECT_EQ(s.at("mods"), "missing");
    EXPECT_EQ(s.at("plugins"), "missing");
}

// Keeping after a conflict is accepted whatever status the restore stopped at (an
// interrupted restore included), and leaves the user's folder as it is.
TEST(JunctionKeep, ARestoreStoppedAtAConflictCanBeKept) {
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted restore" : "applied switch");
        Scene s;
        const fs::path a = s.pack("A");
        JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, a));
        if (interrupted) {
            j.status = TransactionStatus::Restoring;
            j.current_step = "restoring_junctions";
            ok(save_junction_journal(s.state, j, s.journal_path(j.id)));
            EXPECT_EQ(err(complete_junction_transaction(s.state, j.id)),
                      AppError::transaction(kJunctionCompleteRefused));
        }
        fs::remove(s.link("mods"));
        fs::create_directory(s.link("mods"));
        testing::write_file(s.link("mods") / "user.asi", "x");
        EXPECT_EQ(err(recover_junction_transaction(s.state, j.id)).kind, ErrorKind::Recovery);

        const JunctionJournal kept = ok(complete_junction_transaction(s.state, j.id));
        EXPECT_EQ(kept.status, TransactionStatus::Completed);
        EXPECT_EQ(kept.current_step, "completed");
        s.expect_row_mirrors(kept);
        EXPECT_EQ(s.at("mods"), "dir[user.asi]");
        EXPECT_EQ(s.at("plugins"), Scene::points_to(a / "plugins"));
        EXPECT_FALSE(s.locked());
    }
}

TEST(JunctionRecovery, AMigratedFoldersPlaceTakenAgainIsNotOverwritten) {
    Scene s;
    const fs::path native = Scene::make_dir(s.packs / "native");
    fs::create_directory(s.link("mods"));
    testing::write_file(s.link("mods") / "mine.asi", "x");
    const JunctionJournal j = ok(adopt_native_folders(s.state, s.profile, s.fivem_app, native));
    // The junction is gone and FiveM made a new folder of its own.
    fs::remove(s.link("mods"));
    fs::create_directory(s.link("mods"));
    testing::write_file(s.link("mods") / "fivem.asi", "x");
    EXPECT_EQ(err(recover_junction_transaction(s.state, j.id)),
              AppError::recovery(std::string(kJunctionChangedAfterCrash) +
                                     " Lien concerné : mods." + kRestoredNothingTail,
                                 kSuggestKeepAfterConflict));
    fs::remove_all(s.link("mods"));
    fs::create_symlink("/gone", s.link("mods"));
    EXPECT_EQ(err(recover_junction_transaction(s.state, j.id)),
              AppError::recovery(std::string(kNativeFolderRecreated) + " Lien concerné : mods." +
                                     kRestoredNothingTail,
                                 kSuggestKeepAfterConflict));
    EXPECT_EQ(jtest::describe(native / "mods"), "dir[mine.asi]");
    EXPECT_EQ(s.journal(j.id).status, TransactionStatus::Applied);
    EXPECT_EQ(s.journal(j.id).current_step, kStepRestoreConflict);
}

// The previous pack's folder was deleted: it cannot come back, so the link goes back to the
// user's own folder in the native pack, or stays empty when the native pack has none. The
// junction to the new pack never stays, and the rollback ends.
TEST(JunctionRecovery, APreviousPackFolderDeletedGoesBackToTheNativePack) {
    for (const bool with_native : {true, false}) {
        SCOPED_TRACE(with_native ? "native pack" : "no native pack");
        Scene s;
        const fs::path a = s.pack("A");
        const fs::path old = s.pack("Old");
        s.exec(
            "INSERT INTO visual_packs (id, name, root_path, is_native, created_at, "
            "updated_at) VALUES ('o', 'Old', ?1, 0, 't', 't')",
            old.string());
        const fs::path native = s.pack("native", {"mods"});
        if (with_native) {
            s.exec(
                "INSERT INTO visual_packs (id, name, root_path, is_native, created_at, "
                "updated_at) VALUES ('n', 'Natif', ?1, 1, 't', 't')",
                native.string());
        }
        fs::create_directory_symlink(old / "mods", s.link("mods"));
        fs::create_directory_symlink(old / "plugins", s.link("plugins"));
        const JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, a));
        fs::remove_all(old);

        const JunctionJournal back = ok(recover_junction_transaction(s.state, j.id));
        EXPECT_EQ(back.status, TransactionStatus::RolledBack);
        s.expect_row_mirrors(back);
        EXPECT_EQ(s.at("mods"), with_native ? Scene::points_to(native / "mods") : "missing");
        // The native pack has no plugins of its own.
        EXPECT_EQ(s.at("plugins"), "missing");
        EXPECT_EQ(jtest::describe(native / "mods"), "dir[native.txt]");
        EXPECT_FALSE(s.locked());
    }
}

// A link of ours left dangling by a deleted pack folder is cleared like our junction; a
// dangling link of anyone else's is kept and stops the rollback.
// The user's own link, into a folder that is no pack of ours, comes back as it was even
// when its folder is gone (a drive not plugged in): it is theirs, and not ours to replace
// with the native pack's folder.
TEST(JunctionRecovery, TheUsersOwnLinkComesBackAsItWas) {
    Scene s;
    const fs::path a = s.pack("A");
    const fs::path native = s.pack("native");
    s.exec(
        "INSERT INTO visual_packs (id, name, root_path, is_native, created_at, "
        "updated_at) VALUES ('n', 'Natif', ?1, 1, 't', 't')",
        native.string());
    const fs::path drive = Scene::make_dir(s.tmp / "drive" / "mods");
    fs::create_directory_symlink(drive, s.link("mods"));
    const JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, a));
    fs::remove_all(drive);

    EXPECT_EQ(ok(recover_junction_transaction(s.state, j.id)).status,
              TransactionStatus::RolledBack);
    EXPECT_EQ(s.at("mods"), Scene::points_to(drive));
    EXPECT_FALSE(s.locked());
}

TEST(JunctionRecovery, ADanglingLinkIsClearedOnlyWhenOurs) {
    Scene s;
    s.exec(
        "INSERT INTO visual_packs (id, name, root_path, is_native, created_at, updated_at) "
        "VALUES ('b', 'B', ?1, 0, 't', 't')",
        (s.packs / "B").string());
    const fs::path old = s.pack("Old", {"mods"});
    const fs::path b = s.pack("B", {"mods"});
    fs::create_directory_symlink(old / "mods", s.link("mods"));
    const JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, b));
    fs::remove_all(b);  // our junction to B now dangles
    EXPECT_EQ(ok(recover_junction_transaction(s.state, j.id)).status,
              TransactionStatus::RolledBack);
    EXPECT_EQ(s.at("mods"), Scene::points_to(old / "mods"));

    Scene t;
    const fs::path a = t.pack("A", {"mods"});
    const JunctionJournal k = ok(switch_junctions(t.state, t.profile, t.fivem_app, a));
    fs::remove(t.link("mods"));
    fs::create_directory_symlink("/gone/elsewhere", t.link("mods"));
    EXPECT_EQ(err(recover_junction_transaction(t.state, k.id)),
              AppError::recovery(std::string(kJunctionChangedAfterCrash) +
                                     " Lien concerné : mods." + kRestoredNothingTail,
                                 kSuggestKeepAfterConflict));
    EXPECT_EQ(t.at("mods"), "-> /gone/elsewhere");
}

// Only the links and targets the engine itself makes are trusted, judged where they lead: the
// ones it recorded making, `mods` and `plugins` in FiveM's application folder, targets
// strictly inside the pack root or a registered pack. A previous link is only made again at
// FiveM's own entry, so it may point anywhere.
TEST(JunctionForeignPaths, OnlyFiveMsEntriesAndOurPackFoldersAreTrusted) {
    Scene s;
    const fs::path elsewhere = Scene::make_dir(s.tmp / "elsewhere");
    const fs::path registered = Scene::make_dir(s.tmp / "registered");
    s.exec(
        "INSERT INTO visual_packs (id, name, root_path, is_native, created_at, updated_at) "
        "VALUES ('r', 'R', ?1, 0, 't', 't')",
        registered.string());
    const fs::path docs = s.tmp / "Documents";
    // A link of the player's inside the pack root, leading to Documents.
    const fs::path outside = Scene::make_dir(s.tmp / "Mes documents");
    fs::create_directory_symlink(outside, s.packs / "outside");
    struct Case {
        std::string name;
        std::function<void(JunctionOperation&)> edit;
        bool ours;
    };
    const std::vector<Case> cases = {
        {"as the switch writes it", [](JunctionOperation&) {}, true},
        {"a target in a registered pack outside the root",
         [&](JunctionOperation& op) { op.target = registered / "mods"; }, true},
        {"the user's previous link to a drive not plugged in",
         [](JunctionOperation& op) { op.previous = JunctionState::junction("/media/usb/mods"); },
         true},
        {"a link in Documents", [&](JunctionOperation& op) { op.link = docs / "mods"; }, false},
        {"another name in FiveM's folder",
         [&](JunctionOperation& op) { op.link = s.fivem_app / "data"; }, false},
        {"a link through ..",
         [&](JunctionOperation& op) { op.link = s.fivem_app / "sub" / ".." / "mods"; }, false},
        {"a link named in another case",
         [&](JunctionOperation& op) { op.link = s.fivem_app / "Mods"; }, false},
        {"a relative link", [](JunctionOperation& op) { op.link = "FiveM.app/mods"; }, false},
        {"a target outside the packs",
         [&](JunctionOperation& op) { op.target = elsewhere / "mods"; }, false},
        {"a target that is the pack root itself",
         [&](JunctionOperation& op) { op.target = s.packs; }, false},
        {"a target climbing out of the root",
         [&](JunctionOperation& op) { op.target = s.packs / ".." / "elsewhere"; }, false},
        {"a target through a link in the pack root that leads out",
         [&](JunctionOperation& op) { op.target = s.packs / "outside" / "mods"; }, false},
        {"a relative previous link",
         [](JunctionOperation& op) { op.previous = JunctionState::junction("../mods"); }, false},
    };
    const JunctionJournal made = ok(switch_junctions(s.state, s.profile, s.fivem_app, s.pack("A")));
    const std::string bytes = testing::read_file(s.journal_path(made.id));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JunctionJournal j = made;
        c.edit(j.operations[1]);
        EXPECT_EQ(!ok(foreign_junction_paths(s.state, j)).has_value(), c.ours);
        if (c.ours) continue;
        // The restore refuses it before anything is touched.
        ok(write_junction_journal(s.journal_path(j.id), j));
        const std::string forged = testing::read_file(s.journal_path(j.id));
        EXPECT_EQ(err(recover_junction_transaction(s.state, j.id)),
                  AppError::recovery(kJunctionJournalInvalid));
        EXPECT_EQ(testing::read_file(s.journal_path(j.id)), forged);
        EXPECT_EQ(s.at("mods"), Scene::points_to(s.packs / "A" / "mods"));
        EXPECT_EQ(s.at("plugins"), Scene::points_to(s.packs / "A" / "plugins"));
        EXPECT_EQ(describe(docs), "missing");
        EXPECT_EQ(describe(outside), "dir[]");
        EXPECT_FALSE(s.locked());
        testing::write_file(s.journal_path(j.id), bytes);
    }

    // Settings that cannot be read vouch for nothing: a target merely inside the pack root is
    // no longer trusted, while what the engine recorded still is.
    JunctionJournal unrecorded = made;
    unrecorded.operations[1].target = Scene::make_dir(s.packs / "C" / "plugins");
    EXPECT_FALSE(ok(foreign_junction_paths(s.state, unrecorded)).has_value());
    s.exec("UPDATE app_settings SET value_json = '{not json'");
    EXPECT_TRUE(ok(foreign_junction_paths(s.state, unrecorded)).has_value());
    EXPECT_FALSE(ok(foreign_junction_paths(s.state, made)).has_value());
    s.exec("DELETE FROM app_settings");

    // With FiveM's folder moved away and the settings naming another, the links recorded in
    // FiveM's folder as it was are still ours, so that the restore can say what stops it.
    fs::rename(s.fivem_app.parent_path(), s.tmp / "FiveM-moved");
    EXPECT_FALSE(ok(foreign_junction_paths(s.state, made)).has_value());
    JunctionJournal j = made;
    j.operations[0].link = docs / "mods";
    EXPECT_TRUE(ok(foreign_junction_paths(s.state, j)).has_value());

    // A recorded target whose folder on the way became a link elsewhere no longer leads where
    // the engine linked: it is not trusted.
    const fs::path a = s.packs / "A";
    fs::rename(a, s.tmp / "A-moved");
    fs::create_directory_symlink(outside, a);
    EXPECT_TRUE(ok(foreign_junction_paths(s.state, made)).has_value());
}

// A platform that runs a change of the player's in the middle of a restore, once, right
// after the junction at `after` is made again.
class PlayerActsDuringRestore : public platform::FaultInjectingPlatform {
  public:
    PlayerActsDuringRestore(fs::path after, std::function<void()> act)
        : FaultInjectingPlatform(platform::native()),
          after_(std::move(after)),
          act_(std::move(act)) {}
    platform::SysStatus make_junction(const fs::path& target, const fs::path& link) const override {
        auto made = FaultInjectingPlatform::make_junction(target, link);
        if (link == after_ && act_) std::exchange(act_, nullptr)();
        return made;
    }

  private:
    fs::path after_;
    mutable std::function<void()> act_;
};

// What the restore meets after its proof (a link changed meanwhile, a change that fails)
// names the link and says truthfully what was put back; the step lets the user keep.
TEST(JunctionRecovery, AnUndoThatStopsPartWayNamesTheLinkAndWhatWasPutBack) {
    const std::string keep_tail = kRestoredSomeTail;
    struct Case {
        std::string name;
        // Arms the fault; the platform it needs outlives the recovery.
        std::function<std::unique_ptr<platform::FaultInjectingPlatform>(Scene&)> arm;
        std::string message;
        std::string mods;
        // After the keep: a link the stopped undo had taken away is put back as it was
        // before the switch, never kept empty.
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"mods replaced by the player once plugins is back",
         [](Scene& s) -> std::unique_ptr<platform::FaultInjectingPlatform> {
             return std::make_unique<PlayerActsDuringRestore>(s.link("plugins"), [&s] {
                 fs::remove(s.link("mods"));
                 fs::create_directory(s.link("mods"));
             });
         },
         std::string(kJunctionChangedAfterCrash) +
             " Lien concerné : mods. Déjà restauré : plugins" + keep_tail,
         "dir[]", "dir[]"},
        {"the junction back to the old mods cannot be made",
         [](Scene&) {
             auto fip = std::make_unique<platform::FaultInjectingPlatform>(platform::native());
             fip->fail_nth(platform::Op::MakeJunction, 2, EIO);
             return fip;
         },
         std::string(kJunctionUndoFailed) + " Lien concerné : mods. Déjà restauré : plugins" +
             keep_tail,
         "missing", "-> <Old>/mods"},
        {"the first junction cannot be made",
         [](Scene&) {
             auto fip = std::make_unique<platform::FaultInjectingPlatform>(platform::native());
             fip->fail_nth(platform::Op::MakeJunction, 1, EIO);
             return fip;
         },
         std::string(kJunctionUndoFailed) + " Lien concerné : plugins." + kRestoredNothingTail,
         "-> <B>/mods", "-> <B>/mods"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        const fs::path old = s.pack("Old");
        const fs::path b = s.pack("B");
        fs::create_directory_symlink(old / "mods", s.link("mods"));
        fs::create_directory_symlink(old / "plugins", s.link("plugins"));
        const JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, b));
        {
            auto fip = c.arm(s);
            platform::ScopedPlatform scoped(*fip);
            EXPECT_EQ(err(recover_junction_transaction(s.state, j.id)),
                      AppError::recovery(c.message, kSuggestKeepAfterConflict));
        }
        const JunctionJournal stopped = s.journal(j.id);
        EXPECT_EQ(stopped.status, TransactionStatus::Restoring);
        EXPECT_EQ(stopped.current_step, kStepRestoreConflict);
        s.expect_row_mirrors(stopped);
        EXPECT_FALSE(s.locked());
        auto expand = [&](std::string text) {
            if (text == "-> <B>/mods") return Scene::points_to(b / "mods");
            if (text == "-> <Old>/mods") return Scene::points_to(old / "mods");
            return text;
        };
        EXPECT_EQ(s.at("mods"), expand(c.mods));

        const JunctionJournal kept = ok(complete_junction_transaction(s.state, j.id));
        EXPECT_EQ(kept.status, TransactionStatus::Completed);
        EXPECT_EQ(s.at("mods"), expand(c.kept));
    }
}

TEST(JunctionRecovery, ALockHeldInThisProcessIsNoLeftover) {
    Scene s;
    const JunctionJournal j = ok(switch_junctions(s.state, s.profile, s.fivem_app, s.pack("A")));
    {
        auto lock = ok(acquire_mutation_lock(s.lock()));
        EXPECT_EQ(err(recover_junction_transaction(s.state, j.id)), AppError::recovery(kLockBusy));
        EXPECT_TRUE(s.locked());
    }
    // Another thread inside the mutation scope: refused at once, nothing written.
    std::atomic<bool> inside{false}, leave{false};
    std::thread holder([&] {
        auto scope = enter_mutation_scope();
        inside = true;
        while (!leave) std::this_thread::yield();
    });
    while (!inside) std::this_thread::yield();
    EXPECT_EQ(err(complete_junction_transaction(s.state, j.id)), AppError::recovery(kLockBusy));
    EXPECT_EQ(err(recover_junction_transaction(s.state, j.id)), AppError::recovery(kLockBusy));
    leave = true;
    holder.join();
    EXPECT_EQ(s.journal(j.id).status, TransactionStatus::Applied);
}

}  // namespace
}  // namespace tarvels
