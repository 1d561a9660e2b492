// The processes a test starts never outlive it and never run unbounded: the stand-ins
// check that the process that started them still lives, and the crash harness's run is
// killed at its deadline and dies with its test.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testing/crash.h"
#include "testing/eventually.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace tarvels::platform {
namespace {

using namespace std::chrono_literals;

// A stand-in whose starter died before it could tie itself to it finds another parent than
// the one the test named, and ends at once instead of running for its ten minutes.
TEST(StandIns, EndAtOnceWhenTheirStarterIsGone) {
    for (const char* helper : {TARVELS_SLEEPER, TARVELS_FAKE_WINE}) {
        SCOPED_TRACE(helper);
        // Named: a process that is not the stand-in's parent, as the reaper would be.
        std::string named = "TARVELS_STAND_IN_PARENT=" + std::to_string(::getpid() + 1);
        char* envp[] = {named.data(), nullptr};
        std::string program = helper;
        std::string argument = "FiveM.exe";
        char* argv[] = {program.data(), argument.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, helper, nullptr, nullptr, argv, envp), 0);
        const std::optional<int> status = testing::wait_for_child(pid, 20s);
        ASSERT_TRUE(status) << "the stand-in kept running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

TEST(KilledRuns, ARunThatHangsIsKilledAtItsDeadline) {
    bool returned = true;
    EXPECT_NONFATAL_FAILURE(returned = testing::run_killed_in_child(
                                7, [](FaultInjectingPlatform&) {},
                                [] {
                                    for (;;) ::pause();
                                    return true;
                                },
                                200ms),
                            "the run killed at step 7 did not end within 200 ms: killed");
    EXPECT_FALSE(returned);
}

// The run dies with the test that started it, here a child standing in for the test.
TEST(KilledRuns, ARunDiesWithItsTest) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t test = ::getpid();
    const pid_t dying_test = ::fork();
    if (dying_test == 0) {
        testing::tie_to_test(test, 60);
        ::close(fds[0]);
        testing::run_killed_in_child(
            1, [](FaultInjectingPlatform&) {},
            [&] {
                const pid_t run = ::getpid();
                if (::write(fds[1], &run, sizeof run) != sizeof run) ::_exit(5);
                for (;;) ::pause();
                return true;
            });
        ::_exit(0);
    }
    ASSERT_GT(dying_test, 0);
    ::close(fds[1]);
    pid_t run = 0;
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ASSERT_EQ(::read(fds[0], &run, sizeof run), static_cast<ssize_t>(sizeof run));
    ::close(fds[0]);
    const testing::ProcessGuard guard(run);

    ::kill(dying_test, SIGKILL);
    ASSERT_TRUE(testing::wait_for_child(dying_test, 20s));
    EXPECT_TRUE(testing::eventually([&] { return !native().process_exists(run); }))
        << "the run outlived its test";
}

}  // namespace
}  // namespace tarvels::platform
