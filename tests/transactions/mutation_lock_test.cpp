// The mutation lock: the file's exact content, exclusion between acquisitions and between
// threads, and which leftover lock files the stale-lock clearing removes.
#include "transactions/mutation_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/log.h"
#include "testing/doubles/fault_injection.h"
#include "testing/eventually.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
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
        const pid_t test = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            testing::tie_to_test(test);  // never outlives the test
            for (;;) ::pause();
        }
        // Wait until it is a process of its own in /proc (not a copy of us mid-fork).
        testing::eventually([&] { return platform::native().process_exists(pid); }, 10s);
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

TEST(MutationLock, TheLockAndItsNewFoldersAreFlushedBeforeItIsHeld) {
    EngineFolder d;
    const auto folder = d.paths.root / "new" / "folder";
    platform::FaultInjectingPlatform faults(platform::native());
    platform::ScopedPlatform installed(faults);
    std::vector<std::pair<platform::Op, std::filesystem::path>> changes;
    faults.before_each_change([&](platform::Op op, const std::filesystem::path& p, int) {
        if (op != platform::Op::CreateFileExclusive && op != platform::Op::RemoveFile) {
            changes.emplace_back(op, p);
        }
    });
    {
        auto lock = ok(acquire_mutation_lock(folder / "mutation.lock"));
        using platform::Op;
        ASSERT_EQ(changes.size(), 5u);
        EXPECT_EQ(changes[0].first, Op::CreateDirs);
        EXPECT_EQ(changes[1], std::make_pair(Op::SyncDir, d.paths.root));
        EXPECT_EQ(changes[2], std::make_pair(Op::SyncDir, d.paths.root / "new"));
        EXPECT_EQ(changes[3].first, Op::LinkNoReplace);
        EXPECT_EQ(changes[4], std::make_pair(Op::SyncDir, folder));
        EXPECT_EQ(read_file(lock.path()), "pid=" + kOwnPid + "\n");
    }

    // A lock whose folder cannot be flushed is not reported taken, and not left behind.
    faults.fail_nth(platform::Op::SyncDir, 1, EIO);
    EXPECT_EQ(err(acquire_mutation_lock(d.lock())).kind, ErrorKind::Io);
    EXPECT_FALSE(d.locked());
    EXPECT_TRUE(ok(acquire_mutation_lock(d.lock())).path() == d.lock());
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

// Every row is judged and reported, whatever an earlier one gave.
TEST_F(StaleLock, ContentTable) {
    EXPECT_EQ(clear(), Result<bool>(false));  // no file

    const std::string dead = dead_pid();
    // A running copy of this program may hold a lock; this process holds one only through a
    // live guard, and no guard lives here.
    Sleeper copy;
    const std::string live = std::to_string(copy.pid);
    struct Case {
        std::string content;
        bool stale;
    };
    const Case cases[] = {
        {"pid=" + live + "\n", false},
        {"pid=" + live, false},
        {"free text\r\npid=+" + live + "\r\n", false},  // first pid= line, + accepted
        {"pid=12ab\npid=" + live + "\n", true},         // the first pid= line decides
        {"", true},
        {"owner=" + live + "\n", true},
        {" pid=" + live + "\n", true},
        {"pid=\n", true},
        {"pid=+\n", true},
        {"pid=-" + live + "\n", true},
        {"pid=" + live + " \n", true},
        {"pid=" + live + "\r", true},  // a final CR without LF stays in the line
        {"pid=4294967296\n", true},
        {"pid=4294967295\n", true},  // in range, no such process
        {"pid=0\n", true},
        {"pid=" + dead + "\n", true},
        {"pid=" + kOwnPid + "\n", true},  // this process, without a live guard
        {"pid=1\n", true},                // runs, but another program
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(d.lock(), c.content);
        EXPECT_EQ(clear(), Result<bool>(c.stale));
        EXPECT_EQ(d.locked(), !c.stale);
        std::filesystem::remove(d.lock());
    }
}

// Names in the recovery folder that start with `prefix`.
std::vector<std::string> names_starting(const std::filesystem::path& dir, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
}

// The WARN lines go to a log of this test program's own.
std::string log_text() {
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
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
        all += read_file(e.path());
    }
    return all;
}

