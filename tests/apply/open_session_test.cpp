// A FiveM session as the page sees it, with a real compiled FiveM.exe stand-in: a launch
// that applied nothing still shows its session on the profile (bootstrap's status and
// activeSession) and ends "kept" without a question under every policy; while any session
// is open no profile is applied or launched; the process a launch started keeps its
// session alive when its folder is moved while it runs, and only while that id still names
// that same FiveM; a "Wine" that is no Wine leaves one WARN line that names it.
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "apply/apply.h"
#include "apply/bootstrap.h"
#include "apply/launch_profile.h"
#include "apply/session_resolution.h"
#include "apply_fixture.h"
#include "commands/session_commands.h"
#include "sessions/sessions.h"
#include "support/log.h"
#include "transactions/engine.h"
#include "transactions/recovery.h"

namespace tarvels {
namespace {

using namespace applytest;

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// The reply of bootstrap as the page receives it.
Json boot(const World& w) {
    Answer answer = call(w, "bootstrap", Json::object());
    if (!answer.ok) throw std::runtime_error("bootstrap failed: " + answer.value.dump());
    return answer.value;
}

std::string status_of(const Json& reply, const std::string& profile_id) {
    for (const Json& profile : reply["profiles"]) {
        if (profile["id"] == profile_id) return profile["status"];
    }
    return "<no profile>";
}

// New profile, no capture, no pack, "Lancer": FiveM runs, the card reads as a running
// session, Appliquer and Lancer are refused while it runs, and its end asks nothing, since
// nothing was changed, whichever side (the watcher or bootstrap) sees the end first.
TEST(OpenSession, ALaunchThatAppliedNothingShowsItsSessionAndEndsWithoutAQuestion) {
    World w;
    const std::string p = w.profile("Alpha");
    const std::string other = w.profile("Beta");
    // Outlives a watcher that a failed test would leave running.
    static RecordingHandle page;

    Answer launched = call(w, "launch_profile", Json{{"profileId", p}}, &page);
    ASSERT_TRUE(launched.ok) << launched.value.dump();
    const pid_t pid = launched.value["launch"]["processId"].get<pid_t>();
    ProcessGuard fivem{pid};
    EXPECT_EQ(launched.value["apply"]["transactionIds"], Json::array());
    EXPECT_EQ(launched.value["session"]["transactionId"], nullptr);

    const Json during = boot(w);
    ASSERT_TRUE(during["activeSession"].is_object()) << during.dump();
    EXPECT_EQ(during["activeSession"]["profileId"], p);
    EXPECT_EQ(status_of(during, p), "session_active");
    EXPECT_EQ(status_of(during, other), "ready");
    EXPECT_EQ(during["recovery"], Json::array());
    // The card's buttons are off; the commands behind them refuse all the same.
    Answer applied = call(w, "apply_profile", Json{{"profileId", p}});
    EXPECT_FALSE(applied.ok) << applied.value.dump();
    EXPECT_FALSE(call(w, "launch_profile", Json{{"profileId", p}}, &page).ok);

    stop_fivem(pid, w.exe);
    auto event = page.wait_event(1);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->second["restorePolicy"], "ask_after_exit");
    EXPECT_EQ(event->second["resolution"], "kept");

