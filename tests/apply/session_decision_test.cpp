// A session's end as the page learns it from the report: a game that ended while the program
// was closed is settled by the first report under its policy and said once (endedSession),
// while a launch still waiting for the user's answer is named in every report
// (pendingSession) with the same words after a reload or a restart; a report asked at the
// game's end before the watcher's check says the stop the watcher would have said, and the
// watcher then says nothing; one end, one event, however many watchers look at the row; a
// keep or restore that stops after its proof says what it did, and the report then offers
// exactly what the commands accept.
#include <gtest/gtest.h>

#include "apply/apply.h"
#include "apply/bootstrap.h"
#include "apply/recovery_commands.h"
#include "apply/session_resolution.h"
#include "apply/watcher.h"
#include "apply_fixture.h"
#include "commands/session_commands.h"
#include "sessions/sessions.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/journal.h"

namespace tarvels::session_decision {
namespace {

using namespace applytest;

const std::string kRewritten = "[Game]\nFiveM=rewrote\n";
const std::string kConflict =
    "Conflit détecté pour CitizenFX.ini. La version actuelle est conservée.";

// A file and a pack launched by an earlier run of the program, which has since been closed:
// the transactions in the session, the row naming the whole launch, the stand-in running.
struct Launch {
    std::string profile;
    std::vector<std::string> ids;
    SessionRecord session;
    pid_t pid = 0;
};
Launch launched_then_closed(const World& w, RestorePolicy policy) {
    Launch l;
    l.profile = w.profile("Alpha", policy);
    w.capture(l.profile);
    w.pack(l.profile, "A");
    l.ids = ok(apply_profile(w.state, l.profile)).transaction_ids;
    l.pid = start_fivem_by_hand(w.exe);
    const auto process = running_process(static_cast<std::uint32_t>(l.pid));
    if (!process) throw std::runtime_error("the FiveM stand-in's start cannot be read");
    for (const std::string& id : l.ids) ok(begin_session_by_kind(w.state, id));
    l.session =
        ok(track_session(w.state.database, l.profile, l.ids.at(0),
                         static_cast<std::uint32_t>(l.pid), w.exe, process->started, l.ids));
    return l;
}

Json report(const World& w, commands::AppHandle* page = nullptr) {
    const Answer answer = call(w, "bootstrap", Json::object(), page);
    if (!answer.ok) throw std::runtime_error("bootstrap failed: " + answer.value.dump());
    return answer.value;
}

Json ended_json(const Launch& l, std::string_view policy, std::string_view resolution,
                const Json& stopped) {
    return Json{{"sessionId", l.session.id},
                {"profileId", l.profile},
                {"restorePolicy", policy},
                {"resolution", resolution},
                {"restoreStopped", stopped}};
}

Json pending_json(const Launch& l, std::string_view policy, const Json& stopped,
                  const std::vector<std::string>& ids, bool partly_restored = false) {
    return Json{{"sessionId", l.session.id}, {"profileId", l.profile},
                {"restorePolicy", policy},   {"restoreStopped", stopped},
                {"transactionIds", ids},     {"partlyRestored", partly_restored}};
}

// The recovery item of a transaction, or null.
Json item_of(const Json& reply, const std::string& id) {
    for (const Json& item : reply["recovery"]) {
        if (item["transactionId"] == id) return item;
    }
    return nullptr;
}

// Fails, for CitizenFX.ini only, its replacement (a file held open by another program, a
// failing disk) or every open of it for reading (a bad sector, a permission refused); every
// other call goes through.
class IniFaults : public platform::FaultInjectingPlatform {
  public:
    IniFaults() : FaultInjectingPlatform(platform::native()) {}
    bool refuse_replace = false;
    int read_errno = 0;

