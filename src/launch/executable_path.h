// Whether the executable a running process reports is the program the caller expects. Used
// to find the FiveM we launched and a companion that already runs. Pure path text work; no
// disk access, so it can be shared without linking anything.
#pragma once

#include <filesystem>

namespace tarvels {

// The rule: on Windows the stored form (extended-length, "\\?\C:\…") and the form the system
// reports for a process ("C:\…") differ by that prefix and possibly by letter case, so both
// sides lose the prefix and are compared with ASCII case folded. On Linux neither difference
// exists: the stored path is realpath's canonical form and /proc/<pid>/exe is the kernel's
// canonical path of the same file, and names are case-sensitive (/games/FiveM.exe and
// /games/fivem.exe are two files). So two paths name the same program exactly when their
// bytes are equal. The bytes are compared as they are, never through a lossy text
// conversion, so two different non-UTF-8 names never match; and nothing else is normalised
// (a "." segment or a doubled slash makes the paths differ, as it does on Windows).
inline bool same_executable_path(const std::filesystem::path& reported,
                                 const std::filesystem::path& expected) {
    return reported.native() == expected.native();
}

}  // namespace tarvels