    const Json after = boot(w);
    EXPECT_TRUE(after["activeSession"].is_null());
    EXPECT_EQ(status_of(after, p), "ready");
    EXPECT_EQ(after["recovery"], Json::array());
    EXPECT_EQ(w.text("SELECT restore_decision FROM sessions WHERE profile_id = ?1", p),
              "ask_after_exit");
}

// Nothing was changed, so nothing was restored and nothing is asked: the end is "kept" under
// every policy, whichever side (the watcher or bootstrap) closes the row, and the row keeps
// the policy as its decision.
TEST(OpenSession, ASessionThatChangedNothingEndsKeptUnderEveryPolicy) {
    struct Case {
        RestorePolicy policy;
        const char* text;
        bool bootstrap_first;
    };
    const Case cases[] = {
        {RestorePolicy::AskAfterExit, "ask_after_exit", false},
        {RestorePolicy::RestoreAutomatically, "restore_automatically", false},
        {RestorePolicy::KeepProfile, "keep_profile", false},
        {RestorePolicy::AskAfterExit, "ask_after_exit", true},
        {RestorePolicy::RestoreAutomatically, "restore_automatically", true},
        {RestorePolicy::KeepProfile, "keep_profile", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.bootstrap_first ? ", bootstrap first" : ""));
        World w;
        const std::string p = w.profile("Alpha", c.policy);
        RecordingHandle page;
        Ticker ticker;
        const LaunchResult launched =
            ok(launch_profile(w.state, p, commands::event_sink_for(page), ticker.timing()));
        ProcessGuard fivem{static_cast<pid_t>(launched.launch.process_id)};
        ASSERT_FALSE(launched.apply.changed);

        ASSERT_TRUE(ticker.wait_sleeping(1));
        stop_fivem(fivem.pid, w.exe);
        Json ended;
        if (c.bootstrap_first) {
            const Json report = boot(w);
            EXPECT_TRUE(report["activeSession"].is_null());
            ended = report["endedSession"];
            // Said once: the next report and the watcher say nothing more.
            EXPECT_TRUE(boot(w)["endedSession"].is_null());
            ticker.tick();
            ASSERT_TRUE(eventually([&] { return !session_watched(launched.session.id); }));
            EXPECT_EQ(page.count(), 0u);
        } else {
            ticker.tick();
            auto event = page.wait_event(1);
            ASSERT_TRUE(event);
            ended = event->second;
        }
        EXPECT_EQ(ended["restorePolicy"], c.text);
        EXPECT_EQ(ended["resolution"], "kept");
        EXPECT_EQ(ok(select_session(w.state.database, launched.session.id)).restore_decision,
                  c.text);
        EXPECT_EQ(testing::read_file(w.ini), kUserIni);
        EXPECT_EQ(w.count("SELECT COUNT(*) FROM transactions"), 0);
    }
}

// While a session is open, whichever profile it launched and whether or not that launch
// applied anything, no profile is applied or launched: the replies refuse and FiveM's files,
// links and transactions stay as the launch left them. Once the session has ended, applying
// works again.
TEST(OpenSession, NoProfileIsAppliedOrLaunchedWhileASessionIsOpen) {
    for (const bool launch_applies : {false, true}) {
        SCOPED_TRACE(launch_applies ? "a launch that applied a file and a pack"
                                    : "a launch that applied nothing");
        World w;
        const std::string launched_profile = w.profile("Alpha", RestorePolicy::KeepProfile);
        if (launch_applies) {
            w.capture(launched_profile);
            w.pack(launched_profile, "A");
        }
        const std::string with_file = w.profile("Bravo");
        w.capture(with_file);
        const std::string with_pack = w.profile("Charlie");
        w.pack(with_pack, "C");
        const std::string with_nothing = w.profile("Delta");
        const std::vector<std::string> all{launched_profile, with_file, with_pack, with_nothing};

        RecordingHandle page;
        Ticker ticker;
        const LaunchResult launched = ok(launch_profile(
            w.state, launched_profile, commands::event_sink_for(page), ticker.timing()));
        ProcessGuard fivem{static_cast<pid_t>(launched.launch.process_id)};
        ASSERT_EQ(launched.apply.changed, launch_applies);
        const std::string ini = testing::read_file(w.ini);
        const fs::path mods = w.mods_target();
        const std::int64_t transactions = w.count("SELECT COUNT(*) FROM transactions");

        const auto refused = [&](const std::string& command, const std::string& profile_id,
                                 const char* message) {
            SCOPED_TRACE(command + " " + profile_id);
            RecordingHandle other_page;
            Answer answer = call(w, command, Json{{"profileId", profile_id}}, &other_page);
            ASSERT_FALSE(answer.ok) << answer.value.dump();
            EXPECT_EQ(answer.value["code"], "PROCESS_ERROR");
            EXPECT_EQ(answer.value["message"], message);
        };
        // The game runs: a launch is refused for it, an apply for the open session.
        for (const std::string& id : all) {
            refused("apply_profile", id, kSessionAlreadyTracked);
            refused("launch_profile", id, kFivemAlreadyRunning);
        }
        // The game has exited, the watcher has not yet looked: the row still stands for it.
        ASSERT_TRUE(ticker.wait_sleeping(1));
        stop_fivem(fivem.pid, w.exe);
        for (const std::string& id : all) {
            refused("apply_profile", id, kSessionAlreadyTracked);
            refused("launch_profile", id, kSessionAlreadyTracked);
        }
        EXPECT_EQ(testing::read_file(w.ini), ini);
        EXPECT_EQ(w.mods_target(), mods);
        EXPECT_EQ(w.count("SELECT COUNT(*) FROM transactions"), transactions);
        EXPECT_EQ(w.count("SELECT COUNT(*) FROM sessions"), 1);

        ticker.tick();
        auto event = page.wait_event(1);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->second["resolution"], "kept");
        Answer applied = call(w, "apply_profile", Json{{"profileId", with_file}});
        ASSERT_TRUE(applied.ok) << applied.value.dump();
        EXPECT_EQ(applied.value["changed"], true);
        EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
    }
}