    platform::SysStatus replace_file(const fs::path& from, const fs::path& to) const override {
        if (refuse_replace && to.filename() == "CitizenFX.ini") {
            return std::unexpected(platform::SysError{"replace_file", to.string(), EIO});
        }
        return FaultInjectingPlatform::replace_file(from, to);
    }
    platform::SysResult<std::unique_ptr<platform::FileReader>> open_regular_file(
        const fs::path& p, bool no_follow) const override {
        if (read_errno != 0 && p.filename() == "CitizenFX.ini") {
            return std::unexpected(platform::SysError{"open", p.string(), read_errno});
        }
        return FaultInjectingPlatform::open_regular_file(p, no_follow);
    }
    platform::SysResult<std::string> read_regular_file(const fs::path& p, std::uint64_t limit,
                                                       bool no_follow) const override {
        if (read_errno != 0 && p.filename() == "CitizenFX.ini") {
            return std::unexpected(platform::SysError{"open", p.string(), read_errno});
        }
        return FaultInjectingPlatform::read_regular_file(p, limit, no_follow);
    }
};

// The game ended while the program was closed; the next start's first report settles it by
// the policy and says so once; while the answer waits, every report (reloaded, or after a
// restart) names the launch with the same words and offers on its transactions what the
// commands then accept; the session dialog's answer settles the whole launch and the next
// apply works.
TEST(SessionDecision, AGameThatEndedWhileTheProgramWasClosed) {
    struct Case {
        RestorePolicy policy;
        bool rewritten;
        std::string resolution;
        Json stopped;
        bool pending;
        std::string_view ini;  // once the end is settled
        bool pack_applied;
        std::string answer;  // the session dialog's, when it waits
    };
    const std::vector<Case> cases = {
        {RestorePolicy::AskAfterExit, false, "awaiting_decision", nullptr, true, kProfileIni, true,
         "restore"},
        {RestorePolicy::AskAfterExit, true, "awaiting_decision", nullptr, true, kRewritten, true,
         "keep"},
        {RestorePolicy::RestoreAutomatically, false, "restored", nullptr, false, kUserIni, false,
         ""},
        {RestorePolicy::RestoreAutomatically, true, "awaiting_decision", kConflict, true,
         kRewritten, true, "keep"},
        {RestorePolicy::KeepProfile, false, "kept", nullptr, false, kProfileIni, true, ""},
        {RestorePolicy::KeepProfile, true, "kept", nullptr, false, kRewritten, true, ""},
    };
    for (const Case& c : cases) {
        const std::string policy(restore_policy_text(c.policy));
        SCOPED_TRACE(policy + (c.rewritten ? ", CitizenFX.ini rewritten" : ""));
        World w;
        const Launch l = launched_then_closed(w, c.policy);
        ProcessGuard fivem{l.pid};
        if (c.rewritten) testing::write_file(w.ini, kRewritten);
        stop_fivem(l.pid, w.exe);

        // The program starts again: its first report settles the end and says it.
        RecordingHandle page;
        const Json first = report(w, &page);
        EXPECT_EQ(first["activeSession"], Json(nullptr));
        EXPECT_EQ(first["endedSession"], ended_json(l, policy, c.resolution, c.stopped));
        EXPECT_EQ(testing::read_file(w.ini), c.ini);
        EXPECT_EQ(w.mods_target(),
                  c.pack_applied ? w.pack_folder("A") / "mods" : w.native_folder() / "mods");

        const Json expected_pending =
            c.pending ? pending_json(l, policy, c.stopped, l.ids) : Json(nullptr);
        EXPECT_EQ(first["pendingSession"], expected_pending);
        // A reload, and a restart, say the same, and the end only once.
        const Json reloaded = report(w);
        EXPECT_EQ(reloaded["pendingSession"], expected_pending);
        EXPECT_EQ(reloaded["endedSession"], Json(nullptr));
        const AppState fresh = testing::fresh_app_state(w.tmp / "data");
        EXPECT_EQ(bootstrap_payload_json(ok(bootstrap(fresh)))["pendingSession"], expected_pending);
        // The start-up settled it: no event says it a second time.
        EXPECT_EQ(page.count(), 0u);

        if (c.pending) {
            const Json file_item = item_of(reloaded, l.ids[0]);
            const Json pack_item = item_of(reloaded, l.ids[1]);
            // The file the game rewrote blocks the restore; the keep takes both.
            EXPECT_EQ(file_item["rollbackPossible"], !c.rewritten);
            EXPECT_EQ(file_item["keepPossible"], true);
            EXPECT_EQ(pack_item["rollbackPossible"], true);
            if (c.rewritten) {
                const Answer refused = call(
                    w, "resolve_session", Json{{"profileId", l.profile}, {"decision", "restore"}});
                ASSERT_FALSE(refused.ok);
                EXPECT_EQ(refused.value["message"], kConflict + kSessionRestoredNothingTail);
                EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
            }
            const Answer answered =
                call(w, "resolve_session", Json{{"profileId", l.profile}, {"decision", c.answer}});
            ASSERT_TRUE(answered.ok) << answered.value.dump();
            EXPECT_EQ(answered.value.size(), 2u);
            const std::string status = c.answer == "keep" ? "completed" : "rolled_back";
            for (const std::string& id : l.ids) EXPECT_EQ(w.status(id), status);
            EXPECT_EQ(testing::read_file(w.ini), c.answer == "keep" ? c.ini : kUserIni);
        }
        const Json settled = report(w);
        EXPECT_EQ(settled["pendingSession"], Json(nullptr));
        EXPECT_EQ(settled["recovery"], Json::array());
        EXPECT_TRUE(call(w, "apply_profile", Json{{"profileId", l.profile}}).ok);
    }
}

// A row from before the program kept the launch's ids: the launch is the profile's
// unfinished transactions started no later than the session, with the row's first. It
// waits for the answer under "ask" as any other; once answered, a later apply of the same
// profile, unkept, is no part of it and waits for nothing.
TEST(SessionDecision, ARowThatDoesNotKnowItsLaunchFallsBackOnTheProfile) {
    World w;
    const std::string p = w.profile("Alpha", RestorePolicy::AskAfterExit);
    w.capture(p);
    w.pack(p, "A");
    const std::vector<std::string> ids = ok(apply_profile(w.state, p)).transaction_ids;
    for (const std::string& id : ids) ok(begin_session_by_kind(w.state, id));
    const SessionRecord row =
        ok(track_session(w.state.database, p, ids.at(0), 4242u, w.tmp / "never-ran" / "FiveM.exe"));

    const Json first = report(w);
    EXPECT_EQ(first["endedSession"]["resolution"], "awaiting_decision");
    EXPECT_EQ(first["pendingSession"]["sessionId"], row.id);
    EXPECT_EQ(first["pendingSession"]["transactionIds"], Json(ids));
    ASSERT_TRUE(call(w, "resolve_session", Json{{"profileId", p}, {"decision", "keep"}}).ok);
    EXPECT_EQ(report(w)["pendingSession"], Json(nullptr));

    // The user's own file again, so that the apply has something to write.
    testing::write_file(w.ini, kUserIni);
    const std::vector<std::string> later = ok(apply_profile(w.state, p)).transaction_ids;
    ASSERT_FALSE(later.empty());
    const Json after = report(w);
    EXPECT_EQ(after["pendingSession"], Json(nullptr));
    EXPECT_EQ(after["recovery"].size(), later.size());
}

// The window comes back at the game's end, before the watcher's next check: the report
// settles the session as the watcher would, with the same stop and its reason, and the
// watcher then finds the row closed and says nothing.
TEST(SessionDecision, AReportAtTheGamesEndBeforeTheWatchersCheck) {
    World w;
    const std::string p = w.profile("Alpha", RestorePolicy::RestoreAutomatically);
    w.capture(p);
    w.pack(p, "A");
    RecordingHandle page;
    Ticker ticker;
    const LaunchResult launched =
        ok(launch_profile(w.state, p, commands::event_sink_for(page), ticker.timing()));
    ProcessGuard fivem{static_cast<pid_t>(launched.launch.process_id)};
    const std::vector<std::string>& ids = launched.apply.transaction_ids;
    ASSERT_TRUE(ticker.wait_sleeping(1));
    testing::write_file(w.ini, kRewritten);
    stop_fivem(fivem.pid, w.exe);

    const Json first = report(w, &page);
    EXPECT_EQ(first["endedSession"]["resolution"], "awaiting_decision");
    EXPECT_EQ(first["endedSession"]["restoreStopped"], kConflict);
    EXPECT_EQ(first["pendingSession"]["restorePolicy"], "restore_automatically");
    EXPECT_EQ(first["pendingSession"]["restoreStopped"], kConflict);
    EXPECT_EQ(first["pendingSession"]["transactionIds"], Json(ids));

    ticker.tick();
    ASSERT_TRUE(eventually([&] { return !session_watched(launched.session.id); }));
    EXPECT_EQ(page.count(), 0u);
    const Json again = report(w);
    EXPECT_EQ(again["pendingSession"], first["pendingSession"]);
    EXPECT_EQ(again["endedSession"], Json(nullptr));
    EXPECT_EQ(testing::read_file(w.ini), kRewritten);
    EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
    ASSERT_TRUE(call(w, "resolve_session", Json{{"profileId", p}, {"decision", "keep"}}).ok);
    EXPECT_TRUE(call(w, "apply_profile", Json{{"profileId", p}}).ok);
}

// Two watchers for one row (a launch's own and one a report started, or two that raced):
// whichever closes the row says the end; the other finds it closed and is silent.
TEST(SessionDecision, TwoWatchersForOneRowSayTheEndOnce) {
    World w;
    const Launch l = launched_then_closed(w, RestorePolicy::KeepProfile);
    ProcessGuard fivem{l.pid};
    stop_fivem(l.pid, w.exe);

    std::mutex mutex;
    std::vector<Json> events;
    const SessionEventSink sink = [&](std::string_view, const nlohmann::ordered_json& payload) {
        std::lock_guard<std::mutex> hold(mutex);
        events.push_back(payload);
    };
    WatchTiming timing;
    timing.interval = std::chrono::milliseconds(0);
    timing.sleep = [](std::chrono::milliseconds) {};
    const auto watch = [&] {
        watch_fivem_session(sink, watched_open_session(w.state, l.session), timing);
    };
    std::thread first(watch);
    std::thread second(watch);
    first.join();
    second.join();
    // And one started after the end.
    watch();

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], ended_json(l, "keep_profile", "kept", nullptr));
    for (const std::string& id : l.ids) EXPECT_EQ(w.status(id), "completed");
    const Json after = report(w);
    EXPECT_EQ(after["endedSession"], Json(nullptr));
    EXPECT_EQ(after["pendingSession"], Json(nullptr));
    EXPECT_TRUE(call(w, "apply_profile", Json{{"profileId", l.profile}}).ok);
}

