// A data folder with a migrated database and one profile, FiveM's application folder, a
// folder of packs, and readers of the links, journals and their rows, for the junction
// tests.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db/app_state.h"
#include "db/database.h"
#include "lib/error.h"
#include "settings/settings.h"
#include "testing/app_state.h"
#include "testing/describe.h"
#include "testing/doubles/fault_injection.h"
#include "testing/results.h"
#include "testing/temp_dir.h"
#include "visual_packs/junctions/junction_journal.h"

namespace tarvels {

// A journal status prints as its text in a failed check.
inline void PrintTo(TransactionStatus status, std::ostream* os) {
    *os << transaction_status_text(status);
}

}  // namespace tarvels

namespace tarvels::jtest {

namespace fs = std::filesystem;
using testing::describe;
using testing::err;
using testing::ok;

struct TransactionRow {
    std::string profile_id;
    std::string status;
    std::string current_step;
    std::string started_at;
    std::string updated_at;
    std::optional<std::string> completed_at;
    std::string journal_path;
};

struct OperationRow {
    std::int64_t position = 0;
    std::string operation_kind;
    std::string source_redacted;
    std::string target_redacted;
    bool hashes_null = false;
    std::string status;
    std::string updated_at;
};

// As describe(), with everything below a real folder: each entry named with what it holds,
// a file by its bytes ("dir[a.asi=file{a},sub=dir[]]"). A recovery that brings back a
// folder's names but not its files' bytes shows here.
inline std::string describe_tree(const fs::path& p) {
    const auto st = fs::symlink_status(p);
    if (fs::is_regular_file(st)) return "file{" + testing::read_file(p) + "}";
    if (!fs::is_directory(st) || fs::is_symlink(st)) return describe(p);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::string out = "dir[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += (i ? "," : "") + names[i] + "=" + describe_tree(p / names[i]);
    }
    return out + "]";
}

// Each watched place as describe_tree() shows it, keyed by its path relative to the scene.
using Picture = std::map<std::string, std::string>;

struct Scene {
    testing::TempDir tmp;
    AppState state = testing::fresh_app_state(tmp / "data");
    fs::path fivem_app = make_dir(tmp / "FiveM" / "FiveM.app");
    fs::path packs = make_dir(tmp / "packs");
    std::string profile = "p1";

    // Every place whose content must come back after a crash or a power loss.
    std::vector<fs::path> watched;

    // The settings name FiveM's folder and the pack root: a restore trusts only links in
    // that FiveM folder and targets under that root or a registered pack.
    Scene() {
        add_profile(profile);
        AppSettings settings = default_settings();
        settings.fivem_data_directory = fivem_app.parent_path();
        settings.visual_pack_root = packs;
        ok(persist_settings(state.database, settings));
    }

    // Keys and link targets relative to the scene's own folder, so scenes compare.
    Picture picture() const {
        const std::string root = tmp.path().string();
        Picture p;
        for (const auto& w : watched) {
            std::string d = describe_tree(w);
            for (auto at = d.find(root); at != std::string::npos; at = d.find(root)) {
                d.replace(at, root.size(), "<tmp>");
            }
            // Lexically: a key must name the entry itself, never where its link leads.
            p[w.lexically_relative(tmp.path()).string()] = d;
        }
        return p;
    }

    static fs::path make_dir(const fs::path& p) {
        fs::create_directories(p);
        return fs::canonical(p);
    }

    Connection connect() const { return ok(state.database.connect()); }
    template <class... Args>
    int exec(std::string_view sql, const Args&... args) const {
        Connection c = connect();
        return ok(c.execute(sql, args...));
    }
    void add_profile(const std::string& id) const { testing::insert_bare_profile(state, id); }

    // A pack folder under `packs` holding the named subfolders, each with one file named
    // after the pack.
    fs::path pack(const std::string& name, std::vector<std::string> folders = {"mods", "plugins"}) {
        const fs::path root = make_dir(packs / name);
        for (const auto& f : folders) {
            fs::create_directories(root / f);
            testing::write_file(root / f / (name + ".txt"), name);
        }
        return root;
    }