// FiveM's folder renamed while the game runs: the process the launch started is still that
// FiveM, so the session stays open (bootstrap restores nothing under the running game) until
// it really exits.
TEST(OpenSession, AMovedFolderDoesNotEndTheSessionOfItsRunningFivem) {
    log_folder();
    World w;
    const std::string p = w.profile("Alpha", RestorePolicy::RestoreAutomatically);
    w.capture(p);
    RecordingHandle page;
    Ticker ticker;
    const LaunchResult launched =
        ok(launch_profile(w.state, p, commands::event_sink_for(page), ticker.timing()));
    const pid_t pid = static_cast<pid_t>(launched.launch.process_id);
    ProcessGuard fivem{pid};
    const std::vector<std::string>& ids = launched.apply.transaction_ids;
    ASSERT_EQ(ids.size(), 1u);

    const fs::path moved = w.tmp / "Moved";
    fs::rename(w.exe.parent_path(), moved);
    // The guard above knows the program by its old path.
    ProcessGuard moved_fivem{pid};
    ASSERT_EQ(moved_fivem.exe, moved / "FiveM.exe");
    ASSERT_FALSE(is_fivem_running(w.exe));

    const Json during = boot(w);
    ASSERT_TRUE(during["activeSession"].is_object()) << during.dump();
    EXPECT_EQ(during["activeSession"]["id"], launched.session.id);
    EXPECT_EQ(status_of(during, p), "session_active");
    EXPECT_EQ(w.status(ids[0]), "session_active");
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);

    // The watcher finds it running too and sleeps again.
    ASSERT_TRUE(ticker.wait_sleeping(1));
    ticker.tick();
    ASSERT_TRUE(ticker.wait_sleeping(2));
    EXPECT_EQ(page.count(), 0u);

    stop_fivem(pid, moved / "FiveM.exe");
    ticker.tick();
    auto event = page.wait_event(1);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->second["resolution"], "restored");
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
    // The log is the process's: only this session's lines count when the tests share one.
    EXPECT_EQ(log_text().find(std::string(kFivemNeverSeen) + " session_id=" + launched.session.id),
              std::string::npos)
        << log_text();
}