// The start-up restore proves the whole launch, undoes the pack, then cannot replace
// CitizenFX.ini. It says what it restored and what it did not; the report, judged after the
// settlement, offers on the file what the commands accept (the restore, not the keep of a
// launch half undone); once the file can be written the restore ends it.
TEST(SessionDecision, ARestoreThatStopsAfterItsProofSaysWhatItDid) {
    World w;
    const Launch l = launched_then_closed(w, RestorePolicy::RestoreAutomatically);
    ProcessGuard fivem{l.pid};
    stop_fivem(l.pid, w.exe);

    IniFaults faults;
    faults.refuse_replace = true;
    Json first;
    {
        platform::ScopedPlatform installed(faults);
        first = report(w);
    }
    const Json stopped = first["endedSession"]["restoreStopped"];
    ASSERT_TRUE(stopped.is_string()) << first["endedSession"].dump();
    const std::string tail = std::string(kSessionRestoredSoFar) +
                             "le pack visuel (mods, plugins)." + kSessionNotRestoredYet +
                             "CitizenFX.ini." + kSessionRestoreWayOn;
    EXPECT_TRUE(stopped.get<std::string>().ends_with(tail)) << stopped;
    EXPECT_EQ(stopped.get<std::string>().find("Rien n’a été restauré"), std::string::npos);
    EXPECT_EQ(first["endedSession"]["resolution"], "awaiting_decision");
    // The pack is rolled back: the report says so, whatever the texts.
    EXPECT_EQ(first["pendingSession"],
              pending_json(l, "restore_automatically", stopped, {l.ids[0]}, true));
    // On disk: the pack is undone, the file is still the profile's.
    EXPECT_EQ(w.mods_target(), w.native_folder() / "mods");
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
    EXPECT_EQ(w.status(l.ids[1]), "rolled_back");

    const Json item = item_of(first, l.ids[0]);
    EXPECT_EQ(item["rollbackPossible"], true);
    EXPECT_EQ(item["keepPossible"], false);
    // What the report offers is what the commands accept: the keep is refused and keeps
    // nothing, the restore goes on where it stopped.
    const Answer keep =
        call(w, "resolve_session", Json{{"profileId", l.profile}, {"decision", "keep"}});
    EXPECT_FALSE(keep.ok) << keep.value.dump();
    EXPECT_NE(w.status(l.ids[0]), "completed");
    // The file changed meanwhile: the restore is blocked, and says that the pack was
    // restored already rather than that « Conserver » keeps the profile applied.
    testing::write_file(w.ini, kRewritten);
    const Answer blocked =
        call(w, "resolve_session", Json{{"profileId", l.profile}, {"decision", "restore"}});
    ASSERT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.value["message"], kConflict + kSessionRestoredNothingMoreTail);
    EXPECT_EQ(w.mods_target(), w.native_folder() / "mods");
    testing::write_file(w.ini, kProfileIni);
    const Answer restore =
        call(w, "resolve_session", Json{{"profileId", l.profile}, {"decision", "restore"}});
    ASSERT_TRUE(restore.ok) << restore.value.dump();
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
    EXPECT_EQ(report(w)["pendingSession"], Json(nullptr));
    EXPECT_TRUE(call(w, "apply_profile", Json{{"profileId", l.profile}}).ok);
}

