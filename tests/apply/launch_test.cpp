// Launching a profile with a real compiled FiveM.exe stand-in: the refusal while FiveM
// runs, the reply and FiveM's command line, the transactions moved into the session, the
// watcher's timing and its restore policies (event, row, files and links), the rollback
// when FiveM cannot start, the refusal of a second session, companions, and the user's
// answer through resolve_session.
#include "apply/launch_profile.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "apply/bootstrap.h"
#include "apply/session_resolution.h"
#include "apply_fixture.h"
#include "commands/session_commands.h"
#include "companions/companions.h"
#include "sessions/sessions.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/mutation_lock.h"

namespace tarvels {
namespace {

using namespace applytest;

std::vector<std::string> command_line(pid_t pid) {
    return testing::process_arguments(pid);
}

Result<LaunchResult> launch(const World& w, const std::string& profile, RecordingHandle& page,
                            const Ticker& ticker) {
    return launch_profile(w.state, profile, commands::event_sink_for(page), ticker.timing());
}

std::string profile_with_file_and_pack(const World& w, RestorePolicy policy) {
    const std::string p = w.profile("Alpha", policy);
    w.capture(p);
    w.pack(p, "A");
    return p;
}

// Lets the watcher see FiveM gone at its next check and waits for its event.
Json end_of_session(const World& w, pid_t pid, const Ticker& ticker, RecordingHandle& page,
                    std::size_t sleeps_so_far = 1) {
    EXPECT_TRUE(ticker.wait_sleeping(sleeps_so_far));
    stop_fivem(pid, w.exe);
    ticker.tick();
    auto event = page.wait_event(1);
    if (!event) throw std::runtime_error("no session-ended event");
    EXPECT_EQ(event->first, "session-ended");
    return event->second;
}

TEST(LaunchProfile, RefusedWhileTheConfiguredFivemRuns) {
    World w;
    const std::string p = w.profile("Alpha");
    w.capture(p);
    ProcessGuard running{start_fivem_by_hand(w.exe)};

    RecordingHandle page;
    Ticker ticker;
    EXPECT_EQ(err(launch(w, p, page, ticker)), AppError::process(kFivemAlreadyRunning));
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM transactions"), 0);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
}

TEST(LaunchProfile, StartsFivemAndRestoresWhenItExits) {
    World w;
    ProfileInput input;
    input.name = "Alpha";
    input.restore_policy = RestorePolicy::RestoreAutomatically;
    input.server_target = "127.0.0.1:30120";
    input.pure_mode = 1;
    input.game_build = 2944;
    const std::string p = ok(insert_profile(w.state.database, input)).id;
    w.capture(p);
    w.pack(p, "A");

    RecordingHandle page;
    Ticker ticker;
    const LaunchResult result = ok(launch(w, p, page, ticker));
    ProcessGuard fivem{static_cast<pid_t>(result.launch.process_id)};

    const Json reply = launch_result_json(result);
    EXPECT_EQ(keys(reply),
              (std::vector<std::string>{"apply", "launch", "session", "companionProcessIds"}));
    EXPECT_EQ(reply["launch"].dump(),
              R"({"processId":)" + std::to_string(result.launch.process_id) +
                  R"(,"protocolRequested":true,"protocolSucceeded":true,"fallbackCommand":null})");
    EXPECT_EQ(reply["companionProcessIds"], Json::array());
    const std::vector<std::string>& ids = result.apply.transaction_ids;
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_TRUE(result.apply.changed);

    // The switches, then the address as the last argument.
    EXPECT_EQ(command_line(fivem.pid),
              (std::vector<std::string>{w.exe.string(), "-pure_1", "-b2944",
                                        "fivem://connect/127%2E0%2E0%2E1%3A30120"}));
    EXPECT_EQ(w.status(ids[0]), "session_active");
    EXPECT_EQ(w.status(ids[1]), "session_active");
    EXPECT_EQ(result.session.transaction_id, ids[0]);
    EXPECT_EQ(result.session.fivem_pid, result.launch.process_id);
    EXPECT_FALSE(result.session.ended_at);
    EXPECT_EQ(ok(select_active_session(w.state.database)), result.session);

    const Json event = end_of_session(w, fivem.pid, ticker, page);
    EXPECT_EQ(event.dump(), R"({"sessionId":")" + result.session.id + R"(","profileId":")" + p +
                                R"(","restorePolicy":"restore_automatically",)"
                                R"("resolution":"restored","restoreStopped":null})");
    // Noticed at the first check, one interval after the start.
    EXPECT_EQ(ticker.asked(), (std::vector<std::chrono::milliseconds>{2000ms}));

    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
    EXPECT_EQ(w.mods_target(), w.native_folder() / "mods");
    EXPECT_EQ(w.status(ids[0]), "rolled_back");
    EXPECT_EQ(w.status(ids[1]), "rolled_back");
    const SessionRecord closed = ok(select_session(w.state.database, result.session.id));
    EXPECT_TRUE(closed.ended_at);
    EXPECT_EQ(closed.restore_decision, "restore_automatically");
}

