// Crash at every step. A forked child runs an apply of two files, or a rollback, and is
// killed (SIGKILL) just before its k-th disk change, or just before its k-th database
// write, for every k until the operation completes. The parent never ran the operation:
// like a restarted program it lists the unfinished transactions and recovers (or keeps)
// each, then checks that every managed file holds its content from before the apply (or,
// only when kept, the new one), that journals and rows agree, that no lock file is left
// and that every object a journal names is intact.
//
// Covered steps: every create, write (with its fsync), rename, removal and folder sync of
// the lock, objects, manifest, journal and target files, and every write of the
// transaction rows. The snapshot rows are written between the manifest's last change and
// the transaction folder's creation, so killing at either side of them is covered by the
// disk changes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "testing/crash.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/mutation_lock.h"
#include "txn_fixture.h"

namespace tarvels {
namespace {

using testing::read_file;
using testing::write_file;
using txntest::EngineFolder;
using txntest::ok;
namespace fs = std::filesystem;

enum class KillAt { DiskChange, DatabaseWrite };

// Runs `body` in a child that dies at step k. True when it was killed, false when the
// operation ran to its end first.
bool run_killed_at(int k, KillAt at, const std::function<bool(FaultPoint)>& body) {
    return testing::run_killed_in_child(
        k,
        [&](platform::FaultInjectingPlatform& fip) {
            if (at == KillAt::DiskChange) testing::kill_before_change(fip, k);
        },
        [&] {
            FaultPoint fault;
            if (at == KillAt::DatabaseWrite) {
                fault = [k, n = 0](FaultStep) mutable -> Status {
                    if (++n == k) ::raise(SIGKILL);
                    return {};
                };
            }
            return body(fault);
        });
}

struct Files {
    std::optional<std::string> a;  // a.ini, existed before the apply
    std::optional<std::string> b;  // sub/b.ini, did not
    bool operator==(const Files&) const = default;
};
const Files kBefore{"a-old", std::nullopt};
const Files kAfter{"a-new", "b-new"};

// One data folder with the two managed files in their state before the apply.
struct Scene {
    Scene() {
        write_file(d.fivem / "a.ini", "a-old");
        fs::create_directories(d.fivem / "sub");
        // Given out of path order on purpose.
        items = {d.item("sub/b.ini", "b-new"), d.item("a.ini", "a-new")};
    }

    Files files() const {
        auto get = [&](const char* name) -> std::optional<std::string> {
            if (!fs::exists(d.fivem / name)) return std::nullopt;
            return read_file(d.fivem / name);
        };
        return {get("a.ini"), get("sub/b.ini")};
    }

    // What a restarted program does: recover (or keep, when allowed and asked) every
    // unfinished transaction, last first, then clear a stale lock. Returns whether any
    // transaction was kept.
    bool settle(bool keep) {
        auto items = ok(list_unfinished_transactions(d.database));
        bool kept = false;
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            const bool may_keep = it->status == TransactionStatus::Applied ||
                                  it->status == TransactionStatus::SessionActive;
            if (keep && may_keep) {
                // The row may lag behind a journal that already says "restoring": keeping
                // is then refused, and the user recovers instead.
                auto done = complete_transaction(d.manager, it->transaction_id);
                if (done) {
                    kept = true;
                    continue;
                }
                EXPECT_EQ(done.error(), AppError::transaction(kCompleteNeedsApplied));
            }
            ok(recover_file_transaction(d.manager, it->transaction_id));
        }
        ok(clear_stale_lock(d.paths.recovery, d.database));
        return kept;
    }

