// Component rows (list, upsert, switch, import attachment) and the plan of file writes.
#include "components/components.h"

#include <gtest/gtest.h>

#include <string>

#include "component_fixture.h"
#include "lib/path_safety.h"
#include "snapshots/object_store.h"
#include "support/uuid.h"
#include "testing/temp_dir.h"

namespace tarvels {
namespace {

using comptest::err;
using comptest::ok;
using comptest::Workspace;
namespace fs = std::filesystem;

// No test stores an object under this hash. It travels only as text through configurations and
// plans, which shows that neither needs the object to exist.
const std::string kHash(64, 'a');

// A capture below the workspace's FiveM.app folder. That root is already canonical, so it can be
// compared directly with the root in a plan; tests vary just the relative path.
ComponentConfiguration captured(const Workspace& w, std::string relative = "CitizenFX.ini") {
    return {CitizenFxConfiguration{w.fivem, std::move(relative), kHash, 2}};
}

// Reads the column directly, so it still works when the component code cannot parse the row. A
// missing row gives an empty string, which matches none of the expected texts.
std::string stored_configuration(const Workspace& w, const std::string& id) {
    Connection c = w.connect();
    auto text = ok(c.query_one(
        "SELECT configuration_json FROM profile_components WHERE id = ?1",
        [](Statement& row) { return row.column_text(0); }, id));
    return text.value_or("");
}

TEST(ProfileComponents, ListIsEmptyWithoutComponentsAndForAnUnknownProfile) {
    Workspace w;
    w.add_profile("p1");
    EXPECT_TRUE(ok(list_profile_components(w.state.database, "p1")).empty());
    // An unknown profile is not an error here; it lists like one without components.
    EXPECT_TRUE(ok(list_profile_components(w.state.database, "nobody")).empty());
}

TEST(ProfileComponents, ListsCitizenFxFirstWithEveryColumn) {
    Workspace w;
    w.add_profile("p1");
    w.add_profile("p2");
    // The pack goes in first, so finding citizenfx at the front of the list cannot be a result of
    // insertion order.
    w.put_row("p1", "visual_pack", "ready", R"({"type":"visual_pack","pack_id":"pk"})");
    w.put_row("p1", "citizenfx", "unavailable",
              R"({"type":"imported_citizen_fx","object_hash":"h","entry_count":4})", 7);
    // Belongs to the other profile and must stay out of p1's list.
    w.put_row("p2", "citizenfx", "ready", R"({"type":"visual_pack","pack_id":"other"})");
    // put_row always writes a time, so the NULL has to be set afterwards. Only p1's pack row has
    // this kind.
    w.exec("UPDATE profile_components SET captured_at = NULL WHERE kind = 'visual_pack'");

    auto list = ok(list_profile_components(w.state.database, "p1"));
    ASSERT_EQ(list.size(), 2u);
    // The id follows from put_row, which joins the profile id and the kind with a hyphen.
    const ProfileComponent expected_first{"p1-citizenfx",
                                          "p1",
                                          "citizenfx",
                                          true,
                                          "unavailable",
                                          "2026-01-01T00:00:00+00:00",
                                          {ImportedCitizenFxConfiguration{"h", 4}}};
    EXPECT_EQ(list[0], expected_first);  // enabled 7 reads as true
    EXPECT_EQ(list[1].kind, "visual_pack");
    EXPECT_EQ(list[1].captured_at, std::nullopt);

    // The reply form: keys in order, a NULL time as null, the configuration as an object.
    EXPECT_EQ(to_reply_json(list).dump(),
              R"([{"id":"p1-citizenfx","profileId":"p1","kind":"citizenfx","enabled":true,)"
              R"("status":"unavailable","capturedAt":"2026-01-01T00:00:00+00:00",)"
              R"("configuration":{"type":"imported_citizen_fx","object_hash":"h",)"
              R"("entry_count":4}},)"
              R"({"id":"p1-visual_pack","profileId":"p1","kind":"visual_pack","enabled":true,)"
              R"("status":"ready","capturedAt":null,)"
              R"("configuration":{"type":"visual_pack","pack_id":"pk"}}])");
}

TEST(ProfileComponents, SecondUpsertKeepsTheIdAndReplacesTheRest) {
    Workspace w;
    w.add_profile("p1");
    // An import with the unavailable status comes first, so that the second upsert has to change
    // the status, the configuration type and the entry count.
    const auto first = ok(upsert_component(w.state.database, "p1", kComponentKindCitizenFx,
                                           kComponentStatusUnavailable,
                                           {ImportedCitizenFxConfiguration{kHash, 1}}));
    EXPECT_TRUE(parse_uuid(first.id).has_value());
    EXPECT_EQ(first.id, format_uuid(*parse_uuid(first.id)));  // lowercase hyphenated
    EXPECT_EQ(stored_configuration(w, first.id),
              R"({"type":"imported_citizen_fx","object_hash":")" + kHash + R"(","entry_count":1})");

    // The user switched it off; the time is made old so that a new one shows.
    ok(toggle_component(w.state.database, "p1", kComponentKindCitizenFx, false));
    // The schema version is moved away from 1 as well, so that the check further down proves the
    // upsert writes it again.
    w.exec(
        "UPDATE profile_components SET captured_at = '2000-01-01T00:00:00+00:00', "
        "schema_version = 5");

    const auto second = ok(upsert_component(w.state.database, "p1", kComponentKindCitizenFx,
                                            kComponentStatusReady, captured(w)));
    // Keeping the id means the existing row is updated; a delete followed by an insert with a new
    // id would fail here.
    EXPECT_EQ(second.id, first.id);
    // An upsert switches the component on again, even though the user had turned it off.
    EXPECT_TRUE(second.enabled);
    EXPECT_EQ(second.status, "ready");
    EXPECT_EQ(second.configuration, captured(w));
    // Fatal on failure, because the time is dereferenced in the next lines.
    ASSERT_TRUE(second.captured_at);
    EXPECT_NE(*second.captured_at, "2000-01-01T00:00:00+00:00");
    EXPECT_TRUE(second.captured_at->ends_with("+00:00"));
    // The stored text is compared exactly, which fixes the key names and their order as well as
    // the values.
    EXPECT_EQ(stored_configuration(w, first.id),
              R"({"type":"citizen_fx","approved_root":")" + w.fivem.string() +
                  R"(","relative_path":"CitizenFX.ini","object_hash":")" + kHash +
                  R"(","entry_count":2})");
    Connection c = w.connect();
    auto version = ok(c.query_one("SELECT schema_version FROM profile_components",
                                  [](Statement& row) { return row.column_int64(0); }));
    EXPECT_EQ(version, 1);
    // Still one row: a second upsert of the same profile and kind must not add another.
    EXPECT_EQ(ok(list_profile_components(w.state.database, "p1")).size(), 1u);
}

