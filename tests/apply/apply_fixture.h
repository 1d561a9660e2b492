// A whole local installation for the apply, launch and session tests: a fresh data folder
// with a migrated database, a FiveM folder holding FiveM.app with its CitizenFX.ini and the
// user's own `mods` and `plugins`, a real compiled program copied as FiveM.exe, a
// visual-pack root, and the settings that name them; plus a page-handle double that
// records events and an injected sleep that the test advances one interval at a time.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/citizenfx/capture.h"
#include "apply/watcher.h"
#include "commands/dispatcher.h"
#include "db/app_state.h"
#include "db/database.h"
#include "launch/fivem_process.h"
#include "lib/error.h"
#include "platform/platform.h"
#include "profiles/profile_store.h"
#include "settings/settings.h"
#include "support/log.h"
#include "testing/app_state.h"
#include "testing/eventually.h"
#include "testing/keys.h"
#include "testing/processes.h"
#include "testing/results.h"
#include "testing/temp_dir.h"
#include "visual_packs/visual_pack_registry.h"

namespace tarvels::applytest {

namespace fs = std::filesystem;
using testing::err;
using testing::ok;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using testing::eventually;
using testing::keys;

// What a test's user does with what the recovery list offers before the next apply.
enum class Settle { Nothing, Keep, Restore };

inline constexpr std::string_view kUserIni = "[Game]\nSavedBuildNumber=3095\n";
inline constexpr std::string_view kProfileIni =
    "[Game]\nSavedBuildNumber=2944\nUpdateChannel=beta\n";

struct World {
    testing::TempDir tmp;
    AppState state;
    fs::path fivem;  // the configured FiveM folder
    fs::path app;    // its FiveM.app
    fs::path ini;
    fs::path exe;  // the compiled stand-in, as FiveM.exe
    fs::path packs;

    World() {
        state = testing::fresh_app_state(tmp / "data");
        fivem = tmp / "FiveM";
        app = fivem / "FiveM.app";
        ini = app / "CitizenFX.ini";
        fs::create_directories(app / "mods");
        fs::create_directories(app / "plugins");
        testing::write_file(app / "mods" / "user.rpf", "user mod");
        testing::write_file(ini, kUserIni);
        fs::create_directories(tmp / "Game");
        exe = tmp / "Game" / "FiveM.exe";
        fs::copy_file(TARVELS_SLEEPER, exe);
        fs::permissions(exe, fs::perms::owner_all);
        packs = tmp / "packs";
        fs::create_directories(packs);

        AppSettings settings = default_settings();
        settings.fivem_executable = exe;
        settings.fivem_data_directory = fivem;
        settings.visual_pack_root = packs;
        ok(persist_settings(state.database, settings));
    }

    std::string profile(std::string name, RestorePolicy policy = RestorePolicy::AskAfterExit,
                        std::optional<std::string> target = std::nullopt) const {
        ProfileInput input;
        input.name = std::move(name);
        input.restore_policy = policy;
        input.server_target = std::move(target);
        return ok(insert_profile(state.database, input)).id;
    }

    // The profile captures kProfileIni; the file then goes back to the user's own content.
    void capture(const std::string& profile_id) const {
        testing::write_file(ini, kProfileIni);
        ok(capture_citizenfx(state, profile_id, ini));
        testing::write_file(ini, kUserIni);
    }

    // A pack folder holding `mods` and `plugins`, registered and assigned to the profile.
    std::string pack(const std::string& profile_id, const std::string& name) const {
        const fs::path root = tmp / "pack-folders" / name;
        fs::create_directories(root / "mods");
        fs::create_directories(root / "plugins");
        const std::string id = ok(register_visual_pack(state.database, name, root, false)).id;
        ok(set_profile_visual_pack(state.database, profile_id, id));
        return id;
    }
    fs::path pack_folder(const std::string& name) const { return tmp / "pack-folders" / name; }
    fs::path native_folder() const { return packs / "native"; }

    // Where FiveM.app's `mods` points now (empty when it is no link).
    fs::path mods_target() const {
        std::error_code ec;
        fs::path target = fs::read_symlink(app / "mods", ec);
        return ec ? fs::path() : target;
    }

    std::string text(std::string_view sql, const std::string& arg) const {
        Connection c = ok(state.database.connect());
        auto value = ok(c.query_one(
            sql, [](Statement& row) { return row.column_optional_text(0); }, arg));
        if (!value) return "<no row>";
        return value->value_or("<null>");
    }
    std::string status(const std::string& transaction_id) const {
        return text("SELECT status FROM transactions WHERE id = ?1", transaction_id);
    }
    std::string journal_kind(const std::string& transaction_id) const {
        const std::string journal = testing::read_file(state.paths.recovery / "transactions" /
                                                       transaction_id / "journal.json");
        const Json doc = Json::parse(journal);
        return doc.contains("journalKind") ? doc["journalKind"].get<std::string>() : "files";
    }
    std::int64_t count(std::string_view sql) const {
        Connection c = ok(state.database.connect());
        return ok(c.query_one(sql, [](Statement& row) { return row.column_int64(0); }))
            .value_or(-1);
    }
};

// Every file the user owns in FiveM's folder and in the visual-pack root (the native pack
// included), by name and bytes, wherever it lies now. Links are not followed; the profile's
// CitizenFX.ini is not the user's to keep.
inline std::multiset<std::string> user_files(const World& w) {
    std::multiset<std::string> out;
    for (const fs::path& root : {w.app, w.packs}) {
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!fs::is_regular_file(fs::symlink_status(e.path()))) continue;
            if (e.path() == w.ini) continue;
            out.insert(e.path().filename().string() + "=" + testing::read_file(e.path()));
        }
    }
    return out;
}

