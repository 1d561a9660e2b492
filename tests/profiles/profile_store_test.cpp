// Profile records against a real database: the list with its order and derived statuses,
// and the writes (create, edit, duplicate, delete, mark used) with their rows.
#include "profiles/profile_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profile_fixture.h"

namespace tarvels {
namespace {

using proftest::err;
using proftest::input_named;
using proftest::ok;
using proftest::Workspace;

// The label comes last and defaults to none, which lets the tests tell a missing label, replaced
// by a default, from an empty one, kept as entered.
ProfileInput with_target(std::string name, std::optional<std::string> target,
                         std::optional<std::string> label = std::nullopt) {
    ProfileInput input = input_named(std::move(name));
    input.server_target = std::move(target);
    input.server_label = std::move(label);
    return input;
}

std::vector<std::string> names(const std::vector<Profile>& profiles) {
    std::vector<std::string> out;
    for (const auto& p : profiles) out.push_back(p.name);
    return out;
}

// Compares the text form, the same words that profile_json puts in its status field, in the order
// of the list.
std::vector<std::string> statuses(const std::vector<Profile>& profiles) {
    std::vector<std::string> out;
    for (const auto& p : profiles) out.emplace_back(profile_status_text(p.status));
    return out;
}

// ---- status and list ----

TEST(ProfileStatus, DerivationOrder) {
    // `latest` is the status of the newest transaction, with the empty text for a profile that has
    // none.
    struct Case {
        bool recovery;
        bool session;
        bool unavailable;
        const char* latest;
        ProfileStatus expected;
    };
    using S = ProfileStatus;
    // The first match wins: recovery, then an open session, then a latest status that is still
    // live, then an unavailable component, and ready at the end. So `applied` with an unavailable
    // component is Active, while `completed` with one is Unavailable. `restoring` and
    // `rollback_required` read as Ready here because pending work arrives through the recovery
    // flag and not through `latest`.
    const std::vector<Case> cases = {
        {true, false, true, "applied", S::RecoveryRequired},
        {true, false, false, "", S::RecoveryRequired},
        {true, true, false, "session_active", S::RecoveryRequired},
        // An open session shows whatever its launch applied, nothing included.
        {false, true, false, "", S::SessionActive},
        {false, true, true, "completed", S::SessionActive},
        {false, true, false, "applied", S::SessionActive},
        {false, false, true, "applied", S::Active},
        {false, false, false, "prepared", S::Applying},
        {false, false, false, "applying", S::Applying},
        {false, false, true, "launching", S::SessionActive},
        {false, false, false, "session_active", S::SessionActive},
        {false, false, false, "", S::Ready},
        {false, false, true, "", S::Unavailable},
        {false, false, true, "completed", S::Unavailable},
        {false, false, false, "failed", S::Ready},
        {false, false, false, "rolled_back", S::Ready},
        {false, false, false, "restoring", S::Ready},
        {false, false, false, "rollback_required", S::Ready},
        {false, false, false, "Applied", S::Ready},  // exact, case-sensitive
        {false, false, true, "something else", S::Unavailable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(derive_profile_status(c.recovery, c.session, c.unavailable, c.latest), c.expected)
            << c.recovery << " " << c.session << " " << c.unavailable << " " << c.latest;
    }
    EXPECT_EQ(parse_restore_policy("keep_profile"), RestorePolicy::KeepProfile);
    EXPECT_EQ(parse_restore_policy("restore_automatically"), RestorePolicy::RestoreAutomatically);
    // Stored text that is not an exact match falls back to asking, whereas read_profile_input
    // refuses the same spelling.
    EXPECT_EQ(parse_restore_policy("Keep_Profile"), RestorePolicy::AskAfterExit);
    EXPECT_EQ(parse_restore_policy(""), RestorePolicy::AskAfterExit);
}

TEST(ListProfiles, EmptyAndUnknown) {
    Workspace w;
    EXPECT_TRUE(ok(list_profiles(w.db())).empty());
    // An unknown id is a validation error, not an empty result.
    EXPECT_EQ(err(find_profile(w.db(), "x")), AppError::validation(kProfileNotFound));
}

TEST(ListProfiles, PendingRecoveryMarksEveryProfile) {
    Workspace w;
    const Profile a = ok(insert_profile(w.db(), input_named("A")));
    const Profile b = ok(insert_profile(w.db(), input_named("B")));
    // `applied` is a settled state, so it marks only its own profile. This is the baseline for the
    // loop, where the same row turns into a pending one.
    w.add_transaction("t1", a.id, "applied", "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(statuses(ok(list_profiles(w.db()))), (std::vector<std::string>{"active", "ready"}));

    for (const char* pending : {"prepared", "applying", "restoring", "rollback_required"}) {
        w.set_transaction_status("t1", pending);
        EXPECT_EQ(statuses(ok(list_profiles(w.db()))),
                  (std::vector<std::string>{"recovery_required", "recovery_required"}))
            << pending;
        // The lookup of a single profile follows the same rule as the list, here for B, which owns
        // no transaction.
        EXPECT_EQ(ok(find_profile(w.db(), b.id)).status, ProfileStatus::RecoveryRequired);
    }
    // A pending transaction that belongs to no profile blocks just the same.
    w.set_transaction_status("t1", "completed");
    // t1 was settled first, so t2, which has no profile, is the only thing that can cause the
    // recovery status.
    w.add_transaction("t2", std::nullopt, "rollback_required", "2026-01-02T00:00:00+00:00");
    EXPECT_EQ(statuses(ok(list_profiles(w.db()))),
              (std::vector<std::string>{"recovery_required", "recovery_required"}));
}

TEST(ListProfiles, LatestTransactionDecidesAndComponentsShowOnlyWithoutOne) {
    Workspace w;
    const Profile a = ok(insert_profile(w.db(), input_named("A")));
    w.add_component(a.id, "citizenfx", "unavailable");
    // With no transaction to speak for the profile, the unavailable component decides.
    EXPECT_EQ(ok(find_profile(w.db(), a.id)).status, ProfileStatus::Unavailable);

    w.add_transaction("t1", a.id, "completed", "2026-01-01T00:00:00+00:00");
    // t2 starts half a second after t1. It also sorts later as plain text, because "." comes after
    // "+" in ASCII.
    w.add_transaction("t2", a.id, "applied", "2026-01-01T00:00:00.5+00:00");
    EXPECT_EQ(ok(find_profile(w.db(), a.id)).status, ProfileStatus::Active);
    // A completed transaction is still the latest but says nothing live, so the component shows
    // through again.
    w.set_transaction_status("t2", "completed");
    EXPECT_EQ(ok(find_profile(w.db(), a.id)).status, ProfileStatus::Unavailable);

    // The greatest started_at wins, whatever the insertion order.
    w.add_transaction("t0", a.id, "launching", "2025-12-31T00:00:00+00:00");
    // t0 was inserted last but started first. If insertion order counted, its `launching` would
    // give SessionActive.
    EXPECT_EQ(ok(find_profile(w.db(), a.id)).status, ProfileStatus::Unavailable);
    w.add_transaction("t3", a.id, "launching", "2026-02-01T00:00:00+00:00");
    EXPECT_EQ(ok(find_profile(w.db(), a.id)).status, ProfileStatus::SessionActive);
}

TEST(ListProfiles, EachProfileReadsItsOwnLatestTransaction) {
    Workspace w;
    const Profile a = ok(insert_profile(w.db(), input_named("A")));
    const Profile b = ok(insert_profile(w.db(), input_named("B")));
    const Profile c = ok(insert_profile(w.db(), input_named("C")));
    // Interleaved in time across profiles; the overall latest belongs to no profile, and
    // b's latest was inserted before its older one.
    w.add_transaction("a1", a.id, "launching", "2026-01-01T00:00:01+00:00");
    // b2 starts at second 4 and is inserted before b1, which starts at second 2, so the row added
    // last is the wrong answer for B.
    w.add_transaction("b2", b.id, "completed", "2026-01-01T00:00:04+00:00");
    w.add_transaction("a2", a.id, "applied", "2026-01-01T00:00:03+00:00");
    w.add_transaction("b1", b.id, "applied", "2026-01-01T00:00:02+00:00");
    w.add_transaction("c1", c.id, "session_active", "2026-01-01T00:00:02.5+00:00");
    w.add_transaction("n1", std::nullopt, "applied", "2026-01-01T00:00:09+00:00");
    // A takes a2 from second 3 and is active, B takes b2 and is ready because `completed` is not
    // live, and C has its single row. Picking B's last insertion would show it as active, and
    // picking the overall latest, n1, would fit none of them.
    EXPECT_EQ(statuses(ok(list_profiles(w.db()))),
              (std::vector<std::string>{"active", "ready", "session_active"}));
}

TEST(ListProfiles, AnOpenSessionShowsOnItsOwnProfileOnly) {
    Workspace w;
    const Profile a = ok(insert_profile(w.db(), input_named("A")));
    ok(insert_profile(w.db(), input_named("B")));
    // A launch that applied nothing: a session row and no transaction at all.
    w.exec(
        "INSERT INTO sessions (id, profile_id, started_at) VALUES "
        "('s1', '" +
        a.id + "', '2026-01-01T00:00:00+00:00')");
    // The session row alone is enough for the status, and unlike a pending recovery it leaves B
    // untouched.
    EXPECT_EQ(statuses(ok(list_profiles(w.db()))),
              (std::vector<std::string>{"session_active", "ready"}));
    // Deletion follows the derived status, so an open session blocks it without a transaction.
    EXPECT_EQ(err(remove_profile(w.db(), a.id)), AppError::validation(kProfileBusy));

    w.exec(
        "UPDATE sessions SET ended_at = '2026-01-01T01:00:00+00:00', "
        "restore_decision = 'ask_after_exit'");
    // Once ended_at is set the session is no longer open, and with no transaction behind it A
    // falls back to ready.
    EXPECT_EQ(statuses(ok(list_profiles(w.db()))), (std::vector<std::string>{"ready", "ready"}));
}

TEST(ListProfiles, OrderAndFields) {
    Workspace w;
    // The favourite is given a name that sorts last and is inserted third, so only its flag can
    // bring it to the top.
    ProfileInput fav = with_target("zeta", "MyHost:30121", "Mon serveur");
    fav.favorite = true;
    fav.pure_mode = 2;
    fav.game_build = 3095;
    fav.restore_policy = RestorePolicy::KeepProfile;
    const Profile z = ok(insert_profile(w.db(), input_named("Beta")));
    ok(insert_profile(w.db(), input_named("alpha")));
    const Profile f = ok(insert_profile(w.db(), fav));
    ok(insert_profile(w.db(), input_named("Gamma")));
    // Beta and alpha share a sort order: the name decides, ignoring ASCII case.
    w.exec("UPDATE profiles SET sort_order = 1 WHERE name IN ('Beta', 'alpha')");
    // Favourites come first, then sort_order, then the name. Beta and alpha tie at 1, where a
    // bytewise comparison would put the capital B first. Gamma keeps its 3 and comes last.
    EXPECT_EQ(names(ok(list_profiles(w.db()))),
              (std::vector<std::string>{"zeta", "alpha", "Beta", "Gamma"}));

    // Comparing the dumped text fixes the order of the keys as well as their values, and absent
    // values must appear as null and not be left out. The host is stored in lower case, so
    // "MyHost:30121" comes out as "myhost:30121".
    EXPECT_EQ(
        profile_json(f).dump(),
        R"({"id":")" + f.id +
            R"(","name":"zeta","slug":"zeta","coverAssetId":null,"serverLabel":"Mon serveur",)"
            R"("serverTarget":"myhost:30121","pureMode":2,"gameBuild":3095,)"
            R"("restorePolicy":"keep_profile","favorite":true,"lastUsedAt":null,"status":"ready"})");
    EXPECT_EQ(
        profile_json(z).dump(),
        R"({"id":")" + z.id +
            R"(","name":"Beta","slug":"beta","coverAssetId":null,"serverLabel":null,)"
            R"("serverTarget":null,"pureMode":null,"gameBuild":null,)"
            R"("restorePolicy":"ask_after_exit","favorite":false,"lastUsedAt":null,"status":"ready"})");

