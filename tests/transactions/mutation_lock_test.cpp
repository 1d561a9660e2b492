// The mutation lock: the file's exact content, exclusion between acquisitions and between
// threads, and which leftover lock files the stale-lock clearing removes.
#include "transactions/mutation_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "transactions/records.h"
#include "txn_fixture.h"

namespace tarvels {
namespace {

using testing::read_file;
using testing::write_file;
using txntest::EngineFolder;
using txntest::err;
using txntest::ok;
using namespace std::chrono_literals;

const std::string kOwnPid = std::to_string(::getpid());

// The id of a process that has ended and been reaped.
std::string dead_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::to_string(child);
}

// A child that sleeps until killed; ended by the destructor.
struct Sleeper {
    Sleeper() {
        pid = ::fork();
        if (pid == 0) {
            for (;;) ::pause();
        }
        // Wait until it is a process of its own in /proc (not a copy of us mid-fork).
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!platform::native().process_exists(pid) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~Sleeper() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    pid_t pid;
};

void set_mtime_ago(const std::filesystem::path& p, std::chrono::seconds ago) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= ago.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(MutationLock, ExclusiveFileNamingThisProcess) {
    EngineFolder d;
    {
        auto first = ok(acquire_mutation_lock(d.lock()));
        EXPECT_EQ(read_file(d.lock()), "pid=" + kOwnPid + "\n");
        EXPECT_TRUE(mutation_lock_held_in_process());
        // Not re-entrant, even on the same thread.
        EXPECT_EQ(err(acquire_mutation_lock(d.lock())), AppError::recovery(kLockBusy));
        EXPECT_EQ(read_file(d.lock()), "pid=" + kOwnPid + "\n");
    }
    EXPECT_FALSE(d.locked());
    EXPECT_FALSE(mutation_lock_held_in_process());

    auto third = ok(acquire_mutation_lock(d.paths.root / "new" / "folder" / "mutation.lock"));
    std::filesystem::remove(third.path());
    third.release();  // the file is already gone: silent
    third.release();  // idempotent

    // A file left by someone else blocks and is not touched.
    write_file(d.lock(), "whatever");
    EXPECT_EQ(err(acquire_mutation_lock(d.lock())), AppError::recovery(kLockBusy));
    EXPECT_EQ(read_file(d.lock()), "whatever");
}

TEST(MutationLock, GivenUpGuardKeepsTheFileButFreesTheThreads) {
    EngineFolder d;
    auto lock = ok(acquire_mutation_lock(d.lock()));
    lock.give_up();
    EXPECT_TRUE(d.locked());
    EXPECT_FALSE(mutation_lock_held_in_process());
    EXPECT_TRUE(
        std::async(std::launch::async, [] { return enter_mutation_scope().has_value(); }).get());
}

TEST(MutationLock, AnotherThreadIsRefusedWhileTheGuardLives) {
    EngineFolder d;
    const auto elsewhere = d.paths.root / "other.lock";
    auto try_elsewhere = [&] {
        return std::async(std::launch::async,
                          [&]() -> Status {
                              auto lock = acquire_mutation_lock(elsewhere);
                              if (!lock) return fail(lock.error());
                              return {};
                          })
            .get();
    };
    {
        auto lock = ok(acquire_mutation_lock(d.lock()));
        // Even a free lock file path is refused: the process-wide scope is taken.
        EXPECT_EQ(err(try_elsewhere()), AppError::recovery(kLockBusy));
        EXPECT_FALSE(std::filesystem::exists(elsewhere));
    }
    ok(try_elsewhere());
}

class StaleLock : public ::testing::Test {
  protected:
    Result<bool> clear() { return clear_stale_lock(d.paths.recovery, d.database); }
    EngineFolder d;
};

TEST_F(StaleLock, ContentTable) {
    EXPECT_FALSE(ok(clear()));  // no file

    const std::string dead = dead_pid();
    struct Case {
        std::string content;
        bool stale;
    };
    const Case cases[] = {
        {"pid=" + kOwnPid + "\n", false},
        {"pid=" + kOwnPid, false},
        {"free text\r\npid=+" + kOwnPid + "\r\n", false},  // first pid= line, + accepted
        {"pid=12ab\npid=" + kOwnPid + "\n", true},         // the first pid= line decides
        {"", true},
        {"owner=" + kOwnPid + "\n", true},
        {" pid=" + kOwnPid + "\n", true},
        {"pid=\n", true},
        {"pid=+\n", true},
        {"pid=-" + kOwnPid + "\n", true},
        {"pid=" + kOwnPid + " \n", true},
        {"pid=" + kOwnPid + "\r", true},  // a final CR without LF stays in the line
        {"pid=4294967296\n", true},
        {"pid=4294967295\n", true},  // in range, no such process
        {"pid=0\n", true},
        {"pid=" + dead + "\n", true},
    };
    for (const Case& c : cases) {
        write_file(d.lock(), c.content);
        EXPECT_EQ(ok(clear()), c.stale) << c.content;
        EXPECT_EQ(d.locked(), !c.stale) << c.content;
    }

    write_file(d.lock(), "pid=\xff\n");
    EXPECT_EQ(err(clear()).kind, ErrorKind::Io);
    EXPECT_TRUE(d.locked());
}

TEST_F(StaleLock, StaysWhileAnyTransactionIsUnfinished) {
    TransactionJournal j;
    j.id = "t1";
    j.status = TransactionStatus::Applied;
    j.started_at = j.updated_at = "2026-01-01T00:00:00+00:00";
    j.current_step = "verified";
    ok(insert_transaction_rows(d.database, j, "/nowhere"));
    write_file(d.lock(), "");
    EXPECT_FALSE(ok(clear()));
    EXPECT_TRUE(d.locked());
    ok(update_transaction_status(d.database, "t1", "completed", "2026-01-01T00:00:01+00:00",
                                 "completed"));
    EXPECT_TRUE(ok(clear()));
}

TEST_F(StaleLock, ReusedIdOfAProcessThatStartedAfterTheLockIsStale) {
    Sleeper later;
    // The lock was written an hour before the process that now has its id started: that
    // process cannot own it.
    write_file(d.lock(), "pid=" + std::to_string(later.pid) + "\n");
    set_mtime_ago(d.lock(), std::chrono::hours(1));
    EXPECT_TRUE(ok(clear()));
    EXPECT_FALSE(d.locked());

    // Written after the process started: it may be the owner, the lock stays.
    write_file(d.lock(), "pid=" + std::to_string(later.pid) + "\n");
    EXPECT_FALSE(ok(clear()));
    EXPECT_TRUE(d.locked());
}

TEST_F(StaleLock, NotJudgedWhileAnotherThreadOfThisProcessMutates) {
    auto lock = ok(acquire_mutation_lock(d.lock()));
    write_file(d.lock(), "garbage");  // would be stale on its content alone
    auto cleared = std::async(std::launch::async, [&] { return clear(); }).get();
    EXPECT_FALSE(ok(std::move(cleared)));
    EXPECT_TRUE(d.locked());
}

}  // namespace
}  // namespace tarvels