TEST(ProfileComponents, UpsertRefusals) {
    Workspace w;
    // No profile: the foreign key refuses the row.
    EXPECT_EQ(err(upsert_component(w.state.database, "ghost", kComponentKindVisualPack,
                                   kComponentStatusReady, {VisualPackConfiguration{"pk"}}))
                  .kind,
              ErrorKind::Database);

    // A configuration that cannot be written stores nothing.
    w.add_profile("p1");
    // The byte 0xFE never occurs in UTF-8, so this root cannot be written as JSON text. The
    // profile was added first, so that the foreign key cannot be what stops the row.
    auto bad =
        upsert_component(w.state.database, "p1", kComponentKindCitizenFx, kComponentStatusReady,
                         {CitizenFxConfiguration{"/x/\xfe", "CitizenFX.ini", kHash, 0}});
    EXPECT_EQ(err(bad).kind, ErrorKind::Serialization);
    EXPECT_TRUE(ok(list_profile_components(w.state.database, "p1")).empty());
}

TEST(ProfileComponents, ToggleSwitchesOnlyAKnownKindThatExists) {
    Workspace w;
    w.add_profile("p1");
    // The kind and the configuration type deliberately disagree; switching looks the row up by its
    // kind and does not compare the two.
    w.put_row("p1", "citizenfx", "ready", R"({"type":"visual_pack","pack_id":"pk"})");

    const auto off = ok(toggle_component(w.state.database, "p1", "citizenfx", false));
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.id, "p1-citizenfx");
    EXPECT_TRUE(ok(toggle_component(w.state.database, "p1", "citizenfx", true)).enabled);
    // Setting the value it already has still counts as the one row.
    EXPECT_TRUE(ok(toggle_component(w.state.database, "p1", "citizenfx", true)).enabled);

    // Kinds are matched exactly: other case, a hyphen for the missing or underscored joint, a
    // trailing space and the empty string are all unknown.
    for (const char* kind : {"CitizenFX", "citizen-fx", "citizenfx ", "visual-pack", ""}) {
        EXPECT_EQ(err(toggle_component(w.state.database, "p1", kind, false)),
                  AppError::validation(kComponentKindUnknown))
            << kind;
    }
    // A known kind without a row gets a different error from an unknown kind. An unknown profile
    // is reported in the same way, as a missing row.
    EXPECT_EQ(err(toggle_component(w.state.database, "p1", "visual_pack", false)),
              AppError::validation(kComponentRowMissing));
    EXPECT_EQ(err(toggle_component(w.state.database, "ghost", "citizenfx", false)),
              AppError::validation(kComponentRowMissing));
    // Every refused call asked for false, so a row that is still enabled shows that none of them
    // reached it.
    EXPECT_TRUE(ok(list_profile_components(w.state.database, "p1"))[0].enabled);
}