TEST(LaunchProfile, WatcherChecksEveryIntervalThenKeeps) {
    World w;
    const std::string p = profile_with_file_and_pack(w, RestorePolicy::KeepProfile);
    RecordingHandle page;
    Ticker ticker;
    const LaunchResult result = ok(launch(w, p, page, ticker));
    ProcessGuard fivem{static_cast<pid_t>(result.launch.process_id)};

    // FiveM still runs at the first check: the watcher sleeps again and says nothing.
    ASSERT_TRUE(ticker.wait_sleeping(1));
    ticker.tick();
    ASSERT_TRUE(ticker.wait_sleeping(2));
    EXPECT_EQ(page.count(), 0u);
    EXPECT_EQ(w.status(result.apply.transaction_ids[0]), "session_active");

    const Json event = end_of_session(w, fivem.pid, ticker, page, 2);
    EXPECT_EQ(event["restorePolicy"], "keep_profile");
    EXPECT_EQ(event["resolution"], "kept");
    EXPECT_EQ(ticker.asked(), (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
    for (const std::string& id : result.apply.transaction_ids) EXPECT_EQ(w.status(id), "completed");
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
    EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
    EXPECT_EQ(ok(select_session(w.state.database, result.session.id)).restore_decision,
              "keep_profile");
}

TEST(LaunchProfile, AskAfterExitThroughTheCommandThenTheUserRestores) {
    World w;
    const std::string p = profile_with_file_and_pack(w, RestorePolicy::AskAfterExit);
    // Outlives a watcher that a failed test would leave running.
    static RecordingHandle outliving_page;
    RecordingHandle* page = &outliving_page;

    const auto started = std::chrono::steady_clock::now();
    Answer launched = call(w, "launch_profile", Json{{"profileId", p}}, page);
    ASSERT_TRUE(launched.ok) << launched.value.dump();
    const pid_t pid = launched.value["launch"]["processId"].get<pid_t>();
    ProcessGuard fivem{pid};
    const Json ids = launched.value["apply"]["transactionIds"];
    ASSERT_EQ(ids.size(), 2u);

    stop_fivem(pid, w.exe);
    auto event = page->wait_event(1);
    ASSERT_TRUE(event);
    // The watcher's own interval: its first check comes 2 seconds after the launch.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(event->second["restorePolicy"], "ask_after_exit");
    EXPECT_EQ(event->second["resolution"], "awaiting_decision");
    EXPECT_EQ(w.status(ids[0]), "session_active");
    EXPECT_EQ(w.status(ids[1]), "session_active");
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
    EXPECT_EQ(w.text("SELECT restore_decision FROM sessions WHERE profile_id = ?1", p),
              "ask_after_exit");

    // Decisions are compared exactly, after the ids were read.
    Answer wrong = call(w, "resolve_session", Json{{"profileId", p}, {"decision", "Restore"}});
    ASSERT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.value["message"], kSessionDecisionUnknown);
    EXPECT_EQ(w.status(ids[0]), "session_active");

    Answer restored = call(w, "resolve_session", Json{{"profileId", p}, {"decision", "restore"}});
    ASSERT_TRUE(restored.ok) << restored.value.dump();
    // Newest first: the junction transaction is undone before the file transaction.
    EXPECT_EQ(restored.value.dump(), R"([{"transactionId":)" + ids[1].dump() +
                                         R"(,"status":"rolled_back"},)" + R"({"transactionId":)" +
                                         ids[0].dump() + R"(,"status":"rolled_back"}])");
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
    EXPECT_EQ(w.mods_target(), w.native_folder() / "mods");

    Answer nothing_left = call(w, "resolve_session", Json{{"profileId", p}, {"decision", "keep"}});
    ASSERT_TRUE(nothing_left.ok);
    EXPECT_EQ(nothing_left.value, Json::array());
}

TEST(LaunchProfile, WatcherDoesNotUndoWhatTheUserKeptDuringTheSession) {
    for (const RestorePolicy policy :
         {RestorePolicy::RestoreAutomatically, RestorePolicy::AskAfterExit}) {
        SCOPED_TRACE(restore_policy_text(policy));
        World w;
        const std::string p = profile_with_file_and_pack(w, policy);
        RecordingHandle page;
        Ticker ticker;
        const LaunchResult result = ok(launch(w, p, page, ticker));
        ProcessGuard fivem{static_cast<pid_t>(result.launch.process_id)};
        // The user keeps both from the recovery list while FiveM still runs.
        for (const std::string& id : result.apply.transaction_ids) ok(keep_by_kind(w.state, id));

        // Nothing was restored, so the event must not say so, and nothing is left to ask
        // about: the state the user kept stays.
        const Json event = end_of_session(w, fivem.pid, ticker, page);
        EXPECT_EQ(event["resolution"], "kept");
        EXPECT_EQ(ok(select_session(w.state.database, result.session.id)).restore_decision,
                  restore_policy_text(policy));
        for (const std::string& id : result.apply.transaction_ids) {
            EXPECT_EQ(w.status(id), "completed");
        }
        EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
        EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
    }
}

TEST(LaunchProfile, FailedKeepOrRestoreIsReportedAndLeftToTheUser) {
    struct Case {
        RestorePolicy policy;
        std::string policy_text;
        // Makes the watcher's keep or restore fail once FiveM has exited.
        std::function<void(const World&, platform::FaultInjectingPlatform&)> spoil;
        std::vector<std::string> statuses;  // of the file and the junction transaction
        std::string_view ini;
        // The file transaction's current step afterwards, when the case sets one.
        const char* file_step;
    };
    const std::vector<Case> cases = {
        // FiveM rewrote its file during the session: the launch's restore is proven whole
        // before anything is undone, so the file's blocker leaves the pack applied too; the
        // file's transaction records its conflict, the keep's way on.
        {RestorePolicy::RestoreAutomatically,
         "restore_automatically",
         [](const World& w, platform::FaultInjectingPlatform&) {
             testing::write_file(w.ini, "[Game]\nFiveM=rewrote\n");
         },
         {"session_active", "session_active"},
         "[Game]\nFiveM=rewrote\n",
         kStepRestoreConflict},
        // The first journal cannot be written: nothing is kept.
        {RestorePolicy::KeepProfile,
         "keep_profile",
         [](const World&, platform::FaultInjectingPlatform& faults) {
             faults.fail_nth(platform::Op::ReplaceFile, 1, EIO);
         },
         {"session_active", "session_active"},
         kProfileIni,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy_text);
        World w;
        const std::string p = profile_with_file_and_pack(w, c.policy);
        RecordingHandle page;
        Ticker ticker;
        const LaunchResult result = ok(launch(w, p, page, ticker));
        ProcessGuard fivem{static_cast<pid_t>(result.launch.process_id)};
        const std::vector<std::string>& ids = result.apply.transaction_ids;

        platform::FaultInjectingPlatform faults(platform::native());
        platform::ScopedPlatform installed(faults);
        c.spoil(w, faults);
        const Json event = end_of_session(w, fivem.pid, ticker, page);
        EXPECT_EQ(event["restorePolicy"], c.policy_text);
        EXPECT_EQ(event["resolution"], "awaiting_decision");
        // A keep or restore that stopped gives its reason.
        EXPECT_TRUE(event["restoreStopped"].is_string()) << event.dump();
        EXPECT_EQ(ok(select_session(w.state.database, result.session.id)).restore_decision,
                  "ask_after_exit");
        EXPECT_EQ((std::vector<std::string>{w.status(ids[0]), w.status(ids[1])}), c.statuses);
        EXPECT_EQ(testing::read_file(w.ini), c.ini);
        EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
        if (c.file_step) {
            EXPECT_EQ(w.text("SELECT current_step FROM transactions WHERE id = ?1", ids[0]),
                      c.file_step);
            EXPECT_NE(w.text("SELECT current_step FROM transactions WHERE id = ?1", ids[1]),
                      kStepRestoreConflict);
        }
        // What was not settled stays on offer in the recovery list.
        const BootstrapPayload payload = ok(bootstrap(w.state));
        std::vector<std::string> offered;
        for (const RecoveryItem& item : payload.recovery) offered.push_back(item.transaction_id);
        std::vector<std::string> unsettled;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (c.statuses[i] != "rolled_back") unsettled.push_back(ids[i]);
        }
        EXPECT_EQ(offered, unsettled);
    }
}

