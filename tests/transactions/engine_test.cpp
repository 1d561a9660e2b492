// The transaction engine: a successful apply and what it records, the refusals before any
// change, and the failure table (write, verification, vanished object, each journal
// persist), including the unproven rollback that keeps lock, journal and snapshot.
#include "transactions/engine.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "fail_when.h"
#include "lib/digest.h"
#include "transactions/mutation_lock.h"
#include "transactions/records.h"
#include "transactions/recovery.h"
#include "txn_fixture.h"

namespace tarvels {
namespace {

using testing::read_file;
using testing::write_file;
using txntest::EngineFolder;
using txntest::err;
using txntest::FailWhen;
using txntest::ok;
namespace fs = std::filesystem;

bool under(const fs::path& p, const fs::path& dir) {
    return p.native().starts_with(dir.native() + "/");
}

class Engine : public ::testing::Test {
  protected:
    Engine() { write_file(d.fivem / "CitizenFX.ini", "old"); }

    // The ids of the single transaction the test made.
    std::string only_id() {
        auto ids = d.journal_ids();
        if (ids.size() != 1) throw std::runtime_error("expected one transaction");
        return ids[0];
    }
    // Rolls back whatever is unfinished, as the recovery dialog would.
    void recover_all() {
        for (const auto& item : ok(list_unfinished_transactions(d.database))) {
            ok(recover_file_transaction(d.manager, item.transaction_id));
        }
        ok(clear_stale_lock(d.paths.recovery, d.database));
    }

    EngineFolder d;
};

TEST_F(Engine, EmptyPlanTakesNoLock) {
    EXPECT_EQ(err(apply_transaction(d.manager, std::nullopt, {})),
              AppError::transaction(kTransactionEmpty));
    EXPECT_FALSE(d.locked());
}

TEST_F(Engine, AppliesVerifiesAndRecordsEverything) {
    const auto items = std::vector{d.item("CitizenFX.ini", "new"), d.item("sub/extra.ini", "x")};
    fs::create_directories(d.fivem / "sub");
    const TransactionJournal j = ok(apply_transaction(d.manager, std::nullopt, items));

    EXPECT_FALSE(d.locked());
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "new");
    EXPECT_EQ(read_file(d.fivem / "sub/extra.ini"), "x");
    EXPECT_EQ(j.status, TransactionStatus::Applied);
    EXPECT_EQ(j.current_step, "verified");
    EXPECT_EQ(d.journal(j.id), j);
    d.expect_rows_mirror(j);
    ASSERT_EQ(j.operations.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& op = j.operations[i];
        EXPECT_EQ(op.position, i);
        EXPECT_EQ(op.status, OperationStatus::Applied);
        EXPECT_EQ(op.hash_after, op.source_object_hash);
        EXPECT_EQ(op.target_root, d.fivem);
    }
    EXPECT_EQ(j.operations[0].hash_before, sha256_hex("old"));
    EXPECT_EQ(j.operations[0].backup_object_hash, sha256_hex("old"));
    EXPECT_TRUE(j.operations[0].existed_before);
    EXPECT_EQ(j.operations[1].target_relative, "sub/extra.ini");
    EXPECT_EQ(j.operations[1].hash_before, std::nullopt);
    EXPECT_EQ(j.operations[1].backup_object_hash, std::nullopt);
    EXPECT_FALSE(j.operations[1].existed_before);

    const SnapshotManifest m = ok(load_manifest(d.store, j.recovery_snapshot_id));
    EXPECT_EQ(m.kind, SnapshotKind::PreLaunchRecovery);
    EXPECT_EQ(m.reason, "État avant application du profil");

    // Applied but neither kept nor rolled back: the next apply is refused, lock left free.
    EXPECT_EQ(err(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "z")})),
              AppError::recovery(kTransactionPending));
    EXPECT_FALSE(d.locked());

    // The rollback puts the old file back and removes the created one.
    const TransactionJournal back = ok(recover_file_transaction(d.manager, j.id));
    EXPECT_EQ(back.status, TransactionStatus::RolledBack);
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "old");
    EXPECT_FALSE(fs::exists(d.fivem / "sub/extra.ini"));
    d.expect_rows_mirror(d.journal(j.id));
}

