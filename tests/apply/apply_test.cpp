// Applying a profile on a real installation: the gates, the file transaction, the
// visual-pack step and the rollback of the call's own file transaction when that step
// fails, and the choice of the ready visual pack.
#include "apply/apply.h"

#include <gtest/gtest.h>

#include "apply_fixture.h"
#include "profiles/profile.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/engine.h"

namespace tarvels {
namespace {

using namespace applytest;

// Sets just these four fields and leaves the rest at their defaults, so the table below shows that
// the choice of a pack depends on nothing else.
ProfileComponent component(std::string kind, bool enabled, std::string status,
                           ComponentConfiguration configuration) {
    ProfileComponent c;
    c.kind = std::move(kind);
    c.enabled = enabled;
    c.status = std::move(status);
    c.configuration = std::move(configuration);
    return c;
}

// The search walks the components in order and returns the pack id of the first one that is a
// visual pack, enabled and ready. When none qualifies the result is nullopt, not an error.
TEST(FindReadyVisualPack, FirstEnabledReadyPackOnly) {
    const ComponentConfiguration ini{CitizenFxConfiguration{"/root", "CitizenFX.ini", "h", 1}};
    const ComponentConfiguration imported{ImportedCitizenFxConfiguration{"h", 1}};
    auto pack = [](std::string id) { return ComponentConfiguration{VisualPackConfiguration{id}}; };
    struct Case {
        std::vector<ProfileComponent> components;
        std::optional<std::string> found;
    };
    // The status match is exact: "Ready" with a capital finds nothing. In the last case "a" is
    // skipped because it is disabled, "b" is the first to pass, and "c" is never chosen although
    // it qualifies too.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{component("citizenfx", true, "ready", ini),
          component("citizenfx", true, "ready", imported)},
         std::nullopt},
        {{component("visual_pack", false, "ready", pack("a"))}, std::nullopt},
        {{component("visual_pack", true, "unavailable", pack("a"))}, std::nullopt},
        {{component("visual_pack", true, "Ready", pack("a"))}, std::nullopt},
        {{component("citizenfx", true, "ready", ini),
          component("visual_pack", true, "ready", pack("a"))},
         "a"},
        {{component("visual_pack", false, "ready", pack("a")),
          component("visual_pack", true, "ready", pack("b")),
          component("visual_pack", true, "ready", pack("c"))},
         "b"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so the index in the message is what tells
    // the failing cases apart.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(find_ready_visual_pack(cases[i].components), cases[i].found) << "case " << i;
    }
}

// A profile with no component is a success, not an error: no transaction is opened and the user's
// file keeps its content, yet last_used_at is still set.
TEST(ApplyProfile, NothingToApplyStillRecordsTheUse) {
    World w;
    const std::string p = w.profile("Alpha");
    const ApplyResult result = ok(apply_profile(w.state, p));
    EXPECT_TRUE(result.transaction_ids.empty());
    EXPECT_FALSE(result.changed);
    // Compares the dumped text, so key names, key order and the empty array (not null) are all
    // pinned.
    EXPECT_EQ(apply_result_json(result).dump(), R"({"transactionIds":[],"changed":false})");
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM transactions"), 0);
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
    EXPECT_TRUE(ok(find_profile(w.state.database, p)).last_used_at.has_value());
}

// The ids come back in the order the steps ran, file first and junction second. Both transactions
// stay "applied", which is what makes the profile read Active afterwards.
TEST(ApplyProfile, FileThenJunctionTransactionLeftApplied) {
    World w;
    const std::string p = w.profile("Alpha");
    w.capture(p);
    w.pack(p, "A");

    const ApplyResult result = ok(apply_profile(w.state, p));
    // Must be an ASSERT: the two index accesses below would be out of range on a shorter list.
    ASSERT_EQ(result.transaction_ids.size(), 2u);
    EXPECT_TRUE(result.changed);
    const std::string& file = result.transaction_ids[0];
    const std::string& junction = result.transaction_ids[1];
    EXPECT_EQ(w.journal_kind(file), "files");
    EXPECT_EQ(w.journal_kind(junction), "junction");
    EXPECT_EQ(w.status(file), "applied");
    EXPECT_EQ(w.status(junction), "applied");
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
    EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
    // The native migration happened too, kept at once and never part of the reply.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM transactions WHERE status = 'completed'"), 1);
    EXPECT_EQ(testing::read_file(w.native_folder() / "mods" / "user.rpf"), "user mod");

    const Profile profile = ok(find_profile(w.state.database, p));
    EXPECT_EQ(profile.status, ProfileStatus::Active);
    EXPECT_TRUE(profile.last_used_at.has_value());
}

// With no captured file the file step is skipped, so the junction's id moves up to index 0 and the
// ini is untouched.
TEST(ApplyProfile, PackOnlyMakesOneJunctionTransaction) {
    World w;
    const std::string p = w.profile("Alpha");
    w.pack(p, "A");
    const ApplyResult result = ok(apply_profile(w.state, p));
    ASSERT_EQ(result.transaction_ids.size(), 1u);
    EXPECT_EQ(w.journal_kind(result.transaction_ids[0]), "junction");
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
}