// Holds the process-wide mutation scope on a thread of its own, as a running apply or a
// recovery on the command thread would, until released.
class ScopeHolder {
  public:
    ScopeHolder() {
        std::future<void> entered = entered_.get_future();
        thread_ = std::thread([this] {
            auto scope = enter_mutation_scope();
            entered_.set_value();
            release_.get_future().wait();
        });
        entered.wait();
    }
    ~ScopeHolder() { release(); }
    void release() {
        if (!thread_.joinable()) return;
        release_.set_value();
        thread_.join();
    }

  private:
    std::promise<void> entered_;
    std::promise<void> release_;
    std::thread thread_;
};

TEST(LaunchProfile, WatcherWaitsForAnotherChangeOfFivemFilesToEnd) {
    World w;
    const std::string p = profile_with_file_and_pack(w, RestorePolicy::RestoreAutomatically);
    RecordingHandle page;
    Ticker ticker;
    const LaunchResult result = ok(launch(w, p, page, ticker));
    ProcessGuard fivem{static_cast<pid_t>(result.launch.process_id)};

    ScopeHolder busy;
    ASSERT_TRUE(ticker.wait_sleeping(1));
    stop_fivem(fivem.pid, w.exe);
    ticker.tick();
    // FiveM is gone and the scope is taken: the watcher waits a little and looks again.
    ASSERT_TRUE(ticker.wait_sleeping(2));
    EXPECT_EQ(ticker.asked(), (std::vector<std::chrono::milliseconds>{2000ms, 50ms}));
    EXPECT_EQ(page.count(), 0u);
    busy.release();
    ticker.tick();

    auto event = page.wait_event(1);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->second["resolution"], "restored");
    for (const std::string& id : result.apply.transaction_ids) {
        EXPECT_EQ(w.status(id), "rolled_back");
    }
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
    EXPECT_EQ(ok(select_session(w.state.database, result.session.id)).restore_decision,
              "restore_automatically");
}