TEST_F(Engine, ItemsInUnsortedOrderEachGetTheirOwnTargetsEntry) {
    write_file(d.fivem / "z.ini", "z-old");
    // The snapshot sorts its entries a, z; the items come z, a.
    const TransactionJournal j = ok(apply_transaction(
        d.manager, std::nullopt, {d.item("z.ini", "z-new"), d.item("a.ini", "a-new")}));
    ASSERT_EQ(j.operations.size(), 2u);
    EXPECT_EQ(j.operations[0].target_relative, "z.ini");
    EXPECT_TRUE(j.operations[0].existed_before);
    EXPECT_EQ(j.operations[0].hash_before, sha256_hex("z-old"));
    EXPECT_EQ(j.operations[1].target_relative, "a.ini");
    EXPECT_FALSE(j.operations[1].existed_before);
    EXPECT_EQ(j.operations[1].hash_before, std::nullopt);

    ok(recover_file_transaction(d.manager, j.id));
    EXPECT_EQ(read_file(d.fivem / "z.ini"), "z-old");
    EXPECT_FALSE(fs::exists(d.fivem / "a.ini"));
}

TEST_F(Engine, BadSourceOrPathFailsBeforeAnySnapshot) {
    FileReplacement missing{d.fivem, d.fivem / "CitizenFX.ini", sha256_hex("never stored")};
    EXPECT_EQ(err(apply_transaction(d.manager, std::nullopt, {missing})),
              AppError::snapshot(kObjectMissing));

    FileReplacement damaged = d.item("CitizenFX.ini", "good");
    write_file(ok(object_path(d.store, damaged.source_object_hash)), "bad");
    EXPECT_EQ(err(apply_transaction(d.manager, std::nullopt, {damaged})),
              AppError::snapshot(kObjectIntegrity));

    FileReplacement outside{d.fivem, d.tmp / "elsewhere.ini", d.object("x")};
    EXPECT_EQ(err(apply_transaction(d.manager, std::nullopt, {outside})).kind, ErrorKind::Path);

    EXPECT_TRUE(EngineFolder::files_below(d.paths.manifests).empty());
    EXPECT_TRUE(d.journal_ids().empty());
    EXPECT_FALSE(d.locked());
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "old");
}

TEST_F(Engine, BusyLockIsRefusedAndLeftAlone) {
    write_file(d.lock(), "pid=1\n");
    EXPECT_EQ(err(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "new")})),
              AppError::recovery(kLockBusy));
    EXPECT_EQ(read_file(d.lock()), "pid=1\n");
    EXPECT_TRUE(d.journal_ids().empty());
}

TEST_F(Engine, FailedTargetWriteIsRolledBackProvenly) {
    write_file(d.fivem / "b.ini", "b-old");
    FailWhen fw;
    platform::ScopedPlatform scoped(fw);
    // The second target's write fails; the first is already in place and must go back.
    int target_writes = 0;
    fw.rule([&](platform::Op op, const fs::path& p) {
        return op == platform::Op::WriteFileSynced && under(p, d.fivem) && ++target_writes == 2
                   ? ENOSPC
                   : 0;
    });
    auto r = apply_transaction(d.manager, std::nullopt,
                               {d.item("CitizenFX.ini", "new"), d.item("b.ini", "b-new")});
    EXPECT_EQ(err(r).kind, ErrorKind::Io);
    EXPECT_EQ(err(r).code, ENOSPC);
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "old");
    EXPECT_EQ(read_file(d.fivem / "b.ini"), "b-old");
    const TransactionJournal j = d.journal(only_id());
    EXPECT_EQ(j.status, TransactionStatus::RolledBack);
    EXPECT_EQ(j.operations[0].status, OperationStatus::Restored);
    EXPECT_EQ(j.operations[1].status, OperationStatus::Restored);
    d.expect_rows_mirror(j);
    EXPECT_FALSE(d.locked());
    EXPECT_TRUE(ok(list_unfinished_transactions(d.database)).empty());
}