// The stored process id keeps a session alive only while it names the very process the
// launch started (same start) and that process is a FiveM (same name); a row that kept no
// start is judged by its program alone.
TEST(OpenSession, TheLaunchedProcessCountsOnlyWhileItIsStillThatFivem) {
    struct Case {
        const char* label;
        const char* program;  // the running stand-in, in a folder the session did not launch
        std::int64_t start_offset;
        bool start_kept;
        bool live;
    };
    const Case cases[] = {
        {"the launched FiveM, moved away", "FiveM.exe", 0, true, true},
        {"another process that got the same id", "FiveM.exe", 1, true, false},
        {"the same process under another name", "Other.exe", 0, true, false},
        {"a row that kept no start", "FiveM.exe", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        World w;
        const std::string p = w.profile("Alpha", RestorePolicy::RestoreAutomatically);
        w.capture(p);
        const std::vector<std::string> ids = ok(apply_profile(w.state, p)).transaction_ids;
        ok(begin_session(
            new_transaction_manager(clone_app_paths(w.state.paths), w.state.database.path()),
            ids[0]));

        const fs::path running = w.tmp / "Elsewhere" / c.program;
        fs::create_directories(running.parent_path());
        fs::copy_file(TARVELS_SLEEPER, running);
        auto spawned = platform::os().spawn_detached(running, {}, std::nullopt);
        ASSERT_TRUE(spawned);
        ProcessGuard stand_in{*spawned};
        const auto pid = static_cast<std::uint32_t>(*spawned);
        std::optional<LaunchedProcess> process;
        ASSERT_TRUE(eventually([&] { return (process = running_process(pid)).has_value(); }));

        // The session launched a FiveM.exe that no longer runs from where it was started.
        ok(track_session(w.state.database, p, ids[0], pid, w.tmp / "Launched" / "FiveM.exe",
                         c.start_kept
                             ? std::optional<std::uint64_t>(process->started + c.start_offset)
                             : std::nullopt));

        const Json reply = boot(w);
        EXPECT_EQ(reply["activeSession"].is_object(), c.live) << reply.dump();
        EXPECT_EQ(w.status(ids[0]), c.live ? "session_active" : "rolled_back");
        EXPECT_EQ(testing::read_file(w.ini), c.live ? kProfileIni : kUserIni);
        testing::kill_if_under(*spawned, running, SIGTERM);
        ASSERT_TRUE(eventually([&] { return !running_process(pid); }));
    }
}

// WINE names a program that is not Wine: the launch starts it, it ends at once, and the
// session ends by its policy as before; the log now says why in one WARN line that names the
// program that was started.
TEST(OpenSession, AFivemNeverSeenRunningIsLoggedWithTheProgramThatWasStarted) {
    log_folder();
    // Set before anything starts a thread; each test runs in its own process.
    const char* before = ::getenv("WINE");
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("WINE", "/usr/bin/true", 1);

    World w;
    // A Windows program: the platform hands it to "Wine".
    fs::remove(w.exe);
    testing::write_file(w.exe, "MZ\x90");
    const std::string p = w.profile("Alpha", RestorePolicy::RestoreAutomatically);
    w.capture(p);
    static RecordingHandle page;

    Answer launched = call(w, "launch_profile", Json{{"profileId", p}}, &page);
    ASSERT_TRUE(launched.ok) << launched.value.dump();
    ProcessGuard started{launched.value["launch"]["processId"].get<pid_t>()};
    const std::string session_id = launched.value["session"]["id"];
    auto event = page.wait_event(1);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->second["resolution"], "restored");
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);

    const std::string line = std::string("WARN ") + kFivemNeverSeen + " session_id=" + session_id +
                             " program=/usr/bin/true fivem=" + w.exe.string();
    ASSERT_TRUE(eventually([&] { return log_text().find(line) != std::string::npos; }))
        << log_text();
    EXPECT_EQ(occurrences(log_text(), std::string(kFivemNeverSeen) + " session_id=" + session_id),
              1u)
        << log_text();

    if (saved) {
        ::setenv("WINE", saved->c_str(), 1);
    } else {
        ::unsetenv("WINE");
    }
}

}  // namespace
}  // namespace tarvels