TEST(LaunchProfile, WatcherGivesUpWaitingAndLeavesTheDecisionToTheUser) {
    World w;
    const std::string p = profile_with_file_and_pack(w, RestorePolicy::RestoreAutomatically);
    RecordingHandle page;
    Ticker ticker;
    // A clock that moves only with the watcher's sleeps.
    WatchTiming timing = ticker.timing();
    auto elapsed = std::make_shared<std::atomic<std::int64_t>>(0);
    timing.sleep = [inner = timing.sleep, elapsed](std::chrono::milliseconds d) {
        *elapsed += d.count();
        inner(d);
    };
    timing.clock = [elapsed] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed->load()));
    };
    timing.mutation_patience = 200ms;
    timing.mutation_retry = 50ms;
    const LaunchResult result =
        ok(launch_profile(w.state, p, commands::event_sink_for(page), timing));
    ProcessGuard fivem{static_cast<pid_t>(result.launch.process_id)};

    ScopeHolder busy;
    ASSERT_TRUE(ticker.wait_sleeping(1));
    stop_fivem(fivem.pid, w.exe);
    for (std::size_t n = 1; n <= 5; ++n) {
        ASSERT_TRUE(ticker.wait_sleeping(n));
        ticker.tick();
    }
    auto event = page.wait_event(1);
    ASSERT_TRUE(event);
    // Tried at 0, 50, 100, 150 and 200 ms, then no longer.
    EXPECT_EQ(ticker.asked(),
              (std::vector<std::chrono::milliseconds>{2000ms, 50ms, 50ms, 50ms, 50ms}));
    EXPECT_EQ(event->second["resolution"], "awaiting_decision");
    EXPECT_EQ(ok(select_session(w.state.database, result.session.id)).restore_decision,
              "ask_after_exit");
    for (const std::string& id : result.apply.transaction_ids) {
        EXPECT_EQ(w.status(id), "session_active");
    }
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);

    // Once the other change has ended, the user's answer restores.
    busy.release();
    ok(resolve_session(w.state, p, "restore"));
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
}

