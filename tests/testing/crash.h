// Crash tests: an operation runs in a forked child with a fault-injecting platform
// installed, and is killed (SIGKILL) at the step a test chooses.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "testing/doubles/fault_injection.h"

namespace tarvels::testing {

// Kills the calling process just before its k-th disk change through `fip`.
inline void kill_before_change(platform::FaultInjectingPlatform& fip, int k) {
    fip.before_each_change([k](platform::Op, const std::filesystem::path&, int n) {
        if (n == k) ::raise(SIGKILL);
    });
}

// Runs `body` in a child whose platform `arm` prepared (with kill_before_change, say).
// True when the child was killed; false when the operation ran to its end first, in which
// case `body` must have returned true.
inline bool run_killed_in_child(int k,
                                const std::function<void(platform::FaultInjectingPlatform&)>& arm,
                                const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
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
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the operation failed without being killed at step " << k;
    return false;
}

}  // namespace tarvels::testing
