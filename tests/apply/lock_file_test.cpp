// What the start-up report answers, and whether the user can go on, for each kind of lock
// file left in the recovery folder: a broken one never locks the user out, and a live one
// is never taken for broken. Nor does a command that dies of an exception while it holds
// the lock.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>

#include "apply/apply.h"
#include "apply_fixture.h"
#include "platform/fault_injection.h"
#include "transactions/mutation_lock.h"

namespace tarvels {
namespace {

using namespace applytest;

TEST(LockFile, BootstrapAnswersAndTheUserCanGoOnForEachLeftoverLock) {
    const std::string own_pid = std::to_string(::getpid());
    struct Case {
        const char* what;
        std::function<void(const fs::path& recovery)> make;
        bool still_locked;  // a live owner keeps it
    };
    const Case cases[] = {
        {"not UTF-8",
         [](const fs::path& r) { testing::write_file(r / "mutation.lock", "pid=\xff\n"); }, false},
        {"empty", [](const fs::path& r) { testing::write_file(r / "mutation.lock", ""); }, false},
        {"a folder", [](const fs::path& r) { fs::create_directories(r / "mutation.lock" / "x"); },
         false},
        {"a FIFO",
         [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "mutation.lock").c_str(), 0600), 0); },
         false},
        // A live process still writing its lock: the line sits under a temporary name and
        // the lock path is free.
        {"being written by a live process",
         [&](const fs::path& r) {
             testing::write_file(r / ".mutation.lock-0190a000-0000-7000-8000-000000000000.tmp",
                                 "pid=");
         },
         false},
        {"held by a live process",
         [&](const fs::path& r) {
             testing::write_file(r / "mutation.lock", "pid=" + own_pid + "\n");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        const std::string p = w.profile("Alpha");
        w.capture(p);
        c.make(w.state.paths.recovery);

        const Answer answer = call(w, "bootstrap", Json::object());
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value["recovery"], Json::array());
        EXPECT_EQ(fs::exists(fs::symlink_status(mutation_lock_path(w.state.paths.recovery))),
                  c.still_locked);

        auto applied = apply_profile(w.state, p);
        if (c.still_locked) {
            ASSERT_FALSE(applied);
            EXPECT_EQ(applied.error(), AppError::recovery(kLockBusy));
        } else {
            EXPECT_TRUE(applied) << debug_text(applied.error());
        }
    }
}

TEST(LockFile, ACommandThatRunsOutOfMemoryUnderTheLockLeavesNothingLocked) {
    World w;
    const std::string p = w.profile("Alpha");
    w.capture(p);
    // The first read of CitizenFX.ini runs out of memory: the apply is inside the lock,
    // snapshotting the file.
    platform::FaultInjectingPlatform faults(platform::native());
    bool thrown = false;
    faults.before(platform::Op::ReadChunk, [&](platform::Op, const fs::path& path, int) {
        if (path == w.ini && !thrown) {
            thrown = true;
            throw std::bad_alloc();
        }
    });
    platform::ScopedPlatform installed(faults);

    const Answer failed = call(w, "apply_profile", Json{{"profileId", p}});
    ASSERT_TRUE(thrown);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value["code"], "IO_ERROR");
    EXPECT_FALSE(fs::exists(fs::symlink_status(mutation_lock_path(w.state.paths.recovery))));
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);

    // The next commands are served, the apply included.
    EXPECT_TRUE(call(w, "bootstrap", Json::object()).ok);
    const Answer applied = call(w, "apply_profile", Json{{"profileId", p}});
    EXPECT_TRUE(applied.ok) << applied.value.dump();
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
}

}  // namespace
}  // namespace tarvels