// A proof that cannot be made is a blocker named with its cause: CitizenFX.ini unreadable
// (a read error, a permission refused) or a file journal its snapshot contradicts. The
// start-up restore undoes nothing of the launch and says why; the report offers the keep of
// both and no restore, the session dialog's restore is refused without a change, its keep
// takes the whole launch, and the next apply works.
TEST(SessionDecision, AProofThatMeetsAnErrorUndoesNothingOfTheLaunch) {
    struct Case {
        std::string name;
        int read_errno;
        bool contradicted;
    };
    for (const Case& c :
         {Case{"a read error", EIO, false}, Case{"a permission refused", EACCES, false},
          Case{"a journal its snapshot contradicts", 0, true}}) {
        SCOPED_TRACE(c.name);
        World w;
        const Launch l = launched_then_closed(w, RestorePolicy::RestoreAutomatically);
        ProcessGuard fivem{l.pid};
        stop_fivem(l.pid, w.exe);
        if (c.contradicted) {
            const fs::path journal =
                w.state.paths.recovery / "transactions" / l.ids[0] / "journal.json";
            Json j = Json::parse(testing::read_file(journal));
            j["operations"][0]["targetRelative"] = "other.ini";
            testing::write_file(journal, j.dump(2));
        }
        IniFaults faults;
        faults.read_errno = c.read_errno;
        {
            platform::ScopedPlatform installed(faults);
            const Json first = report(w);
            const Json stopped = first["endedSession"]["restoreStopped"];
            ASSERT_TRUE(stopped.is_string()) << first["endedSession"].dump();
            EXPECT_NE(
                stopped.get<std::string>().find(c.contradicted ? "other.ini" : "CitizenFX.ini"),
                std::string::npos)
                << stopped;
            EXPECT_EQ(first["endedSession"]["resolution"], "awaiting_decision");
            EXPECT_EQ(first["pendingSession"],
                      pending_json(l, "restore_automatically", stopped, l.ids));
            const Json item = item_of(first, l.ids[0]);
            EXPECT_EQ(item["rollbackPossible"], false);
            EXPECT_EQ(item["keepPossible"], true);
            EXPECT_FALSE(item["restoreBlockers"].empty());
            // Nothing of the launch undone, by the start-up nor by the dialog's restore.
            const Answer restore =
                call(w, "resolve_session", Json{{"profileId", l.profile}, {"decision", "restore"}});
            EXPECT_FALSE(restore.ok);
            EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
            for (const std::string& id : l.ids) EXPECT_EQ(w.status(id), "session_active");
            const Answer keep =
                call(w, "resolve_session", Json{{"profileId", l.profile}, {"decision", "keep"}});
            ASSERT_TRUE(keep.ok) << keep.value.dump();
            for (const std::string& id : l.ids) EXPECT_EQ(w.status(id), "completed");
        }
        EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
        EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
        EXPECT_EQ(report(w)["pendingSession"], Json(nullptr));
        EXPECT_TRUE(call(w, "apply_profile", Json{{"profileId", l.profile}}).ok);
    }
}

