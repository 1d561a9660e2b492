// The first half of the main road below the page: a profile is created, FiveM's
// CitizenFX.ini is captured into it, its writes are planned and applied by the transaction
// engine, and a rollback brings the file from before the apply back byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "adapters/citizenfx/capture.h"
#include "components/component_fixture.h"
#include "lib/digest.h"
#include "profiles/profile_store.h"
#include "settings/settings.h"
#include "transactions/engine.h"
#include "transactions/recovery.h"

namespace tarvels {
namespace {

using comptest::ok;
namespace fs = std::filesystem;

TEST(MainRoad, CaptureApplyAndRollBackCitizenFxIni) {
    comptest::Workspace w;
    AppSettings settings = default_settings();
    settings.fivem_data_directory = w.fivem;
    ok(persist_settings(w.state.database, settings));

    ProfileInput input;
    input.name = "Serveur RP";
    const Profile profile = ok(insert_profile(w.state.database, input));

    // The profile's copy, with CR LF line ends and a byte-order mark kept as they are.
    const fs::path ini = w.fivem / "CitizenFX.ini";
    const std::string captured = "\xEF\xBB\xBF[Game]\r\nSavedBuildNumber=2944\r\n";
    testing::write_file(ini, captured);
    const ProfileComponent component = ok(capture_citizenfx(w.state, profile.id, ini));
    ASSERT_EQ(component.status, "ready");

    // FiveM rewrote its file since; this is the state an apply must be able to return to.
    const std::string before_apply = "[Game]\nSavedBuildNumber=3095\nUpdateChannel=beta\n";
    testing::write_file(ini, before_apply);

    const std::vector<FileReplacement> plan = ok(plan_component_writes(w.state, profile.id));
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].approved_root, w.fivem);
    EXPECT_EQ(plan[0].target, ini);
    EXPECT_EQ(plan[0].source_object_hash, sha256_hex(captured));

    const TransactionManager manager =
        new_transaction_manager(w.state.paths, w.state.database.path());
    const TransactionJournal applied = ok(apply_transaction(manager, profile.id, plan));
    EXPECT_EQ(applied.status, TransactionStatus::Applied);
    EXPECT_EQ(testing::read_file(ini), captured);

    const TransactionJournal rolled_back = ok(recover_file_transaction(manager, applied.id));
    EXPECT_EQ(rolled_back.status, TransactionStatus::RolledBack);
    EXPECT_EQ(testing::read_file(ini), before_apply);

    // The profile keeps its capture: a second apply writes the same bytes again.
    const TransactionJournal again =
        ok(apply_transaction(manager, profile.id, ok(plan_component_writes(w.state, profile.id))));
    EXPECT_EQ(again.status, TransactionStatus::Applied);
    EXPECT_EQ(testing::read_file(ini), captured);
}

}  // namespace
}  // namespace tarvels