TEST_F(StaleLock, WhatNoWriterOfOursProducesIsSetAsideNeverDeleted) {
    log_text();
    namespace fs = std::filesystem;
    using Kind = fs::file_type;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::optional<Kind> set_aside;  // nullopt: removed, as readable garbage is
    };
    const Case cases[] = {
        {"not UTF-8", [](const fs::path& p) { write_file(p, "pid=\xff\n"); }, Kind::regular},
        {"larger than any lock of ours",
         [](const fs::path& p) { write_file(p, "pid=" + kOwnPid + "\n" + std::string(8192, 'x')); },
         Kind::regular},
        {"a folder with a file in it",
         [](const fs::path& p) {
             fs::create_directory(p);
             write_file(p / "inside", "keep me");
         },
         Kind::directory},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Kind::fifo},
        {"a dangling link", [](const fs::path& p) { fs::create_symlink("/gone", p); },
         Kind::symlink},
        {"a link to a live owner's lock",
         [&](const fs::path& p) {
             write_file(d.tmp / "elsewhere", "pid=" + kOwnPid + "\n");
             fs::create_symlink(d.tmp / "elsewhere", p);
         },
         Kind::symlink},
        {"empty", [](const fs::path& p) { write_file(p, ""); }, std::nullopt},
    };
    // Every row is reported, whatever an earlier one gave.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(d.lock());
        EXPECT_EQ(clear(), Result<bool>(true));
        EXPECT_FALSE(d.locked());
        const auto aside = names_starting(d.paths.recovery, "mutation.lock.");
        if (c.set_aside) {
            EXPECT_EQ(aside.size(), 1u);
            for (const std::string& name : aside) {
                const fs::path moved = d.paths.recovery / name;
                EXPECT_EQ(fs::symlink_status(moved).type(), *c.set_aside);
                EXPECT_TRUE(name.starts_with("mutation.lock.unreadable-")) << name;
                if (*c.set_aside == Kind::directory) {
                    EXPECT_EQ(read_file(moved / "inside"), "keep me");
                }
                fs::remove_all(moved);
            }
        } else {
            EXPECT_TRUE(aside.empty());
        }
        // Not locked out: the lock can be taken again.
        EXPECT_TRUE(acquire_mutation_lock(d.lock()));
        fs::remove_all(d.lock());
    }
    EXPECT_NE(log_text().find("WARN unreadable mutation lock set aside reason=\"not UTF-8\""),
              std::string::npos)
        << log_text();
}

TEST_F(StaleLock, RecoveryClearsWhateverIsLeftAtTheLockPath) {
    namespace fs = std::filesystem;
    ok(remove_leftover_lock(d.lock()));  // nothing there
    fs::create_directory(d.lock());
    ok(remove_leftover_lock(d.lock()));
    EXPECT_FALSE(d.locked());
    EXPECT_EQ(names_starting(d.paths.recovery, "mutation.lock.unreadable-").size(), 1u);
    fs::create_symlink("/gone", d.lock());
    ok(remove_leftover_lock(d.lock()));
    EXPECT_FALSE(d.locked());
    write_file(d.lock(), "pid=\xff\n");
    ok(remove_leftover_lock(d.lock()));
    EXPECT_FALSE(d.locked());
}

// A forked child that talks with the test one byte at a time over two pipes. Every wait on
// either side is bounded, so that a failing run fails instead of hanging, and the child
// never outlives the test: it dies with it, and the guard kills it when the test returns
// early.
class TalkingChild {
  public:
    static constexpr auto kDeadline = 20s;