    // Any non-zero integer is a favourite; the id is compared exactly.
    w.exec("UPDATE profiles SET favorite = 7 WHERE name = 'Gamma'");
    EXPECT_TRUE(ok(list_profiles(w.db()))[0].favorite);
    std::string upper = f.id;
    // The cast to unsigned char is required: toupper is undefined for a negative value other than
    // EOF, and char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(err(find_profile(w.db(), upper)), AppError::validation(kProfileNotFound));
}

TEST(ListProfiles, StoredValueOutsideItsTypeFailsTheWholeList) {
    for (const char* change :
         {"UPDATE profiles SET game_build = 4294967296", "UPDATE profiles SET game_build = 'abc'",
          "UPDATE profiles SET game_build = -1", "UPDATE profiles SET favorite = 'yes'",
          "UPDATE profiles SET last_used_at = x'41'"}) {
        // A new database for each change keeps one bad value from hiding whether the next is
        // caught.
        Workspace w;
        ok(insert_profile(w.db(), input_named("A")));
        // Direct SQL gets values past the input checks. 4294967296 is one more than 32 bits hold,
        // and x'41' is a blob although its single byte would read as "A".
        w.exec(change);
        auto listed = list_profiles(w.db());
        ASSERT_FALSE(listed.has_value()) << change;
        // A bad stored value is a database error, so it can be told from the validation errors
        // that answer bad input. The profile is not dropped from the list or given a default.
        EXPECT_EQ(listed.error().kind, ErrorKind::Database) << change;
    }
}