    // Journals, rows and objects after settling.
    void check_records() const {
        EXPECT_TRUE(ok(list_unfinished_transactions(d.database)).empty());
        EXPECT_FALSE(d.locked());
        for (const std::string& id : d.journal_ids()) {
            SCOPED_TRACE(id);
            const auto row = d.row(id);
            if (!fs::exists(journal_file_path(d.paths.recovery, id))) {
                EXPECT_FALSE(row.has_value());  // killed before the first journal landed
                continue;
            }
            const TransactionJournal j = d.journal(id);
            if (!row) {
                // Journaled but never recorded: nothing may have been touched.
                EXPECT_EQ(j.status, TransactionStatus::Prepared);
                for (const auto& op : j.operations) EXPECT_EQ(op.status, OperationStatus::Planned);
            } else {
                d.expect_rows_mirror(j);
                EXPECT_TRUE(is_finished(j.status));
            }
            EXPECT_TRUE(load_manifest(d.store, j.recovery_snapshot_id).has_value());
            for (const auto& op : j.operations) {
                EXPECT_TRUE(read_object(d.store, op.source_object_hash).has_value());
                if (op.backup_object_hash) {
                    EXPECT_TRUE(read_object(d.store, *op.backup_object_hash).has_value());
                }
            }
        }
    }

    EngineFolder d;
    std::vector<FileReplacement> items;
};

std::string step_name(KillAt at) {
    return at == KillAt::DiskChange ? "disk change " : "database write ";
}

// Kills the apply at every step of `at`; returns how many steps there were.
int crash_apply_everywhere(KillAt at, bool keep) {
    int k = 1;
    for (;; ++k) {
        SCOPED_TRACE(step_name(at) + std::to_string(k));
        Scene s;
        const bool killed = run_killed_at(k, at, [&](FaultPoint fault) {
            return apply_transaction(s.d.manager, std::nullopt, s.items, fault).has_value();
        });
        if (!killed) {
            EXPECT_EQ(s.files(), kAfter);
            break;
        }
        const bool kept = s.settle(keep);
        EXPECT_EQ(s.files(), kept ? kAfter : kBefore);
        s.check_records();
        if (::testing::Test::HasFailure()) break;
    }
    return k;
}

// Applies in this process, then kills the rollback at every step of `at`.
int crash_rollback_everywhere(KillAt at, bool keep) {
    int k = 1;
    for (;; ++k) {
        SCOPED_TRACE(step_name(at) + std::to_string(k));
        Scene s;
        const TransactionJournal applied =
            ok(apply_transaction(s.d.manager, std::nullopt, s.items));
        const bool killed = run_killed_at(k, at, [&](FaultPoint fault) {
            TransactionManager m = s.d.manager;
            m.fault_point = std::move(fault);
            auto back = recover_file_transaction(m, applied.id);
            return back && back->status == TransactionStatus::RolledBack;
        });
        if (!killed) {
            EXPECT_EQ(s.files(), kBefore);
            break;
        }
        const bool kept = s.settle(keep);
        EXPECT_EQ(s.files(), kept ? kAfter : kBefore);
        s.check_records();
        if (::testing::Test::HasFailure()) break;
    }
    return k;
}

TEST(Crash, ApplyKilledAtEveryDiskChangeThenRecovered) {
    EXPECT_GT(crash_apply_everywhere(KillAt::DiskChange, false), 40);
}

TEST(Crash, ApplyKilledAtEveryDiskChangeThenKeptWhereAllowed) {
    crash_apply_everywhere(KillAt::DiskChange, true);
}

TEST(Crash, ApplyKilledAtEveryDatabaseWrite) {
    // Rows inserted once, then updated at applying, two per file, and applied.
    EXPECT_EQ(crash_apply_everywhere(KillAt::DatabaseWrite, false), 1 + 1 + 4 + 1 + 1);
    crash_apply_everywhere(KillAt::DatabaseWrite, true);
}

TEST(Crash, RollbackKilledAtEveryDiskChange) {
    EXPECT_GT(crash_rollback_everywhere(KillAt::DiskChange, false), 10);
    crash_rollback_everywhere(KillAt::DiskChange, true);
}

TEST(Crash, RollbackKilledAtEveryDatabaseWrite) {
    // restoring, one per restored file, rolled_back.
    EXPECT_EQ(crash_rollback_everywhere(KillAt::DatabaseWrite, false), 1 + 2 + 1 + 1);
    crash_rollback_everywhere(KillAt::DatabaseWrite, true);
}

}  // namespace
}  // namespace tarvels
