// Power-loss tests: an operation runs once, in a forked child over a power-loss platform
// that records every disk change it makes and what the database held just before each. The
// parent replays that trace into a model of what is durable and, at every cut point in turn
// (before each change, between the write and the flush of each synced write, and once after
// the operation returned), rewrites the tree and the database to what a power cut there keeps,
// then "reboots" over the same folders: a fresh application state, the start-up report, the
// recovery the page offers, and the scene's own checks. By then the operation's process has
// ended, as after a real power cut: a lock it left names a process that is gone.
//
// The database is left to SQLite: in WAL mode with synchronous FULL a transaction is durable
// at its commit, and a cut falls between two platform calls, so the file holds exactly the
// transactions committed before the cut (unless the power loss takes its folder).
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testing/doubles/power_loss_platform.h"
#include "testing/processes.h"

namespace tarvels::platform {
inline void PrintTo(PowerLossWorld world, std::ostream* os) {
    *os << world_name(world);
}
}  // namespace tarvels::platform

namespace tarvels::testing {

using platform::PowerLossWorld;

// A recording that takes longer than this is a hang: the child is killed and the test fails.
inline constexpr std::chrono::minutes kRecordingDeadline{5};

// Runs `body` once in a child over a power-loss platform and returns the trace it recorded;
// nullopt (with a failure added) when the operation failed, hung or died.
inline std::optional<platform::PowerLossTrace> record_in_child(
    const std::filesystem::path& root, const std::vector<std::string>& untouched,
    const std::function<bool()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << errno;
        return std::nullopt;
    }
    const pid_t test = ::getpid();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        tie_to_test(test);
        ::close(fds[0]);
        int code = 3;
        try {
            platform::PowerLossPlatform plp(platform::native(), root, untouched);
            bool done = false;
            {
                platform::ScopedPlatform scoped(plp);
                done = body();
            }
            if (!done) ::_exit(2);
            const std::string bytes = plp.trace().encode();
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                const ssize_t n = ::write(fds[1], bytes.data() + sent, bytes.size() - sent);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) ::_exit(6);
                sent += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            code = 4;
        }
        ::_exit(code);
    }
    ::close(fds[1]);
    std::string bytes;
    bool hung = false;
    const auto deadline = std::chrono::steady_clock::now() + kRecordingDeadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            hung = ready == 0;
            break;
        }
        char buf[1 << 16];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // The pipe may end before the child does (it closed its end and hangs): the wait keeps
    // what is left of the deadline.
    std::optional<int> waited;
    if (!hung) {
        waited =
            wait_for_child(child, std::max(std::chrono::milliseconds(0),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               deadline - std::chrono::steady_clock::now())));
        hung = !waited;
    } else {
        waited = wait_for_child(child, std::chrono::milliseconds(0));
    }
    const int status = waited.value_or(0);
    if (hung) {
        ADD_FAILURE() << "the operation did not end within the deadline";
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the operation failed (exit status " << status << ")";
        return std::nullopt;
    }
    auto trace = platform::PowerLossTrace::decode(bytes);
    if (!trace) ADD_FAILURE() << "the recorded trace cannot be read";
    return trace;
}

// What one sweep found: how many cut points it tried, and at how many of them the state
// after the reboot broke a promise (with the first few failures, for the message).
struct SweepFigures {
    int cuts = 0;
    int states = 0;  // distinct states among the cut points, each rebooted once
    int lost = 0;
    std::string losses;
};

inline std::ostream& operator<<(std::ostream& os, const SweepFigures& f) {
    return os << f.cuts << " cut points (" << f.states << " distinct states), " << f.lost
              << " lost\n"
              << f.losses;
}

// A scene S is built once per sweep and offers:
//   std::filesystem::path root() const;             the folder the power loss rewrites
//   std::vector<std::string> untouched() const;     prefixes left to SQLite
//   bool run();                                     the operation, in the child
//   void reboot_and_check();                        after each cut, in the parent
// Its checks may change the tree and the database as they like: each cut rewrites both.
template <class S>
SweepFigures power_loss_sweep(const std::string& name, PowerLossWorld world) {
    SweepFigures f;
    S s;
    platform::PowerLossModel model(s.root(), s.untouched());
    const auto trace = record_in_child(s.root(), s.untouched(), [&] { return s.run(); });
    if (!trace) return f;

    // A state met at an earlier cut point (the same tree, the same database) boots the same
    // way: it is rebooted once, and its outcome counts at every cut point that leaves it.
    std::map<std::string, bool> outcomes;
    const auto cut = [&](const std::string& where, int untouched) {
        ++f.cuts;
        const auto [seen, fresh] = outcomes.try_emplace(
            model.state_text(world) + "\ndatabase " + std::to_string(untouched), false);
        if (!fresh) {
            f.lost += seen->second ? 1 : 0;
            return;
        }
        ++f.states;
        model.power_loss(world, &trace->untouched[static_cast<std::size_t>(untouched)]);
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &failures);
            try {
                s.reboot_and_check();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
        if (failures.size() > 0) {
            seen->second = true;
            ++f.lost;
            if (f.lost <= 3) {
                f.losses +=
                    "  cut " + where + ": " + failures.GetTestPartResult(0).message() + "\n";
            }
        }
    };
    for (std::size_t i = 0; i < trace->changes.size(); ++i) {
        const platform::DiskChange& change = trace->changes[i];
        const int parts = model.parts(change);
        for (int part = 0; part < parts; ++part) {
            const std::string k = std::to_string(i + 1);
            cut(part == 0 ? "before change " + k : "inside change " + k + " (written, not flushed)",
                change.untouched);
            model.apply(change, part);
        }
        if (!model.error().empty()) {
            ADD_FAILURE() << "power-loss model lost: " << model.error();
            return f;
        }
    }
    cut("after the end", trace->untouched_at_end);
    std::cout << "[power loss] " << name << " (" << platform::world_name(world) << "): " << f.cuts
              << " cut points, " << f.states << " distinct states, " << f.lost << " lost"
              << std::endl;
    return f;
}

// Test names for the worlds.
inline std::string world_test_name(const ::testing::TestParamInfo<PowerLossWorld>& info) {
    switch (info.param) {
        case PowerLossWorld::Dropped:
            return "UnflushedDropped";
        case PowerLossWorld::EntriesKept:
            return "EntriesKept";
        case PowerLossWorld::PerFolder:
            return "PerFolder";
    }
    return "Unknown";
}

}  // namespace tarvels::testing