// ---- create ----

TEST(InsertProfile, StoresTrimmedTextsAndTheTargetRow) {
    Workspace w;
    // The target carries outer spaces and a `connect` prefix, and no label is given. That
    // exercises trimming, normalising and the default label in one insert.
    ProfileInput input = with_target("  Mon Profil \t", " connect 127.0.0.1 ");
    input.notes = "  notes \n";
    const Profile p = ok(insert_profile(w.db(), input));
    EXPECT_EQ(p.name, "Mon Profil");
    EXPECT_EQ(p.slug, "mon-profil");
    EXPECT_EQ(p.server_label, "Serveur");
    EXPECT_EQ(p.server_target, "127.0.0.1:30120");
    EXPECT_EQ(w.texts("SELECT notes FROM profiles"), std::vector<std::string>{"notes"});
    // The row keeps two forms: the text as entered, only trimmed, and the normalised one, where
    // the prefix is gone and port 30120 was added. A NULL in any joined column would make the
    // whole result "<null>" and fail the comparison.
    EXPECT_EQ(w.texts("SELECT target_kind || '|' || target_value || '|' || normalized_value "
                      "FROM server_targets"),
              std::vector<std::string>{"host_port|connect 127.0.0.1|127.0.0.1:30120"});
    // Equality is tested inside SQL because the time itself is not known here. A new profile
    // starts with both times the same and no last use.
    Connection c = w.connect();
    EXPECT_EQ(ok(c.query_one("SELECT created_at = updated_at AND last_used_at IS NULL "
                             "FROM profiles",
                             [](Statement& row) { return row.column_bool(0); })),
              true);
}

