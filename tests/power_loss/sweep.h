// What the sweeps of this folder share: the kill sweep (the run killed before each of its
// disk changes, and, when asked, just after each database commit too), the restart that
// takes the way each recovery item offers, the promises journals and rows keep at any
// moment, and two starting points: a file apply left "applying" by a crash, and a launch of
// a profile with a CitizenFX.ini and a visual pack.
#pragma once

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/citizenfx/capture.h"
#include "apply/apply.h"
#include "apply/bootstrap.h"
#include "apply/recovery_commands.h"
#include "junctions/junction_fixture.h"
#include "reboot.h"
#include "settings/settings.h"
#include "support/json.h"
#include "testing/crash.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/journal.h"
#include "transactions/status.h"
#include "transactions/txn_fixture.h"
#include "visual_packs/visual_pack_registry.h"
#include "visual_packs/visual_pack_step.h"

namespace tarvels::plt {

namespace fs = std::filesystem;

// Called by this program's fsync and fdatasync (unflushed.cpp) with the descriptor, before
// they return: SQLite flushes its write-ahead log at each commit, after writing it.
inline std::atomic<void (*)(int fd)> before_flush{nullptr};

namespace kill_steps {
// The step to die at and the steps met so far, in the killed child only.
inline std::atomic<int> target{0};
inline std::atomic<int> seen{0};

inline void step() {
    if (++seen == target) ::raise(SIGKILL);
}

// A flush of the database's write-ahead log: the commit it ends is written, so a process
// killed now leaves it committed for the next one to open.
inline void at_flush(int fd) {
    char link[64];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return;
    if (std::string_view(path, static_cast<std::size_t>(n)).ends_with(".sqlite-wal")) step();
}
}  // namespace kill_steps

// Kills the calling process before its k-th step: a disk change through `fip`, and with
// `commits` also each database commit (just after it is written, which a killed process
// cannot undo).
inline void kill_at_step(platform::FaultInjectingPlatform& fip, int k, bool commits) {
    kill_steps::seen = 0;
    kill_steps::target = k;
    fip.before_each_change([](platform::Op, const fs::path&, int) { kill_steps::step(); });
    if (commits) before_flush = &kill_steps::at_flush;
}

// Runs the scene's sequence in a child killed at its k-th step, for k = first, first + 1, …
// until it runs to its end (or k passes `last`: a long sequence is swept by several tests,
// each well inside a test's bound); after each kill, and after the end, the scene's checks,
// which start the program again. Prints and returns how many kills it made; stops at the
// first kill whose checks fail.
template <class S>
int kill_sweep(const std::string& name, bool commits = false, int first = 1, int last = 1000) {
    int kills = 0;
    for (int k = first; k <= last; ++k) {
        S s;
        const bool killed = testing::run_killed_in_child(
            k,
            [k, commits](platform::FaultInjectingPlatform& fip) { kill_at_step(fip, k, commits); },
            [&] { return s.run(); });
        SCOPED_TRACE((killed ? "killed at step " : "ran to its end, k ") + std::to_string(k));
        const ::testing::TestResult& result =
            *::testing::UnitTest::GetInstance()->current_test_info()->result();
        const int parts = result.total_part_count();
        s.reboot_and_check();
        if (!killed) break;
        ++kills;
        bool broken = false;
        for (int i = parts; i < result.total_part_count(); ++i) {
            broken = broken || result.GetTestPartResult(i).failed();
        }
        if (broken) break;  // the first broken state says enough
    }
    std::cout << "[kill] " << name << " (from step " << first << "): " << kills << " kills"
              << std::endl;
    return kills;
}

// Boots over `data` and takes, last first, the way each item of the report offers: the
// restore where offered (`prefer_keep` false), else the keep; an item that offers neither
// has no way on. Every command taken must be accepted, and one not offered refused (a
// refused restore may record its conflict, which the keep then accepts). Afterwards nothing
// is left unfinished and no lock file stays. `check` sees each item before its way is taken.
inline AppState reboot_taking_offers(const fs::path& data, bool prefer_keep,
                                     const std::function<void(const RecoveryItem&)>& check = {}) {
    AppState state = testing::fresh_app_state(data);
    const BootstrapPayload boot = testing::ok(bootstrap(state));
    const std::vector<RecoveryItem> items = testing::ok(list_recovery(state));
    EXPECT_EQ(items.size(), boot.recovery.size());
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        SCOPED_TRACE(it->transaction_id);
        if (check) check(*it);
        EXPECT_TRUE(it->rollback_possible || it->keep_possible) << "an item with no way on";
        if (!it->keep_possible) {
            EXPECT_FALSE(keep_by_kind(state, it->transaction_id).has_value())
                << "a keep not offered is accepted";
        }
        if (!it->rollback_possible) {
            EXPECT_FALSE(recover_by_kind(state, it->transaction_id).has_value())
                << "a restore not offered is accepted";
        }
        const bool keep = it->keep_possible && (prefer_keep || !it->rollback_possible);
        if (keep) {
            auto kept = keep_by_kind(state, it->transaction_id);
            EXPECT_TRUE(kept.has_value())
                << "the offered keep is refused: " << (kept ? "" : debug_text(kept.error()));
        } else if (it->rollback_possible) {
            auto back = recover_by_kind(state, it->transaction_id);
            EXPECT_TRUE(back.has_value())
                << "the offered restore is refused: " << (back ? "" : debug_text(back.error()));
        }
        testing::ok(bootstrap(state));
    }
    EXPECT_TRUE(testing::ok(list_recovery(state)).empty()) << "a transaction stays unfinished";
    EXPECT_FALSE(fs::exists(fs::symlink_status(state.paths.recovery / "mutation.lock")))
        << "the lock file stays";
    return state;
}

