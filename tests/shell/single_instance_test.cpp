// One copy per user: the first claim listens, a later one hands its arguments and folder
// over and is told to end; the real program ends with status 0 before it touches its data
// folder or the display.
#include "shell/single_instance.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace tarvels::shell {
namespace {

std::string test_identity() {
    return "dev.brannoq.tarvels.test." + std::to_string(::getpid()) + "." +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Waits (with a deadline) until a hand-over arrives on the listener.
std::optional<HandOver> wait_hand_over(const InstanceListener& listener) {
    std::optional<HandOver> got;
    testing::eventually([&] { return (got = listener.accept_hand_over()).has_value(); },
                        std::chrono::seconds(10));
    return got;
}

TEST(SingleInstance, TheSecondClaimHandsOverToTheFirst) {
    const std::string id = test_identity();
    auto first = claim_single_instance(id, ::getuid(), {});
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(std::holds_alternative<InstanceListener>(*first));
    auto& listener = std::get<InstanceListener>(*first);
    EXPECT_FALSE(listener.accept_hand_over().has_value()) << "nothing waiting yet";

    HandOver sent{{"--flag", "two words", ""}, "/some/folder"};
    auto second = claim_single_instance(id, ::getuid(), sent);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));

    auto got = wait_hand_over(listener);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, sent.args);
    EXPECT_EQ(got->cwd, sent.cwd);

    // Another user id is another instance.
    auto other_user = claim_single_instance(id, ::getuid() + 1, {});
    ASSERT_TRUE(other_user.has_value());
    EXPECT_TRUE(std::holds_alternative<InstanceListener>(*other_user));
}

TEST(SingleInstance, TheNameIsFreeAgainWhenTheFirstCopyEnds) {
    const std::string id = test_identity();
    {
        auto first = claim_single_instance(id, ::getuid(), {});
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(std::holds_alternative<InstanceListener>(*first));
    }
    auto again = claim_single_instance(id, ::getuid(), {});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<InstanceListener>(*again));
}

TEST(SingleInstance, ASecondStartOfTheProgramExitsZeroAndCreatesNothing) {
#ifndef TARVELS_TEST_HOOKS
    GTEST_SKIP() << "only a test build of the program takes its instance name from the test";
#endif
    // The test's own instance name, given to the program: a Tarvels the user runs is neither
    // met nor taken over.
    const std::string id = test_identity();
    auto running = claim_single_instance(id, ::getuid(), {});
    ASSERT_TRUE(running.has_value()) << running.error();
    ASSERT_TRUE(std::holds_alternative<InstanceListener>(*running));
    auto& listener = std::get<InstanceListener>(*running);

    testing::TempDir dir;
    const auto data = dir / "data";
    std::string xdg = "XDG_DATA_HOME=" + data.string();
    std::vector<std::string> env_text = {xdg, "HOME=" + (dir / "home").string(),
                                         "PATH=/usr/bin:/bin", "TARVELS_TEST_INSTANCE=" + id};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);  // no DISPLAY: a second copy must not need one
    std::string exe = TARVELS_EXECUTABLE;
    std::string arg = "--handed-over";
    char* argv[] = {exe.data(), arg.data(), nullptr};

    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    auto got = wait_hand_over(listener);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, std::vector<std::string>{"--handed-over"});
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(got->cwd, cwd);
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(data, ec)) << "the data folder was touched";
    EXPECT_FALSE(std::filesystem::exists(dir / "home", ec));
}

}  // namespace
}  // namespace tarvels::shell
