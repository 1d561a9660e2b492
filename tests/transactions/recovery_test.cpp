// Recovery primitives: session, keep and rollback by id, the leftover lock, and the
// exclusion of two threads of one process working on transactions at once.
#include "transactions/recovery.h"

#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/doubles/fault_injection.h"
#include "testing/processes.h"
#include "transactions/mutation_lock.h"
#include "txn_fixture.h"

namespace tarvels {
namespace {

// The id forms of the recovery primitives.
using IdOp = Result<TransactionJournal> (*)(const TransactionManager&, std::string_view);

using testing::read_file;
using testing::write_file;
using txntest::EngineFolder;
using txntest::err;
using txntest::ok;
namespace fs = std::filesystem;

class Recovery : public ::testing::Test {
  protected:
    Recovery() { write_file(d.fivem / "CitizenFX.ini", "old"); }
    EngineFolder d;
};

TEST_F(Recovery, SessionThenKeep) {
    const TransactionJournal j =
        ok(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "new")}));

    const TransactionJournal s = ok(begin_session(d.manager, j.id));
    EXPECT_EQ(s.status, TransactionStatus::SessionActive);
    EXPECT_EQ(s.current_step, "session_active");
    EXPECT_EQ(d.journal(j.id), s);
    d.expect_rows_mirror(s);
    EXPECT_EQ(ok(list_unfinished_transactions(d.manager)).size(), 1u);
    EXPECT_EQ(err(begin_session(d.manager, j.id)), AppError::transaction(kSessionNeedsApplied));

    const TransactionJournal c = ok(complete_transaction(d.manager, j.id));
    EXPECT_EQ(c.status, TransactionStatus::Completed);
    EXPECT_EQ(c.current_step, "completed");
    d.expect_rows_mirror(c);
    EXPECT_EQ(d.row(j.id)->completed_at, c.updated_at);
    EXPECT_TRUE(ok(list_unfinished_transactions(d.manager)).empty());
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "new");
    EXPECT_EQ(err(complete_transaction(d.manager, j.id)),
              AppError::transaction(kCompleteNeedsApplied));

    // A finished transaction is returned as read: no lock, no write.
    const std::string bytes = read_file(journal_file_path(d.paths.recovery, j.id));
    EXPECT_EQ(ok(recover_file_transaction(d.manager, j.id)), c);
    EXPECT_EQ(read_file(journal_file_path(d.paths.recovery, j.id)), bytes);
    EXPECT_FALSE(d.locked());
}

TEST_F(Recovery, KeepStraightFromApplied) {
    const TransactionJournal j =
        ok(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "new")}));
    EXPECT_EQ(ok(complete_transaction(d.manager, j.id)).status, TransactionStatus::Completed);
}

// Recovery removes a lock file only when its owner can no longer hold it (the stale-lock
// rule: the process it names, and whether that process runs this program); one that a
// running copy of this program may hold is left alone and the rollback refused.
TEST(RecoveryLock, RemovesOnlyALeftoverLock) {
    const testing::RunningCopy copy;
    struct Case {
        std::string lock;
        bool busy;
    };
    const std::vector<Case> cases = {
        {"pid=" + std::to_string(copy.pid) + "\n", true},
        // Runs, and long before the file was written, but another program: what a copied or
        // restored data folder gives.
        {"pid=1\n", false},
        {"pid=999999999\n", false},
        {"pid=" + std::to_string(::getpid()) + "\n", false},  // given up here, no guard alive
        {"not a lock", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lock);
        EngineFolder d;
        write_file(d.fivem / "CitizenFX.ini", "old");
        const TransactionJournal j =
            ok(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "new")}));
        write_file(d.lock(), c.lock);
        if (c.busy) {
            EXPECT_EQ(err(recover_file_transaction(d.manager, j.id)),
                      AppError::recovery(kLockBusy));
            EXPECT_EQ(read_file(d.lock()), c.lock);
            EXPECT_EQ(d.journal(j.id), j);
            EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "new");
            continue;
        }
        const TransactionJournal back = ok(recover_file_transaction(d.manager, j.id));
        EXPECT_EQ(back.status, TransactionStatus::RolledBack);
        EXPECT_EQ(back.current_step, "rolled_back");
        EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "old");
        EXPECT_FALSE(d.locked());
        d.expect_rows_mirror(back);
        EXPECT_EQ(d.row(j.id)->completed_at, back.updated_at);
    }
}

