// A restore that its proof blocks writes one thing, the step "restore_conflict" (journal, then
// row). Killed at every disk change of that write, the transaction must still be kept (the
// keep proves the block itself, whether or not the step landed), the file the player has
// must be left as it is, and the next apply must work.
#include <gtest/gtest.h>

#include "testing/crash.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/mutation_lock.h"
#include "transactions/recovery.h"
#include "txn_fixture.h"

namespace tarvels {
namespace {

using testing::read_file;
using testing::write_file;
using txntest::EngineFolder;
using txntest::ok;
namespace fs = std::filesystem;

// The ways a crash-left apply's restore is blocked, each set up after the apply.
enum class Block { FileChanged, ReplacedByAFolder, SnapshotObjectGone };

void block(EngineFolder& d, const TransactionJournal& j, Block how) {
    switch (how) {
        case Block::FileChanged:
            write_file(d.fivem / "CitizenFX.ini", "edited by the game");
            break;
        case Block::ReplacedByAFolder:
            fs::remove(d.fivem / "CitizenFX.ini");
            fs::create_directories(d.fivem / "CitizenFX.ini");
            break;
        case Block::SnapshotObjectGone:
            fs::remove(ok(object_path(d.store, *j.operations.at(0).backup_object_hash)));
            break;
    }
}

std::string on_disk(const EngineFolder& d) {
    const fs::path ini = d.fivem / "CitizenFX.ini";
    return fs::is_regular_file(fs::symlink_status(ini)) ? read_file(ini) : "<not a file>";
}

TEST(BlockedRestoreCrash, RecordingTheStepKilledAtEveryDiskChangeThenKept) {
    for (const Block how :
         {Block::FileChanged, Block::ReplacedByAFolder, Block::SnapshotObjectGone}) {
        SCOPED_TRACE(static_cast<int>(how));
        int k = 1;
        for (;; ++k) {
            SCOPED_TRACE("disk change " + std::to_string(k));
            EngineFolder d;
            write_file(d.fivem / "CitizenFX.ini", "old");
            TransactionJournal j =
                ok(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "new")}));
            // Left "applying" by a crash, as the journal and row say.
            j.status = TransactionStatus::Applying;
            j.current_step = "applying";
            ok(write_journal(journal_file_path(d.paths.recovery, j.id), j));
            ok(update_transaction_rows(d.database, j));
            block(d, j, how);
            const std::string before = on_disk(d);

            const bool killed = testing::run_killed_in_child(
                k,
                [&](platform::FaultInjectingPlatform& fip) { testing::kill_before_change(fip, k); },
                [&] {
                    auto back = recover_file_transaction(d.manager, j.id);
                    return !back && back.error().kind == ErrorKind::Recovery;
                });

            EXPECT_EQ(on_disk(d), before);
            const TransactionJournal left = d.journal(j.id);
            EXPECT_EQ(left.status, TransactionStatus::Applying);
            if (!killed) EXPECT_EQ(left.current_step, kStepRestoreConflict);
            // The keep is accepted whether or not the step landed.
            EXPECT_EQ(ok(complete_transaction(d.manager, j.id)).status,
                      TransactionStatus::Completed);
            d.expect_rows_mirror(d.journal(j.id));
            EXPECT_EQ(on_disk(d), before);
            // A lock the killed restore left names a process that is gone.
            ok(clear_stale_lock(d.paths.recovery, d.database));
            if (how == Block::ReplacedByAFolder) fs::remove_all(d.fivem / "CitizenFX.ini");
            EXPECT_TRUE(
                apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "next")})
                    .has_value());
            if (!killed || ::testing::Test::HasFailure()) break;
        }
        EXPECT_GT(k, 3);
    }
}

}  // namespace
}  // namespace tarvels
