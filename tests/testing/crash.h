// Crash tests: an operation runs in a forked child with a fault-injecting platform
// installed, and is killed (SIGKILL) at the step a test chooses.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "testing/doubles/fault_injection.h"
#include "testing/processes.h"

namespace tarvels::testing {

// One run that takes longer than this hangs: it is killed and the test fails. A run is one
// operation on a few small files, well under a second even sanitized on a busy machine.
inline constexpr std::chrono::seconds kKilledRunDeadline{60};

// Kills the calling process just before its k-th disk change through `fip`.
inline void kill_before_change(platform::FaultInjectingPlatform& fip, int k) {
    fip.before_each_change([k](platform::Op, const std::filesystem::path&, int n) {
        if (n == k) ::raise(SIGKILL);
    });
}

// Runs `body` in a child whose platform `arm` prepared (with kill_before_change, say).
// True when the child was killed; false when the operation ran to its end first, in which
// case `body` must have returned true, or when it did not end within `deadline` (then the
// child is killed and the test fails).
inline bool run_killed_in_child(int k,
                                const std::function<void(platform::FaultInjectingPlatform&)>& arm,
                                const std::function<bool()>& body,
                                std::chrono::milliseconds deadline = kKilledRunDeadline) {
    const pid_t test = ::getpid();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        tie_to_test(test);
        int code = 3;
        try {
            platform::FaultInjectingPlatform fip(platform::native());
            platform::ScopedPlatform scoped(fip);
            arm(fip);
            code = body() ? 0 : 2;
        } catch (...) {
            code = 4;
        }
        ::_exit(code);
    }
    if (child < 0) {
        ADD_FAILURE() << "fork failed at step " << k << ": errno " << errno;
        return false;
    }
    const std::optional<int> status = wait_for_child(child, deadline);
    if (!status) {
        ADD_FAILURE() << "the run killed at step " << k << " did not end within "
                      << deadline.count() << " ms: killed";
        return false;
    }
    if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) return true;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "the operation failed without being killed at step " << k;
    return false;
}

}  // namespace tarvels::testing
