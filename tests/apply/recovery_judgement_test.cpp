// Every recovery item is judged once, and the report's offers are exactly what the commands
// then accept. Each row leaves a real FiveM folder and data folder in a state that once had
// no way on (a crash-left apply whose restore cannot be proven, a journal unreadable by
// permission or far too large, a row one step behind its journal, a launch whose file was
// rewritten by the game), then takes the ways the report offers, through the commands the
// page calls, and ends with the next apply working, nothing of the player's changed and no
// lock file left.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apply/recovery_commands.h"
#include "apply/session_resolution.h"
#include "apply_fixture.h"
#include "snapshots/manifest.h"
#include "snapshots/object_store.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/recovery.h"

namespace tarvels {
namespace {

using namespace applytest;

constexpr std::string_view kGameIni = "[Game]\nSavedBuildNumber=3258\n";

using Bench = CommandBench;

std::string blocker(const char* tail) {
    return std::string(kConflictHead) + "CitizenFX.ini" + tail;
}

// Leaves the file transaction of `id` where a crash at `status` would have left it.
void crash_left(const Bench& b, const std::string& id, const std::string& status) {
    b.edit_journal(id, [&](Json& j) {
        j["status"] = status;
        j["currentStep"] = status;
    });
    b.sql("UPDATE transactions SET status = '" + status + "', current_step = '" + status +
          "' WHERE id = '" + id + "'");
}

// A crash-left apply, each status, each way its restore cannot be proven any more: the
// report offers the keep only and names the file; the restore refuses with that sentence,
// records its conflict and writes nothing; the keep then ends it; the next apply works. A
// crash-left apply that can be proven offers the restore only, and the keep refuses.
TEST(RecoveryJudgement, ACrashLeftApplyOffersWhatTheCommandsAccept) {
    struct Damage {
        std::string name;
        // Brings the damage about; returns the sentence the restore must answer ("" when
        // the restore can be proven).
        std::function<std::string(Bench&, const std::string& id)> arrange;
        // Puts right what the user would after the keep, before the next apply.
        std::function<void(Bench&)> after;
        bool profile_file_next;  // else the pack-only profile is applied next
    };
    const std::vector<Damage> damages = {
        {"nothing: the restore can be proven",
         [](Bench&, const std::string&) { return std::string(); }, nullptr, true},
        {"FiveM's application folder moved",
         [](Bench& b, const std::string&) {
             fs::rename(b.w.app, b.w.fivem / "FiveM.app.old");
             return blocker(kBlockerFolderGoneTail);
         },
         // Reinstalled.
         [](Bench& b) {
             fs::create_directories(b.w.app / "mods");
             fs::create_directories(b.w.app / "plugins");
             testing::write_file(b.w.ini, kUserIni);
         },
         true},
        {"CitizenFX.ini replaced by a folder",
         [](Bench& b, const std::string&) {
             fs::remove(b.w.ini);
             fs::create_directories(b.w.ini / "inside");
             return blocker(kBlockerNotAFileTail);
         },
         nullptr, false},
        {"the snapshot's object of the file as it was gone",
         [](Bench& b, const std::string& id) {
             const Json op = b.journal_json(id)["operations"][0];
             const TransactionManager m = new_transaction_manager(clone_app_paths(b.w.state.paths),
                                                                  b.w.state.database.path());
             fs::remove(ok(object_path(m.store, op["backupObjectHash"].get<std::string>())));
             return blocker(kBlockerSnapshotGoneTail);
         },
         nullptr, true},
        {"the snapshot's manifest gone",
         [](Bench& b, const std::string& id) {
             fs::remove(
                 manifest_file_path(b.w.state.paths.manifests,
                                    b.journal_json(id)["recoverySnapshotId"].get<std::string>()));
             return blocker(kBlockerSnapshotGoneTail);
         },
         nullptr, true},
    };
    for (const std::string status : {"applying", "restoring", "rollback_required"}) {
        for (const Damage& d : damages) {
            SCOPED_TRACE(status + ", " + d.name);
            try {
                Bench b;
                const std::string id = b.apply(b.filed).at(0);
                crash_left(b, id, status);
                const std::string sentence = d.arrange(b, id);
                const bool blocked = !sentence.empty();
                const fs::path moved = b.w.fivem / "FiveM.app.old";
                const fs::path where = fs::exists(moved) ? moved / "CitizenFX.ini" : b.w.ini;
                const bool is_file = fs::is_regular_file(fs::symlink_status(where));
                const std::string on_disk = is_file ? testing::read_file(where) : "";

                const Json item = b.item();
                EXPECT_EQ(item["rollbackPossible"], !blocked);
                EXPECT_EQ(item["keepPossible"], blocked);
                EXPECT_EQ(item["journalDamaged"], false);
                EXPECT_EQ(item["restoreBlockers"],
                          blocked ? Json::array({sentence}) : Json::array());

                if (!blocked) {
                    const Answer kept = b.keep(id);
                    EXPECT_FALSE(kept.ok);
                    EXPECT_EQ(kept.value["message"], kCompleteNeedsApplied);
                    const Answer restored = b.restore(id);
                    ASSERT_TRUE(restored.ok) << restored.value.dump();
                    EXPECT_EQ(restored.value["status"], "rolled_back");
                    EXPECT_EQ(testing::read_file(b.w.ini), kUserIni);
                    b.next_apply_works(b.filed);
                    continue;
                }
                const Answer restored = b.restore(id);
                EXPECT_FALSE(restored.ok);
                EXPECT_EQ(restored.value["code"], "RECOVERY_REQUIRED");
                EXPECT_EQ(restored.value["message"], sentence + kRestoredNothingTail);
                EXPECT_EQ(restored.value["suggestedAction"], kSuggestKeepAfterConflict);
                // Recorded, journal first, and nothing else written.
                EXPECT_EQ(b.journal_json(id)["currentStep"], kStepRestoreConflict);
                EXPECT_EQ(b.journal_json(id)["status"], status);
                EXPECT_EQ(b.w.status(id), status);
                EXPECT_EQ(is_file ? testing::read_file(where) : "", on_disk);
                EXPECT_EQ(b.item()["keepPossible"], true);

                const Answer kept = b.keep(id);
                ASSERT_TRUE(kept.ok) << kept.value.dump();
                EXPECT_EQ(kept.value["status"], "completed");
                EXPECT_EQ(is_file ? testing::read_file(where) : "", on_disk);
                if (d.after) d.after(b);
                b.next_apply_works(d.profile_file_next ? b.filed : b.packed);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
}

// A "rollback_required" transaction whose restore can be proven and that recorded no
// conflict is no keep: the keep refuses it whatever asks (the command, the engine).
TEST(RecoveryJudgement, AProvableInterruptedApplyIsNeverKept) {
    Bench b;
    const std::string id = b.apply(b.filed).at(0);
    crash_left(b, id, "rollback_required");
    const TransactionManager m =
        new_transaction_manager(clone_app_paths(b.w.state.paths), b.w.state.database.path());
    EXPECT_EQ(err(complete_transaction(m, id)), AppError::transaction(kCompleteNeedsApplied));
    EXPECT_EQ(b.w.status(id), "rollback_required");
}

// A journal of 64 GiB (sparse) is no journal of ours, of either engine: the report still
// answers, offers the keep only, and the keep sets it aside; no reader takes it whole (one
// that did would run out of memory, and the command would die of it).
TEST(RecoveryJudgement, AnOversizedJournalIsDamaged) {
    for (const bool junction : {false, true}) {
        SCOPED_TRACE(junction ? "a junction journal" : "a file journal");
        Bench b;
        const std::string id = b.apply(junction ? b.packed : b.filed).at(0);
        if (!junction) crash_left(b, id, "applying");
        const std::string mods = fivem_entry(b.w, "mods");
        fs::resize_file(b.journal(id), 64ull << 30);

        EXPECT_EQ(err(read_junction_journal(b.journal(id))).kind, ErrorKind::Serialization);
        const Json item = b.item();
        EXPECT_EQ(item["rollbackPossible"], false);
        EXPECT_EQ(item["keepPossible"], true);
        EXPECT_EQ(item["journalDamaged"], true);
        EXPECT_EQ(item["restoreBlockers"], Json::array());
        const Answer restored = b.restore(id);
        EXPECT_FALSE(restored.ok);
        EXPECT_EQ(restored.value["message"], kDamagedJournalNoRestore);
        if (!junction) {
            const Answer applied = b.command("apply_profile", Json{{"profileId", b.packed}});
            EXPECT_FALSE(applied.ok);
            EXPECT_EQ(applied.value["code"], "RECOVERY_REQUIRED") << applied.value.dump();
        }

        const Answer kept = b.keep(id);
        ASSERT_TRUE(kept.ok) << kept.value.dump();
        EXPECT_EQ(kept.value["status"], "failed");
        EXPECT_FALSE(fs::exists(b.journal(id)));
        // FiveM's side left as it is.
        EXPECT_EQ(testing::read_file(b.w.ini), junction ? kUserIni : kProfileIni);
        EXPECT_EQ(fivem_entry(b.w, "mods"), mods);
        b.next_apply_works(junction ? b.both : b.filed);
    }
}

// A kept pack's journal grown to 64 GiB, then its pack folder deleted: the next pack switch
// looks through the pack journals for the link left dangling, and must answer rather than
// die of reading that file whole.
TEST(RecoveryJudgement, AnOversizedKeptJunctionJournalDoesNotStopTheNextSwitch) {
    Bench b;
    const std::string id = b.apply(b.packed).at(0);
    ASSERT_TRUE(b.keep(id).ok);
    fs::resize_file(b.journal(id), 64ull << 30);
    fs::remove_all(b.w.pack_folder("A"));

    const Answer applied = b.command("apply_profile", Json{{"profileId", b.both}});
    EXPECT_TRUE(applied.ok) << applied.value.dump();
}

// A power loss right after a restore recorded its conflict leaves the row at its old step:
// the next report brings it forward to the journal's step, and the keep ends it.
TEST(RecoveryJudgement, ARowBehindItsJournalsStepIsBroughtForward) {
    Bench b;
    const std::string id = b.apply(b.filed).at(0);
    testing::write_file(b.w.ini, kGameIni);
    EXPECT_FALSE(b.restore(id).ok);
    b.sql("UPDATE transactions SET current_step = 'verified' WHERE id = '" + id + "'");

    const Json item = b.item();
    EXPECT_EQ(item["currentStep"], kStepRestoreConflict);
    EXPECT_EQ(item["keepPossible"], true);
    EXPECT_EQ(item["rollbackPossible"], false);
    ASSERT_TRUE(b.keep(id).ok);
    EXPECT_EQ(testing::read_file(b.w.ini), kGameIni);
    b.next_apply_works(b.filed);
}

// A launch of a file and a pack whose file the game rewrote: the session's restore undoes
// nothing (the pack's links stay), names the file, and records the conflict; the keep then
// ends both transactions, and the next apply works.
TEST(RecoveryJudgement, ASessionsRestoreIsProvenWhole) {
    Bench b;
    const std::vector<std::string> ids = b.apply(b.both);
    ASSERT_EQ(ids.size(), 2u);
    const std::string mods = fivem_entry(b.w, "mods");
    testing::write_file(b.w.ini, kGameIni);

    const AppError refused = err(restore_session_transactions(b.w.state, ids));
    EXPECT_EQ(refused.kind, ErrorKind::Recovery);
    EXPECT_EQ(refused.text, std::string(kConflictHead) + "CitizenFX.ini" + kConflictChangedTail +
                                kSessionRestoredNothingTail);
    EXPECT_EQ(to_error_payload(refused).suggested_action, kSuggestKeepAfterConflict);
    EXPECT_EQ(fivem_entry(b.w, "mods"), mods);
    EXPECT_EQ(testing::read_file(b.w.ini), kGameIni);
    EXPECT_EQ(b.w.status(ids[0]), "applied");
    EXPECT_EQ(b.w.status(ids[1]), "applied");
    EXPECT_EQ(b.journal_json(ids[0])["currentStep"], kStepRestoreConflict);

    const auto kept = ok(resolve_session(b.w.state, b.both, kSessionDecisionKeep));
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(b.w.status(ids[0]), "completed");
    EXPECT_EQ(b.w.status(ids[1]), "completed");
    EXPECT_EQ(testing::read_file(b.w.ini), kGameIni);
    b.next_apply_works(b.packed);
}

// The same launch without a conflict is restored whole, last first.
TEST(RecoveryJudgement, ASessionsRestoreWithoutBlockerUndoesEverything) {
    Bench b;
    const std::vector<std::string> ids = b.apply(b.both);
    const auto restored = ok(restore_session_transactions(b.w.state, ids));
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[0].transaction_id, ids[1]);
    EXPECT_EQ(b.w.status(ids[0]), "rolled_back");
    EXPECT_EQ(b.w.status(ids[1]), "rolled_back");
    EXPECT_EQ(testing::read_file(b.w.ini), kUserIni);
    b.next_apply_works(b.packed);
}

// A journal that its own snapshot contradicts (it names a file the snapshot never held) can
// never be restored, in any status: the proof names it (and what stands at that file's
// place) as blockers, the restore refuses with them and records its conflict without writing
// anything else, the keep ends it with the disk as it stands, and the next apply works.
TEST(RecoveryJudgement, AJournalItsSnapshotContradictsIsBlocked) {
    for (const std::string status : {"applied", "applying", "restoring", "rollback_required"}) {
        SCOPED_TRACE(status);
        Bench b;
        const std::string id = b.apply(b.filed).at(0);
        crash_left(b, id, status);
        b.edit_journal(id, [](Json& j) { j["operations"][0]["targetRelative"] = "other.ini"; });
        const Json blockers =
            Json::array({std::string(kConflictHead) + "other.ini" + kBlockerNotInSnapshotTail,
                         std::string(kConflictHead) + "other.ini" + kConflictMissingTail});

        const Json item = b.item();
        EXPECT_EQ(item["rollbackPossible"], false);
        EXPECT_EQ(item["keepPossible"], true);
        EXPECT_EQ(item["journalDamaged"], false);
        EXPECT_EQ(item["restoreBlockers"], blockers);
        const Answer restored = b.restore(id);
        EXPECT_FALSE(restored.ok);
        EXPECT_EQ(restored.value["message"], blockers[0].get<std::string>() + " " +
                                                 blockers[1].get<std::string>() +
                                                 kRestoredNothingTail);
        EXPECT_EQ(b.journal_json(id)["currentStep"], kStepRestoreConflict);
        EXPECT_EQ(testing::read_file(b.w.ini), kProfileIni);
        const Answer kept = b.keep(id);
        ASSERT_TRUE(kept.ok) << kept.value.dump();
        EXPECT_EQ(kept.value["status"], "completed");
        EXPECT_EQ(testing::read_file(b.w.ini), kProfileIni);
        b.next_apply_works(b.filed);
    }
}

// A journal or transaction folder that the user running the program may not read: the
// report offers the keep only, the keep sets it aside (the journal when the folder can be
// searched, else the folder), and the next apply works. Real permissions: the rows run as
// an unprivileged user in a child process, on a data folder that user owns.
TEST(RecoveryJudgement, AJournalUnreadableByPermissionIsSetAside) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the row to another user";
    for (const bool whole_folder : {false, true}) {
        SCOPED_TRACE(whole_folder ? "the folder" : "the journal");
        Bench b;
        const std::string id = b.apply(b.filed).at(0);
        crash_left(b, id, "applying");
        if (!hand_over_to_nobody(b.w.tmp.path())) GTEST_SKIP() << "the user cannot reach it";
        ASSERT_EQ(chmod((whole_folder ? b.folder(id) : b.journal(id)).c_str(), 0), 0);

        const auto failures = run_as_nobody(b.w.tmp / "child-report", [&](const Check& check) {
            const Answer boot = b.command("bootstrap");
            check(boot.ok, "bootstrap: " + boot.value.dump());
            const Json item = boot.value["recovery"].at(0);
            check(item["rollbackPossible"] == false, "restore offered");
            check(item["keepPossible"] == true, "keep not offered");
            check(item["journalDamaged"] == true, "not damaged");
            const Answer restored = b.restore(id);
            check(!restored.ok && restored.value["message"] == kDamagedJournalNoRestore,
                  "restore: " + restored.value.dump());
            const Answer kept = b.keep(id);
            check(kept.ok && kept.value["status"] == "failed", "keep: " + kept.value.dump());
            const fs::path recovery = b.w.state.paths.recovery / "transactions";
            std::size_t aside = 0;
            const fs::path where = whole_folder ? recovery : b.folder(id);
            for (const auto& e : fs::directory_iterator(where)) {
                const std::string name = e.path().filename().string();
                const std::string prefix =
                    whole_folder ? id + ".damaged-" : "journal.json.damaged-";
                if (name.starts_with(prefix)) ++aside;
            }
            check(aside == 1, "not set aside");
            const Answer again = b.command("bootstrap");
            check(again.ok && again.value["recovery"] == Json::array(),
                  "report: " + again.value.dump());
            const Answer applied = b.command("apply_profile", Json{{"profileId", b.packed}});
            check(applied.ok, "apply: " + applied.value.dump());
            check(!fs::exists(fs::symlink_status(b.lock())), "lock left");
            check(testing::read_file(b.w.ini) == kProfileIni, "FiveM's file changed");
        });
        if (!failures) GTEST_SKIP() << "cannot drop to the unprivileged user";
        EXPECT_EQ(*failures, "");
    }
}

// A damaged journal that cannot be moved aside (its folder may not be written): the keep
// names it and says what to do, and closes nothing.
TEST(RecoveryJudgement, AJournalThatCannotBeSetAsideIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the row to another user";
    Bench b;
    const std::string id = b.apply(b.filed).at(0);
    crash_left(b, id, "applying");
    testing::write_file(b.journal(id), "not json");
    if (!hand_over_to_nobody(b.w.tmp.path())) GTEST_SKIP() << "the user cannot reach the tree";
    ASSERT_EQ(chmod(b.folder(id).c_str(), 0555), 0);

    const auto failures = run_as_nobody(b.w.tmp / "child-report", [&](const Check& check) {
        const Answer kept = b.keep(id);
        const std::string expected =
            std::string(kJournalNotSetAside) + b.journal(id).string() + kJournalNotSetAsideTail;
        check(!kept.ok && kept.value["message"] == expected, "keep: " + kept.value.dump());
        check(b.w.status(id) == "applying", "closed");
    });
    if (!failures) GTEST_SKIP() << "cannot drop to the unprivileged user";
    EXPECT_EQ(*failures, "");
}

}  // namespace
}  // namespace tarvels