TEST(LaunchProfile, UserKeepsAfterTheQuestion) {
    World w;
    const std::string p = profile_with_file_and_pack(w, RestorePolicy::AskAfterExit);
    RecordingHandle page;
    Ticker ticker;
    const LaunchResult result = ok(launch(w, p, page, ticker));
    ProcessGuard fivem{static_cast<pid_t>(result.launch.process_id)};
    EXPECT_EQ(end_of_session(w, fivem.pid, ticker, page)["resolution"], "awaiting_decision");

    const std::vector<TransactionOutcome> kept = ok(resolve_session(w.state, p, "keep"));
    const std::vector<std::string>& ids = result.apply.transaction_ids;
    EXPECT_EQ(kept,
              (std::vector<TransactionOutcome>{{ids[0], "completed"}, {ids[1], "completed"}}));
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
    EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
}

TEST(LaunchProfile, NothingToApplyStillStartsAWatchedSession) {
    World w;
    const std::string p = w.profile("Alpha", RestorePolicy::RestoreAutomatically);
    RecordingHandle page;
    Ticker ticker;
    const LaunchResult result = ok(launch(w, p, page, ticker));
    ProcessGuard fivem{static_cast<pid_t>(result.launch.process_id)};
    EXPECT_EQ(apply_result_json(result.apply).dump(), R"({"transactionIds":[],"changed":false})");
    EXPECT_FALSE(result.launch.protocol_requested);
    EXPECT_FALSE(result.launch.protocol_succeeded);
    EXPECT_EQ(result.session.transaction_id, std::nullopt);
    EXPECT_EQ(command_line(fivem.pid), std::vector<std::string>{w.exe.string()});

    // Nothing was changed, so nothing was restored.
    EXPECT_EQ(end_of_session(w, fivem.pid, ticker, page)["resolution"], "kept");
    EXPECT_EQ(ok(select_session(w.state.database, result.session.id)).restore_decision,
              "restore_automatically");
}

TEST(LaunchProfile, FivemThatCannotStartRollsTheApplyBack) {
    World w;
    const std::string p = profile_with_file_and_pack(w, RestorePolicy::KeepProfile);

    // Record the order of the undoing steps once the start has failed: a junction removed,
    // and CitizenFX.ini replaced (its new content is moved in from a folder beside it).
    std::mutex order_mutex;
    std::vector<std::string> order;
    bool spawned = false;
    platform::FaultInjectingPlatform faults(platform::native());
    faults.fail_nth(platform::Op::SpawnDetached, 1, ENOENT);
    faults.before(platform::Op::SpawnDetached,
                  [&](platform::Op, const fs::path&, int) { spawned = true; });
    faults.before(platform::Op::RemoveJunction, [&](platform::Op, const fs::path&, int) {
        std::lock_guard<std::mutex> hold(order_mutex);
        if (spawned) order.push_back("junction");
    });
    faults.before(platform::Op::ReplaceFile, [&](platform::Op, const fs::path& from, int) {
        std::lock_guard<std::mutex> hold(order_mutex);
        if (spawned && from.parent_path().parent_path() == w.app) order.push_back("file");
    });
    platform::ScopedPlatform installed(faults);

    RecordingHandle page;
    Ticker ticker;
    EXPECT_EQ(err(launch(w, p, page, ticker)), AppError::launch(kFivemStartFailed));
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order, (std::vector<std::string>{"junction", "junction", "file"}));
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
    EXPECT_EQ(w.mods_target(), w.native_folder() / "mods");
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM transactions WHERE status NOT IN "
                      "('completed', 'rolled_back')"),
              0);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_EQ(page.count(), 0u);
}