TEST_F(Engine, VerificationFailureEndsInAnUnprovenRollbackThatKeepsEverything) {
    platform::FaultInjectingPlatform fip(platform::native());
    platform::ScopedPlatform scoped(fip);
    // Something rewrites the target between its write and its re-hash (the capture hashes
    // the old content, then copies it: the first two reads of that path).
    int reads = 0;
    fip.before(platform::Op::ReadRegularFile, [&](platform::Op, const fs::path& p, int) {
        if (p == d.fivem / "CitizenFX.ini" && ++reads == 3) write_file(p, "garbled");
    });
    EXPECT_EQ(err(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "new")})),
              AppError::recovery(kRollbackUnproven));

    // The file matches neither the source nor the backup: it is left as it is, and the lock,
    // the journal at "restoring" and the snapshot stay for recovery.
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "garbled");
    EXPECT_TRUE(d.locked());
    const TransactionJournal j = d.journal(only_id());
    EXPECT_EQ(j.status, TransactionStatus::Restoring);
    EXPECT_EQ(j.operations[0].status, OperationStatus::Applying);
    d.expect_rows_mirror(j);
    EXPECT_TRUE(load_manifest(d.store, j.recovery_snapshot_id).has_value());
    // Nothing else may change until recovery runs.
    EXPECT_EQ(err(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "z")})),
              AppError::recovery(kLockBusy));
    EXPECT_FALSE(ok(clear_stale_lock(d.paths.recovery, d.database)));

    // Recovery refuses in the same way, and removes the lock.
    EXPECT_EQ(err(recover_file_transaction(d.manager, j.id)),
              restore_blocked_error(
                  {std::string(kConflictHead) + "CitizenFX.ini" + kBlockerChangedAfterCrashTail},
                  kRestoredNothingTail));
    EXPECT_FALSE(d.locked());
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "garbled");
    // The restore recorded its conflict, so the user can keep what is on disk and go on.
    EXPECT_EQ(d.journal(j.id).current_step, kStepRestoreConflict);
    EXPECT_EQ(ok(complete_transaction(d.manager, j.id)).status, TransactionStatus::Completed);
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "garbled");
    ok(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "next")}));
}

TEST_F(Engine, SourceObjectVanishingBeforeItsWriteIsRolledBack) {
    const FileReplacement item = d.item("CitizenFX.ini", "new");
    const fs::path source = ok(object_path(d.store, item.source_object_hash));
    int updates = 0;
    // After the checks, at the first rows update (status "applying"), the object goes away.
    FaultPoint vanish = [&](FaultStep step) -> Status {
        if (step == FaultStep::UpdateTransactionRows && ++updates == 1) fs::remove(source);
        return {};
    };
    EXPECT_EQ(err(apply_transaction(d.manager, std::nullopt, {item}, vanish)),
              AppError::snapshot(kObjectMissing));
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "old");
    const TransactionJournal j = d.journal(only_id());
    EXPECT_EQ(j.status, TransactionStatus::RolledBack);
    EXPECT_EQ(j.current_step, "rolled_back");
    d.expect_rows_mirror(j);
    EXPECT_FALSE(d.locked());
}

// Each journal persist of a one-file apply fails in turn (writes in order: 1 prepared,
// 2 applying, 3 operation applying, 4 operation applied, 5 applied), alone or with a
// later one of the rollback (6 rollback_required, 7 restoring).
TEST_F(Engine, EachJournalPersistFailure) {
    enum class End { NoRows, Prepared, RolledBack, AppliedLeftApplying, Unproven, RowsApplying };
    struct Case {
        std::vector<int> failing;
        End end;
        const char* target;  // content after the apply
    };
    const Case cases[] = {
        {{1}, End::NoRows, "old"},
        {{2}, End::Prepared, "old"},
        {{3}, End::RolledBack, "old"},
        {{4}, End::RolledBack, "old"},
        {{5}, End::AppliedLeftApplying, "new"},
        {{3, 4}, End::RowsApplying, "old"},  // the persist at rollback_required fails
        {{4, 5}, End::RowsApplying, "new"},
        {{3, 5}, End::Unproven, "old"},  // the persist at restoring fails
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.failing));
        EngineFolder f;
        write_file(f.fivem / "CitizenFX.ini", "old");
        const FileReplacement item = f.item("CitizenFX.ini", "new");
        FailWhen fw;
        std::optional<platform::ScopedPlatform> scoped(std::in_place, fw);
        int journal_writes = 0;
        fw.rule([&](platform::Op op, const fs::path& p) {
            if (op != platform::Op::WriteFileSynced ||
                !under(p, f.paths.recovery / "transactions")) {
                return 0;
            }
            ++journal_writes;
            for (int n : c.failing) {
                if (n == journal_writes) return EIO;
            }
            return 0;
        });
        auto r = apply_transaction(f.manager, std::nullopt, {item});
        scoped.reset();

        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.end == End::Unproven ? ErrorKind::Recovery : ErrorKind::Io);
        EXPECT_EQ(read_file(f.fivem / "CitizenFX.ini"), c.target);
        EXPECT_EQ(f.locked(), c.end == End::Unproven);
        const std::string id = f.journal_ids().at(0);
        const auto row = f.row(id);
        switch (c.end) {
            case End::NoRows:
                EXPECT_FALSE(row.has_value());
                EXPECT_FALSE(fs::exists(journal_file_path(f.paths.recovery, id)));
                break;
            case End::Prepared:
                EXPECT_EQ(row->status, "prepared");
                EXPECT_EQ(f.journal(id).status, TransactionStatus::Prepared);
                break;
            case End::RolledBack:
                f.expect_rows_mirror(f.journal(id));
                EXPECT_EQ(row->status, "rolled_back");
                break;
            case End::AppliedLeftApplying:
            case End::RowsApplying:
                EXPECT_EQ(row->status, "applying");
                break;
            case End::Unproven:
                EXPECT_EQ(r.error(), AppError::recovery(kRollbackUnproven));
                EXPECT_EQ(f.journal(id).status, TransactionStatus::RollbackRequired);
                break;
        }
        // Whatever was left, recovery brings the file back and frees the lock.
        for (const auto& item : ok(list_unfinished_transactions(f.database))) {
            ok(recover_file_transaction(f.manager, item.transaction_id));
        }
        EXPECT_EQ(read_file(f.fivem / "CitizenFX.ini"), "old");
        EXPECT_FALSE(f.locked());
    }
}

