// The start-up report on a real installation: its keys and their order, the components in
// profile order, an open session left alone while its FiveM runs and settled by its
// policy once FiveM is gone (one WARN line when that fails), an open row reported while its
// close fails, the stale lock, the watcher that carries on after an unexpected error, and
// the session-end lock that keeps the watcher from settling a session a second time.
#include "apply/bootstrap.h"

#include <chrono>
#include <new>

#include <gtest/gtest.h>

#include "apply/apply.h"
#include "apply/launch_profile.h"
#include "apply/recovery_commands.h"
#include "apply_fixture.h"
#include "commands/session_commands.h"
#include "profiles/profile_store.h"
#include "support/log.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/engine.h"
#include "transactions/mutation_lock.h"
#include "transactions/recovery.h"

namespace tarvels {
namespace {

using namespace applytest;

// An applied profile whose transactions entered a session that the program never saw end:
// the state after a crash during a FiveM session. The session names the program it started
// (the world's stand-in), so that another FiveM on the machine never keeps it alive.
struct CrashedSession {
    std::vector<std::string> ids;
    SessionRecord session;
};
CrashedSession crashed_session(const World& w, const std::string& profile) {
    const std::vector<std::string> ids = ok(apply_profile(w.state, profile)).transaction_ids;
    for (const std::string& id : ids) {
        Connection c = ok(w.state.database.connect());
        ok(c.execute("UPDATE transactions SET status = 'session_active' WHERE id = ?1", id));
    }
    const std::optional<std::string> first =
        ids.empty() ? std::nullopt : std::optional<std::string>(ids[0]);
    return {ids, ok(track_session(w.state.database, profile, first, 4242u, w.exe))};
}

TEST(Bootstrap, ReportOfAFreshInstallation) {
    World w;
    const BootstrapPayload payload = ok(bootstrap(w.state));
    const Json json = bootstrap_payload_json(payload);
    EXPECT_EQ(keys(json), (std::vector<std::string>{
                              "version", "platform", "windowsSupported", "settings", "profiles",
                              "components", "visualPacks", "recovery", "activeSession",
                              "pendingSession", "endedSession", "discovery"}));
    EXPECT_EQ(json["version"], "0.1.0");
    EXPECT_EQ(json["platform"], "windows");
    EXPECT_EQ(json["windowsSupported"], true);
    EXPECT_EQ(json["settings"]["fivemExecutable"], w.exe.string());
    EXPECT_EQ(json["profiles"], Json::array());
    EXPECT_EQ(json["visualPacks"], Json::array());
    EXPECT_EQ(json["recovery"], Json::array());
    EXPECT_TRUE(json["activeSession"].is_null());
    EXPECT_TRUE(json["pendingSession"].is_null());
    EXPECT_TRUE(json["endedSession"].is_null());
    EXPECT_TRUE(json["discovery"].is_object());

    Answer answer = call(w, "bootstrap", Json::object());
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, json);
}

TEST(Bootstrap, ComponentsFollowTheProfileOrder) {
    World w;
    const std::string b = w.profile("Beta");
    w.capture(b);
    w.pack(b, "B");
    // Created later, but listed first as a favourite.
    ProfileInput input;
    input.name = "Alpha";
    input.favorite = true;
    const std::string a = ok(insert_profile(w.state.database, input)).id;
    w.pack(a, "A");

    const BootstrapPayload payload = ok(bootstrap(w.state));
    ASSERT_EQ(payload.profiles.size(), 2u);
    EXPECT_EQ(payload.profiles[0].id, a);
    ASSERT_EQ(payload.components.size(), 3u);
    EXPECT_EQ(payload.components[0].profile_id, a);
    EXPECT_EQ(payload.components[1].profile_id, b);
    EXPECT_EQ(payload.components[1].kind, "citizenfx");
    EXPECT_EQ(payload.components[2].kind, "visual_pack");
    EXPECT_EQ(payload.visual_packs.size(), 2u);
}

TEST(Bootstrap, OpenSessionWhoseFivemRunsIsReportedAndLeftAlone) {
    World w;
    const std::string p = w.profile("Alpha", RestorePolicy::KeepProfile);
    w.capture(p);
    const CrashedSession crashed = crashed_session(w, p);
    ProcessGuard running{start_fivem_by_hand(w.exe)};

    const BootstrapPayload payload = ok(bootstrap(w.state));
    EXPECT_EQ(payload.active_session, crashed.session);
    EXPECT_EQ(w.status(crashed.ids[0]), "session_active");
    ASSERT_EQ(payload.recovery.size(), 1u);
    EXPECT_EQ(payload.profiles[0].status, ProfileStatus::SessionActive);
    stop_fivem(running.pid, w.exe);
}

TEST(Bootstrap, SessionLivenessFollowsTheProgramTheSessionStarted) {
    struct Case {
        const char* name;
        bool session_knows_its_program;
        bool fivem_from_the_session_program;  // else from another folder
        bool live;
    };
    const Case cases[] = {
        {"its own FiveM runs", true, true, true},
        // The configured path is not the one launched: that FiveM is not the session's.
        {"only another FiveM runs", true, false, false},
        // A row from before the program was kept: any FiveM may be the session's.
        {"unknown program, another FiveM runs", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const std::string p = w.profile("Alpha", RestorePolicy::RestoreAutomatically);
        w.capture(p);
        const std::vector<std::string> ids = ok(apply_profile(w.state, p)).transaction_ids;
        ok(begin_session(
            new_transaction_manager(clone_app_paths(w.state.paths), w.state.database.path()),
            ids[0]));
        const fs::path launched = w.tmp / "Launched" / "FiveM.exe";
        fs::create_directories(launched.parent_path());
        fs::copy_file(TARVELS_SLEEPER, launched);
        ok(track_session(
            w.state.database, p, ids[0], 4242u,
            c.session_knows_its_program ? std::optional<fs::path>(launched) : std::nullopt));
        // The settings name w.exe throughout.
        const fs::path running = c.fivem_from_the_session_program ? launched : w.exe;
        ProcessGuard fivem{start_fivem_by_hand(running)};

        const BootstrapPayload payload = ok(bootstrap(w.state));
        EXPECT_EQ(payload.active_session.has_value(), c.live);
        EXPECT_EQ(w.status(ids[0]), c.live ? "session_active" : "rolled_back");
        EXPECT_EQ(testing::read_file(w.ini), c.live ? kProfileIni : kUserIni);
        stop_fivem(fivem.pid, running);
    }
}

TEST(Bootstrap, OpenSessionWithFivemGoneIsSettledByItsPolicy) {
    struct Case {
        RestorePolicy policy;
        std::string decision;
        std::string status;
        std::string_view ini;
        std::size_t left_in_recovery;
    };
    const std::vector<Case> cases = {
        {RestorePolicy::KeepProfile, "keep_profile", "completed", kProfileIni, 0},
        {RestorePolicy::RestoreAutomatically, "restore_automatically", "rolled_back", kUserIni, 0},
        {RestorePolicy::AskAfterExit, "ask_after_exit", "session_active", kProfileIni, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decision);
        World w;
        const std::string p = w.profile("Alpha", c.policy);
        w.capture(p);
        w.pack(p, "A");
        const CrashedSession crashed = crashed_session(w, p);
        ASSERT_EQ(crashed.ids.size(), 2u);

        const BootstrapPayload payload = ok(bootstrap(w.state));
        EXPECT_FALSE(payload.active_session);
        for (const std::string& id : crashed.ids) EXPECT_EQ(w.status(id), c.status);
        EXPECT_EQ(testing::read_file(w.ini), c.ini);
        EXPECT_EQ(payload.recovery.size(), c.left_in_recovery);
        const SessionRecord closed = ok(select_session(w.state.database, crashed.session.id));
        EXPECT_TRUE(closed.ended_at);
        EXPECT_EQ(closed.restore_decision, c.decision);
    }
}

// An exception inside the watcher's restore (here: memory runs out while it writes
// CitizenFX.ini back) must not leave its thread, which would end the program, nor end the
// watcher: it is logged once, and the next round finishes the restore and emits.
TEST(Bootstrap, AWatcherThatMeetsAnUnexpectedErrorSettlesTheSessionNextRound) {
    log_folder();
    World w;
    const std::string p = w.profile("Alpha", RestorePolicy::RestoreAutomatically);
    w.capture(p);
    w.pack(p, "A");
    const CrashedSession crashed = crashed_session(w, p);
    ASSERT_EQ(crashed.ids.size(), 2u);

    std::vector<std::string> events;
    WatchTiming timing;
    timing.interval = std::chrono::milliseconds(0);
    timing.sleep = [](std::chrono::milliseconds) {};
    {
        platform::FaultInjectingPlatform faults(platform::native());
        bool thrown = false;
        faults.before(platform::Op::ReplaceFile, [&](platform::Op, const fs::path&, int) {
            if (!thrown) {
                thrown = true;
                throw std::bad_alloc();
            }
        });
        platform::ScopedPlatform installed(faults);
        watch_fivem_session(
            [&](std::string_view event, const nlohmann::ordered_json& payload) {
                events.emplace_back(std::string(event) + " " + payload["resolution"].dump());
            },
            WatchedSession{clone_app_state(w.state), crashed.session.id, p, w.exe, crashed.ids},
            timing);
        ASSERT_TRUE(thrown);
    }
    EXPECT_EQ(events, std::vector<std::string>{R"(session-ended "restored")"});
    EXPECT_EQ(ok(select_session(w.state.database, crashed.session.id)).restore_decision,
              "restore_automatically");
    for (const std::string& id : crashed.ids) EXPECT_EQ(w.status(id), "rolled_back");
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
    const std::string line = "session_id=" + crashed.session.id + " error=";
    ASSERT_TRUE(eventually([&] { return log_text().find(line) != std::string::npos; }));
    const std::string text = log_text();
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;

    const BootstrapPayload payload = ok(bootstrap(w.state));
    EXPECT_FALSE(payload.active_session);
    EXPECT_TRUE(payload.recovery.empty());
}

TEST(Bootstrap, OpenSessionWithoutTransactionsIsClosedWithItsPolicy) {
    World w;
    const std::string p = w.profile("Alpha", RestorePolicy::RestoreAutomatically);
    const CrashedSession crashed = crashed_session(w, p);
    ASSERT_TRUE(crashed.ids.empty());
    EXPECT_FALSE(ok(bootstrap(w.state)).active_session);
    EXPECT_EQ(ok(select_session(w.state.database, crashed.session.id)).restore_decision,
              "restore_automatically");
}

TEST(Bootstrap, FailedRestoreRecordsAskAfterExitAndLogsOnce) {
    log_folder();
    World w;
    const std::string p = w.profile("Alpha", RestorePolicy::RestoreAutomatically);
    w.capture(p);
    w.pack(p, "A");
    const CrashedSession crashed = crashed_session(w, p);
    // FiveM rewrote its file during the session: the session's restore is proven whole
    // first, so nothing of the launch is undone, the pack's links included.
    testing::write_file(w.ini, "[Game]\nFiveM=rewrote\n");

    const BootstrapPayload payload = ok(bootstrap(w.state));
    EXPECT_FALSE(payload.active_session);
    EXPECT_NE(w.status(crashed.ids[1]), "rolled_back");
    EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
    EXPECT_NE(w.status(crashed.ids[0]), "rolled_back");
    EXPECT_EQ(testing::read_file(w.ini), "[Game]\nFiveM=rewrote\n");
    ASSERT_EQ(payload.recovery.size(), 2u);
    EXPECT_EQ(payload.recovery[0].transaction_id, crashed.ids[0]);
    EXPECT_EQ(ok(select_session(w.state.database, crashed.session.id)).restore_decision,
              "ask_after_exit");

    const std::string line = std::string(
                                 "WARN automatic session reconciliation requires user "
                                 "recovery session_id=") +
                             crashed.session.id;
    ASSERT_TRUE(eventually([&] { return log_text().find(line) != std::string::npos; }))
        << log_text();
    const std::string text = log_text();
    EXPECT_EQ(text.find(line), text.rfind(line));
}

TEST(Bootstrap, StaleLockIsClearedOnlyWithoutUnfinishedTransactions) {
    World w;
    const fs::path lock = mutation_lock_path(w.state.paths.recovery);
    // No process has this id.
    testing::write_file(lock, "pid=4294967295\n");
    ok(bootstrap(w.state));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));

