// Polling with a deadline, for tests that wait on another process or thread.
#pragma once

#include <chrono>
#include <thread>

namespace tarvels::testing {

// Calls `done` every few milliseconds until it returns true (then true) or the deadline
// passes (then false). A deadline only bounds a failing run; a passing one ends as soon as
// `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tarvels::testing