TEST_F(Engine, RowFailureLeavesAPreparedJournalThatBlocksNothing) {
    FaultPoint refuse = [](FaultStep step) -> Status {
        if (step == FaultStep::InsertTransactionRows) return fail(AppError::database("busy", 5));
        return {};
    };
    EXPECT_EQ(
        err(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "new")}, refuse)),
        AppError::database("busy", 5));
    EXPECT_EQ(d.journal(only_id()).status, TransactionStatus::Prepared);
    EXPECT_FALSE(d.row(only_id()).has_value());
    EXPECT_FALSE(d.locked());
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "old");
    ok(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "new")}));
}

TEST_F(Engine, RollbackGoesLastFirstAndSkipsWhatIsDone) {
    write_file(d.fivem / "a.ini", "a-old");
    write_file(d.fivem / "b.ini", "b-old");
    TransactionJournal j = ok(apply_transaction(
        d.manager, std::nullopt, {d.item("a.ini", "a-new"), d.item("b.ini", "b-new")}));
    const auto path = journal_file_path(d.paths.recovery, j.id);

    std::vector<std::string> restored;
    FailWhen fw;
    platform::ScopedPlatform scoped(fw);
    // Records the order of restores; the restore of a.ini fails the first time.
    fw.rule([&](platform::Op op, const fs::path& p) {
        if (op != platform::Op::ReplaceFile || !under(p, d.fivem)) return 0;
        restored.push_back(p.filename());
        return restored == std::vector<std::string>{"b.ini", "a.ini"} ? EIO : 0;
    });
    {
        auto lock = ok(acquire_mutation_lock(d.lock()));
        EXPECT_EQ(err(rollback_transaction(d.manager, j, path)).kind, ErrorKind::Io);
    }
    EXPECT_EQ(j.status, TransactionStatus::Restoring);
    EXPECT_EQ(d.journal(j.id), j);
    EXPECT_EQ(j.operations[1].status, OperationStatus::Restored);
    EXPECT_EQ(j.operations[0].status, OperationStatus::Applied);

    // Running it again continues with a.ini only.
    ok(recover_file_transaction(d.manager, j.id));
    EXPECT_EQ(restored, (std::vector<std::string>{"b.ini", "a.ini", "a.ini"}));
    EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-old");
    EXPECT_EQ(read_file(d.fivem / "b.ini"), "b-old");
    EXPECT_EQ(d.journal(j.id).status, TransactionStatus::RolledBack);
}