    const std::string p = w.profile("Alpha");
    w.capture(p);
    ok(apply_profile(w.state, p));
    testing::write_file(lock, "pid=4294967295\n");
    ok(bootstrap(w.state));
    EXPECT_TRUE(fs::exists(fs::symlink_status(lock)));
}

// What bootstrap writes before it reports (the session it settles, the stale lock it
// clears) never costs the page its report: a write that fails is logged, the report shows
// the state as it stands, and the next call tries again.
TEST(Bootstrap, AWriteThatFailsNeverRefusesTheReport) {
    World w;
    const std::string p = w.profile("Alpha", RestorePolicy::KeepProfile);
    w.capture(p);
    const CrashedSession crashed = crashed_session(w, p);
    {
        Connection c = ok(w.state.database.connect());
        ok(
            c.execute("CREATE TRIGGER no_close BEFORE UPDATE ON sessions "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    const fs::path lock = mutation_lock_path(w.state.paths.recovery);
    platform::FaultInjectingPlatform faults(platform::native());
    {
        platform::ScopedPlatform installed(faults);
        const Answer report = call(w, "bootstrap", Json::object());
        EXPECT_TRUE(report.ok) << report.value.dump();
        // The row is open, so the report shows it, as the apply's refusal does.
        EXPECT_EQ(report.value["activeSession"]["id"], crashed.session.id);
        EXPECT_FALSE(ok(select_session(w.state.database, crashed.session.id)).ended_at);
        const Answer refused = call(w, "apply_profile", Json{{"profileId", p}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["message"], kSessionAlreadyTracked);

        // The keep went through; then a leftover lock that cannot be removed stays.
        testing::write_file(lock, "pid=4294967295\n");
        faults.fail_nth(platform::Op::RemoveFile, 1, EIO);
        const Answer again = call(w, "bootstrap", Json::object());
        EXPECT_TRUE(again.ok) << again.value.dump();
        EXPECT_EQ(again.value["recovery"], Json::array());
        EXPECT_TRUE(fs::exists(fs::symlink_status(lock)));
    }
    {
        Connection c = ok(w.state.database.connect());
        ok(c.execute("DROP TRIGGER no_close"));
    }
    const Answer settled = call(w, "bootstrap", Json::object());
    EXPECT_TRUE(settled.ok) << settled.value.dump();
    EXPECT_EQ(settled.value["activeSession"], Json(nullptr));
    EXPECT_TRUE(ok(select_session(w.state.database, crashed.session.id)).ended_at);
    EXPECT_TRUE(call(w, "apply_profile", Json{{"profileId", p}}).ok);
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    EXPECT_EQ(w.status(crashed.ids.at(0)), "completed");
}

// The report is read after bootstrap's own writes, so that it shows the state they left: a
// session settled (FiveM gone) and a row brought in line with its journal are no longer
// offered for recovery, and the next report is the same.
TEST(Bootstrap, ReportShowsWhatItsOwnWritesLeft) {
    World w;
    const std::string kept = w.profile("Alpha");
    w.capture(kept);
    const std::string behind = ok(apply_profile(w.state, kept)).transaction_ids.at(0);
    ok(keep_by_kind(w.state, behind));
    const std::string p = w.profile("Beta", RestorePolicy::KeepProfile);
    w.pack(p, "B");
    const CrashedSession crashed = crashed_session(w, p);
    ASSERT_EQ(crashed.ids.size(), 1u);
    {
        // A keep whose row write was lost: the journal says completed, the row applied.
        Connection c = ok(w.state.database.connect());
        ok(c.execute("UPDATE transactions SET status = 'applied' WHERE id = ?1", behind));
    }

    const Json first = bootstrap_payload_json(ok(bootstrap(w.state)));
    EXPECT_EQ(w.status(behind), "completed");
    EXPECT_EQ(w.status(crashed.ids[0]), "completed");
    EXPECT_EQ(first["recovery"], Json::array());
    EXPECT_EQ(first["activeSession"], Json(nullptr));
    const Json second = bootstrap_payload_json(ok(bootstrap(w.state)));
    EXPECT_EQ(first["profiles"], second["profiles"]);
    EXPECT_EQ(first["recovery"], second["recovery"]);
}

TEST(Bootstrap, WatcherLeavesASessionThatBootstrapSettledAlone) {
    World w;
    const std::string p = w.profile("Alpha", RestorePolicy::AskAfterExit);
    w.capture(p);
    w.pack(p, "A");
    RecordingHandle page;
    Ticker ticker;
    const LaunchResult launched =
        ok(launch_profile(w.state, p, commands::event_sink_for(page), ticker.timing()));
    ProcessGuard fivem{static_cast<pid_t>(launched.launch.process_id)};
    const std::vector<std::string>& ids = launched.apply.transaction_ids;

    // FiveM exits while the watcher sleeps; the page's bootstrap sees it first and leaves
    // the decision to the user.
    ASSERT_TRUE(ticker.wait_sleeping(1));
    stop_fivem(fivem.pid, w.exe);
    const Json report = bootstrap_payload_json(ok(bootstrap(w.state)));
    for (const std::string& id : ids) EXPECT_EQ(w.status(id), "session_active");
    EXPECT_EQ(report["endedSession"]["resolution"], "awaiting_decision");
    EXPECT_EQ(report["pendingSession"]["transactionIds"], Json(ids));

    // The profile now says to restore. The session is settled already: a watcher that
    // applied the policy a second time would undo the state the user is being asked about.
    ProfileInput edited;
    edited.name = "Alpha";
    edited.restore_policy = RestorePolicy::RestoreAutomatically;
    ok(edit_profile(w.state.database, p, edited));
    ticker.tick();
    // Bootstrap said the end; the watcher ends without a second word.
    ASSERT_TRUE(eventually([&] { return !session_watched(launched.session.id); }));
    EXPECT_EQ(page.count(), 0u);

    for (const std::string& id : ids) EXPECT_EQ(w.status(id), "session_active");
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
    EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
    EXPECT_EQ(ok(select_session(w.state.database, launched.session.id)).restore_decision,
              "ask_after_exit");
}

}  // namespace
}  // namespace tarvels
