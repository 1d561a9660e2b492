// FiveM detection: the name rule over a table, the path rule over a made-up process list
// (so that the cases do not depend on what else runs on the machine), and a real compiled
// program copied as FiveM.exe, found while it runs and no longer found once it has ended.
#include "launch/fivem_process.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launch/executable_path.h"
#include "platform/platform.h"
#include "testing/doubles/fault_injection.h"
#include "testing/eventually.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;

// The real platform with a fixed process list.
class ListedProcesses : public platform::FaultInjectingPlatform {
  public:
    explicit ListedProcesses(std::vector<platform::ProcessInfo> list)
        : FaultInjectingPlatform(platform::native()), list_(std::move(list)) {}
    std::vector<platform::ProcessInfo> processes() const override { return list_; }

  private:
    std::vector<platform::ProcessInfo> list_;
};

platform::ProcessInfo process(std::string name, std::optional<fs::path> exe) {
    return {.pid = 4242, .name = std::move(name), .executable = std::move(exe)};
}

TEST(FivemProcess, NameRule) {
    struct Case {
        std::string name;
        bool fivem;
    };
    const std::vector<Case> cases = {
        {"FiveM.exe", true},      {"FIVEM.EXE", true},
        {"fivem.exe", true},      {"FiveM", true},
        {"fivem", true},          {"FiveM_b2944.exe", false},
        {"FiveM.exe.exe", false}, {"FiveMx.exe", false},
        {"FiveM.ex", false},      {"FiveM.exe ", false},
        {" FiveM.exe", false},    {"", false},
        {"Fivem\xff.exe", false}, {"F\xc4\xb0veM.exe", false},  // a dotted capital I
        {"GTA5.exe", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_fivem_process_name(c.name), c.fivem) << c.name;
    }
}

TEST(FivemProcess, PathRuleOverAGivenProcessList) {
    const fs::path exe = "/games/FiveM/FiveM.exe";
    ListedProcesses fake({
        process("chrome", fs::path("/games/FiveM/FiveM.exe")),  // the path alone is not enough
        process("FIVEM.EXE", exe),
        process("FiveM.exe", std::nullopt),  // path unreadable
        process("fivem", fs::path("/other/FiveM.exe")),
    });
    platform::ScopedPlatform installed(fake);

    struct Case {
        std::optional<fs::path> expected;
        bool running;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true},
        {exe, true},
        {fs::path("/other/FiveM.exe"), true},
        // Linux names are case-sensitive: another case is another file.
        {fs::path("/games/fivem/FiveM.exe"), false},
        // Nothing beyond the bytes is normalised.
        {fs::path("/games/FiveM/./FiveM.exe"), false},
        {fs::path("/games//FiveM/FiveM.exe"), false},
        {fs::path("/games/FiveM/FiveM.exe/"), false},
        {fs::path("/games/FiveM"), false},
        {fs::path("/nowhere/FiveM.exe"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_fivem_running(c.expected), c.running)
            << (c.expected ? c.expected->native() : "<none>");
    }
}

TEST(FivemProcess, UnreadablePathOnlyCountsWithoutAnExpectedPath) {
    ListedProcesses fake({process("FiveM.exe", std::nullopt)});
    platform::ScopedPlatform installed(fake);
    EXPECT_TRUE(is_fivem_running(std::nullopt));
    EXPECT_FALSE(is_fivem_running(fs::path("/games/FiveM/FiveM.exe")));
}

TEST(FivemProcess, NoProcessAtAll) {
    ListedProcesses fake({process("bash", fs::path("/usr/bin/bash"))});
    platform::ScopedPlatform installed(fake);
    EXPECT_FALSE(is_fivem_running(std::nullopt));
    EXPECT_FALSE(is_fivem_running(fs::path("/usr/bin/bash")));
}

TEST(FivemProcess, NonUtf8PathsAreComparedByTheirBytes) {
    // Two names that a lossy text conversion would both turn into "\uFFFD".
    const fs::path running = "/games/\xff/FiveM.exe";
    ListedProcesses fake({process("FiveM.exe", running)});
    platform::ScopedPlatform installed(fake);
    EXPECT_TRUE(is_fivem_running(running));
    EXPECT_FALSE(is_fivem_running(fs::path("/games/\xfe/FiveM.exe")));
    EXPECT_TRUE(same_executable_path(running, fs::path("/games/\xff/FiveM.exe")));
}

TEST(FivemProcess, RealProgramIsFoundWhileItRuns) {
    testing::TempDir tmp;
    fs::create_directories(tmp / "game");
    fs::create_directories(tmp / "elsewhere");
    const fs::path exe = tmp / "game" / "FiveM.exe";
    fs::copy_file(TARVELS_SLEEPER, exe);
    fs::copy_file(TARVELS_SLEEPER, tmp / "elsewhere" / "FiveM.exe");

    EXPECT_FALSE(is_fivem_running(exe));
    auto pid = platform::os().spawn_detached(exe, {"-pure_1"}, std::nullopt);
    ASSERT_TRUE(pid) << pid.error().text();

    EXPECT_TRUE(eventually([&] { return is_fivem_running(exe); }));
    EXPECT_TRUE(is_fivem_running(std::nullopt));
    // A copy of the same program in another folder is not the one that runs.
    EXPECT_FALSE(is_fivem_running(tmp / "elsewhere" / "FiveM.exe"));

    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !is_fivem_running(exe); }));
}

}  // namespace
}  // namespace tarvels