TEST(ApplyProfile, DisabledPackIsIgnored) {
    World w;
    const std::string p = w.profile("Alpha");
    w.pack(p, "A");
    Connection c = ok(w.state.database.connect());
    ok(c.execute("UPDATE profile_components SET enabled = 0 WHERE profile_id = ?1", p));
    EXPECT_TRUE(ok(apply_profile(w.state, p)).transaction_ids.empty());
    // symlink_status does not follow links, so this holds only while "mods" is still a real
    // folder; a plain is_directory would also accept a link to the pack.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(w.app / "mods")));
}

TEST(ApplyProfile, GatesRefuseBeforeAnyChange) {
    World w;
    const std::string a = w.profile("Alpha");
    const std::string b = w.profile("Beta");
    w.capture(a);
    w.capture(b);
    const std::string applied = ok(apply_profile(w.state, a)).transaction_ids.at(0);

    // An applied transaction of another profile, never kept nor restored.
    EXPECT_EQ(err(apply_profile(w.state, b)), AppError::recovery(kApplyPreviousTransaction));
    // The applied profile itself reads "active", which passes the status gate.
    EXPECT_EQ(err(apply_profile(w.state, a)), AppError::recovery(kApplyPreviousTransaction));

    // While a transaction is "applying", every profile reads recovery_required.
    Connection c = ok(w.state.database.connect());
    // The status is written straight into the database to imitate an apply caught midway. The same
    // row then gives Beta the busy error instead of the previous-transaction one.
    ok(c.execute("UPDATE transactions SET status = 'applying' WHERE id = ?1", applied));
    EXPECT_EQ(err(apply_profile(w.state, b)), AppError::recovery(kApplyProfileBusy));
    ok(c.execute("UPDATE transactions SET status = 'session_active' WHERE id = ?1", applied));
    EXPECT_EQ(err(apply_profile(w.state, a)), AppError::recovery(kApplyProfileBusy));

    // An unknown id gives the validation error even while another profile's transaction is in
    // session_active.
    EXPECT_EQ(err(apply_profile(w.state, "no-such-profile")),
              AppError::validation(kProfileNotFound));
    // The one row is Alpha's first apply; none of the refused calls added a transaction.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM transactions"), 1);
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
}

TEST(ApplyProfile, FailedPackStepRollsTheFileTransactionBack) {
    World w;
    const std::string p = w.profile("Alpha");
    w.capture(p);
    const std::string pack = w.pack(p, "A");
    // Removing the pack's record leaves the component in place, still enabled and ready, so the
    // apply gets past the file step and fails only when the pack is looked up.
    ok(remove_visual_pack(w.state.database, pack));

    EXPECT_EQ(err(apply_profile(w.state, p)), AppError::validation(kPackNotFound));
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM transactions WHERE status = 'rolled_back'"), 1);
    // Together with the count above: the file transaction is the sole row, so neither a junction
    // nor a native migration was recorded before the failure.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM transactions WHERE status <> 'rolled_back'"), 0);
    // A failed apply does not count as a use.
    EXPECT_EQ(ok(find_profile(w.state.database, p)).last_used_at, std::nullopt);
}

TEST(ApplyProfile, FailedRecoveryDoesNotHideThePackStepError) {
    World w;
    const std::string p = w.profile("Alpha");
    w.capture(p);
    const std::string pack = w.pack(p, "A");
    ok(remove_visual_pack(w.state.database, pack));

    // FiveM rewrites its file between the file transaction and the pack step (the step
    // starts by creating the native root): the rollback must keep that version.
    platform::FaultInjectingPlatform faults(platform::native());
    // The hook sees every directory creation, hence the path test: only the native root marks the
    // start of the pack step.
    faults.before(platform::Op::CreateDirs, [&](platform::Op, const fs::path& path, int) {
        if (path == w.native_folder()) testing::write_file(w.ini, "[Game]\nFiveM=rewrote\n");
    });
    // Installed after the setup, so the hook cannot fire during it, and declared after `faults`,
    // so it is destroyed first and never outlives the object it refers to.
    platform::ScopedPlatform installed(faults);

    // The caller still gets the cause of the failure, not the rollback's own error.
    EXPECT_EQ(err(apply_profile(w.state, p)), AppError::validation(kPackNotFound));
    EXPECT_EQ(testing::read_file(w.ini), "[Game]\nFiveM=rewrote\n");
    // Left unfinished, for the recovery list.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM transactions WHERE status NOT IN "
                      "('completed', 'failed', 'rolled_back')"),
              1);
}

TEST(ApplyProfile, ThroughTheDispatcher) {
    World w;
    const std::string p = w.profile("Alpha");
    w.capture(p);
    Answer applied = call(w, "apply_profile", Json{{"profileId", p}});
    ASSERT_TRUE(applied.ok) << applied.value.dump();
    EXPECT_EQ(applied.value["changed"], true);
    // One id, since the profile has a captured file but no pack.
    EXPECT_EQ(applied.value["transactionIds"].size(), 1u);

    // The same call again is refused because the first one's transaction is still applied; the
    // error reaches the page as a code plus the unchanged message text.
    Answer refused = call(w, "apply_profile", Json{{"profileId", p}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "RECOVERY_REQUIRED");
    EXPECT_EQ(refused.value["message"], kApplyPreviousTransaction);
}

}  // namespace
}  // namespace tarvels
