// A FiveM session's end is seen however the session came to be open: a program restarted
// while the game runs watches it again from its first bootstrap (one watcher however many
// bootstraps) and carries out the policy when the game ends; a watcher that cannot close
// the row looks again and emits once it can, while bootstrap reports the
// open row exactly when an apply refuses; a transaction the user closed "failed" during the
// session is settled and asks nothing; an automatic restore that stopped says why.
#include <tuple>

#include <gtest/gtest.h>

#include "apply/apply.h"
#include "apply/bootstrap.h"
#include "apply/launch_profile.h"
#include "apply/recovery_commands.h"
#include "apply/session_resolution.h"
#include "apply/watcher.h"
#include "apply_fixture.h"
#include "commands/session_commands.h"
#include "sessions/sessions.h"
#include "testing/doubles/fault_injection.h"

namespace tarvels::session_end {
namespace {

using namespace applytest;

// What a launch leaves when the program that made it has since ended while the game runs:
// the profile applied, its transactions in the session, the FiveM stand-in running and the
// row naming it (program, id and start), and no watcher in this program.
struct EarlierLaunch {
    std::vector<std::string> ids;
    SessionRecord session;
    pid_t pid = 0;
};
EarlierLaunch launched_before_restart(const World& w, const std::string& profile) {
    const std::vector<std::string> ids = ok(apply_profile(w.state, profile)).transaction_ids;
    const pid_t pid = start_fivem_by_hand(w.exe);
    const std::optional<LaunchedProcess> process = running_process(static_cast<std::uint32_t>(pid));
    if (!process) throw std::runtime_error("the FiveM stand-in's start cannot be read");
    for (const std::string& id : ids) ok(begin_session_by_kind(w.state, id));
    const std::optional<std::string> first =
        ids.empty() ? std::nullopt : std::optional<std::string>(ids[0]);
    const SessionRecord session =
        ok(track_session(w.state.database, profile, first, static_cast<std::uint32_t>(pid), w.exe,
                         process->started));
    return {ids, session, pid};
}

std::string profile_with_file_and_pack(const World& w, RestorePolicy policy) {
    const std::string p = w.profile("Alpha", policy);
    w.capture(p);
    w.pack(p, "A");
    return p;
}

Json reply_of(const BootstrapPayload& payload) {
    return bootstrap_payload_json(payload);
}

TEST(SessionEnd, ARestartedProgramSeesTheEndOfTheGameUnderEveryPolicy) {
    struct Case {
        RestorePolicy policy;
        std::string text;
        std::string resolution;
        std::string status;
        std::string_view ini;
        bool next_apply_works;
    };
    const std::vector<Case> cases = {
        {RestorePolicy::RestoreAutomatically, "restore_automatically", "restored", "rolled_back",
         kUserIni, true},
        {RestorePolicy::KeepProfile, "keep_profile", "kept", "completed", kProfileIni, true},
        {RestorePolicy::AskAfterExit, "ask_after_exit", "awaiting_decision", "session_active",
         kProfileIni, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        World w;
        const std::string p = profile_with_file_and_pack(w, c.policy);
        const EarlierLaunch earlier = launched_before_restart(w, p);
        ProcessGuard fivem{earlier.pid};
        ASSERT_EQ(earlier.ids.size(), 2u);

        // The program starts again: a new state on the same data folder, and the page's
        // first bootstrap.
        const AppState restarted = testing::fresh_app_state(w.tmp / "data");
        RecordingHandle page;
        Ticker ticker;
        const Json during =
            reply_of(ok(bootstrap(restarted, commands::event_sink_for(page), ticker.timing())));
        EXPECT_EQ(during["activeSession"], session_record_json(earlier.session));
        EXPECT_TRUE(session_watched(earlier.session.id));
        for (const std::string& id : earlier.ids) EXPECT_EQ(w.status(id), "session_active");

        // The game runs on at the first check; it ends before the second.
        ASSERT_TRUE(ticker.wait_sleeping(1));
        ticker.tick();
        ASSERT_TRUE(ticker.wait_sleeping(2));
        EXPECT_EQ(page.count(), 0u);
        stop_fivem(earlier.pid, w.exe);
        ticker.tick();
        auto event = page.wait_event(1);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->first, "session-ended");
        EXPECT_EQ(event->second.dump(), R"({"sessionId":")" + earlier.session.id +
                                            R"(","profileId":")" + p + R"(","restorePolicy":")" +
                                            c.text + R"(","resolution":")" + c.resolution +
                                            R"(","restoreStopped":null})");
        ASSERT_TRUE(eventually([&] { return !session_watched(earlier.session.id); }));