TEST(InsertProfile, BlankTargetMeansNoTargetAndLabelsAreKeptAsEntered) {
    Workspace w;
    const Profile blank = ok(insert_profile(w.db(), with_target("A", " \t ", "Label")));
    // The label describes a target, so without one it is dropped even though it was given.
    EXPECT_EQ(blank.server_label, std::nullopt);
    EXPECT_EQ(blank.server_target, std::nullopt);
    EXPECT_EQ(w.count("server_targets"), 0);

    // An empty label is still a label. Only a missing one is replaced by "Serveur", and neither
    // this one nor " x " is trimmed.
    EXPECT_EQ(ok(insert_profile(w.db(), with_target("B", "abc123", ""))).server_label, "");
    EXPECT_EQ(ok(insert_profile(w.db(), with_target("C", "abc123", " x "))).server_label, " x ");
    // Two profiles with the same target text get a row each, so changing one cannot alter the
    // other.
    EXPECT_EQ(w.count("server_targets"), 2);
}

TEST(InsertProfile, RefusalsWriteNothing) {
    Workspace w;
    EXPECT_EQ(err(insert_profile(w.db(), with_target("a/b", "abc123"))),
              AppError::validation(kNameForbiddenCharacter));
    // The name is fine here and the port is above 65535, so the refusal comes from the target
    // alone.
    EXPECT_EQ(err(insert_profile(w.db(), with_target("A", "10.0.0.5:99999"))),
              AppError::validation(kHostPortInvalid));
    EXPECT_EQ(w.count("profiles"), 0);
    // Both tables are checked because a profile spans two rows, and a target row left behind would
    // belong to no profile.
    EXPECT_EQ(w.count("server_targets"), 0);
}

