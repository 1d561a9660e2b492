// The diagnostics report on a real database, real folders and a real FiveM stand-in (a
// compiled program copied as FiveM.exe): the flags and messages for a first start, for a
// complete configuration and for broken paths; the pending recovery; the two failures that
// end the call; and the command's reply through the program's dispatcher.
#include "diagnostics/diagnostics.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "launch/fivem_process.h"
#include "platform/platform.h"
#include "profiles/profile_fixture.h"
#include "profiles/profile_store.h"
#include "settings/settings.h"
#include "testing/eventually.h"
#include "testing/processes.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using proftest::err;
using proftest::ok;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using testing::eventually;

// Builds a small installation on disk, stores settings that point into it, and compares what
// collect_diagnostics reports with the state of the database, the folders and the running
// processes. Most cases start from complete(), change a path or two, store the result and collect
// again, so settings must be stored before the call that is meant to see them. A process started
// by a test is remembered in the fixture and handled in TearDown, which runs even when an
// assertion ended the test early.
class DiagnosticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(w.dir / "FiveM" / "FiveM.app" / "data");
        // The copy has to be a real program because start_fivem runs it, and its location matters
        // because the running check is given this path.
        fs::copy_file(TARVELS_SLEEPER, fivem_exe);
        fs::create_directories(w.dir / "GTA");
        // Two bytes are enough here, since this file is never started; CompleteConfiguration
        // expects the folder holding it to be valid.
        testing::write_file(w.dir / "GTA" / "GTA5.exe", "MZ");
        fs::create_directories(w.dir / "packs");
    }
    void TearDown() override {
        if (fivem_pid) testing::kill_if_under(*fivem_pid, fivem_exe);
    }

    // Returns a fresh copy each time, so a test can break one path without affecting later calls.
    // Nothing reaches the database until store is called.
    AppSettings complete() const {
        AppSettings s = default_settings();
        s.setup_complete = true;
        s.fivem_executable = fivem_exe;
        s.fivem_data_directory = w.dir / "FiveM";
        s.gta_directory = w.dir / "GTA";
        s.visual_pack_root = w.dir / "packs";
        return s;
    }
    void store(const AppSettings& s) { ok(persist_settings(w.db(), s)); }

    // A failed ASSERT leaves only this helper, not the calling test, which goes on to its own
    // checks.
    void start_fivem() {
        auto pid = platform::os().spawn_detached(fivem_exe, {}, std::nullopt);
        ASSERT_TRUE(pid) << pid.error().text();
        // Recorded before the wait, so TearDown still knows the process if it is never seen
        // running.
        fivem_pid = *pid;
        // Spawning can return before the process is visible under this path, so the check is
        // repeated instead of made once.
        ASSERT_TRUE(eventually([&] { return is_fivem_running(fivem_exe); }));
    }

    // Must stay above fivem_exe, whose initializer reads w.dir.
    proftest::Workspace w;
    fs::path fivem_exe = w.dir / "FiveM" / "FiveM.exe";
    std::optional<pid_t> fivem_pid;
};

TEST_F(DiagnosticsTest, FirstStartWithoutSettings) {
    Diagnostics d = ok(collect_diagnostics(w.state));
    EXPECT_TRUE(d.platform_supported);
    EXPECT_FALSE(d.fivem_executable_valid);
    EXPECT_FALSE(d.fivem_data_valid);
    EXPECT_FALSE(d.gta_directory_valid);
    EXPECT_FALSE(d.visual_pack_root_valid);
    EXPECT_EQ(d.pending_recovery, 0u);
    // Four flags are false but only the two FiveM paths give a message. The vectors are compared
    // in order, so the executable's message has to come first.
    EXPECT_EQ(d.messages, (Strings{kDiagnosticFivemExecutable, kDiagnosticFivemData}));

    // With no FiveM.exe configured, any FiveM process counts.
    start_fivem();
    EXPECT_TRUE(ok(collect_diagnostics(w.state)).fivem_running);
}

TEST_F(DiagnosticsTest, CompleteConfiguration) {
    store(complete());
    Diagnostics d = ok(collect_diagnostics(w.state));
    EXPECT_TRUE(d.fivem_executable_valid);
    EXPECT_TRUE(d.fivem_data_valid);
    EXPECT_TRUE(d.gta_directory_valid);
    EXPECT_TRUE(d.visual_pack_root_valid);
    EXPECT_EQ(d.pending_recovery, 0u);
    EXPECT_TRUE(d.messages.empty());
    // Only a FiveM started from the configured path counts.
    EXPECT_FALSE(d.fivem_running);

    start_fivem();
    Diagnostics running = ok(collect_diagnostics(w.state));
    EXPECT_TRUE(running.fivem_running);
    // Twice without a change: the same reply.
    EXPECT_EQ(ok(collect_diagnostics(w.state)), running);
}