    // Runs `body` in the child, which then ends.
    explicit TalkingChild(const std::function<void(TalkingChild&)>& body) {
        if (::pipe(to_parent_) != 0 || ::pipe(to_child_) != 0) return;
        const pid_t test = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            testing::tie_to_test(test, 60);
            ::close(to_parent_[0]);
            ::close(to_child_[1]);
            body(*this);
            ::_exit(0);
        }
        ::close(to_parent_[1]);
        ::close(to_child_[0]);
    }
    ~TalkingChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(to_parent_[0]);
        ::close(to_child_[1]);
    }
    TalkingChild(const TalkingChild&) = delete;
    TalkingChild& operator=(const TalkingChild&) = delete;

    pid_t pid() const { return pid_; }

    // The child's side.
    void say(char c) { (void)!::write(to_parent_[1], &c, 1); }
    // Waits for the test's word; false when the test is gone or silent past the deadline.
    bool await_word() { return read_byte(to_child_[0]).has_value(); }

    // The test's side.
    void tell(char c) { (void)!::write(to_child_[1], &c, 1); }
    // The child's next word; nullopt when the child ended or was silent past the deadline.
    std::optional<char> hear() { return read_byte(to_parent_[0]); }
    // Whether the child ended (and was reaped) before the deadline.
    bool ended() {
        const bool reaped = testing::eventually(
            [&] {
                int status = 0;
                return ::waitpid(pid_, &status, WNOHANG) == pid_;
            },
            kDeadline);
        if (reaped) pid_ = -1;
        return reaped;
    }

  private:
    static std::optional<char> read_byte(int fd) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(kDeadline / 1ms));
        char c = 0;
        if (ready != 1 || ::read(fd, &c, 1) != 1) return std::nullopt;
        return c;
    }

    int to_parent_[2] = {-1, -1};
    int to_child_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Another process taking the lock, stopped just before its lock file gets its name, and
// again while it holds the lock: neither is taken for a stale lock.
TEST_F(StaleLock, ALockBeingTakenByALiveProcessIsNeverJudged) {
    TalkingChild child([&](TalkingChild& self) {
        platform::FaultInjectingPlatform faults(platform::native());
        faults.before(platform::Op::LinkNoReplace,
                      [&](platform::Op, const std::filesystem::path&, int) {
                          self.say('w');
                          if (!self.await_word()) ::_exit(1);
                      });
        platform::ScopedPlatform installed(faults);
        auto lock = acquire_mutation_lock(d.lock());
        self.say(lock ? 'h' : 'f');
        if (!self.await_word()) ::_exit(1);
        if (lock) lock->release();  // _exit runs no destructor
    });
    ASSERT_GT(child.pid(), 0);
    ASSERT_EQ(child.hear(), 'w');
    // Its line is written and flushed under a temporary name; the lock path is still free.
    const auto pending = names_starting(d.paths.recovery, ".mutation.lock-");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(read_file(d.paths.recovery / pending[0]),
              "pid=" + std::to_string(child.pid()) + "\n");
    EXPECT_FALSE(ok(clear()));
    EXPECT_FALSE(d.locked());
    EXPECT_EQ(names_starting(d.paths.recovery, ".mutation.lock-"), pending);

    child.tell('g');
    ASSERT_EQ(child.hear(), 'h');
    EXPECT_EQ(read_file(d.lock()), "pid=" + std::to_string(child.pid()) + "\n");
    EXPECT_TRUE(names_starting(d.paths.recovery, ".mutation.lock-").empty());
    EXPECT_FALSE(ok(clear()));
    EXPECT_TRUE(d.locked());
    EXPECT_EQ(err(acquire_mutation_lock(d.lock())), AppError::recovery(kLockBusy));

    child.tell('g');
    ASSERT_TRUE(child.ended());
    EXPECT_FALSE(d.locked());  // released as the child's guard ended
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
    ok(update_transaction_status(d.database, "t1", TransactionStatus::Completed,
                                 "2026-01-01T00:00:01+00:00", "completed"));
    EXPECT_TRUE(ok(clear()));
}

// The judgement asks no clock: the file's time says nothing once the wall clock has been
// stepped, forward (a live owner's lock then looks older than the owner) or back (a lock
// left before a restart then looks younger than the process that took its id over).
TEST_F(StaleLock, NoStepOfTheClockChangesTheJudgement) {
    Sleeper copy;
    const std::string live = "pid=" + std::to_string(copy.pid) + "\n";
    for (const auto offset : {std::chrono::hours(1), std::chrono::hours(-1)}) {
        SCOPED_TRACE(offset.count());
        write_file(d.lock(), live);
        set_mtime_ago(d.lock(), offset);
        EXPECT_EQ(clear(), Result<bool>(false));  // a running copy of this program owns it
        EXPECT_TRUE(d.locked());

        write_file(d.lock(), "pid=1\n");
        set_mtime_ago(d.lock(), offset);
        EXPECT_EQ(clear(), Result<bool>(true));  // another program cannot
        EXPECT_FALSE(d.locked());
    }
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