// The start-up keep: the file is kept, then the database refuses the pack's row (another
// writer holds it). The end says what was kept and what was not; once the database is free
// the next report brings the row in line with its journal and nothing waits any more.
TEST(SessionDecision, AKeepThatStopsAfterItsProofSaysWhatItKept) {
    World w;
    const Launch l = launched_then_closed(w, RestorePolicy::KeepProfile);
    ProcessGuard fivem{l.pid};
    stop_fivem(l.pid, w.exe);
    {
        Connection c = ok(w.state.database.connect());
        ok(c.execute("CREATE TRIGGER busy BEFORE UPDATE ON transactions WHEN OLD.id = '" +
                     l.ids[1] + "' BEGIN SELECT RAISE(ABORT, 'database is locked'); END"));
    }
    const Json first = report(w);
    const Json stopped = first["endedSession"]["restoreStopped"];
    ASSERT_TRUE(stopped.is_string()) << first["endedSession"].dump();
    const std::string tail = std::string(kSessionKeptSoFar) + "CitizenFX.ini." +
                             kSessionNotKeptYet + "le pack visuel (mods, plugins)." +
                             kSessionKeepWayOn;
    EXPECT_TRUE(stopped.get<std::string>().ends_with(tail)) << stopped;
    EXPECT_EQ(first["endedSession"]["resolution"], "awaiting_decision");
    EXPECT_EQ(first["pendingSession"]["transactionIds"], Json(std::vector<std::string>{l.ids[1]}));
    EXPECT_EQ(first["pendingSession"]["restoreStopped"], stopped);
    EXPECT_EQ(first["pendingSession"]["partlyRestored"], false);
    // Nothing of FiveM's was undone.
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
    EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
    EXPECT_EQ(w.status(l.ids[0]), "completed");
    {
        Connection c = ok(w.state.database.connect());
        ok(c.execute("DROP TRIGGER busy"));
    }
    const Answer keep =
        call(w, "resolve_session", Json{{"profileId", l.profile}, {"decision", "keep"}});
    EXPECT_TRUE(keep.ok) << keep.value.dump();
    const Json settled = report(w);
    EXPECT_EQ(settled["pendingSession"], Json(nullptr));
    EXPECT_EQ(settled["recovery"], Json::array());
    EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
    EXPECT_TRUE(call(w, "apply_profile", Json{{"profileId", l.profile}}).ok);
}

