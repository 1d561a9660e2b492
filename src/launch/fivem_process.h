// The one test for a running FiveM: the launch refuses while it answers yes, the session
// watcher polls it until FiveM has exited, and the start-up report and the diagnostics
// show it. Stateless: every call takes a fresh process list and keeps nothing.
//
// Threads: any thread, at the same time.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvels {

// A process name of FiveM: "fivem" or "fivem.exe" with ASCII case folded (FiveM.exe, FIVEM);
// a longer name ("FiveM_b2944.exe", "FiveM.exe.exe") is not.
bool is_fivem_process_name(std::string_view name);

// True when a process with a FiveM name runs and, when `expected_executable` is given, its
// executable path is known and is that path (same_executable_path). A process whose details
// cannot be read simply does not match; there is no failure.
bool is_fivem_running(const std::optional<std::filesystem::path>& expected_executable);

}  // namespace tarvels
