// What every power-loss scene does after the cut: start the program afresh over the same
// data folder, as a new process would (paths, database migration, the start-up report with
// its clearing of a stale lock), then take the recovery the page offers for every
// unfinished transaction, last first (keep where allowed and asked, else recover).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apply/bootstrap.h"
#include "apply/recovery_commands.h"
#include "lib/app_paths.h"
#include "testing/app_state.h"
#include "testing/power_loss.h"
#include "testing/results.h"
#include "transactions/journal.h"
#include "transactions/recovery.h"
#include "visual_packs/junctions/junction_journal.h"

namespace tarvels::plt {

namespace fs = std::filesystem;
using testing::ok;
using testing::PowerLossWorld;

// The database and its side files: SQLite makes them durable on its own.
inline std::vector<std::string> database_files(const AppState& state) {
    return {state.paths.database.string()};
}

// Every journal the program wrote under its recovery folder parses as a journal of its
// kind: a cut or a kill never leaves one of ours torn (a step renamed into place without
// its flush would).
inline void expect_journals_parse(const AppState& state) {
    const fs::path dir = state.paths.recovery / "transactions";
    if (!fs::exists(dir)) return;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const fs::path journal = entry.path() / "journal.json";
        if (!fs::is_regular_file(fs::symlink_status(journal))) continue;
        const std::string id = entry.path().filename().string();
        auto kind = read_journal_kind(state.paths, id);
        ASSERT_TRUE(kind.has_value()) << "journal unreadable: " << journal;
        if (is_junction_kind(*kind)) {
            EXPECT_TRUE(read_junction_journal(journal).has_value()) << "journal torn: " << journal;
        } else {
            EXPECT_TRUE(read_journal(state.paths.recovery, id).has_value())
                << "journal torn: " << journal;
        }
    }
}

struct Rebooted {
    AppState state;
    bool kept = false;  // a transaction was kept rather than recovered
};

// Boots over `data`, recovers (or keeps) every unfinished transaction, refreshing the
// start-up report after each decision as the page does, and checks that nothing is left
// unfinished and no lock file stays behind.
inline Rebooted reboot(const fs::path& data, bool keep = false) {
    Rebooted r{testing::fresh_app_state(data)};
    const BootstrapPayload boot = ok(bootstrap(r.state));
    const std::vector<RecoveryItem> items = ok(list_recovery(r.state));
    EXPECT_EQ(items.size(), boot.recovery.size());
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const bool may_keep = it->status == TransactionStatus::Applied ||
                              it->status == TransactionStatus::SessionActive;
        bool kept = false;
        if (keep && may_keep) kept = keep_by_kind(r.state, it->transaction_id).has_value();
        if (kept) {
            r.kept = true;
        } else {
            auto back = recover_by_kind(r.state, it->transaction_id);
            EXPECT_TRUE(back.has_value())
                << it->transaction_id << ": " << (back ? "" : debug_text(back.error()));
        }
        ok(bootstrap(r.state));
    }
    EXPECT_TRUE(ok(list_recovery(r.state)).empty()) << "a transaction stays unfinished";
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.state.paths.recovery / "mutation.lock")))
        << "the lock file stays";
    return r;
}

}  // namespace tarvels::plt