        for (const std::string& id : earlier.ids) EXPECT_EQ(w.status(id), c.status);
        EXPECT_EQ(testing::read_file(w.ini), c.ini);
        EXPECT_EQ(ok(select_session(w.state.database, earlier.session.id)).restore_decision,
                  c.text);
        const Json after = reply_of(ok(bootstrap(restarted)));
        EXPECT_EQ(after["activeSession"], Json(nullptr));
        EXPECT_EQ(after["recovery"].size(), c.next_apply_works ? 0u : 2u);
        EXPECT_EQ(apply_profile(restarted, p).has_value(), c.next_apply_works);
    }
}

// Through the command as the shell calls it, with the watcher's own timing: the page's
// bootstrap after a restart is all it takes.
TEST(SessionEnd, TheBootstrapCommandWatchesASessionItFindsRunning) {
    World w;
    const std::string p = profile_with_file_and_pack(w, RestorePolicy::RestoreAutomatically);
    const EarlierLaunch earlier = launched_before_restart(w, p);
    ProcessGuard fivem{earlier.pid};
    // Outlives a watcher that a failed test would leave running.
    static RecordingHandle page;

    const Answer during = call(w, "bootstrap", Json::object(), &page);
    ASSERT_TRUE(during.ok) << during.value.dump();
    EXPECT_EQ(during.value["activeSession"]["id"], earlier.session.id);
    stop_fivem(earlier.pid, w.exe);
    auto event = page.wait_event(1);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->second["resolution"], "restored");
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
    EXPECT_EQ(w.mods_target(), w.native_folder() / "mods");
    EXPECT_EQ(call(w, "bootstrap", Json::object()).value["activeSession"], Json(nullptr));
}

TEST(SessionEnd, RepeatedBootstrapsStartOneWatcher) {
    World w;
    const std::string p = profile_with_file_and_pack(w, RestorePolicy::KeepProfile);
    RecordingHandle page;
    Ticker ticker;
    // A launch's own watcher is the one: bootstraps during its game add none.
    const LaunchResult launched =
        ok(launch_profile(w.state, p, commands::event_sink_for(page), ticker.timing()));
    ProcessGuard fivem{static_cast<pid_t>(launched.launch.process_id)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(
            ok(bootstrap(w.state, commands::event_sink_for(page), ticker.timing())).active_session);
    }
    ASSERT_TRUE(ticker.wait_sleeping(1));
    stop_fivem(fivem.pid, w.exe);
    ticker.tick();
    auto event = page.wait_event(1);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->second["resolution"], "kept");
    ASSERT_TRUE(eventually([&] { return !session_watched(launched.session.id); }));
    // A second watcher would have slept too, and would have sent a second event.
    EXPECT_EQ(ticker.asked().size(), 1u);
    EXPECT_EQ(page.count(), 1u);
}