// Another writer holds the database as the game ends under "keep the profile": the
// watcher's keep cannot record its first row, nor can the row be closed; the watcher says
// nothing yet and looks again. Once the database is free it ends the keep (the journal the
// refused write left ahead of its row only has its row brought in line) and says "kept",
// which is what the disk and the rows then show.
TEST(SessionDecision, ADatabaseHeldByAnotherWriterDuringTheWatchersKeep) {
    World w;
    const std::string p = w.profile("Alpha", RestorePolicy::KeepProfile);
    w.capture(p);
    w.pack(p, "A");
    RecordingHandle page;
    Ticker ticker;
    const LaunchResult launched =
        ok(launch_profile(w.state, p, commands::event_sink_for(page), ticker.timing()));
    ProcessGuard fivem{static_cast<pid_t>(launched.launch.process_id)};
    const std::vector<std::string>& ids = launched.apply.transaction_ids;
    ASSERT_TRUE(ticker.wait_sleeping(1));
    stop_fivem(fivem.pid, w.exe);
    {
        Connection writer = ok(w.state.database.connect());
        ok(writer.exec("BEGIN EXCLUSIVE"));
        ticker.tick();
        // The keep and the close each waited for the database, then gave up: the row stays
        // open and nothing is said.
        ASSERT_TRUE(ticker.wait_sleeping(2));
        EXPECT_EQ(page.count(), 0u);
        ok(writer.exec("ROLLBACK"));
    }
    EXPECT_FALSE(ok(select_session(w.state.database, launched.session.id)).ended_at);
    ticker.tick();
    auto event = page.wait_event(1);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->second["resolution"], "kept");
    EXPECT_EQ(event->second["restoreStopped"], Json(nullptr));
    for (const std::string& id : ids) EXPECT_EQ(w.status(id), "completed");
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
    EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
    const Json after = report(w);
    EXPECT_EQ(after["pendingSession"], Json(nullptr));
    EXPECT_EQ(after["recovery"], Json::array());
    EXPECT_TRUE(call(w, "apply_profile", Json{{"profileId", p}}).ok);
}

}  // namespace
}  // namespace tarvels::session_decision