// What FiveM finds at `mods` or `plugins`: "-> <target>" for a link (resolving or not), "dir"
// for a real folder, "missing" for nothing.
inline std::string fivem_entry(const World& w, const std::string& name) {
    const fs::path p = w.app / name;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (fs::is_symlink(st)) return "-> " + fs::read_symlink(p).string();
    if (fs::is_directory(st)) return "dir";
    return fs::exists(st) ? "other" : "missing";
}

// Ends a started FiveM stand-in and waits until no process of that executable is left and
// the process itself is gone: while it exits, its program can no longer be read, yet it is
// still listed under its name, and the session it was launched for still counts it.
inline void stop_fivem(pid_t pid, const fs::path& exe) {
    testing::kill_if_under(pid, exe, SIGTERM);
    if (!eventually(
            [&] { return !is_fivem_running(exe) && !platform::os().process_exists(pid); })) {
        throw std::runtime_error("FiveM stand-in did not end");
    }
}

// Starts the FiveM stand-in as the user would, and waits until the process list shows it.
inline pid_t start_fivem_by_hand(const fs::path& exe) {
    auto pid = platform::os().spawn_detached(exe, {}, std::nullopt);
    if (!pid) throw std::runtime_error("cannot start the FiveM stand-in");
    if (!eventually([&] { return is_fivem_running(exe); })) {
        throw std::runtime_error("FiveM stand-in not seen");
    }
    return *pid;
}

// Kills a started process at the end of a test whatever happened.
using testing::ProcessGuard;

// The shell's handle as a test double: records every event.
class RecordingHandle : public commands::AppHandle {
  public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.emplace_back(std::string(event), payload);
        changed_.notify_all();
    }
    // The n-th event (1-based), waiting for it up to the deadline.
    std::optional<std::pair<std::string, Json>> wait_event(
        std::size_t n, std::chrono::milliseconds deadline = 20s) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!changed_.wait_for(hold, deadline, [&] { return events_.size() >= n; })) {
            return std::nullopt;
        }
        return events_[n - 1];
    }
    std::size_t count() {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, Json>> events_;
};

// The watcher's sleep, injected: each sleep records the interval asked for and waits until
// the test grants one more tick.
class Ticker {
  public:
    WatchTiming timing() const {
        auto s = state_;
        return WatchTiming{2000ms, [s](std::chrono::milliseconds d) {
                               std::unique_lock<std::mutex> hold(s->mutex);
                               s->asked.push_back(d);
                               s->changed.notify_all();
                               s->changed.wait(hold, [&] { return s->granted >= s->asked.size(); });
                           }};
    }
    // Waits until the watcher is in its n-th sleep.
    bool wait_sleeping(std::size_t n) const {
        std::unique_lock<std::mutex> hold(state_->mutex);
        return state_->changed.wait_for(hold, 20s, [&] { return state_->asked.size() >= n; });
    }
    void tick() const {
        std::lock_guard<std::mutex> hold(state_->mutex);
        ++state_->granted;
        state_->changed.notify_all();
    }
    std::vector<std::chrono::milliseconds> asked() const {
        std::lock_guard<std::mutex> hold(state_->mutex);
        return state_->asked;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::chrono::milliseconds> asked;
        std::size_t granted = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The program's own log, written into a folder of this test program (one for the whole
// program, installed at the first call).
inline const fs::path& log_folder() {
    // Destroyed at exit in reverse order: the writer stops (later lines are dropped), then
    // the folder goes.
    static testing::TempDir folder;
    static LogGuard guard = [] {
        auto started = start_daily_log(folder.path(), "tarvels.log");
        if (!started) throw std::runtime_error(started.error());
        install_default_logger(started->logger());
        return std::move(*started);
    }();
    (void)guard;
    return folder.path();
}

inline std::string log_text() {
    std::string all;
    for (const auto& entry : fs::directory_iterator(log_folder())) {
        all += testing::read_file(entry.path());
    }
    return all;
}

// A call through the program's dispatcher, as the page makes it.
struct Answer {
    bool ok;
    Json value;
};
inline Answer call(const World& w, std::string name, Json args,
                   commands::AppHandle* app = nullptr) {
    std::optional<commands::InvokeReply> reply;
    commands::InvokeCall c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.state = &w.state;
    c.app = app;
    c.reply = [&](commands::InvokeReply r) { reply = std::move(r); };
    if (!commands::invoke_handler(std::move(c))) throw std::runtime_error("unknown command");
    if (!reply) throw std::runtime_error("no reply");
    Json value;
    try {
        value = Json::parse(reply->json);
    } catch (...) {
        value = reply->json;
    }
    return {reply->ok, std::move(value)};
}

// Rows about real permissions run as this unprivileged user, since root ignores them.
inline constexpr uid_t kNobody = 65534;

// Gives `tree` and everything in it to kNobody. False when that user could not reach it (a
// folder above it it may not pass) or it could not be given: the row is then skipped.
inline bool hand_over_to_nobody(const fs::path& tree) {
    for (fs::path p = tree.parent_path(); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (p == p.root_path()) break;
    }
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return false;
    }
    return ::chown(tree.c_str(), kNobody, kNobody) == 0;
}

// Records what went wrong in an unprivileged row.
using Check = std::function<void(bool good, const std::string& what)>;

// Runs `row` as kNobody in a child process that dies with the test and is bounded by a
// deadline; the child reports through the file `report`. Returns what went wrong ("" when
// nothing), or nothing when the child could not become that user (the row is then skipped).
inline std::optional<std::string> run_as_nobody(const fs::path& report,
                                                const std::function<void(const Check&)>& row) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return "the unprivileged row could not be started";
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(3);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(4);
        }
        std::string failures;
        try {
            row([&](bool good, const std::string& what) {
                if (!good) failures += what + "\n";
            });
        } catch (const std::exception& e) {
            failures += e.what();
        }
        testing::write_file(report, failures);
        ::_exit(failures.empty() ? 0 : 1);
    }
    int status = 0;
    if (!eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return "the unprivileged row did not end";
    }
    if (!WIFEXITED(status))
        return "the unprivileged row ended with status " + std::to_string(status);
    if (WEXITSTATUS(status) == 4) return std::nullopt;
    if (WEXITSTATUS(status) == 0) return std::string();
    return fs::exists(report) ? testing::read_file(report) : "the unprivileged row failed";
}

