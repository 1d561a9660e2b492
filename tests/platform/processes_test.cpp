// The Linux process facilities with real processes: a compiled stand-in copied under the
// game's name is started detached, found in the list, ended, and must not linger as a
// zombie.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "testing/eventually.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace tarvels::platform {
namespace {

using namespace std::chrono_literals;
using test::err_of;
using testing::TempDir;

using testing::eventually;

std::string link_of(const std::string& p) {
    char buf[4096];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

std::optional<ProcessInfo> find_pid(const Platform& os, pid_t pid) {
    for (const ProcessInfo& p : os.processes()) {
        if (p.pid == pid) return p;
    }
    return std::nullopt;
}

class Processes : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(tmp / "game");
        exe = tmp / "game" / "FiveM.exe";
        fs::copy_file(TARVELS_SLEEPER, exe);
        fs::permissions(exe, fs::perms::owner_all);
    }
    void TearDown() override {
        for (pid_t pid : started) testing::kill_if_under(pid, tmp.path());
    }

    SysResult<pid_t> spawn(const std::vector<std::string>& args,
                           const std::optional<fs::path>& cwd = std::nullopt) {
        auto r = os.spawn_detached(exe, args, cwd);
        if (r) started.push_back(*r);
        return r;
    }

    const Platform& os = native();
    TempDir tmp;
    fs::path exe;
    std::vector<pid_t> started;
};

TEST_F(Processes, SpawnedProgramIsListedByNameAndPathThenReaped) {
    // A descriptor left open without O_CLOEXEC must not reach the child.
    int leaked = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(leaked, 0);
    auto pid = spawn({"-b", "two words"}, tmp / "game");
    ::close(leaked);
    ASSERT_TRUE(pid) << pid.error().text();

    std::optional<ProcessInfo> info;
    ASSERT_TRUE(eventually([&] { return (info = find_pid(os, *pid)).has_value(); }));
    EXPECT_EQ(info->name, "FiveM.exe");
    EXPECT_EQ(info->executable, exe);
    EXPECT_TRUE(os.process_exists(*pid));

    const std::string proc = "/proc/" + std::to_string(*pid);
    EXPECT_EQ(link_of(proc + "/cwd"), (tmp / "game").string());
    for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) EXPECT_EQ(link_of(proc + fd), "/dev/null");
    // Only the three standard ones, once the program has started: while it starts, the
    // dynamic loader holds its libraries open for a moment (longer in a sanitized build).
    // A descriptor that leaked through the spawn never goes away.
    std::vector<std::string> fds;
    EXPECT_TRUE(eventually([&] {
        fds = native().list_dir(proc + "/fd").value();
        std::sort(fds.begin(), fds.end());
        return fds == std::vector<std::string>{"0", "1", "2"};
    })) << ::testing::PrintToString(fds);
    EXPECT_EQ(::getsid(*pid), *pid);  // a session of its own
    // The spawn returns while the kernel is still setting up the new program's arguments.
    const std::string expected = exe.string() + '\0' + "-b" + '\0' + "two words" + '\0';
    std::string cmdline;
    EXPECT_TRUE(
        eventually([&] { return (cmdline = testing::read_file(proc + "/cmdline")) != ""; }));
    EXPECT_EQ(cmdline, expected);

    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    // Reaped: not merely hidden from the list as a zombie, but gone from /proc.
    EXPECT_TRUE(eventually([&] { return !test::lexists(proc); }));
    EXPECT_FALSE(find_pid(os, *pid));
    EXPECT_FALSE(os.process_exists(*pid));
}

TEST_F(Processes, ListedNameIgnoresTheDeletedMark) {
    auto pid = spawn({});
    ASSERT_TRUE(pid) << pid.error().text();
    // An update replaces the file while the game runs; the kernel then marks the old one.
    ASSERT_EQ(::unlink(exe.c_str()), 0);
    std::optional<ProcessInfo> info;
    ASSERT_TRUE(eventually([&] { return (info = find_pid(os, *pid)).has_value(); }));
    EXPECT_EQ(info->name, "FiveM.exe");
    EXPECT_EQ(info->executable, exe);
}

TEST_F(Processes, StartFailuresAreReported) {
    EXPECT_EQ(err_of(os.spawn_detached(tmp / "missing.exe", {}, std::nullopt)), ENOENT);
    testing::write_file(tmp / "plain.txt", "not a program");
    EXPECT_EQ(err_of(os.spawn_detached(tmp / "plain.txt", {}, std::nullopt)), EACCES);
    EXPECT_EQ(err_of(os.spawn_detached(exe, {}, tmp / "missing")), ENOENT);
    EXPECT_EQ(err_of(os.spawn_detached(exe, {std::string("a\0b", 3)}, std::nullopt)), EINVAL);
}