TEST_F(Engine, RollbackOfPlannedOperationsRestoresNothing) {
    const FileReplacement item = d.item("CitizenFX.ini", "new");
    FaultPoint stop = [](FaultStep step) -> Status {
        if (step == FaultStep::UpdateTransactionRows) return fail(AppError::database("locked", 6));
        return {};
    };
    // Stops at the persist of "applying": journal prepared or applying, nothing touched.
    EXPECT_EQ(err(apply_transaction(d.manager, std::nullopt, {item}, stop)).kind,
              ErrorKind::Database);
    write_file(d.fivem / "CitizenFX.ini", "changed by the user meanwhile");
    const TransactionJournal j = ok(recover_file_transaction(d.manager, only_id()));
    EXPECT_EQ(j.status, TransactionStatus::RolledBack);
    EXPECT_EQ(j.operations[0].status, OperationStatus::Planned);
    EXPECT_EQ(read_file(d.fivem / "CitizenFX.ini"), "changed by the user meanwhile");
}

TEST_F(Engine, RollbackJudgesTheFileOnDisk) {
    // A file that existed and was deleted after the apply: a conflict, nothing recreated.
    TransactionJournal j =
        ok(apply_transaction(d.manager, std::nullopt, {d.item("CitizenFX.ini", "new")}));
    fs::remove(d.fivem / "CitizenFX.ini");
    EXPECT_EQ(err(recover_file_transaction(d.manager, j.id)),
              AppError::recovery(std::string("Conflit détecté pour CitizenFX.ini : le fichier "
                                             "attendu est absent.") +
                                     kRestoredNothingTail,
                                 kSuggestKeepAfterConflict));
    EXPECT_FALSE(fs::exists(d.fivem / "CitizenFX.ini"));

    // A file the apply created and someone removed is already in its prior state.
    EngineFolder e;
    j = ok(apply_transaction(e.manager, std::nullopt, {e.item("created.ini", "new")}));
    fs::remove(e.fivem / "created.ini");
    EXPECT_EQ(ok(recover_file_transaction(e.manager, j.id)).status, TransactionStatus::RolledBack);

    // A file changed by someone else after the apply is kept.
    EngineFolder g;
    write_file(g.fivem / "CitizenFX.ini", "old");
    j = ok(apply_transaction(g.manager, std::nullopt, {g.item("CitizenFX.ini", "new")}));
    write_file(g.fivem / "CitizenFX.ini", "edited");
    EXPECT_EQ(err(recover_file_transaction(g.manager, j.id)),
              AppError::recovery(std::string("Conflit détecté pour CitizenFX.ini. La version "
                                             "actuelle est conservée.") +
                                     kRestoredNothingTail,
                                 kSuggestKeepAfterConflict));
    EXPECT_EQ(read_file(g.fivem / "CitizenFX.ini"), "edited");

    // A file already holding its snapshot content (a rollback cut short after restoring
    // it) is accepted and the transaction can end.
    write_file(g.fivem / "CitizenFX.ini", "old");
    EXPECT_EQ(ok(recover_file_transaction(g.manager, j.id)).status, TransactionStatus::RolledBack);
    EXPECT_EQ(read_file(g.fivem / "CitizenFX.ini"), "old");
}

// A restore proves every file before it writes any: one file changed or gone since the
// apply and nothing is put back, not even the files that could be; the reply names each
// conflict, the journal records it without changing its status, and the user can keep the
// transaction as the disk holds it. Once the conflict is gone, a restore puts everything
// back.
TEST_F(Engine, ARestoreIsAllOrNothing) {
    write_file(d.fivem / "a.ini", "a-old");
    write_file(d.fivem / "b.ini", "b-old");
    write_file(d.fivem / "c.ini", "c-old");
    const TransactionJournal j = ok(apply_transaction(
        d.manager, std::nullopt,
        {d.item("a.ini", "a-new"), d.item("b.ini", "b-new"), d.item("c.ini", "c-new")}));
    write_file(d.fivem / "a.ini", "a-edited");
    fs::remove(d.fivem / "c.ini");

    EXPECT_EQ(err(recover_file_transaction(d.manager, j.id)),
              AppError::recovery(
                  std::string("Conflit détecté pour a.ini. La version actuelle est conservée. "
                              "Conflit détecté pour c.ini : le fichier attendu est absent.") +
                      kRestoredNothingTail,
                  kSuggestKeepAfterConflict));
    EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-edited");
    EXPECT_EQ(read_file(d.fivem / "b.ini"), "b-new");
    EXPECT_FALSE(fs::exists(d.fivem / "c.ini"));
    EXPECT_FALSE(d.locked());
    const TransactionJournal stopped = d.journal(j.id);
    EXPECT_EQ(stopped.status, TransactionStatus::Applied);
    EXPECT_EQ(stopped.current_step, kStepRestoreConflict);
    for (const JournalOperation& op : stopped.operations) {
        EXPECT_EQ(op.status, OperationStatus::Applied);
    }
    d.expect_rows_mirror(stopped);

    // Put right by hand, the restore goes through.
    write_file(d.fivem / "a.ini", "a-new");
    write_file(d.fivem / "c.ini", "c-new");
    EXPECT_EQ(ok(recover_file_transaction(d.manager, j.id)).status, TransactionStatus::RolledBack);
    EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-old");
    EXPECT_EQ(read_file(d.fivem / "b.ini"), "b-old");
    EXPECT_EQ(read_file(d.fivem / "c.ini"), "c-old");
}