TEST(InsertProfile, SortOrderFollowsTheGreatest) {
    Workspace w;
    const Profile first = ok(insert_profile(w.db(), input_named("A")));
    EXPECT_EQ(w.texts("SELECT CAST(sort_order AS TEXT) FROM profiles"),
              std::vector<std::string>{"0"});
    ok(insert_profile(w.db(), input_named("B")));
    // Raising B to 5 opens a gap between the number of profiles and the greatest sort_order.
    w.exec("UPDATE profiles SET sort_order = 5 WHERE name = 'B'");
    ok(remove_profile(w.db(), first.id));
    ok(insert_profile(w.db(), input_named("C")));
    // C gets 5 + 1 = 6. Counting rows would have given 1, since only B is left at that point, and
    // C would have sorted ahead of B.
    EXPECT_EQ(w.texts("SELECT name || CAST(sort_order AS TEXT) FROM profiles ORDER BY name"),
              (std::vector<std::string>{"B5", "C6"}));
}

TEST(InsertProfile, SlugCollisions) {
    Workspace w;
    EXPECT_EQ(ok(insert_profile(w.db(), input_named("Test"))).slug, "test");
    EXPECT_EQ(ok(insert_profile(w.db(), input_named("test"))).slug, "test-1");
    // "TEST!" has the same base as the other two, as its case is lowered and the mark at the end
    // stripped. Only slugs are kept unique, names may repeat.
    EXPECT_EQ(ok(insert_profile(w.db(), input_named("TEST!"))).slug, "test-2");
}

TEST(InsertProfileRows, RollsBackTheTargetWhenTheProfileRowFails) {
    Workspace w;
    ok(insert_profile(w.db(), input_named("Taken")));
    // insert_profile would pick a free slug, so the row writer is called directly with "taken" to
    // force a clash in the database.
    const TargetRow target{"target-1", ok(normalize_server_target("abc123"))};
    auto written = insert_profile_rows(w.db(), "p2", target, input_named("Other"), "taken",
                                       "2026-01-01T00:00:00+00:00");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, ErrorKind::Database);  // the slug is UNIQUE
    // Target and profile have to be written as one unit. The target itself is valid, so this count
    // is 0 only if its insert was undone with the failed profile row.
    EXPECT_EQ(w.count("server_targets"), 0);
    EXPECT_EQ(w.count("profiles"), 1);
}

// ---- edit ----

TEST(EditProfile, SlugFollowsTheNameOnlyWhenItsBaseChanges) {
    Workspace w;
    const Profile foo = ok(insert_profile(w.db(), input_named("Foo")));
    ok(insert_profile(w.db(), input_named("Bar")));
    // The base of the new name is still "foo", so the slug stays. Searching afresh would find the
    // profile's own "foo" taken and move it to "foo-1".
    EXPECT_EQ(ok(edit_profile(w.db(), foo.id, input_named("  Foo  "))).slug, "foo");
    EXPECT_EQ(ok(edit_profile(w.db(), foo.id, input_named("FOO"))).slug, "foo");
    // A new base goes through the same search as an insert, and with "bar" held by the other
    // profile it gets "bar-1".
    EXPECT_EQ(ok(edit_profile(w.db(), foo.id, input_named("Bar"))).slug, "bar-1");
    const Profile renamed = ok(edit_profile(w.db(), foo.id, input_named("Baz qux")));
    EXPECT_EQ(renamed.slug, "baz-qux");
    EXPECT_EQ(renamed.name, "Baz qux");
}

