// The one test for a running FiveM: the launch refuses while it answers yes, the session
// watcher polls it until FiveM has exited, and the start-up report and the diagnostics
// show it. Stateless: every call takes a fresh process list and keeps nothing.
//
// Threads: any thread, at the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvels {

// One process as a launch started it: its id and its start (platform::ProcessInfo::started).
// A process id alone may be handed to another program once the first one has ended; the
// two together cannot.
struct LaunchedProcess {
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
    bool operator==(const LaunchedProcess&) const = default;
};

// A process name of FiveM: "fivem" or "fivem.exe" with ASCII case folded (FiveM.exe, FIVEM);
// a longer name ("FiveM_b2944.exe", "FiveM.exe.exe") is not.
bool is_fivem_process_name(std::string_view name);

// True when a process with a FiveM name runs and, when `expected_executable` is given, its
// executable path is known and is that path (same_executable_path), or it is `launched`
// itself: the very process a launch started, which keeps its identity when its folder is
// renamed or moved while it runs. A process whose details cannot be read simply does not
// match; there is no failure.
bool is_fivem_running(const std::optional<std::filesystem::path>& expected_executable,
                      const std::optional<LaunchedProcess>& launched = std::nullopt);

// The process with this id as it runs now (whatever its name), or nullopt when none does
// or its start cannot be read.
std::optional<LaunchedProcess> running_process(std::uint32_t pid);

}  // namespace tarvels
