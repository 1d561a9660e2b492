// Recovery never leaves the user locked out, and never answers a restore that did not
// happen. Each row brings a real FiveM folder, real pack folders and the data folder into a
// state that once refused every start-up report or every apply, or answered "rolled_back"
// for nothing, through the commands the page calls. The user then does what the page
// offers (at most one keep or restore from the recovery list), and every row ends with the
// same three checks: the next apply works, the user's own bytes and links are as before,
// and no lock file is left.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apply/launch_profile.h"
#include "apply_fixture.h"
#include "commands/session_commands.h"
#include "transactions/engine.h"
#include "transactions/mutation_lock.h"
#include "transactions/recovery.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels {
namespace {

using namespace applytest;

std::string answer_text(const Answer& a) {
    return a.value.dump();
}

// The member `key` of a reply; null, and a failure naming the reply, when it has none (an
// error reply, say), so that a failing row reports and the next rows still run.
Json member(const Answer& a, const std::string& key) {
    if (a.value.is_object() && a.value.contains(key)) return a.value.at(key);
    ADD_FAILURE() << "no \"" << key << "\" in the reply " << answer_text(a);
    return nullptr;
}

// Two profiles with a pack each (A and B, nothing else) and one with a captured
// CitizenFX.ini only.
struct Trial {
    World w;
    std::string p1 = w.profile("Un");
    std::string p2 = w.profile("Deux");
    std::string p3 = w.profile("Trois");
    std::multiset<std::string> before;

    Trial() {
        w.pack(p1, "A");
        w.pack(p2, "B");
        w.capture(p3);
        remember_user_state();
    }
    void remember_user_state() { before = user_files(w); }

    Answer command(std::string name, Json args = Json::object()) const {
        return call(w, std::move(name), std::move(args));
    }
    // Applies through the command; the ids of the transactions it made.
    std::vector<std::string> apply(const std::string& profile) const {
        const Answer a = command("apply_profile", Json{{"profileId", profile}});
        if (!a.ok) throw std::runtime_error("apply refused: " + answer_text(a));
        std::vector<std::string> ids;
        for (const Json& id : member(a, "transactionIds")) ids.push_back(id.get<std::string>());
        return ids;
    }
    void keep(const std::string& id) const {
        const Answer a = command("keep_transaction", Json{{"transactionId", id}});
        if (!a.ok) throw std::runtime_error("keep refused: " + answer_text(a));
    }
    Answer recover(const std::string& id) const {
        return command("recover_transaction", Json{{"transactionId", id}});
    }
    void apply_and_keep(const std::string& profile) const {
        for (const std::string& id : apply(profile)) keep(id);
    }
    fs::path journal(const std::string& id) const {
        return w.state.paths.recovery / "transactions" / id / "journal.json";
    }
    // Rewrites the journal file as `edit` leaves its JSON.
    void edit_journal(const std::string& id, const std::function<void(Json&)>& edit) const {
        Json doc = Json::parse(testing::read_file(journal(id)));
        edit(doc);
        testing::write_file(journal(id), doc.dump(2));
    }
    fs::path lock() const { return w.state.paths.recovery / "mutation.lock"; }
    void sql(std::string_view statement) const {
        Connection c = ok(w.state.database.connect());
        ok(c.execute(statement));
    }
};

struct Row {
    std::string name;
    // Brings the fault about, and checks what the commands answer on the way.
    std::function<void(Trial&)> arrange;
    Settle settle;
    std::string outcome;  // the status the keep or restore answers
    // Checked after the settle, before the next apply.
    std::function<void(Trial&)> check;
    std::string next = "p1";  // the profile applied last
};

void run_row(const Row& row) {
    Trial t;
    row.arrange(t);
    if (::testing::Test::HasFatalFailure()) return;

    // The start-up report always answers, and the page can draw its recovery list.
    const Answer report = t.command("bootstrap");
    EXPECT_TRUE(report.ok) << answer_text(report);
    const Answer listed = t.command("list_recovery");
    EXPECT_TRUE(listed.ok) << answer_text(listed);
    if (row.settle == Settle::Nothing) {
        EXPECT_EQ(listed.value, Json::array());
    } else {
        EXPECT_EQ(listed.value.size(), 1u) << answer_text(listed);
        EXPECT_EQ(member(report, "recovery"), listed.value);
        const std::string id = listed.value.at(0)["transactionId"].get<std::string>();
        const Answer done = row.settle == Settle::Keep
                                ? t.command("keep_transaction", Json{{"transactionId", id}})
                                : t.recover(id);
        EXPECT_TRUE(done.ok) << answer_text(done);
        EXPECT_EQ(member(done, "status"), row.outcome);
        EXPECT_EQ(t.command("list_recovery").value, Json::array());
    }
    if (row.check) row.check(t);

    // The three checks.
    const std::string& next = row.next == "p1" ? t.p1 : row.next == "p2" ? t.p2 : t.p3;
    const Answer applied = t.command("apply_profile", Json{{"profileId", next}});
    EXPECT_TRUE(applied.ok) << answer_text(applied);
    EXPECT_EQ(user_files(t.w), t.before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.lock())));
}