// Three profiles (a pack, a captured file, both) and the commands the page calls, by name,
// with the report's one recovery item checked against the list.
struct CommandBench {
    World w;
    std::string packed = w.profile("Pack");
    std::string filed = w.profile("Fichier");
    std::string both = w.profile("Les deux");

    CommandBench() {
        w.pack(packed, "A");
        w.capture(filed);
        w.capture(both);
        w.pack(both, "B");
    }
    Answer command(std::string name, Json args = Json::object()) const {
        return call(w, std::move(name), std::move(args));
    }
    std::vector<std::string> apply(const std::string& profile) const {
        const Answer a = command("apply_profile", Json{{"profileId", profile}});
        if (!a.ok) throw std::runtime_error("apply refused: " + a.value.dump());
        std::vector<std::string> ids;
        for (const Json& id : a.value.at("transactionIds")) ids.push_back(id.get<std::string>());
        return ids;
    }
    Answer keep(const std::string& id) const {
        return command("keep_transaction", Json{{"transactionId", id}});
    }
    Answer restore(const std::string& id) const {
        return command("recover_transaction", Json{{"transactionId", id}});
    }
    fs::path folder(const std::string& id) const {
        return w.state.paths.recovery / "transactions" / id;
    }
    fs::path journal(const std::string& id) const { return folder(id) / "journal.json"; }
    Json journal_json(const std::string& id) const {
        return Json::parse(testing::read_file(journal(id)));
    }
    void edit_journal(const std::string& id, const std::function<void(Json&)>& edit) const {
        Json doc = journal_json(id);
        edit(doc);
        testing::write_file(journal(id), doc.dump(2));
    }
    void sql(const std::string& statement) const {
        Connection c = ok(w.state.database.connect());
        ok(c.execute(statement));
    }
    fs::path lock() const { return w.state.paths.recovery / "mutation.lock"; }
    // The one item of the report, checked against the list.
    Json item() const {
        const Answer report = command("bootstrap");
        EXPECT_TRUE(report.ok) << report.value.dump();
        const Answer listed = command("list_recovery");
        EXPECT_TRUE(listed.ok) << listed.value.dump();
        EXPECT_EQ(report.value["recovery"], listed.value);
        EXPECT_EQ(listed.value.size(), 1u) << listed.value.dump();
        return listed.value.empty() ? Json::object() : listed.value.at(0);
    }
    void next_apply_works(const std::string& profile) const {
        const Answer report = command("bootstrap");
        EXPECT_TRUE(report.ok) << report.value.dump();
        EXPECT_EQ(report.value["recovery"], Json::array());
        const Answer applied = command("apply_profile", Json{{"profileId", profile}});
        EXPECT_TRUE(applied.ok) << applied.value.dump();
        EXPECT_FALSE(fs::exists(fs::symlink_status(lock())));
    }
};

}  // namespace tarvels::applytest