// The row cannot be closed as the game exits (the database refuses the update): the
// watcher has restored, keeps the row open, and looks again; meanwhile the report shows the
// open row and every apply refuses, in agreement. Once the fault is gone the watcher closes
// it and says what the transactions show.
TEST(SessionEnd, AFailedCloseIsReportedAsOpenAndTriedAgain) {
    for (const bool taken_over : {false, true}) {
        SCOPED_TRACE(taken_over ? "a session found running by bootstrap" : "a launched session");
        log_folder();
        World w;
        const std::string p = profile_with_file_and_pack(w, RestorePolicy::RestoreAutomatically);
        const std::string other = w.profile("Beta");
        w.capture(other);
        RecordingHandle page;
        Ticker ticker;
        std::string session_id;
        std::vector<std::string> ids;
        pid_t pid = 0;
        if (taken_over) {
            const EarlierLaunch earlier = launched_before_restart(w, p);
            std::tie(session_id, ids, pid) =
                std::tuple(earlier.session.id, earlier.ids, earlier.pid);
            ok(bootstrap(w.state, commands::event_sink_for(page), ticker.timing()));
        } else {
            const LaunchResult launched =
                ok(launch_profile(w.state, p, commands::event_sink_for(page), ticker.timing()));
            std::tie(session_id, ids, pid) =
                std::tuple(launched.session.id, launched.apply.transaction_ids,
                           static_cast<pid_t>(launched.launch.process_id));
        }
        ProcessGuard fivem{pid};
        {
            Connection c = ok(w.state.database.connect());
            ok(
                c.execute("CREATE TRIGGER no_close BEFORE UPDATE ON sessions "
                          "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
        }
        ASSERT_TRUE(ticker.wait_sleeping(1));
        stop_fivem(pid, w.exe);
        ticker.tick();
        // Restored, yet the row stays open: the watcher sleeps again, silent.
        ASSERT_TRUE(ticker.wait_sleeping(2));
        EXPECT_EQ(page.count(), 0u);
        for (const std::string& id : ids) EXPECT_EQ(w.status(id), "rolled_back");
        EXPECT_EQ(testing::read_file(w.ini), kUserIni);

        const Answer report = call(w, "bootstrap", Json::object());
        ASSERT_TRUE(report.ok) << report.value.dump();
        EXPECT_EQ(report.value["activeSession"]["id"], session_id);
        const Answer refused = call(w, "apply_profile", Json{{"profileId", other}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["message"], kSessionAlreadyTracked);

        {
            Connection c = ok(w.state.database.connect());
            ok(c.execute("DROP TRIGGER no_close"));
        }
        ticker.tick();
        auto event = page.wait_event(1);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->second["resolution"], "restored");
        EXPECT_EQ(event->second["restoreStopped"], Json(nullptr));
        EXPECT_EQ(ok(select_session(w.state.database, session_id)).restore_decision,
                  "restore_automatically");
        EXPECT_EQ(call(w, "bootstrap", Json::object()).value["activeSession"], Json(nullptr));
        const Answer applied = call(w, "apply_profile", Json{{"profileId", other}});
        EXPECT_TRUE(applied.ok) << applied.value.dump();
        const std::string text = log_text();
        EXPECT_NE(text.find("session watcher could not end its session"), std::string::npos);
        EXPECT_EQ(
            text.find(std::string(kReconciliationNeedsRecovery) + " session_id=" + session_id),
            std::string::npos)
            << text;
    }
}

// The game ended while the program was closed, and the page's first bootstrap cannot close
// the row: the report shows it open, and a watcher takes it over, so that once the fault is
// gone its end reaches the page without any action of the user.
TEST(SessionEnd, ARowBootstrapCannotCloseIsWatchedUntilItCloses) {
    World w;
    const std::string p = profile_with_file_and_pack(w, RestorePolicy::RestoreAutomatically);
    const EarlierLaunch earlier = launched_before_restart(w, p);
    ProcessGuard fivem{earlier.pid};
    stop_fivem(earlier.pid, w.exe);
    {
        Connection c = ok(w.state.database.connect());
        ok(
            c.execute("CREATE TRIGGER no_close BEFORE UPDATE ON sessions "
                      "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    }
    const AppState restarted = testing::fresh_app_state(w.tmp / "data");
    RecordingHandle page;
    Ticker ticker;
    const Json during =
        reply_of(ok(bootstrap(restarted, commands::event_sink_for(page), ticker.timing())));
    EXPECT_EQ(during["activeSession"]["id"], earlier.session.id);
    EXPECT_TRUE(session_watched(earlier.session.id));
    EXPECT_FALSE(apply_profile(restarted, p).has_value());

    {
        Connection c = ok(w.state.database.connect());
        ok(c.execute("DROP TRIGGER no_close"));
    }
    ASSERT_TRUE(ticker.wait_sleeping(1));
    ticker.tick();
    auto event = page.wait_event(1);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->second["resolution"], "restored");
    ASSERT_TRUE(eventually([&] { return !session_watched(earlier.session.id); }));
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
    EXPECT_EQ(reply_of(ok(bootstrap(restarted)))["activeSession"], Json(nullptr));
    EXPECT_TRUE(apply_profile(restarted, p).has_value());
}

// The user kept the launch's damaged journal during the game: the transaction is closed
// "failed", nothing is left to settle, and the end asks nothing under any policy.
TEST(SessionEnd, ATransactionTheUserClosedFailedAsksNothing) {
    for (const RestorePolicy policy :
         {RestorePolicy::AskAfterExit, RestorePolicy::RestoreAutomatically,
          RestorePolicy::KeepProfile}) {
        const std::string text(restore_policy_text(policy));
        SCOPED_TRACE(text);
        log_folder();
        World w;
        const std::string p = w.profile("Alpha", policy);
        w.capture(p);
        RecordingHandle page;
        Ticker ticker;
        const LaunchResult launched =
            ok(launch_profile(w.state, p, commands::event_sink_for(page), ticker.timing()));
        ProcessGuard fivem{static_cast<pid_t>(launched.launch.process_id)};
        ASSERT_EQ(launched.apply.transaction_ids.size(), 1u);
        const std::string id = launched.apply.transaction_ids[0];
        const fs::path journal = w.state.paths.recovery / "transactions" / id / "journal.json";
        const std::string whole = testing::read_file(journal);
        testing::write_file(journal, whole.substr(0, whole.size() / 2));
        const Answer kept = call(w, "keep_transaction", Json{{"transactionId", id}});
        ASSERT_TRUE(kept.ok) << kept.value.dump();
        ASSERT_EQ(w.status(id), "failed");

        ASSERT_TRUE(ticker.wait_sleeping(1));
        stop_fivem(fivem.pid, w.exe);
        ticker.tick();
        auto event = page.wait_event(1);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->second["resolution"], "kept");
        EXPECT_EQ(event->second["restoreStopped"], Json(nullptr));
        EXPECT_EQ(ok(select_session(w.state.database, launched.session.id)).restore_decision, text);
        EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
        EXPECT_EQ(w.status(id), "failed");
        EXPECT_EQ(log_text().find(std::string(kReconciliationNeedsRecovery) +
                                  " session_id=" + launched.session.id),
                  std::string::npos)
            << log_text();
        const Json report = call(w, "bootstrap", Json::object()).value;
        EXPECT_EQ(report["activeSession"], Json(nullptr));
        EXPECT_EQ(report["recovery"], Json::array());
        EXPECT_TRUE(call(w, "apply_profile", Json{{"profileId", p}}).ok);
    }
}

TEST(SessionEnd, ProvenResolutionCountsFailedAsFinished) {
    struct Case {
        std::vector<std::string> statuses;
        std::optional<std::string_view> shown;
    };
    const std::vector<Case> cases = {
        {{"failed"}, kResolutionKept},
        {{"failed", "rolled_back"}, kResolutionRestored},
        {{"rolled_back", "rolled_back"}, kResolutionRestored},
        {{"completed", "rolled_back"}, kResolutionKept},
        {{"failed", "session_active"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statuses[0] + "," + (c.statuses.size() > 1 ? c.statuses[1] : ""));
        World w;
        const std::string p = w.profile("Alpha");
        w.capture(p);
        w.pack(p, "A");
        const std::vector<std::string> ids = ok(apply_profile(w.state, p)).transaction_ids;
        ASSERT_EQ(ids.size(), 2u);
        std::vector<std::string> used(ids.begin(), ids.begin() + c.statuses.size());
        Connection connection = ok(w.state.database.connect());
        for (std::size_t i = 0; i < used.size(); ++i) {
            ok(connection.execute("UPDATE transactions SET status = ?1 WHERE id = ?2",
                                  c.statuses[i], used[i]));
        }
        EXPECT_EQ(proven_resolution(w.state.database, used), c.shown);
    }
}

// An automatic restore that stops at a file the game changed: the event says why, in the
// error's own words; a keep that fails says nothing of a restore.
// A file and a pack launched; the game rewrites CitizenFX.ini while it runs. Under each
// policy the end says what it did: the automatic restore undoes nothing of the launch and
// says why, the keep keeps both, the question asks. Then the session dialog's answers: a
// restore is refused without undoing anything and says the keep is the way on; the keep
// ends both transactions with the game's bytes and the pack applied; the next apply works.
TEST(SessionEnd, AFileTheGameRewroteUnderEveryPolicyAndBothAnswers) {
    const std::string rewritten = "[Game]\nFiveM=rewrote\n";
    const std::string sentence =
        "Conflit détecté pour CitizenFX.ini. La version actuelle est conservée.";
    struct Case {
        RestorePolicy policy;
        std::string resolution;
        bool stopped;  // the event names the file
        bool asks;     // the transactions wait for the session dialog
    };
    for (const Case& c :
         {Case{RestorePolicy::RestoreAutomatically, "awaiting_decision", true, true},
          Case{RestorePolicy::AskAfterExit, "awaiting_decision", false, true},
          Case{RestorePolicy::KeepProfile, "kept", false, false}}) {
        SCOPED_TRACE(restore_policy_text(c.policy));
        World w;
        const std::string p = profile_with_file_and_pack(w, c.policy);
        RecordingHandle page;
        Ticker ticker;
        const LaunchResult launched =
            ok(launch_profile(w.state, p, commands::event_sink_for(page), ticker.timing()));
        const std::vector<std::string>& ids = launched.apply.transaction_ids;
        ProcessGuard fivem{static_cast<pid_t>(launched.launch.process_id)};
        ASSERT_TRUE(ticker.wait_sleeping(1));
        testing::write_file(w.ini, rewritten);
        stop_fivem(fivem.pid, w.exe);
        ticker.tick();
        auto event = page.wait_event(1);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->second["resolution"], c.resolution);
        EXPECT_EQ(event->second["restoreStopped"], c.stopped ? Json(sentence) : Json(nullptr));
        // Nothing of the launch was undone, whatever the policy.
        EXPECT_EQ(testing::read_file(w.ini), rewritten);
        EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");

        if (c.asks) {
            const Answer restore =
                call(w, "resolve_session", Json{{"profileId", p}, {"decision", "restore"}});
            ASSERT_FALSE(restore.ok);
            EXPECT_EQ(restore.value["message"], sentence + kSessionRestoredNothingTail);
            EXPECT_EQ(restore.value["suggestedAction"], kSuggestKeepAfterConflict);
            EXPECT_EQ(testing::read_file(w.ini), rewritten);
            EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
            const Answer keep =
                call(w, "resolve_session", Json{{"profileId", p}, {"decision", "keep"}});
            ASSERT_TRUE(keep.ok) << keep.value.dump();
            EXPECT_EQ(keep.value.size(), 2u);
            for (const Json& outcome : keep.value) EXPECT_EQ(outcome["status"], "completed");
        }
        for (const std::string& id : ids) EXPECT_EQ(w.status(id), "completed");
        EXPECT_EQ(testing::read_file(w.ini), rewritten);
        EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
        EXPECT_EQ(call(w, "bootstrap", Json::object()).value["recovery"], Json::array());
        EXPECT_TRUE(call(w, "apply_profile", Json{{"profileId", p}}).ok);
    }
}

TEST(SessionEnd, TheEventSaysWhyAnAutomaticRestoreStopped) {
    World w;
    const std::string p = profile_with_file_and_pack(w, RestorePolicy::RestoreAutomatically);
    RecordingHandle page;
    Ticker ticker;
    const LaunchResult launched =
        ok(launch_profile(w.state, p, commands::event_sink_for(page), ticker.timing()));
    ProcessGuard fivem{static_cast<pid_t>(launched.launch.process_id)};
    ASSERT_TRUE(ticker.wait_sleeping(1));
    stop_fivem(fivem.pid, w.exe);
    testing::write_file(w.ini, "[Game]\nFiveM=rewrote\n");
    ticker.tick();
    auto event = page.wait_event(1);
    ASSERT_TRUE(event);
    EXPECT_EQ(keys(event->second),
              (std::vector<std::string>{"sessionId", "profileId", "restorePolicy", "resolution",
                                        "restoreStopped"}));
    EXPECT_EQ(event->second["resolution"], "awaiting_decision");
    ASSERT_TRUE(event->second["restoreStopped"].is_string()) << event->second.dump();
    // What the user is shown for the same refusal when restoring by hand.
    const Answer by_hand =
        call(w, "recover_transaction", Json{{"transactionId", launched.apply.transaction_ids[0]}});
    ASSERT_FALSE(by_hand.ok);
    // The same sentences, without what the recovery dialog's buttons do: the session's
    // question says that itself.
    EXPECT_EQ(by_hand.value["message"],
              event->second["restoreStopped"].get<std::string>() + kRestoredNothingTail);
    EXPECT_EQ(testing::read_file(w.ini), "[Game]\nFiveM=rewrote\n");
    // Nothing of the launch was undone: the pack stays applied with the file.
    EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
}

}  // namespace
}  // namespace tarvels::session_end