// The status a journal file holds, when it parses as an object with a status of ours.
inline std::optional<TransactionStatus> journal_file_status(const fs::path& journal) {
    if (!fs::is_regular_file(fs::symlink_status(journal))) return std::nullopt;
    auto doc = parse_strict(testing::read_file(journal));
    if (!doc || !doc->is_object() || !doc->contains("status") || !(*doc)["status"].is_string()) {
        return std::nullopt;
    }
    return known_status((*doc)["status"].get<std::string>());
}

// What the journals and rows under `recovery` and in `database` promise at any moment:
// every journal.json of a transaction folder parses (but `damaged_id`'s, which the scene
// damaged on purpose); no row is ahead of its journal, a finished row says what its journal
// says, and no row is "failed" while its journal is still in place. With `settled` (after a
// restart took every way on) every row whose journal is in place says what it says.
inline void expect_records_sound(const fs::path& recovery, const fs::path& database,
                                 const std::string& damaged_id = {}, bool settled = false) {
    const fs::path transactions = recovery / "transactions";
    if (fs::exists(transactions)) {
        for (const auto& folder : fs::directory_iterator(transactions)) {
            const std::string id = folder.path().filename().string();
            if (id == damaged_id || !fs::is_directory(fs::symlink_status(folder.path()))) continue;
            const fs::path journal = folder.path() / "journal.json";
            if (!fs::is_regular_file(fs::symlink_status(journal))) continue;
            const std::string bytes = testing::read_file(journal);
            EXPECT_TRUE(parse_strict(bytes).has_value())
                << "the journal of " << id << " does not parse: " << bytes.size() << " bytes";
        }
    }

    DatabaseFile file = testing::ok(open_database(database));
    Connection c = testing::ok(file.connect());
    std::vector<std::pair<std::string, std::string>> rows;
    testing::ok(c.for_each_row("SELECT id, status FROM transactions", [&](Statement& s) -> Status {
        rows.emplace_back(testing::ok(s.column_text(0)), testing::ok(s.column_text(1)));
        return {};
    }));
    for (const auto& [id, status] : rows) {
        SCOPED_TRACE("row " + id + " " + status);
        const fs::path journal = transactions / id / "journal.json";
        const auto row = known_status(status);
        ASSERT_TRUE(row.has_value());
        if (*row == TransactionStatus::Failed) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(journal)))
                << "closed \"failed\" while its journal is still in place";
            continue;
        }
        if (id == damaged_id) continue;
        if (auto j = journal_file_status(journal)) {
            EXPECT_LE(transaction_progress(*row), transaction_progress(*j))
                << "the row is ahead of its journal, which says " << transaction_status_text(*j);
            if (is_finished(*row) || settled) {
                EXPECT_EQ(*row, *j);
            }
        }
    }
}

// A file transaction left "applying" by a crash after it wrote a.ini, in a data folder the
// program's state opens.
struct CrashLeftFiles {
    txntest::EngineFolder d;
    std::string id;
    AppState state = testing::fresh_app_state(d.paths.root);
    // Stored before the cut, as a profile's content is.
    std::string next_object = d.object("a-next");