TEST_F(Processes, WhetherAProcessRunsThisProgram) {
    EXPECT_TRUE(os.process_runs_this_program(os.current_pid()));
    // A copy of this process runs this program; the game stand-in and init do not.
    auto other = spawn({});
    ASSERT_TRUE(other) << other.error().text();
    ASSERT_TRUE(eventually([&] { return os.process_exists(*other); }));
    std::optional<testing::RunningCopy> running;
    running.emplace();
    const pid_t copy = running->pid;
    ASSERT_GT(copy, 0);
    EXPECT_TRUE(os.process_runs_this_program(copy));
    EXPECT_FALSE(os.process_runs_this_program(*other));
    EXPECT_FALSE(os.process_runs_this_program(1));

    running.reset();                                   // killed and reaped
    EXPECT_FALSE(os.process_runs_this_program(copy));  // ended
    for (pid_t pid : {0, -1, 0x7fffffff}) EXPECT_FALSE(os.process_runs_this_program(pid)) << pid;
}

// Another user's process does not let its executable be read: a copy of this program
// running as another user is still known as one, by its name, or it would lose its lock. The
// judge here is a child of this test that dropped to an unprivileged user; the judged ones
// are this test (the same program, as root) and the game stand-in (another program).
TEST_F(Processes, AnotherUsersCopyIsKnownByItsName) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to drop to another user: as one user, every executable "
                        "the test sees is readable, and the name is never needed";
    }
    auto game = spawn({});
    ASSERT_TRUE(game) << game.error().text();
    ASSERT_TRUE(eventually([&] { return os.process_exists(*game); }));

    enum : int {
        kDropped = 1,
        kOwnTestUnreadable = 2,  // the judged process's executable is hidden from the judge
        kTestIsThisProgram = 4,
        kGameIsThisProgram = 8,
        kDropFailed = 64,
    };
    const pid_t test = ::getpid();
    const pid_t judge = ::fork();
    if (judge == 0) {
        testing::tie_to_test(test, 60);
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
            ::getuid() != kNobody) {
            ::_exit(kDropFailed);
        }
        const std::string link = "/proc/" + std::to_string(test) + "/exe";
        char buf[64];
        int code = kDropped;
        if (::readlink(link.c_str(), buf, sizeof buf) < 0) code |= kOwnTestUnreadable;
        if (native().process_runs_this_program(test)) code |= kTestIsThisProgram;
        if (native().process_runs_this_program(*game)) code |= kGameIsThisProgram;
        ::_exit(code);
    }
    ASSERT_GT(judge, 0);
    const std::optional<int> status = testing::wait_for_child(judge, 60s);
    ASSERT_TRUE(status) << "the unprivileged child did not end within a minute";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    const int code = WEXITSTATUS(*status);
    if (code == kDropFailed) GTEST_SKIP() << "cannot drop to the user nobody (65534)";
    ASSERT_TRUE(code & kDropped) << code;
    ASSERT_TRUE(code & kOwnTestUnreadable) << "the other user's executable could be read";
    EXPECT_TRUE(code & kTestIsThisProgram);
    EXPECT_FALSE(code & kGameIsThisProgram);
}

TEST(ProcessIds, OddIdsDoNotExist) {
    const Platform& os = native();
    EXPECT_TRUE(os.process_exists(os.current_pid()));
    EXPECT_EQ(os.current_pid(), ::getpid());
    for (pid_t pid : {0, -1, -4242, 0x7fffffff}) EXPECT_FALSE(os.process_exists(pid)) << pid;
    // A live thread's id answers under /proc but is not a process.
    std::atomic<pid_t> live_tid{0};
    std::atomic<bool> stop{false};
    std::thread keep([&] {
        live_tid = ::gettid();
        while (!stop) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return live_tid.load() != 0; }));
    EXPECT_TRUE(test::lexists("/proc/" + std::to_string(live_tid.load())));
    EXPECT_FALSE(os.process_exists(live_tid));
    stop = true;
    keep.join();
}

TEST(ProcessList, ListsThisProcess) {
    auto self = find_pid(native(), ::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->executable, fs::path(link_of("/proc/self/exe")));
    EXPECT_EQ(self->name, self->executable->filename().string());
}

// Environment changes stay in this single-threaded test.
TEST(Environment, RoamingAppData) {
    const Platform& os = native();
    auto saved = [](const char* n) -> std::optional<std::string> {
        const char* v = ::getenv(n);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto xdg = saved("XDG_DATA_HOME");
    const auto home = saved("HOME");
    auto set = [](const char* n, const std::optional<std::string>& v) {
        if (v) {
            ::setenv(n, v->c_str(), 1);
        } else {
            ::unsetenv(n);
        }
    };
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"/data/xdg", "/home/u", fs::path("/data/xdg")},
        {"relative/xdg", "/home/u", fs::path("/home/u/.local/share")},
        {"", "/home/u", fs::path("/home/u/.local/share")},
        {std::nullopt, "/home/u", fs::path("/home/u/.local/share")},
        {std::nullopt, "relative", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(os.roaming_app_data(), c.expected)
            << c.xdg.value_or("-") << " " << c.home.value_or("-");
    }
    set("XDG_DATA_HOME", xdg);
    set("HOME", home);
    EXPECT_EQ(os.env("HOME"), home);
    EXPECT_EQ(os.env("TARVELS_SURELY_UNSET_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace tarvels::platform
