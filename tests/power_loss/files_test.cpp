// Power loss at every step of a file transaction: its apply, its rollback, and the
// recovery of an apply that was interrupted half-way. After each cut the program boots
// afresh and recovers; every managed file must then hold its content from before the apply
// (or, only when a kept transaction says so, the new one), every journal must agree with its
// rows, every object a journal names must be present and hash right, no lock file may stay,
// and the next apply must work.
#include <signal.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "reboot.h"
#include "testing/crash.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/txn_fixture.h"

namespace tarvels {
namespace {

using testing::read_file;
using testing::write_file;
using txntest::EngineFolder;
using txntest::ok;
namespace fs = std::filesystem;

struct Files {
    std::optional<std::string> a;  // a.ini, existed before the apply
    std::optional<std::string> b;  // sub/b.ini, did not
    bool operator==(const Files&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Files& f) {
    return os << "{a: " << f.a.value_or("<none>") << ", b: " << f.b.value_or("<none>") << "}";
}
const Files kBefore{"a-old", std::nullopt};
const Files kAfter{"a-new", "b-new"};

struct FileScene {
    FileScene() {
        write_file(d.fivem / "a.ini", "a-old");
        fs::create_directories(d.fivem / "sub");
        items = {d.item("sub/b.ini", "b-new"), d.item("a.ini", "a-new")};
    }

    fs::path root() const { return d.tmp.path(); }
    std::vector<std::string> untouched() const { return {d.database.string()}; }

    Files files() const {
        auto get = [&](const char* name) -> std::optional<std::string> {
            if (!fs::exists(d.fivem / name)) return std::nullopt;
            return read_file(d.fivem / name);
        };
        return {get("a.ini"), get("sub/b.ini")};
    }

    // Journals, rows and objects after the recovery.
    void check_records(const TransactionManager& m) const {
        for (const std::string& id : d.journal_ids()) {
            SCOPED_TRACE(id);
            const auto row = d.row(id);
            if (!fs::exists(journal_file_path(d.paths.recovery, id))) {
                EXPECT_FALSE(row.has_value()) << "a row names a journal that is gone";
                continue;
            }
            const TransactionJournal j = d.journal(id);
            if (!row) {
                // Journaled but never recorded: nothing may have been touched.
                EXPECT_EQ(j.status, TransactionStatus::Prepared);
                for (const auto& op : j.operations) EXPECT_EQ(op.status, OperationStatus::Planned);
                continue;
            }
            d.expect_rows_mirror(j);
            EXPECT_TRUE(is_finished(j.status));
            EXPECT_TRUE(load_manifest(m.store, j.recovery_snapshot_id).has_value())
                << "the recovery snapshot is gone";
            for (const auto& op : j.operations) {
                EXPECT_TRUE(read_object(m.store, op.source_object_hash).has_value());
                if (op.backup_object_hash) {
                    EXPECT_TRUE(read_object(m.store, *op.backup_object_hash).has_value())
                        << "a backup object is lost";
                }
            }
        }
    }

    // Reboot, recover, check; then the next apply must go through (with its contents
    // stored again first when `store_again`: the scene stored them after the start).
    void reboot_and_check(bool keep = false, bool store_again = false) {
        const plt::Rebooted r = plt::reboot(d.paths.root, keep);
        EXPECT_EQ(files(), r.kept ? kAfter : kBefore);
        const TransactionManager m = new_transaction_manager(r.state.paths, d.database);
        check_records(m);
        for (const char* bytes : {"a-new", "b-new"}) {
            if (store_again) ok(store_object_from_bytes(m.store, bytes));
        }
        auto next = apply_transaction(m, std::nullopt, items);
        EXPECT_TRUE(next.has_value()) << "the next apply fails: " << debug_text(next.error());
        EXPECT_EQ(files(), kAfter);
    }