TEST(EditProfile, ReconcilesTheTargetRow) {
    Workspace w;
    const Profile p = ok(insert_profile(w.db(), input_named("P")));

    // new only: a row with a new id
    ok(edit_profile(w.db(), p.id, with_target("P", "abc123", "L1")));
    const auto first_id = w.texts("SELECT server_target_id FROM profiles");
    // The vectors are compared whole, so this also proves that there is exactly one target row and
    // that the profile points at it.
    EXPECT_EQ(w.texts("SELECT id FROM server_targets"), first_id);

    // old and new: the same row, rewritten
    const Profile changed = ok(edit_profile(w.db(), p.id, with_target("P", "https://H/x")));
    EXPECT_EQ(changed.server_target, "https://h/x");
    // The earlier label "L1" is not carried over. An edit without a label gets the default, just
    // as an insert does.
    EXPECT_EQ(changed.server_label, "Serveur");
    EXPECT_EQ(w.texts("SELECT id FROM server_targets"), first_id);
    EXPECT_EQ(w.texts("SELECT target_kind FROM server_targets"),
              std::vector<std::string>{"https_url"});

    // old only: the row goes
    const Profile cleared = ok(edit_profile(w.db(), p.id, with_target("P", "  ", "L")));
    // A target of spaces counts as no target, so its row is deleted and the label "L" passed along
    // with it is ignored.
    EXPECT_EQ(cleared.server_target, std::nullopt);
    EXPECT_EQ(cleared.server_label, std::nullopt);
    EXPECT_EQ(w.count("server_targets"), 0);

    // a bad target changes nothing
    EXPECT_EQ(err(edit_profile(w.db(), p.id, with_target("Q", "https://u@h"))),
              AppError::validation(kUrlCredentials));
    // The refused edit also carried the new name "Q". Finding "P" shows that the target is checked
    // before the profile row is touched or that the change was undone.
    EXPECT_EQ(ok(find_profile(w.db(), p.id)).name, "P");
}

TEST(EditProfile, KeepsWhatTheEditDoesNotOwn) {
    Workspace w;
    const Profile p = ok(insert_profile(w.db(), input_named("P")));
    // Distinct marker words make it plain in the joined text below which column was altered,
    // should one be.
    w.exec(
        "UPDATE profiles SET cover_asset_id = 'cover', last_used_at = 'used', "
        "created_at = 'created', sort_order = 9");
    w.add_transaction("t1", p.id, "session_active", "2026-01-01T00:00:00+00:00");

    ProfileInput input = input_named("P2");
    input.notes = " n ";
    input.pure_mode = 1;
    input.game_build = 2060;
    input.favorite = true;
    input.restore_policy = RestorePolicy::RestoreAutomatically;
    // The status check that guards deletion does not apply to edits, so a profile in session can
    // still be changed.
    const Profile edited = ok(edit_profile(w.db(), p.id, input));  // allowed in session
    EXPECT_EQ(edited.status, ProfileStatus::SessionActive);
    EXPECT_EQ(edited.pure_mode, 1);
    EXPECT_EQ(edited.game_build, 2060u);
    EXPECT_TRUE(edited.favorite);
    EXPECT_EQ(edited.restore_policy, RestorePolicy::RestoreAutomatically);
    // The cover, the last use, the creation time and the position survive, while " n " is stored
    // trimmed. The joined result therefore reads "cover", "used", "created", 9 and "n".
    EXPECT_EQ(w.texts("SELECT cover_asset_id || last_used_at || created_at || sort_order || "
                      "notes FROM profiles"),
              std::vector<std::string>{"coverusedcreated9n"});

    EXPECT_EQ(err(edit_profile(w.db(), "nobody", input)), AppError::validation(kProfileNotFound));
    // The id is valid here, so the refusal is about the name and shows that edits go through the
    // same validation as inserts.
    EXPECT_EQ(err(edit_profile(w.db(), p.id, input_named(""))), AppError::validation(kNameLength));
}

TEST(EditProfile, NoFreeSlugChangesNothing) {
    Workspace w;
    const Profile p = ok(insert_profile(w.db(), with_target("P", "abc123", "L")));
    w.exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
        "INSERT INTO profiles (id, name, slug, created_at, updated_at) "
        "SELECT 'x' || i, 'x', CASE i WHEN 0 THEN 'test' ELSE 'test-' || i END, 't', 't' "
        "FROM n");
    // The counter ran from 0 to 9999, so "test" and each numbered form up to "test-9999" are held.
    // The new target "h:1" is valid, which leaves the slug as the sole reason to refuse.
    EXPECT_EQ(err(edit_profile(w.db(), p.id, with_target("Test", "h:1", "M"))),
              AppError::validation(kNoUniqueSlug));
    const Profile after = ok(find_profile(w.db(), p.id));
    EXPECT_EQ(after.name, "P");
    EXPECT_EQ(after.server_target, "abc123");
    EXPECT_EQ(after.server_label, "L");
    // The new target must not have been written before the slug search failed, so name, target,
    // label and row count are all as before.
    EXPECT_EQ(w.count("server_targets"), 1);
}

