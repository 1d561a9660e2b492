// The fault seam: chosen calls fail without reaching the disk, hooks run just before a
// call and may change the disk themselves, and changes are counted for crash tests.
#include "testing/doubles/fault_injection.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "testing/temp_dir.h"

namespace tarvels::platform {
namespace {

using test::err_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The n given to fail_nth counts from the moment the rule is set. The first write is call 1
// overall, so n = 2 hits the third write overall, the one carrying "2". The rule fires once: the
// write of "3" goes through again.
TEST(FaultInjection, FailNthFailsExactlyThatCallCountedFromNow) {
    TempDir tmp;
    FaultInjectingPlatform f(native());
    ASSERT_TRUE(f.write_file_synced(tmp / "a", "0"));  // before the rule: not counted in n

    f.fail_nth(Op::WriteFileSynced, 2, ENOSPC);
    EXPECT_TRUE(f.write_file_synced(tmp / "a", "1"));
    auto failed = f.write_file_synced(tmp / "a", "2");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().err, ENOSPC);
    EXPECT_EQ(failed.error().op, "write_file_synced");
    EXPECT_EQ(failed.error().path, (tmp / "a").string());
    EXPECT_EQ(read_file(tmp / "a"), "1");  // the failed call never reached the disk
    EXPECT_TRUE(f.write_file_synced(tmp / "a", "3"));
    EXPECT_EQ(read_file(tmp / "a"), "3");
    // The total ignores when rules were set and includes the failed call: one write before the
    // rule and three after it make 4.
    EXPECT_EQ(f.calls(Op::WriteFileSynced), 4);

    // Other operations are untouched by the rule.
    f.fail_nth(Op::MoveNoReplace, 1, EXDEV);
    // A rule waiting on MoveNoReplace leaves a probe alone. The injected EXDEV then leaves "a"
    // where it was, which is why the very same move can succeed on the next line.
    EXPECT_TRUE(f.entry_kind(tmp / "a"));
    EXPECT_EQ(err_of(f.move_no_replace(tmp / "a", tmp / "b")), EXDEV);
    EXPECT_TRUE(f.move_no_replace(tmp / "a", tmp / "b"));

    f.reset();
    EXPECT_EQ(f.calls(Op::WriteFileSynced), 0);
    EXPECT_EQ(f.changes(), 0);
}

TEST(FaultInjection, ChangesAreCountedInOrder) {
    TempDir tmp;
    FaultInjectingPlatform f(native());
    std::vector<std::pair<Op, int>> seen;
    // The number handed to this hook runs across all changing operations together, unlike the
    // per-operation count that calls() reports.
    f.before_each_change([&](Op op, const fs::path&, int n) { seen.emplace_back(op, n); });

    ASSERT_TRUE(f.create_dirs(tmp / "d"));
    ASSERT_TRUE(f.write_file_synced(tmp / "d" / "f.tmp", "x"));
    ASSERT_TRUE(f.entry_kind(tmp / "d" / "f.tmp"));  // a probe is not a change
    ASSERT_TRUE(f.list_dir(tmp / "d"));
    ASSERT_TRUE(f.replace_file(tmp / "d" / "f.tmp", tmp / "d" / "f"));
    ASSERT_TRUE(f.make_junction(tmp / "d", tmp / "j"));
    ASSERT_TRUE(f.remove_junction(tmp / "j"));
    ASSERT_TRUE(f.sync_dir(tmp / "d"));

    // entry_kind and list_dir ran between the write (2) and the replace (3) without using up a
    // number, so the sequence has no gap.
    const std::vector<std::pair<Op, int>> expected = {
        {Op::CreateDirs, 1},   {Op::WriteFileSynced, 2}, {Op::ReplaceFile, 3},
        {Op::MakeJunction, 4}, {Op::RemoveJunction, 5},  {Op::SyncDir, 6},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(f.changes(), 6);
    EXPECT_TRUE(FaultInjectingPlatform::is_change(Op::RemoveFile));
    EXPECT_FALSE(FaultInjectingPlatform::is_change(Op::ReadRegularFile));
    EXPECT_FALSE(FaultInjectingPlatform::is_change(Op::SpawnDetached));
}

TEST(FaultInjection, HookChangesTheDiskJustBeforeTheCall) {
    TempDir tmp;
    FaultInjectingPlatform f(native());
    fs::create_directory(tmp / "victim");
    fs::create_directory(tmp / "elsewhere");
    write_file(tmp / "elsewhere" / "keep", "keep");

    int hook_calls = 0;
    // Between the check and the removal, the folder is swapped for a link. The hook goes
    // through the wrapped platform itself, which must not deadlock.
    f.before(Op::RemoveEmptyDir, [&](Op op, const fs::path& p, int call) {
        ++hook_calls;
        EXPECT_EQ(op, Op::RemoveEmptyDir);
        EXPECT_EQ(p, tmp / "victim");
        EXPECT_EQ(call, 1);
        // This goes to native() and not to f, so the removal is not itself a hooked RemoveEmptyDir
        // call and hook_calls stays at 1.
        ASSERT_TRUE(native().remove_empty_dir(p));
        // A failing ASSERT in here leaves only the lambda; the test body would go on, and the
        // checks below would then report the rest.
        ASSERT_TRUE(f.make_junction(tmp / "elsewhere", p));
        EXPECT_TRUE(f.is_junction(p));
    });
    // The probe still sees a real folder; the swap happens inside the next call, which therefore
    // meets a link and must answer ENOTDIR.
    ASSERT_EQ(f.entry_kind(tmp / "victim").value(), EntryKind::Directory);
    EXPECT_EQ(err_of(f.remove_empty_dir(tmp / "victim")), ENOTDIR);
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(read_file(tmp / "elsewhere" / "keep"), "keep");
    // Calls made from inside a hook are counted like others.
    EXPECT_EQ(f.calls(Op::MakeJunction), 1);
}

// An injected failure replaces only the real call. The hook still runs and the change count still
// rises, so changes() counts attempts, not changes that took effect.
TEST(FaultInjection, InjectedFailureStillRunsTheHook) {
    TempDir tmp;
    FaultInjectingPlatform f(native());
    int hooked = 0;
    f.before(Op::CreateDirExclusive, [&](Op, const fs::path&, int) { ++hooked; });
    f.fail_nth(Op::CreateDirExclusive, 1, EIO);
    EXPECT_EQ(err_of(f.create_dir_exclusive(tmp / "d")), EIO);
    EXPECT_FALSE(test::lexists(tmp / "d"));
    EXPECT_EQ(hooked, 1);
    EXPECT_EQ(f.changes(), 1);
}

TEST(FaultInjection, CountsAreExactAcrossThreads) {
    TempDir tmp;
    FaultInjectingPlatform f(native());
    std::atomic<int> hooked{0};
    f.before(Op::EntryKind, [&](Op, const fs::path&, int) { ++hooked; });
    // Four threads of 100 calls make 400, so call 250 is certain to come, whichever thread happens
    // to make it. Exactly one caller may see the failure.
    f.fail_nth(Op::EntryKind, 250, EIO);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                if (!f.entry_kind(tmp.path())) ++failures;
            }
        });
    }
    // The joins must come before the counts are read, and before the vector goes away: destroying
    // a thread that is still joinable terminates the process.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(f.calls(Op::EntryKind), 400);
    EXPECT_EQ(hooked.load(), 400);
    EXPECT_EQ(failures.load(), 1);
}

}  // namespace
}  // namespace tarvels::platform