    EngineFolder d;
    std::vector<FileReplacement> items;
};

struct ApplyScene : FileScene {
    bool run() { return apply_transaction(d.manager, std::nullopt, items).has_value(); }
};

struct ApplyKeptScene : ApplyScene {
    void reboot_and_check() { FileScene::reboot_and_check(true); }
};

// Applied here, rolled back under the power cut.
struct FileRollbackScene : FileScene {
    std::string id = ok(apply_transaction(d.manager, std::nullopt, items)).id;
    bool run() {
        auto back = recover_file_transaction(d.manager, id);
        return back && back->status == TransactionStatus::RolledBack;
    }
};

// The program's first start under the power cut: the data folder's layout and database are
// made, the profile's contents stored, and the first apply run, all before anything else
// flushed them.
struct FirstStartScene : ApplyScene {
    FirstStartScene() { fs::remove_all(d.paths.root); }
    bool run() {
        auto paths = build_app_paths(d.paths.root);
        if (!paths) return false;
        auto database = open_database(paths->database);
        if (!database) return false;
        const TransactionManager m = new_transaction_manager(*paths, database->path());
        for (const char* bytes : {"a-new", "b-new"}) {
            if (!store_object_from_bytes(m.store, bytes)) return false;
        }
        return apply_transaction(m, std::nullopt, items).has_value();
    }
    void reboot_and_check() { FileScene::reboot_and_check(false, true); }
};

// Applied here, kept under the power cut: the files stay new once the journal says
// "completed", and come back otherwise.
struct KeepScene : FileScene {
    std::string id = ok(apply_transaction(d.manager, std::nullopt, items)).id;
    bool run() { return complete_transaction(d.manager, id).has_value(); }
    void reboot_and_check() {
        const plt::Rebooted r = plt::reboot(d.paths.root);
        const bool completed = d.journal(id).status == TransactionStatus::Completed;
        EXPECT_EQ(files(), completed ? kAfter : kBefore);
        check_records(new_transaction_manager(r.state.paths, d.database));
    }
};

// An apply killed just after it replaced its first managed file (the journal says
// "applying"), then recovered under the power cut.
struct RecoveryScene : FileScene {
    std::string id;
    RecoveryScene() {
        const fs::path fivem = d.fivem;
        int replaced = 0;  // the hook is copied at each call: the count lives here
        testing::run_killed_in_child(
            0,
            [&](platform::FaultInjectingPlatform& fip) {
                // Managed files are replaced from a temporary folder beside them; the first
                // one lands, the process dies before the second.
                fip.before(platform::Op::ReplaceFile, [&](platform::Op, const fs::path& from, int) {
                    const fs::path folder = from.parent_path().parent_path();
                    if (folder == fivem || folder.parent_path() == fivem) {
                        if (++replaced == 2) ::raise(SIGKILL);
                    }
                });
            },
            [&] { return apply_transaction(d.manager, std::nullopt, items).has_value(); });
        id = d.journal_ids().at(0);
        EXPECT_EQ(d.journal(id).status, TransactionStatus::Applying);
    }
    bool run() {
        auto back = recover_file_transaction(d.manager, id);
        return back && back->status == TransactionStatus::RolledBack;
    }
};

using platform::PowerLossWorld;
using testing::power_loss_sweep;

class PowerLossFiles : public ::testing::TestWithParam<PowerLossWorld> {};

TEST_P(PowerLossFiles, ApplyCutAtEveryChangeIsRecovered) {
    const auto f = power_loss_sweep<ApplyScene>("file apply", GetParam());
    EXPECT_GT(f.cuts, 40);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossFiles, FirstStartAndApplyCutAtEveryChangeIsRecovered) {
    const auto f = power_loss_sweep<FirstStartScene>("first start and apply", GetParam());
    EXPECT_GT(f.cuts, 40);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossFiles, ApplyCutAtEveryChangeIsKeptWhereAllowed) {
    const auto f = power_loss_sweep<ApplyKeptScene>("file apply, kept", GetParam());
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossFiles, RollbackCutAtEveryChangeIsFinished) {
    const auto f = power_loss_sweep<FileRollbackScene>("file rollback", GetParam());
    EXPECT_GT(f.cuts, 10);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossFiles, KeepCutAtEveryChangeKeepsOrRestores) {
    const auto f = power_loss_sweep<KeepScene>("file keep", GetParam());
    EXPECT_GT(f.cuts, 3);
    EXPECT_EQ(f.lost, 0) << f;
}

TEST_P(PowerLossFiles, RecoveryOfAnInterruptedApplyCutAtEveryChangeIsFinished) {
    const auto f = power_loss_sweep<RecoveryScene>("file recovery", GetParam());
    EXPECT_GT(f.cuts, 5);
    EXPECT_EQ(f.lost, 0) << f;
}

INSTANTIATE_TEST_SUITE_P(Worlds, PowerLossFiles, ::testing::ValuesIn(platform::kPowerLossWorlds),
                         testing::world_test_name);

}  // namespace
}  // namespace tarvels
