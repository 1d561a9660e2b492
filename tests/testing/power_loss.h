// Power-loss tests: an operation runs in a forked child over a power-loss platform. Just
// before the child's k-th disk change (or, at the last point, once the operation has
// returned) the tree is rewritten to what a power cut keeps and the child ends at once, as
// the machine would. The parent then "reboots" over the same folders: a fresh application
// state, the start-up report, the recovery the page offers, and the scene's own checks.
//
// The database is left to SQLite: in WAL mode with synchronous FULL a transaction is durable
// at its commit, and the child ends between two platform calls, so the file holds exactly
// the transactions committed before the cut.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/power_loss.h"

namespace tarvels::testing {

using platform::PowerLossWorld;

enum class CutOutcome {
    Midway,  // cut before the k-th change
    AtEnd,   // the operation returned before its k-th change; cut right after it
    Failed,  // the operation failed, or the model could not follow it
};

inline constexpr int kCutMidwayExit = 40;
inline constexpr int kCutAtEndExit = 41;

inline CutOutcome run_cut_in_child(int k, PowerLossWorld world, const std::filesystem::path& root,
                                   const std::vector<std::string>& untouched,
                                   const std::function<bool()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 3;
        try {
            platform::PowerLossPlatform plp(platform::native(), root, untouched);
            platform::ScopedPlatform scoped(plp);
            const auto refuse_lost_model = [&plp] {
                if (plp.model_error().empty()) return;
                std::fprintf(stderr, "power-loss model lost: %s\n", plp.model_error().c_str());
                ::_exit(5);
            };
            plp.cut_before_change(k, world, [&] {
                refuse_lost_model();
                ::_exit(kCutMidwayExit);
            });
            if (!body()) ::_exit(2);
            refuse_lost_model();
            plp.power_loss(world);
            ::_exit(kCutAtEndExit);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            code = 4;
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCutMidwayExit) return CutOutcome::Midway;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCutAtEndExit) return CutOutcome::AtEnd;
    ADD_FAILURE() << "the operation failed before the cut at change " << k << " (exit status "
                  << status << ")";
    return CutOutcome::Failed;
}

}  // namespace tarvels::testing

namespace tarvels::platform {
inline void PrintTo(PowerLossWorld world, std::ostream* os) {
    *os << world_name(world);
}
}  // namespace tarvels::platform

namespace tarvels::testing {

// The name of each world in a parameterised sweep's test names.
inline std::string world_test_name(const ::testing::TestParamInfo<platform::PowerLossWorld>& info) {
    return info.param == platform::PowerLossWorld::Dropped ? "UnflushedDropped" : "EntriesKept";
}

}  // namespace tarvels::testing

namespace tarvels::testing {

// What one sweep found: how many cut points it tried, and at how many of them the state
// after the reboot broke a promise (with the first few failures, for the message).
struct SweepFigures {
    int cuts = 0;
    int lost = 0;
    std::string losses;
};

inline std::ostream& operator<<(std::ostream& os, const SweepFigures& f) {
    return os << f.cuts << " cut points, " << f.lost << " lost\n" << f.losses;
}

// A scene S is built afresh for every cut point and offers:
//   std::filesystem::path root() const;             the folder the power loss rewrites
//   std::vector<std::string> untouched() const;     prefixes left to SQLite
//   bool run();                                     the operation, in the child
//   void reboot_and_check();                        after the cut, in the parent
// Cuts before every disk change in turn, then once after the operation returned.
template <class S>
SweepFigures power_loss_sweep(const std::string& name, PowerLossWorld world) {
    SweepFigures f;
    for (int k = 1; k < 10000; ++k) {
        S s;
        const CutOutcome cut =
            run_cut_in_child(k, world, s.root(), s.untouched(), [&] { return s.run(); });
        if (cut == CutOutcome::Failed) break;
        ++f.cuts;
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
            ++f.lost;
            if (f.lost <= 3) {
                f.losses += "  cut " +
                            (cut == CutOutcome::AtEnd ? std::string("after the end")
                                                      : "before change " + std::to_string(k)) +
                            ": " + failures.GetTestPartResult(0).message() + "\n";
            }
        }
        if (cut == CutOutcome::AtEnd) break;
    }
    std::cout << "[power loss] " << name << " (" << platform::world_name(world) << "): " << f.cuts
              << " cut points, " << f.lost << " lost" << std::endl;
    return f;
}

}  // namespace tarvels::testing