TEST(UpdateProfileRows, RollsBackTheTargetWhenTheProfileRowFails) {
    Workspace w;
    const Profile p = ok(insert_profile(w.db(), with_target("P", "abc123")));
    // A pure mode the schema refuses makes the last statement fail.
    ProfileInput input = input_named("P");
    // validate_profile_input would stop a 3, so the row writer is called directly to let the
    // database refuse it.
    input.pure_mode = 3;
    // Passing no target asks for the existing row to be removed, which gives the rollback
    // something to restore.
    auto written = update_profile_rows(w.db(), p.id, std::nullopt, input, "P", "p");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, ErrorKind::Database);
    EXPECT_EQ(w.count("server_targets"), 1);
    // Reading the profile back shows that its link to the target is whole again, which the row
    // count alone could not show.
    EXPECT_EQ(ok(find_profile(w.db(), p.id)).server_target, "abc123");
}

// ---- duplicate ----

TEST(CopyProfile, KeepsTheTargetButNotNotesCoverFavouriteOrComponents) {
    Workspace w;
    ProfileInput input = with_target("Alpha", "connect 127.0.0.1", "Lbl");
    input.notes = "secret";
    input.favorite = true;
    input.pure_mode = 1;
    input.game_build = 2944;
    input.restore_policy = RestorePolicy::KeepProfile;
    const Profile alpha = ok(insert_profile(w.db(), input));
    ok(insert_profile(w.db(), input_named("Zulu")));
    // Applies to both rows. The source needs a cover and a last use, otherwise their absence from
    // the copy would prove nothing.
    w.exec("UPDATE profiles SET cover_asset_id = 'cover', last_used_at = 'used'");
    w.add_component(alpha.id, "citizenfx", "ready");

    const Profile copy = ok(copy_profile(w.db(), alpha.id));
    // The name is built with the suffix tested in the NameWithSuffix cases, and the slug comes
    // from that new name. The spaces and the dash collapse into one hyphen, giving "alpha-copie".
    EXPECT_EQ(copy.name, "Alpha \u2014 copie");
    EXPECT_EQ(copy.slug, "alpha-copie");
    EXPECT_FALSE(copy.favorite);
    EXPECT_EQ(copy.last_used_at, std::nullopt);
    EXPECT_EQ(copy.cover_asset_id, std::nullopt);
    EXPECT_EQ(copy.server_label, "Lbl");
    EXPECT_EQ(copy.server_target, "127.0.0.1:30120");
    EXPECT_EQ(copy.pure_mode, 1);
    EXPECT_EQ(copy.game_build, 2944u);
    EXPECT_EQ(copy.restore_policy, RestorePolicy::KeepProfile);
    // The copy stores empty notes and not NULL, which `texts` would have shown as "<null>".
    EXPECT_EQ(w.texts("SELECT notes FROM profiles WHERE id = '" + copy.id + "'"),
              std::vector<std::string>{""});
    // The one component row still belongs to the source, so components are neither copied nor
    // moved.
    EXPECT_EQ(w.texts("SELECT profile_id FROM profile_components"),
              std::vector<std::string>{alpha.id});
    // Its own target row, entered as the source's normalised text.
    EXPECT_EQ(w.texts("SELECT t.target_value FROM profiles p JOIN server_targets t "
                      "ON t.id = p.server_target_id WHERE p.id = '" +
                      copy.id + "'"),
              std::vector<std::string>{"127.0.0.1:30120"});
    // A row for each profile means that editing or clearing the copy's target leaves the source's
    // alone.
    EXPECT_EQ(w.count("server_targets"), 2);
    // Last among the non-favourites.
    EXPECT_EQ(names(ok(list_profiles(w.db()))),
              (std::vector<std::string>{"Alpha", "Zulu", "Alpha \u2014 copie"}));
}