    CrashLeftFiles() {
        testing::write_file(d.fivem / "a.ini", "a-old");
        TransactionJournal j =
            testing::ok(apply_transaction(d.manager, std::nullopt, {d.item("a.ini", "a-new")}));
        j.status = TransactionStatus::Applying;
        j.current_step = "applying";
        testing::ok(write_journal(journal_file_path(d.paths.recovery, j.id), j));
        testing::ok(update_transaction_rows(d.database, j));
        id = j.id;
    }
    fs::path root() const { return d.tmp.path(); }
    std::vector<std::string> untouched() const { return {d.database.string()}; }
    bool next_apply(const AppState& s) const {
        const TransactionManager m = new_transaction_manager(clone_app_paths(s.paths), d.database);
        auto next = apply_transaction(m, std::nullopt, {{d.fivem, d.fivem / "a.ini", next_object}});
        EXPECT_TRUE(next.has_value()) << "the next apply fails: " << debug_text(next.error());
        return next.has_value();
    }
};

// A profile with a captured CitizenFX.ini and a visual pack B, applied over the user's own
// CitizenFX.ini and real `mods` and `plugins` (adopted into the native pack), and in a
// session: `launched` holds its file transaction, then its switch.
struct LaunchScene : jtest::Scene {
    static constexpr std::string_view kUserIni = "[Game]\nSavedBuildNumber=3095\n";
    static constexpr std::string_view kProfileIni = "[Game]\nSavedBuildNumber=2944\n";
    static constexpr std::string_view kGameIni = "[Game]\nSavedBuildNumber=3258\n";
    fs::path b = pack("B");
    fs::path ini = fivem_app / "CitizenFX.ini";
    std::vector<std::string> launched;

    LaunchScene() {
        fs::create_directory(link("mods"));
        testing::write_file(link("mods") / "a.asi", "a");
        fs::create_directory(link("plugins"));
        testing::write_file(link("plugins") / "c.dll", "c");
        AppSettings settings = default_settings();
        settings.fivem_data_directory = fs::canonical(tmp / "FiveM");
        settings.visual_pack_root = packs;
        testing::ok(persist_settings(state.database, settings));
        const std::string pack_id =
            testing::ok(register_visual_pack(state.database, "B", b, false)).id;
        testing::write_file(ini, kProfileIni);
        testing::ok(capture_citizenfx(state, profile, ini));
        testing::write_file(ini, kUserIni);
        testing::ok(set_profile_visual_pack(state.database, profile, pack_id));
        launched = testing::ok(apply_profile(state, profile)).transaction_ids;
        EXPECT_EQ(launched.size(), 2u);
        for (const std::string& id : launched) testing::ok(begin_session_by_kind(state, id));
    }
    fs::path root() const { return tmp.path(); }
    std::vector<std::string> untouched() const { return database_files(state); }

    std::string ini_text() const {
        return fs::exists(ini) ? testing::read_file(ini) : std::string("<none>");
    }
    // A file journal of a later apply than the launch (with `completed`, one that ended so).
    bool later_file_transaction(bool completed = false) const {
        for (const std::string& id : journal_ids()) {
            if (id <= launched.back() || !fs::exists(journal_path(id))) continue;
            auto kind = read_journal_kind(state.paths, id);
            if (!kind || *kind != kJournalKindFiles) continue;
            if (!completed ||
                journal_file_status(journal_path(id)) == TransactionStatus::Completed) {
                return true;
            }
        }
        return false;
    }
    // The user's own files, whole, in the native pack.
    void expect_user_folders() const {
        for (const auto& [name, file, bytes] :
             {std::tuple{"mods", "a.asi", "a"}, std::tuple{"plugins", "c.dll", "c"}}) {
            const fs::path native = packs / kNativeFolderName / name / file;
            EXPECT_TRUE(fs::exists(native) && testing::read_file(native) == bytes)
                << "the user's folder is lost: " << jtest::describe_tree(packs / kNativeFolderName);
        }
    }
    void expect_next_apply_works(const AppState& s) const {
        auto again = apply_profile(s, profile);
        EXPECT_TRUE(again.has_value()) << "the next apply fails: " << debug_text(again.error());
        EXPECT_EQ(ini_text(), kProfileIni);
        EXPECT_EQ(at("mods"), points_to(b / "mods"));
        EXPECT_EQ(at("plugins"), points_to(b / "plugins"));
    }
};

}  // namespace tarvels::plt