TEST(ProfileComponents, UnreadableStoredRowFailsEveryListingWithADatabaseError) {
    // In turn: a missing entry_count, a repeated key, a type in the wrong case, an unknown type,
    // and text that is not JSON.
    const char* bad[] = {
        R"({"type":"imported_citizen_fx","object_hash":"h"})",
        R"({"type":"visual_pack","pack_id":"a","pack_id":"b"})",
        R"({"type":"Visual_Pack","pack_id":"a"})",
        R"({"type":"nothing_known","pack_id":"a"})",
        "not json",
    };
    for (const char* text : bad) {
        Workspace w;
        w.add_profile("p1");
        // A readable row beside the bad one: the listing must fail as a whole instead of returning
        // just the good part.
        w.put_row("p1", "visual_pack", "ready", R"({"type":"visual_pack","pack_id":"pk"})");
        w.put_row("p1", "citizenfx", "ready", text);
        EXPECT_EQ(err(list_profile_components(w.state.database, "p1")).kind, ErrorKind::Database)
            << text;
        // Even a switch of the readable row reports the error caused by its unreadable neighbour.
        EXPECT_EQ(err(toggle_component(w.state.database, "p1", "visual_pack", false)).kind,
                  ErrorKind::Database);
        EXPECT_EQ(err(plan_component_writes(w.state, "p1")).kind, ErrorKind::Database);
        // The write itself lands; its read-back fails and leaves the row.
        EXPECT_EQ(err(upsert_component(w.state.database, "p1", kComponentKindVisualPack,
                                       kComponentStatusReady, {VisualPackConfiguration{"x"}}))
                      .kind,
                  ErrorKind::Database);
        // The new text is in the row although the upsert returned an error, so a Database error
        // from it does not mean that nothing was stored.
        EXPECT_EQ(stored_configuration(w, "p1-visual_pack"),
                  R"({"type":"visual_pack","pack_id":"x"})");
    }
}

TEST(ProfileComponents, EnabledThatIsNotAnIntegerFailsTheListing) {
    Workspace w;
    w.add_profile("p1");
    w.put_row("p1", "citizenfx", "ready", R"({"type":"visual_pack","pack_id":"pk"})");
    // SQLite can keep text in a column meant for numbers. Such a value is refused, while any odd
    // integer, such as the 7 used above, would be read as a switch: nonzero is on.
    w.exec("UPDATE profile_components SET enabled = 'yes'");
    EXPECT_EQ(err(list_profile_components(w.state.database, "p1")).kind, ErrorKind::Database);
}

TEST(ProfileComponents, AttachImportedCitizenFx) {
    Workspace w;
    w.add_profile("p1");
    // Built from the same paths and database as the workspace's state, so the attachment looks for
    // objects where this store puts them.
    const SnapshotStore store{w.state.paths, w.state.database.path()};
    const std::string hash = ok(store_object_from_bytes(store, "[Game]\nA=1\n"));

    // The hash is a real one here, so only the missing profile can cause the refusal; the next
    // call turns this round, with a real profile and a hash that has no object.
    EXPECT_EQ(err(attach_imported_citizenfx(w.state, "ghost", hash, 1)),
              AppError::validation(kComponentProfileNotFound));
    EXPECT_EQ(err(attach_imported_citizenfx(w.state, "p1", std::string(64, 'b'), 1)),
              AppError::snapshot(kObjectMissing));
    // Both refusals happen before any row is written.
    EXPECT_TRUE(ok(list_profile_components(w.state.database, "p1")).empty());

    const auto c = ok(attach_imported_citizenfx(w.state, "p1", hash, 1));
    EXPECT_EQ(c.kind, "citizenfx");
    // An attached import is stored as unavailable, a status for which plan_component_writes plans
    // no write.
    EXPECT_EQ(c.status, "unavailable");
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.configuration, (ComponentConfiguration{ImportedCitizenFxConfiguration{hash, 1}}));
}