TEST(CopyProfile, RefusesUnknownIds) {
    Workspace w;
    ok(insert_profile(w.db(), input_named("A")));
    EXPECT_EQ(err(copy_profile(w.db(), "nobody")), AppError::validation(kProfileNotFound));
    // The refusal comes before any write, so no half-made copy is left.
    EXPECT_EQ(w.count("profiles"), 1);
}

// ---- delete and mark used ----

TEST(RemoveProfile, AllowedWhenActiveAndKeepsHistory) {
    Workspace w;
    const Profile p = ok(insert_profile(w.db(), with_target("P", "abc123")));
    w.add_transaction("t1", p.id, "applied", "2026-01-01T00:00:00+00:00");
    w.add_component(p.id, "citizenfx", "ready");
    // Confirms the starting point: `applied` gives Active, which does not count as busy.
    ASSERT_EQ(ok(find_profile(w.db(), p.id)).status, ProfileStatus::Active);

    ok(remove_profile(w.db(), p.id));
    EXPECT_EQ(w.count("profiles"), 0);
    EXPECT_EQ(w.count("profile_components"), 0);
    // The transaction outlives its profile and only loses the link, which `texts` shows as
    // "<null>". The component rows, in contrast, go with the profile.
    EXPECT_EQ(w.texts("SELECT profile_id FROM transactions"), std::vector<std::string>{"<null>"});
    // Deleting a profile leaves its target row in place, unlike an edit that clears the target,
    // which removes it.
    EXPECT_EQ(w.count("server_targets"), 1);
    EXPECT_EQ(err(remove_profile(w.db(), p.id)), AppError::validation(kProfileNotFound));
}

TEST(RemoveProfile, RefusedWhileApplyingInSessionOrPendingRecovery) {
    Workspace w;
    const Profile p = ok(insert_profile(w.db(), input_named("P")));
    const Profile other = ok(insert_profile(w.db(), input_named("Other")));
    // The first two statuses block as pending recovery and the last two as a running session, yet
    // the caller gets the same error for both.
    for (const char* status : {"prepared", "applying", "launching", "session_active"}) {
        // Clearing the table leaves one transaction at a time, so each refusal is due to the
        // status under test, and the id t1 can be used again.
        w.exec("DELETE FROM transactions");
        w.add_transaction("t1", p.id, status, "2026-01-01T00:00:00+00:00");
        EXPECT_EQ(err(remove_profile(w.db(), p.id)), AppError::validation(kProfileBusy)) << status;
    }
    // A transaction awaiting recovery blocks the deletion of every profile.
    w.exec("DELETE FROM transactions");
    w.add_transaction("t1", std::nullopt, "restoring", "2026-01-01T00:00:00+00:00");
    // The profile being deleted has no transaction of its own. The pending one belongs to nobody
    // and still stops the deletion.
    EXPECT_EQ(err(remove_profile(w.db(), other.id)), AppError::validation(kProfileBusy));
    EXPECT_EQ(w.count("profiles"), 2);

    // `rolled_back` is a finished state, so the block lifts without the row being removed.
    w.set_transaction_status("t1", "rolled_back");
    ok(remove_profile(w.db(), other.id));
    EXPECT_EQ(w.count("profiles"), 1);
}

TEST(MarkProfileUsed, SetsBothTimesToOneValue) {
    Workspace w;
    const Profile p = ok(insert_profile(w.db(), input_named("P")));
    ok(mark_profile_used(w.db(), p.id));
    const auto used = w.texts("SELECT last_used_at FROM profiles");
    // Both columns must come from a single reading of the clock, since two readings could differ
    // and make this comparison fail now and then.
    EXPECT_EQ(w.texts("SELECT updated_at FROM profiles"), used);
    // If the column had stayed NULL, used[0] would be "<null>" while the profile held none, and
    // the two would not match.
    EXPECT_EQ(ok(find_profile(w.db(), p.id)).last_used_at, used[0]);
    EXPECT_EQ(err(mark_profile_used(w.db(), "nobody")), AppError::validation(kProfileNotFound));
}

}  // namespace
}  // namespace tarvels