// Keeping is accepted after a conflict whatever status the restore stopped at, and only
// then: an interrupted restore is not kept before its restore has recorded the conflict.
TEST_F(Engine, ARestoreStoppedAtAConflictCanBeKeptFromAnyStatus) {
    write_file(d.fivem / "a.ini", "a-old");
    write_file(d.fivem / "b.ini", "b-old");
    TransactionJournal j = ok(apply_transaction(
        d.manager, std::nullopt, {d.item("a.ini", "a-new"), d.item("b.ini", "b-new")}));
    {
        // A restore cut short after b.ini, as an I/O error or a crash leaves it.
        FailWhen fw;
        platform::ScopedPlatform scoped(fw);
        fw.rule([&](platform::Op op, const fs::path& p) {
            return op == platform::Op::ReplaceFile && p == d.fivem / "a.ini" ? EIO : 0;
        });
        EXPECT_EQ(err(recover_file_transaction(d.manager, j.id)).kind, ErrorKind::Io);
    }
    EXPECT_EQ(d.journal(j.id).status, TransactionStatus::Restoring);
    EXPECT_EQ(err(complete_transaction(d.manager, j.id)),
              AppError::transaction(kCompleteNeedsApplied));

    write_file(d.fivem / "a.ini", "a-edited");
    EXPECT_EQ(err(recover_file_transaction(d.manager, j.id)).kind, ErrorKind::Recovery);
    EXPECT_EQ(d.journal(j.id).status, TransactionStatus::Restoring);
    const TransactionJournal kept = ok(complete_transaction(d.manager, j.id));
    EXPECT_EQ(kept.status, TransactionStatus::Completed);
    EXPECT_EQ(kept.current_step, "completed");
    d.expect_rows_mirror(kept);
    EXPECT_EQ(read_file(d.fivem / "a.ini"), "a-edited");
    EXPECT_EQ(read_file(d.fivem / "b.ini"), "b-old");
    EXPECT_TRUE(ok(list_unfinished_transactions(d.database)).empty());
    // The snapshot stays.
    EXPECT_TRUE(load_manifest(d.store, j.recovery_snapshot_id).has_value());
}

TEST(BuildJournalOperations, PairsByTargetNotByPosition) {
    const std::string h1(64, '1'), h2(64, '2');
    const std::vector<FileReplacement> items = {{"/r", "/r/z.ini", h1}, {"/r", "/r/a.ini", h2}};
    const std::vector<SnapshotEntry> entries = {{"/r", "a.ini", false, std::nullopt, 0},
                                                {"/r", "z.ini", true, std::string(64, 'f'), 9}};
    const auto ops = ok(build_journal_operations(items, entries));
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].target_relative, "z.ini");
    EXPECT_EQ(ops[0].source_object_hash, h1);
    EXPECT_EQ(ops[0].hash_before, std::string(64, 'f'));
    EXPECT_TRUE(ops[0].existed_before);
    EXPECT_EQ(ops[1].target_relative, "a.ini");
    EXPECT_FALSE(ops[1].existed_before);
    EXPECT_EQ(ops[1].position, 1u);
    EXPECT_EQ(ops[1].status, OperationStatus::Planned);

    EXPECT_EQ(err(build_journal_operations({{"/r", "/r/other.ini", h1}}, entries)),
              AppError::snapshot(kSnapshotEntryIncoherent));
}

}  // namespace
}  // namespace tarvels
