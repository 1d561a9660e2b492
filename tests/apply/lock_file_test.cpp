// What recovery and the start-up report do, and whether the user can go on, for each kind
// of lock file left in the recovery folder: a broken or leftover one never locks the user
// out, and a live one is never taken for a leftover. Nor does a command that dies of an
// exception while it holds the lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "apply/apply.h"
#include "apply_fixture.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/mutation_lock.h"

namespace tarvels {
namespace {

using namespace applytest;

void set_mtime(const fs::path& p, std::chrono::hours from_now) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += std::chrono::seconds(from_now).count();
    times[1] = times[0];
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Each kind of lock file left in the recovery folder, judged by both of its judges: the
// recovery of an unfinished transaction, then the start-up report once nothing is
// unfinished. A lock that no one can hold any more never locks the user out; one that a
// running copy of this program may hold is never taken for a leftover. Every row is
// reported, whatever an earlier one gave.
TEST(LockFile, BothJudgesAgreeAndTheUserCanGoOnForEachLeftoverLock) {
    const std::string own_pid = std::to_string(::getpid());
    const testing::RunningCopy copy;
    const std::string copy_pid = std::to_string(copy.pid);
    World stand_in_world;
    ProcessGuard game{start_fivem_by_hand(stand_in_world.exe)};
    const std::string ended = [] {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        int status = 0;
        ::waitpid(child, &status, 0);
        return std::to_string(child);
    }();
    auto lock_at = [](const fs::path& r) { return r / "mutation.lock"; };
    struct Case {
        std::string what;
        std::function<void(const fs::path& recovery)> make;
        bool still_locked;  // a live owner keeps it
    };
    const std::vector<Case> cases = {
        {"not UTF-8", [&](const fs::path& r) { testing::write_file(lock_at(r), "pid=\xff\n"); },
         false},
        {"empty", [&](const fs::path& r) { testing::write_file(lock_at(r), ""); }, false},
        {"a folder", [&](const fs::path& r) { fs::create_directories(lock_at(r) / "x"); }, false},
        {"a FIFO", [&](const fs::path& r) { ::mkfifo(lock_at(r).c_str(), 0600); }, false},
        // A live process still writing its lock: the line sits under a temporary name and
        // the lock path is free.
        {"being written by a live process",
         [](const fs::path& r) {
             testing::write_file(r / ".mutation.lock-0190a000-0000-7000-8000-000000000000.tmp",
                                 "pid=");
         },
         false},
        // What a copied or restored data folder gives: the id of a process of another
        // program, which started long before the copy's time.
        {"naming process 1", [&](const fs::path& r) { testing::write_file(lock_at(r), "pid=1\n"); },
         false},
        {"naming a running game",
         [&](const fs::path& r) {
             testing::write_file(lock_at(r), "pid=" + std::to_string(game.pid) + "\n");
         },
         false},
        {"naming this process, no guard alive",
         [&](const fs::path& r) { testing::write_file(lock_at(r), "pid=" + own_pid + "\n"); },
         false},
        {"naming a process that has ended",
         [&](const fs::path& r) { testing::write_file(lock_at(r), "pid=" + ended + "\n"); }, false},
        {"held by a running copy of this program",
         [&](const fs::path& r) { testing::write_file(lock_at(r), "pid=" + copy_pid + "\n"); },
         true},
        {"held by a running copy, its time an hour before the copy started (a clock step)",
         [&](const fs::path& r) {
             testing::write_file(lock_at(r), "pid=" + copy_pid + "\n");
             set_mtime(lock_at(r), std::chrono::hours(-1));
         },
         true},
        {"naming process 1, its time an hour ahead (a clock step)",
         [&](const fs::path& r) {
             testing::write_file(lock_at(r), "pid=1\n");
             set_mtime(lock_at(r), std::chrono::hours(1));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        const std::string p = w.profile("Alpha");
        w.capture(p);
        const Answer applied = call(w, "apply_profile", Json{{"profileId", p}});
        EXPECT_TRUE(applied.ok) << applied.value.dump();
        if (!applied.ok) continue;
        const std::string id = applied.value["transactionIds"][0].get<std::string>();
        c.make(w.state.paths.recovery);
        const bool made = fs::exists(fs::symlink_status(lock_at(w.state.paths.recovery)));

        // With a transaction unfinished the report leaves every lock alone.
        const Answer report = call(w, "bootstrap", Json::object());
        EXPECT_TRUE(report.ok) << report.value.dump();
        EXPECT_EQ(report.value["recovery"].size(), 1u);
        EXPECT_EQ(fs::exists(fs::symlink_status(lock_at(w.state.paths.recovery))), made);

        const Answer recovered = call(w, "recover_transaction", Json{{"transactionId", id}});
        if (c.still_locked) {
            EXPECT_FALSE(recovered.ok);
            EXPECT_EQ(recovered.value["message"], kLockBusy);
            EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
            EXPECT_TRUE(fs::exists(fs::symlink_status(lock_at(w.state.paths.recovery))));
            // Nothing unfinished any more: the report judges the lock, and keeps it.
            EXPECT_TRUE(call(w, "keep_transaction", Json{{"transactionId", id}}).ok);
        } else {
            EXPECT_TRUE(recovered.ok) << recovered.value.dump();
            EXPECT_EQ(recovered.value["status"], "rolled_back");
            EXPECT_EQ(testing::read_file(w.ini), kUserIni);
            // Put back as it was, for the report to judge.
            fs::remove_all(lock_at(w.state.paths.recovery));
            c.make(w.state.paths.recovery);
        }

        const Answer again = call(w, "bootstrap", Json::object());
        EXPECT_TRUE(again.ok) << again.value.dump();
        EXPECT_EQ(again.value["recovery"], Json::array());
        EXPECT_EQ(fs::exists(fs::symlink_status(lock_at(w.state.paths.recovery))), c.still_locked);

        const Answer next = call(w, "apply_profile", Json{{"profileId", p}});
        if (c.still_locked) {
            EXPECT_FALSE(next.ok);
            EXPECT_EQ(next.value["message"], kLockBusy);
        } else {
            EXPECT_TRUE(next.ok) << next.value.dump();
            EXPECT_FALSE(fs::exists(fs::symlink_status(lock_at(w.state.paths.recovery))));
        }
    }
}

TEST(LockFile, ACommandThatRunsOutOfMemoryUnderTheLockLeavesNothingLocked) {
    World w;
    const std::string p = w.profile("Alpha");
    w.capture(p);
    // The first read of CitizenFX.ini runs out of memory: the apply is inside the lock,
    // snapshotting the file.
    platform::FaultInjectingPlatform faults(platform::native());
    bool thrown = false;
    faults.before(platform::Op::ReadChunk, [&](platform::Op, const fs::path& path, int) {
        if (path == w.ini && !thrown) {
            thrown = true;
            throw std::bad_alloc();
        }
    });
    platform::ScopedPlatform installed(faults);

    const Answer failed = call(w, "apply_profile", Json{{"profileId", p}});
    ASSERT_TRUE(thrown);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value["code"], "IO_ERROR");
    EXPECT_FALSE(fs::exists(fs::symlink_status(mutation_lock_path(w.state.paths.recovery))));
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);

    // The next commands are served, the apply included.
    EXPECT_TRUE(call(w, "bootstrap", Json::object()).ok);
    const Answer applied = call(w, "apply_profile", Json{{"profileId", p}});
    EXPECT_TRUE(applied.ok) << applied.value.dump();
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
}

}  // namespace
}  // namespace tarvels