TEST(RecoveryWaysOut, EachFaultEndsInAWorkingApply) {
    const std::vector<Row> rows = {
        {"a junction journal whose status is no status of ours",
         [](Trial& t) {
             const std::string id = t.apply(t.p1).at(0);
             t.edit_journal(id, [](Json& j) { j["status"] = "bogus"; });
             const Answer report = t.command("bootstrap");
             EXPECT_TRUE(report.ok) << answer_text(report);
             EXPECT_EQ(member(report, "recovery").size(), 1u);
             EXPECT_EQ(t.w.status(id), "applied");
         },
         Settle::Restore, "rolled_back",
         [](Trial& t) {
             EXPECT_EQ(fivem_entry(t.w, "mods"), "-> " + (t.w.native_folder() / "mods").string());
         }},
        {"a junction journal whose status has the wrong letter case",
         [](Trial& t) {
             const std::string id = t.apply(t.p1).at(0);
             t.edit_journal(id, [](Json& j) { j["status"] = "Completed"; });
         },
         Settle::Restore, "rolled_back", nullptr},
        {"a row that cannot be brought in line with its journal",
         [](Trial& t) {
             const std::string id = t.apply(t.p1).at(0);
             // The keep's row write fails, then so does every later one: the report still
             // answers, the row as it stands.
             t.sql(
                 "CREATE TRIGGER no_keep BEFORE UPDATE ON transactions "
                 "WHEN NEW.status = 'completed' BEGIN SELECT RAISE(ABORT, 'refused'); END");
             EXPECT_FALSE(t.command("keep_transaction", Json{{"transactionId", id}}).ok);
             const Answer report = t.command("bootstrap");
             EXPECT_TRUE(report.ok) << answer_text(report);
             EXPECT_EQ(member(report, "recovery").size(), 1u);
             EXPECT_TRUE(t.command("list_recovery").ok);
             t.sql("DROP TRIGGER no_keep");
         },
         Settle::Nothing, "", nullptr, "p2"},
        {"a restore after switching away from a deleted pack",
         [](Trial& t) {
             t.apply_and_keep(t.p1);
             fs::remove_all(t.w.pack_folder("A"));
             t.apply(t.p2);
         },
         Settle::Restore, "rolled_back",
         [](Trial& t) {
             // Our links into the deleted pack come back as the native pack's folders.
             EXPECT_EQ(fivem_entry(t.w, "mods"), "-> " + (t.w.native_folder() / "mods").string());
             EXPECT_EQ(fivem_entry(t.w, "plugins"),
                       "-> " + (t.w.native_folder() / "plugins").string());
         },
         "p2"},
        {"a real plugins folder where the native pack already has one",
         [](Trial& t) {
             t.apply_and_keep(t.p1);
             // FiveM makes a new real folder in place of our link.
             fs::remove(t.w.app / "plugins");
             fs::create_directory(t.w.app / "plugins");
             testing::write_file(t.w.app / "plugins" / "late.dll", "made by FiveM");
             t.remember_user_state();
             t.apply(t.p2);
             EXPECT_EQ(testing::read_file(t.w.native_folder() / "plugins (2)" / "late.dll"),
                       "made by FiveM");
             EXPECT_EQ(testing::read_file(t.w.native_folder() / "mods" / "user.rpf"), "user mod");
         },
         Settle::Restore, "rolled_back",
         [](Trial& t) {
             EXPECT_EQ(fivem_entry(t.w, "mods"), "-> " + (t.w.pack_folder("A") / "mods").string());
             EXPECT_EQ(fivem_entry(t.w, "plugins"),
                       "-> " + (t.w.native_folder() / "plugins (2)").string());
         }},
        {"a lock naming process 1, left in a copied data folder",
         [](Trial& t) {
             t.apply(t.p3);
             testing::write_file(t.lock(), "pid=1\n");
         },
         Settle::Restore, "rolled_back",
         [](Trial& t) { EXPECT_EQ(testing::read_file(t.w.ini), kUserIni); }, "p3"},
        {"a lock naming process 1, nothing unfinished",
         [](Trial& t) { testing::write_file(t.lock(), "pid=1\n"); }, Settle::Nothing, "",
         [](Trial& t) { EXPECT_FALSE(fs::exists(t.lock())); }, "p3"},
        {"the user's own dangling link inside the visual-pack root",
         [](Trial& t) {
             // The user's mods live on a drive that is not plugged in.
             fs::remove_all(t.w.app / "mods");
             fs::create_symlink(t.w.packs / "usb" / "mods", t.w.app / "mods");
             t.remember_user_state();
             t.apply(t.p1);
             EXPECT_EQ(fivem_entry(t.w, "mods"), "-> " + (t.w.pack_folder("A") / "mods").string());
         },
         Settle::Restore, "rolled_back",
         [](Trial& t) {
             EXPECT_EQ(fivem_entry(t.w, "mods"), "-> " + (t.w.packs / "usb" / "mods").string());
             EXPECT_EQ(fivem_entry(t.w, "plugins"),
                       "-> " + (t.w.native_folder() / "plugins").string());
         }},
        {"a restore asked for a file transaction the session's end already kept",
         [](Trial& t) {
             const std::string id = t.apply(t.p3).at(0);
             t.keep(id);  // as the session watcher or resolve_session would
             const Answer restored = t.recover(id);
             EXPECT_TRUE(restored.ok) << answer_text(restored);
             EXPECT_EQ(member(restored, "status"), "completed");
             EXPECT_EQ(t.w.status(id), "completed");
             EXPECT_EQ(testing::read_file(t.w.ini), kProfileIni);
         },
         Settle::Nothing, "", nullptr, "p3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A refused step throws: report it and go on with the next row.
        try {
            run_row(row);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// A journal that does not say what was changed is a damaged file: recovery refuses it with
// a clear error and touches nothing (the journal is kept as it is, for inspection), and the
// keep that the recovery list still offers lets the user go on. (One that its snapshot
// contradicts is a blocker: see recovery_judgement_test.cpp.)
TEST(RecoveryWaysOut, AJournalThatDoesNotDescribeItsChangesIsKeptAsItIs) {
    struct Damage {
        std::string name;
        bool junction;  // else the file transaction
        std::function<void(Json&)> edit;
        std::string message;
    };
    const std::vector<Damage> rows = {
        {"no operation", false, [](Json& j) { j["operations"] = Json::array(); }, kJournalDamaged},
        {"an applied transaction whose operation was never applied", false,
         [](Json& j) { j["operations"][0]["status"] = "planned"; }, kJournalDamaged},
        {"a switch with no operation", true, [](Json& j) { j["operations"] = Json::array(); },
         kJunctionJournalInvalid},
        {"an applied switch whose link was never made", true,
         [](Json& j) { j["operations"][1]["applied"] = false; }, kJunctionJournalInvalid},
    };
    for (const Damage& d : rows) {
        SCOPED_TRACE(d.name);
        const Row row{d.name,
                      [&](Trial& t) {
                          const std::string id = t.apply(d.junction ? t.p1 : t.p3).at(0);
                          t.edit_journal(id, d.edit);
                          const std::string bytes = testing::read_file(t.journal(id));
                          const std::string mods = fivem_entry(t.w, "mods");
                          const Answer refused = t.recover(id);
                          EXPECT_FALSE(refused.ok);
                          EXPECT_EQ(member(refused, "code"), "RECOVERY_REQUIRED");
                          EXPECT_EQ(member(refused, "message"), d.message);
                          EXPECT_EQ(testing::read_file(t.journal(id)), bytes);
                          EXPECT_EQ(t.w.status(id), "applied");
                          EXPECT_EQ(testing::read_file(t.w.ini),
                                    d.junction ? kUserIni : kProfileIni);
                          EXPECT_EQ(fivem_entry(t.w, "mods"), mods);
                      },
                      Settle::Keep,
                      "completed",
                      nullptr,
                      d.junction ? "p2" : "p3"};
        try {
            run_row(row);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// A restore that meets a file or a link changed since the apply restores nothing and keeps
// what is on disk, through every way a restore is asked for: the recovery list, the session
// dialog, a session ended under "restore automatically" (seen by the watcher, or first by
// the start-up report). The reply names what was kept and says nothing was restored, and the
// keep that the recovery list then offers ends the transaction with the disk as it stands.
TEST(RecoveryWaysOut, ARestoreThatMeetsAChangedFileKeepsItAndTheKeepEndsIt) {
    constexpr std::string_view kEdited = "[Game]\nSavedBuildNumber=3258\n";
    const std::string changed_sentence =
        "Conflit détecté pour CitizenFX.ini. La version actuelle est conservée.";
    const std::string deleted_sentence =
        "Conflit détecté pour CitizenFX.ini : le fichier attendu est absent.";
    const std::string changed = changed_sentence + kRestoredNothingTail;
    const std::string deleted = deleted_sentence + kRestoredNothingTail;
    // The player edits the file, or the game rewrites it, or it is deleted.
    const auto touch = [kEdited](const World& w, bool remove) {
        if (remove) {
            fs::remove(w.ini);
        } else {
            testing::write_file(w.ini, kEdited);
        }
    };
    const auto still_theirs = [kEdited](const World& w, bool remove) {
        if (remove) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(w.ini)));
        } else {
            EXPECT_EQ(testing::read_file(w.ini), kEdited);
        }
    };
    // Outlives a watcher that a failed row would leave running.
    static RecordingHandle page;

    // Launches a profile that restores automatically, touches the file while FiveM runs and
    // ends FiveM; `bootstrap_first` lets the start-up report see the end before the watcher.
    const auto session_ends = [&](Trial& t, bool remove, bool bootstrap_first) {
        const std::string p = t.w.profile("Auto", RestorePolicy::RestoreAutomatically);
        t.w.capture(p);
        Ticker ticker;
        const std::size_t events = page.count();
        const LaunchResult launched =
            ok(launch_profile(t.w.state, p, commands::event_sink_for(page), ticker.timing()));
        ProcessGuard fivem{static_cast<pid_t>(launched.launch.process_id)};
        const std::string id = launched.apply.transaction_ids.at(0);
        ASSERT_TRUE(ticker.wait_sleeping(1));
        touch(t.w, remove);
        stop_fivem(fivem.pid, t.w.exe);
        Json ended;
        if (bootstrap_first) {
            const Answer report = t.command("bootstrap");
            ASSERT_TRUE(report.ok) << answer_text(report);
            EXPECT_TRUE(report.value["activeSession"].is_null());
            ASSERT_EQ(report.value["recovery"].size(), 1u);
            EXPECT_EQ(report.value["recovery"][0]["currentStep"], kStepRestoreConflict);
            // The report that settled the end says it; the watcher then says nothing.
            ended = report.value["endedSession"];
            ticker.tick();
            ASSERT_TRUE(eventually([&] { return !session_watched(launched.session.id); }));
            EXPECT_EQ(page.count(), events);
        } else {
            ticker.tick();
            auto event = page.wait_event(events + 1);
            ASSERT_TRUE(event);
            ended = event->second;
        }
        EXPECT_EQ(ended["resolution"], "awaiting_decision");
        EXPECT_EQ(t.w.status(id), "session_active");
        EXPECT_EQ(
            t.w.text("SELECT restore_decision FROM sessions WHERE id = ?1", launched.session.id),
            "ask_after_exit");
        // Nothing is tried again: the report lists the transaction for the user to keep.
        const Answer again = t.command("bootstrap");
        EXPECT_TRUE(again.ok) << answer_text(again);
        EXPECT_EQ(t.w.status(id), "session_active");
    };

    std::vector<Row> rows;
    for (const bool remove : {false, true}) {
        const std::string what = remove ? "a deleted CitizenFX.ini" : "a changed CitizenFX.ini";
        const std::string message = remove ? deleted : changed;
        // A session's restore names the same file, then says the whole launch stays as it is.
        const std::string session_message =
            (remove ? deleted_sentence : changed_sentence) + kSessionRestoredNothingTail;
        const auto kept = [=](Trial& t) { still_theirs(t.w, remove); };
        rows.push_back({what + " met by a restore from the recovery list",
                        [=](Trial& t) {
                            const std::string id = t.apply(t.p3).at(0);
                            touch(t.w, remove);
                            const Answer refused = t.recover(id);
                            EXPECT_FALSE(refused.ok);
                            EXPECT_EQ(refused.value["message"], message);
                            EXPECT_EQ(t.w.status(id), "applied");
                            EXPECT_EQ(t.w.text("SELECT current_step FROM transactions "
                                               "WHERE id = ?1",
                                               id),
                                      kStepRestoreConflict);
                            still_theirs(t.w, remove);
                            // Every later restore meets the same conflict and changes nothing.
                            EXPECT_EQ(t.recover(id).value["message"], message);
                            still_theirs(t.w, remove);
                        },
                        Settle::Keep, "completed", kept});
        rows.push_back({what + " met by the session dialog's restore",
                        [=](Trial& t) {
                            t.apply(t.p3);
                            touch(t.w, remove);
                            const Answer refused =
                                t.command("resolve_session",
                                          Json{{"profileId", t.p3}, {"decision", "restore"}});
                            EXPECT_FALSE(refused.ok);
                            EXPECT_EQ(refused.value["message"], session_message);
                            EXPECT_EQ(refused.value["suggestedAction"], kSuggestKeepAfterConflict);
                            still_theirs(t.w, remove);
                        },
                        Settle::Keep, "completed", kept, "p3"});
        rows.push_back({what + " met by a session ended under restore automatically",
                        [=](Trial& t) { session_ends(t, remove, false); }, Settle::Keep,
                        "completed", kept});
        rows.push_back({what + " met by the start-up report's reconciliation",
                        [=](Trial& t) { session_ends(t, remove, true); }, Settle::Keep, "completed",
                        kept, "p3"});
    }
    rows.push_back({"a mods link the user replaced with a folder of their own",
                    [](Trial& t) {
                        const std::string id = t.apply(t.p1).at(0);
                        fs::remove(t.w.app / "mods");
                        fs::create_directory(t.w.app / "mods");
                        testing::write_file(t.w.app / "mods" / "mine.asi", "the user's own");
                        t.remember_user_state();
                        const Answer refused = t.recover(id);
                        EXPECT_FALSE(refused.ok);
                        EXPECT_EQ(refused.value["message"],
                                  std::string(kJunctionChangedAfterCrash) +
                                      " Lien concerné : mods." + kRestoredNothingTail);
                        // Nothing was undone: plugins still shows the pack, mods the user's folder.
                        EXPECT_EQ(fivem_entry(t.w, "mods"), "dir");
                        EXPECT_EQ(fivem_entry(t.w, "plugins"),
                                  "-> " + (t.w.pack_folder("A") / "plugins").string());
                        EXPECT_EQ(t.w.status(id), "applied");
                    },
                    Settle::Keep, "completed",
                    [](Trial& t) {
                        EXPECT_EQ(fivem_entry(t.w, "mods"), "dir");
                        EXPECT_EQ(testing::read_file(t.w.app / "mods" / "mine.asi"),
                                  "the user's own");
                    },
                    "p2"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            run_row(row);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// A restore interrupted part-way that then meets a changed file: the keep is accepted from
// the status the interruption left, once the restore has recorded the conflict.
TEST(RecoveryWaysOut, AnInterruptedRestoreThatMeetsAConflictCanBeKept) {
    const Row row{
        "an interrupted restore",
        [](Trial& t) {
            const std::string id = t.apply(t.p3).at(0);
            // As a crash during the restore leaves it, before its first file.
            t.edit_journal(id, [](Json& j) {
                j["status"] = "restoring";
                j["currentStep"] = "restoring";
            });
            t.sql(
                "UPDATE transactions SET status = 'restoring', current_step = "
                "'restoring'");
            const Answer refused = t.command("keep_transaction", Json{{"transactionId", id}});
            EXPECT_EQ(refused.value["message"], kCompleteNeedsApplied);
            testing::write_file(t.w.ini, "edited");
            EXPECT_FALSE(t.recover(id).ok);
            EXPECT_EQ(t.w.status(id), "restoring");
        },
        Settle::Keep, "completed",
        [](Trial& t) { EXPECT_EQ(testing::read_file(t.w.ini), "edited"); }};
    try {
        run_row(row);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

}  // namespace
}  // namespace tarvels