TEST_F(DiagnosticsTest, BrokenPathsAreFalseFlagsNeverErrors) {
    testing::write_file(w.dir / "file", "x");
    fs::create_directories(w.dir / "deleted");
    AppSettings s = complete();
    // Each path is wrong in its own way: an existing file that is not FiveM.exe, an existing
    // folder without FiveM.app/data, and a folder that does not exist.
    s.fivem_executable = w.dir / "GTA" / "GTA5.exe";
    s.fivem_data_directory = w.dir / "GTA";
    s.gta_directory = w.dir / "missing";
    store(s);
    Diagnostics d = ok(collect_diagnostics(w.state));
    EXPECT_FALSE(d.fivem_executable_valid);
    EXPECT_FALSE(d.fivem_data_valid);
    EXPECT_FALSE(d.gta_directory_valid);
    // The missing GTA directory shows only in its flag and adds no message.
    EXPECT_EQ(d.messages, (Strings{kDiagnosticFivemExecutable, kDiagnosticFivemData}));

    // The visual-pack root gives no message, whatever is wrong with it.
    fs::create_directory_symlink(w.dir / "packs", w.dir / "packs-link");
    struct Case {
        fs::path root;
        bool valid;
    };
    // The relative path is refused although a packs folder exists in the workspace; the same
    // folder given as a full path is valid.
    const std::vector<Case> cases = {
        {w.dir / "file", false},      {"packs", false}, {w.dir / "deleted", false},
        {"/proc/sys", false},          // an existing folder on a pseudo file system
        {w.dir / "packs-link", true},  // links are followed
        {w.dir / "packs", true},
    };
    for (const Case& c : cases) {
        // Removed only when its turn comes, so this case names a folder that existed until just
        // before the call.
        if (c.root == w.dir / "deleted") fs::remove(c.root);
        // Starting again from complete settings keeps the other paths valid, so the pack root is
        // the only thing that could add a message.
        AppSettings only_root = complete();
        only_root.visual_pack_root = c.root;
        store(only_root);
        Diagnostics r = ok(collect_diagnostics(w.state));
        EXPECT_EQ(r.visual_pack_root_valid, c.valid) << c.root;
        EXPECT_TRUE(r.messages.empty()) << c.root;
    }
}

TEST_F(DiagnosticsTest, AppliedTransactionCountsAsPendingRecovery) {
    store(complete());
    // Both transactions carry this profile's id, so the profile is inserted first.
    const std::string profile = ok(insert_profile(w.db(), proftest::input_named("Alpha"))).id;
    w.add_transaction("0190e6f0-0000-7000-8000-000000000001", profile, "applied",
                      "2027-01-01T00:00:00+00:00");
    w.add_transaction("0190e6f0-0000-7000-8000-000000000002", profile, "completed",
                      "2027-01-01T00:00:01+00:00");
    Diagnostics d = ok(collect_diagnostics(w.state));
    // Two transactions are stored but only the applied one counts; the completed one needs no
    // recovery.
    EXPECT_EQ(d.pending_recovery, 1u);
    EXPECT_EQ(d.messages, Strings{kDiagnosticRecovery});

    // The transactions stay in place while the paths return to their defaults, which shows that
    // the recovery message follows the path messages.
    store(default_settings());
    EXPECT_EQ(ok(collect_diagnostics(w.state)).messages,
              (Strings{kDiagnosticFivemExecutable, kDiagnosticFivemData, kDiagnosticRecovery}));
}

TEST_F(DiagnosticsTest, UnreadableSettingsOrTransactionsEndTheCall) {
    // Writes raw text, where store() would go through AppSettings and could not produce broken
    // JSON.
    ok(store_settings(w.db(), "{not json"));
    EXPECT_EQ(err(collect_diagnostics(w.state)).kind, ErrorKind::Serialization);

    // Readable settings are put back first, so that the next error can come only from the dropped
    // tables.
    store(complete());
    w.exec("DROP TABLE transaction_operations; DROP TABLE transactions");
    EXPECT_EQ(err(collect_diagnostics(w.state)).kind, ErrorKind::Database);
}

TEST_F(DiagnosticsTest, CommandReply) {
    store(complete());
    // Stays empty if the callback never runs. It is read right after invoke_handler returns, so
    // the test needs the reply to have arrived by then.
    std::optional<commands::InvokeReply> reply;
    commands::InvokeCall c;
    c.name = "diagnostics";
    c.state = &w.state;
    c.reply = [&](commands::InvokeReply r) { reply = std::move(r); };
    ASSERT_TRUE(commands::invoke_handler(std::move(c)));
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->json : "");
    // Comparing the whole string fixes the key names, their order and the compact spacing, so
    // adding or renaming a field means changing this text too.
    EXPECT_EQ(reply->json,
              R"({"platformSupported":true,"fivemExecutableValid":true,"fivemDataValid":true,)"
              R"("gtaDirectoryValid":true,"visualPackRootValid":true,"pendingRecovery":0,)"
              R"("fivemRunning":false,"messages":[]})");
}

}  // namespace
}  // namespace tarvels