    fs::path link(const std::string& name) const { return fivem_app / name; }
    std::string at(const std::string& name) const { return describe(link(name)); }
    static std::string points_to(const fs::path& target) { return "-> " + target.string(); }

    fs::path lock() const { return state.paths.recovery / "mutation.lock"; }
    bool locked() const { return fs::exists(fs::symlink_status(lock())); }
    fs::path journal_path(const std::string& id) const {
        return junction_journal_path(state.paths.recovery, id);
    }
    JunctionJournal journal(const std::string& id) const {
        return ok(read_junction_journal(journal_path(id)));
    }
    // Ids of every journal folder on disk, sorted (ids are time-ordered).
    std::vector<std::string> journal_ids() const {
        std::vector<std::string> out;
        const fs::path dir = state.paths.recovery / "transactions";
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::optional<TransactionRow> row(const std::string& id) const {
        Connection c = connect();
        return ok(c.query_one(
            "SELECT profile_id, status, current_step, started_at, updated_at, completed_at, "
            "journal_path FROM transactions WHERE id = ?1",
            [](Statement& s) -> Result<TransactionRow> {
                TransactionRow r;
                r.profile_id = ok(s.column_text(0));
                r.status = ok(s.column_text(1));
                r.current_step = ok(s.column_text(2));
                r.started_at = ok(s.column_text(3));
                r.updated_at = ok(s.column_text(4));
                r.completed_at = ok(s.column_optional_text(5));
                r.journal_path = ok(s.column_text(6));
                return r;
            },
            id));
    }
    std::vector<OperationRow> operation_rows(const std::string& id) const {
        Connection c = connect();
        std::vector<OperationRow> out;
        ok(c.for_each_row(
            "SELECT position, operation_kind, source_redacted, target_redacted, "
            "hash_before IS NULL AND hash_after IS NULL AND backup_object_hash IS NULL, "
            "status, updated_at FROM transaction_operations WHERE transaction_id = ?1 "
            "ORDER BY position",
            [&](Statement& s) -> Status {
                OperationRow r;
                r.position = ok(s.column_int64(0));
                r.operation_kind = ok(s.column_text(1));
                r.source_redacted = ok(s.column_text(2));
                r.target_redacted = ok(s.column_text(3));
                r.hashes_null = ok(s.column_int64(4)) == 1;
                r.status = ok(s.column_text(5));
                r.updated_at = ok(s.column_text(6));
                out.push_back(std::move(r));
                return {};
            },
            id));
        return out;
    }

    // The row says what the journal says.
    void expect_row_mirrors(const JunctionJournal& j) const {
        auto r = row(j.id);
        ASSERT_TRUE(r.has_value()) << j.id;
        ASSERT_TRUE(j.status.has_value()) << j.id;
        EXPECT_EQ(r->status, transaction_status_text(*j.status));
        EXPECT_EQ(r->current_step, j.current_step);
        EXPECT_EQ(r->updated_at, j.updated_at);
    }

    // After recovery every journal is finished and its row says so; a journal with no row
    // was never recorded, so it touched nothing. A row whose journal is gone is a fault.
    void expect_journals_settled() const {
        for (const std::string& id : journal_ids()) {
            SCOPED_TRACE(id);
            const auto r = row(id);
            if (!std::filesystem::exists(journal_path(id))) {
                EXPECT_FALSE(r.has_value()) << "a row names a journal that is gone";
                continue;
            }
            const JunctionJournal j = journal(id);
            if (!r) {
                EXPECT_EQ(j.status, TransactionStatus::Prepared);
                for (const auto& op : j.operations) {
                    EXPECT_FALSE(op.applied || op.moved_to_target || op.restored);
                }
                continue;
            }
            expect_row_mirrors(j);
            EXPECT_TRUE(j.status == TransactionStatus::Completed ||
                        j.status == TransactionStatus::RolledBack)
                << ::testing::PrintToString(j.status);
        }
    }
};

// A platform whose volumes never hold junctions.
class NoJunctionVolumes : public platform::FaultInjectingPlatform {
  public:
    NoJunctionVolumes() : FaultInjectingPlatform(platform::native()) {}
    platform::SysResult<bool> volume_supports_junctions(const fs::path&) const override {
        return false;
    }
};

}  // namespace tarvels::jtest
