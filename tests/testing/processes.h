// Ending the processes a test started, without ever signalling a stranger: once a process
// has ended and been reaped its id can name another process (ids wrap quickly on a busy
// machine), so a signal goes out only while the id still runs the program the test started.
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "testing/eventually.h"

namespace tarvels::testing {

// The stand-ins (tests/platform/helpers) tie themselves to the process named here, which
// starts them: this test program, named once before any test or thread starts. A forked
// child that starts stand-ins names itself (tie_to_test).
inline const bool kStandInsKnowTheirStarter = [] {
    ::setenv("TARVELS_STAND_IN_PARENT", std::to_string(::getpid()).c_str(), 1);
    return true;
}();

// Called first in a child just forked from the test whose pid was `test`: the child dies
// with the test, and after `bound` in any case. When the test died before the prctl, the
// child already belongs to the reaper, and ends at once.
inline void tie_to_test(pid_t test, unsigned bound_seconds = 600) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != test) ::_exit(0);
    ::alarm(bound_seconds);
    ::setenv("TARVELS_STAND_IN_PARENT", std::to_string(::getpid()).c_str(), 1);
}

// Waits for the child `pid` to end and returns its wait status; nullopt when it has not
// ended within `deadline`, in which case it was killed (SIGKILL) and reaped.
inline std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // A descriptor for the child wakes the wait the moment it ends; without one (an old
    // kernel), a short poll.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (handle >= 0) ::close(handle);
            return std::nullopt;
        }
        if (handle >= 0) {
            pollfd p{handle, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (handle >= 0) ::close(handle);
    return status;
}

// The program a process runs (its /proc/<pid>/exe target, " (deleted)" removed), or nullopt
// when there is no such process.
inline std::optional<std::filesystem::path> process_executable(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    std::string text(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return std::filesystem::path(text);
}

// The arguments of a process (argv[0] first). Right after a start the kernel may not have
// published them yet (the starter resumes before the new program's argument area is set),
// so this waits up to 20 seconds for them to appear; empty when they never do.
inline std::vector<std::string> process_arguments(pid_t pid) {
    std::string bytes;
    eventually([&] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !bytes.empty();
    });
    std::vector<std::string> out;
    std::string current;
    for (char ch : bytes) {
        if (ch == '\0') {
            out.push_back(current);
            current.clear();
        } else {
            current.push_back(ch);
        }
    }
    return out;
}

// Sends `sig` to `pid` when it runs a program that lies under `folder` (or is `folder`).
inline void kill_if_under(pid_t pid, const std::filesystem::path& folder, int sig = SIGKILL) {
    const auto exe = process_executable(pid);
    if (!exe) return;
    const std::string& e = exe->native();
    const std::string& f = folder.native();
    if (e == f || (e.starts_with(f) && e.size() > f.size() && e[f.size()] == '/')) {
        ::kill(pid, sig);
    }
}

// Kills, when it goes out of scope, the process it was given, if that id still runs the
// same program as when the guard was made.
struct ProcessGuard {
    pid_t pid = 0;
    std::optional<std::filesystem::path> exe;

    explicit ProcessGuard(pid_t p) : pid(p), exe(process_executable(p)) {}
    ~ProcessGuard() {
        if (exe) kill_if_under(pid, *exe);
    }
    ProcessGuard(const ProcessGuard&) = delete;
    ProcessGuard& operator=(const ProcessGuard&) = delete;
};

// A copy of this test program (a fork that waits to be ended): a running process of this
// program that is not this process, as a second copy of Tarvels would be. Ended and reaped
// when the object goes out of scope.
struct RunningCopy {
    RunningCopy() {
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            // Never outlives the test, even one that dies without ending it.
            tie_to_test(parent);
            for (;;) ::pause();
        }
        // Until the child has its own entry in /proc, its id names no process yet.
        const std::string status = "/proc/" + std::to_string(pid) + "/status";
        eventually([&] { return ::access(status.c_str(), F_OK) == 0; }, std::chrono::seconds(10));
    }
    ~RunningCopy() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;
    pid_t pid = -1;
};

}  // namespace tarvels::testing