TEST(ProfileComponents, ExistenceQueries) {
    Workspace w;
    w.add_profile("p1");
    w.add_pack("pk");
    EXPECT_TRUE(ok(profile_exists(w.state.database, "p1")));
    // Ids are compared with regard to case.
    EXPECT_FALSE(ok(profile_exists(w.state.database, "P1")));
    EXPECT_TRUE(ok(visual_pack_exists(w.state.database, "pk")));
    // "p1" exists, but as a profile; the two queries must not look in the same table.
    EXPECT_FALSE(ok(visual_pack_exists(w.state.database, "p1")));
}

TEST(PlanComponentWrites, OnlyAnEnabledReadyCaptureIsPlanned) {
    Workspace w;
    // Made by configuration_text, so the rows hold the text form the component code itself writes.
    const std::string capture_text = ok(configuration_text(captured(w, "sub/CitizenFX.ini")));
    const std::string imported =
        R"({"type":"imported_citizen_fx","object_hash":")" + kHash + R"(","entry_count":1})";
    const std::string pack = R"({"type":"visual_pack","pack_id":"pk"})";
    // The target's folder has to exist for the path to resolve; CitizenFX.ini itself is never
    // created in it.
    fs::create_directories(w.fivem / "sub");

    // The arguments of put_row apart from the profile id; rows are enabled unless a case says
    // otherwise.
    struct Row {
        const char* kind;
        const char* status;
        std::string configuration;
        int enabled = 1;
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::size_t planned;
    };
    const Case cases[] = {
        {"no component", {}, 0},
        {"disabled capture", {{"citizenfx", "ready", capture_text, 0}}, 0},
        {"unavailable import", {{"citizenfx", "unavailable", imported}}, 0},
        // Only the exact pairing counts: neither a capture marked unavailable nor a ready
        // import is written.
        {"capture marked unavailable", {{"citizenfx", "unavailable", capture_text}}, 0},
        {"ready import", {{"citizenfx", "ready", imported}}, 0},
        {"pack only", {{"visual_pack", "ready", pack}}, 0},
        {"ready capture and a pack",
         {{"visual_pack", "ready", pack}, {"citizenfx", "ready", capture_text}},
         1},
    };
    for (const Case& c : cases) {
        // Each case begins without the previous profile, and its component rows are expected to go
        // with it: put_row inserts under fixed ids such as p-citizenfx, which the next case uses
        // again.
        w.exec("DELETE FROM profiles");
        w.add_profile("p");
        for (const Row& row : c.rows) {
            w.put_row("p", row.kind, row.status, row.configuration, row.enabled);
        }
        auto plan = ok(plan_component_writes(w.state, "p"));
        EXPECT_EQ(plan.size(), c.planned) << c.name;
        // Guards the index below; a wrong number of writes has already been reported by name.
        if (plan.size() == 1) {
            EXPECT_EQ(plan[0].approved_root, w.fivem);
            // The file itself need not exist any more; its folder must.
            EXPECT_EQ(plan[0].target, w.fivem / "sub" / "CitizenFX.ini");
            EXPECT_EQ(plan[0].source_object_hash, kHash);
        }
    }
}

TEST(PlanComponentWrites, TargetThatNoLongerResolvesFailsThePlan) {
    Workspace w;
    w.add_profile("p");
    // Never created, so the root itself cannot be resolved.
    const fs::path gone = w.tmp / "gone";
    w.put_row("p", "citizenfx", "ready",
              ok(configuration_text({CitizenFxConfiguration{gone, "CitizenFX.ini", kHash, 1}})));
    // The expected error comes from the path check itself, so the test ties the plan to that
    // function's answer without repeating its text.
    const AppError expected = err(resolve_within_root(gone, gone / "CitizenFX.ini"));
    EXPECT_EQ(err(plan_component_writes(w.state, "p")), expected);

    // A stored relative path that climbs out of the root is refused, never planned.
    w.exec("DELETE FROM profile_components");
    // From the root, this path would lead to a file beside FiveM.app in the temporary folder.
    w.put_row("p", "citizenfx", "ready", ok(configuration_text(captured(w, "../CitizenFX.ini"))));
    EXPECT_EQ(err(plan_component_writes(w.state, "p")), AppError::path(kPathParent));

    // So is an absolute one elsewhere.
    w.exec("DELETE FROM profile_components");
    // There is no .. in this path, so the refusal has the other text, for a target outside the
    // root.
    w.put_row("p", "citizenfx", "ready", ok(configuration_text(captured(w, w.tmp / "x.ini"))));
    EXPECT_EQ(err(plan_component_writes(w.state, "p")), AppError::path(kPathOutsideRoot));
}

}  // namespace
}  // namespace tarvels