TEST_F(Recovery, RowsLeftBehindAFinishedJournalAreBroughtInLine) {
    const TransactionJournal j =
        ok(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "new")}));
    const TransactionJournal back = ok(recover_file_transaction(d.manager, j.id));
    // As after a crash between the journal's last write and its mirror.
    ok(update_transaction_status(d.database, j.id, TransactionStatus::Restoring, "t", "restoring"));
    write_file(d.lock(), "pid=999999999\n");
    ASSERT_EQ(ok(list_unfinished_transactions(d.manager)).size(), 1u);
    EXPECT_FALSE(ok(clear_stale_lock(d.manager)));  // blocked by the listed transaction

    const std::string bytes = read_file(journal_file_path(d.paths.recovery, j.id));
    EXPECT_EQ(ok(recover_file_transaction(d.manager, j.id)), back);
    EXPECT_EQ(read_file(journal_file_path(d.paths.recovery, j.id)), bytes);
    d.expect_rows_mirror(back);
    EXPECT_TRUE(ok(list_unfinished_transactions(d.manager)).empty());
    EXPECT_TRUE(ok(clear_stale_lock(d.manager)));
}

TEST_F(Recovery, RecoverNeverRemovesALockHeldInThisProcess) {
    const TransactionJournal j =
        ok(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "new")}));
    auto lock = ok(acquire_mutation_lock(d.lock()));
    EXPECT_EQ(err(recover_file_transaction(d.manager, j.id)), AppError::recovery(kLockBusy));
    EXPECT_TRUE(d.locked());
    EXPECT_EQ(d.journal(j.id).status, TransactionStatus::Applied);
}

TEST_F(Recovery, IdChecks) {
    const TransactionJournal j =
        ok(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "new")}));
    for (IdOp op :
         {IdOp(&begin_session), IdOp(&complete_transaction), IdOp(&recover_file_transaction)}) {
        EXPECT_EQ(err((*op)(d.manager, "abc")), AppError::transaction(kTransactionIdInvalid));
        std::string upper = j.id;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(err((*op)(d.manager, upper)).kind, ErrorKind::Io);  // case-sensitive here
        EXPECT_EQ(err((*op)(d.manager, "0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f")).kind,
                  ErrorKind::Io);
    }
    EXPECT_EQ(transaction_dir(d.paths, j.id), d.paths.recovery / "transactions" / j.id);
    EXPECT_FALSE(d.locked());

    // The id is judged first, even while another thread is mutating.
    const auto busy = ok(enter_mutation_scope());
    for (IdOp op :
         {IdOp(&begin_session), IdOp(&complete_transaction), IdOp(&recover_file_transaction)}) {
        EXPECT_EQ(
            err(std::async(std::launch::async, [&] { return (*op)(d.manager, "abc"); }).get()),
            AppError::transaction(kTransactionIdInvalid));
    }
}

// Two threads (a command and the session watcher) recover the same transaction. The
// first is held inside its rollback until the second has tried: the second is refused
// and changes nothing, the first finishes alone, and the journal ends recoverable.
TEST_F(Recovery, TwoThreadsRecoveringOneTransaction) {
    const TransactionJournal j =
        ok(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "new")}));

    using namespace std::chrono_literals;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::thread::id> first_thread;
    bool second_done = false;
    platform::FaultInjectingPlatform fip(platform::native());
    platform::ScopedPlatform scoped(fip);
    // The first thread to write the restored file pauses just before it (with a deadline,
    // so that a regression fails instead of hanging).
    fip.before(platform::Op::WriteFileSynced, [&](platform::Op, const fs::path& p, int) {
        if (!p.native().starts_with(d.fivem.native() + "/")) return;
        std::unique_lock lk(mu);
        if (first_thread && *first_thread != std::this_thread::get_id()) return;
        first_thread = std::this_thread::get_id();
        cv.notify_all();
        cv.wait_for(lk, 10s, [&] { return second_done; });
    });

    auto first =
        std::async(std::launch::async, [&] { return recover_file_transaction(d.manager, j.id); });
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return first_thread.has_value(); }));
    }
    auto second = std::async(std::launch::async, [&] {
                      return recover_file_transaction(d.manager, j.id);
                  }).get();
    // The other primitives are refused the same way meanwhile.
    auto keep =
        std::async(std::launch::async, [&] { return complete_transaction(d.manager, j.id); }).get();
    auto stale = std::async(std::launch::async, [&] { return clear_stale_lock(d.manager); }).get();
    EXPECT_TRUE(d.locked());  // the first thread's lock was not removed
    {
        std::lock_guard lk(mu);
        second_done = true;
    }
    cv.notify_all();

    EXPECT_EQ(err(second), AppError::recovery(kLockBusy));
    EXPECT_EQ(err(keep), AppError::recovery(kLockBusy));
    EXPECT_FALSE(ok(std::move(stale)));
    const TransactionJournal back = ok(first.get());
    EXPECT_EQ(back.status, TransactionStatus::RolledBack);
    EXPECT_EQ(d.journal(j.id), back);
    d.expect_rows_mirror(back);
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "old");
    EXPECT_FALSE(d.locked());
}

}  // namespace
}  // namespace tarvels