TEST(LaunchProfile, AnOpenSessionRowRefusesBeforeAnythingChanges) {
    World w;
    const std::string earlier = w.profile("Earlier");
    const SessionRecord open = ok(track_session(w.state.database, earlier, std::nullopt, 1u));
    const std::string p = w.profile("Alpha");
    w.capture(p);

    RecordingHandle page;
    Ticker ticker;
    EXPECT_EQ(err(launch(w, p, page, ticker)), AppError::process(kSessionAlreadyTracked));
    // Nothing was started, applied or moved: no FiveM that nothing would watch.
    EXPECT_FALSE(is_fivem_running(w.exe));
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM transactions"), 0);
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM sessions"), 1);
    EXPECT_EQ(ok(select_active_session(w.state.database)), open);
}

TEST(LaunchProfile, SessionKnowsItsFivemWhenTheConfiguredPathChanges) {
    World w;
    const std::string p = profile_with_file_and_pack(w, RestorePolicy::RestoreAutomatically);
    RecordingHandle page;
    Ticker ticker;
    const LaunchResult result = ok(launch(w, p, page, ticker));
    ProcessGuard fivem{static_cast<pid_t>(result.launch.process_id)};
    EXPECT_EQ(result.session.fivem_executable, w.exe);

    // While the game runs, the user points the settings at another valid FiveM.exe.
    const fs::path other = w.tmp / "Other" / "FiveM.exe";
    fs::create_directories(other.parent_path());
    fs::copy_file(TARVELS_SLEEPER, other);
    AppSettings settings = ok(load_settings(w.state.database));
    settings.fivem_executable = other;
    ok(persist_settings(w.state.database, settings));

    // The page's next bootstrap must leave the running game's session alone.
    const BootstrapPayload payload = ok(bootstrap(w.state));
    ASSERT_TRUE(payload.active_session);
    EXPECT_EQ(payload.active_session->id, result.session.id);
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
    for (const std::string& id : result.apply.transaction_ids) {
        EXPECT_EQ(w.status(id), "session_active");
    }

    // Once that game exits, the session ends by its policy.
    EXPECT_EQ(end_of_session(w, fivem.pid, ticker, page)["resolution"], "restored");
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
}

TEST(LaunchProfile, CompanionsStartWithFivemAndTheirFailureIsDropped) {
    World w;
    const std::string p = w.profile("Alpha");
    const fs::path companion = w.tmp / "Tools" / "Overlay.exe";
    fs::create_directories(companion.parent_path());
    fs::copy_file(TARVELS_SLEEPER, companion);
    fs::permissions(companion, fs::perms::owner_all);
    CompanionInput input;
    input.executable_path = companion;
    input.behavior = CompanionBehavior::AlwaysStartNewInstance;
    ok(register_companion(w.state.database, p, input));

    {
        RecordingHandle page;
        Ticker ticker;
        const LaunchResult result = ok(launch(w, p, page, ticker));
        ProcessGuard fivem{static_cast<pid_t>(result.launch.process_id)};
        ASSERT_EQ(result.companion_process_ids.size(), 1u);
        ProcessGuard started{static_cast<pid_t>(result.companion_process_ids[0])};
        EXPECT_EQ(command_line(started.pid), std::vector<std::string>{companion.string()});
        end_of_session(w, fivem.pid, ticker, page);
    }

    // Three companions, started in the order of their paths; the second one's program is
    // gone. The launch goes on; the first runs on and is reported, the third never starts.
    const fs::path missing = w.tmp / "Tools" / "Radio.exe";
    const fs::path third = w.tmp / "Tools" / "Voice.exe";
    for (const fs::path& exe : {missing, third}) {
        fs::copy_file(TARVELS_SLEEPER, exe);
        input.executable_path = exe;
        ok(register_companion(w.state.database, p, input));
    }
    fs::remove(missing);
    RecordingHandle page;
    Ticker ticker;
    const LaunchResult result = ok(launch(w, p, page, ticker));
    ProcessGuard fivem{static_cast<pid_t>(result.launch.process_id)};
    ASSERT_EQ(result.companion_process_ids.size(), 1u);
    ProcessGuard first{static_cast<pid_t>(result.companion_process_ids[0])};
    EXPECT_EQ(testing::process_executable(first.pid), companion);
    EXPECT_EQ(launch_result_json(result)["companionProcessIds"], Json::array({first.pid}));
    for (const platform::ProcessInfo& process : platform::os().processes()) {
        EXPECT_NE(process.executable, third);
    }
    end_of_session(w, fivem.pid, ticker, page);
}

}  // namespace
}  // namespace tarvels
