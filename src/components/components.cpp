// Component rows: listing, switching, upserting, the import attachment, the existence
// queries and the plan of file writes.
#include "components/components.h"

#include <stdexcept>
#include <utility>

#include "lib/path_safety.h"
#include "snapshots/object_store.h"
#include "support/time.h"
#include "support/uuid.h"

namespace tarvels {
namespace {

using Json = nlohmann::ordered_json;

// The column order is a contract with read_row, which reads by position from 0 (id) to 6
// (captured_at). A column moved here has to move in kListAllSql and in read_row as well. The text
// sort on kind is what puts "citizenfx" ahead of "visual_pack".
constexpr std::string_view kListSql =
    "SELECT id, profile_id, kind, enabled, status,\n"
    "                        configuration_json, captured_at\n"
    "                 FROM profile_components\n"
    "                 WHERE profile_id = ?1\n"
    "                 ORDER BY kind";

// The single listing's columns and order within a profile; the join keeps out rows that
// no listed profile would have read.
constexpr std::string_view kListAllSql =
    "SELECT c.id, c.profile_id, c.kind, c.enabled, c.status,\n"
    "                        c.configuration_json, c.captured_at\n"
    "                 FROM profile_components c\n"
    "                 JOIN profiles p ON p.id = c.profile_id\n"
    "                 ORDER BY c.profile_id, c.kind";

// A pair with no row is not an SQL error: the update then changes 0 rows. A matched row counts as
// changed even if it already held the value, so switching on a component that is already on still
// gives 1.
constexpr std::string_view kSetEnabledSql =
    "UPDATE profile_components\n"
    "                 SET enabled = ?3\n"
    "                 WHERE profile_id = ?1 AND kind = ?2";

// The conflict branch leaves id out of its SET list, so the id bound to ?1 is dropped when the
// pair already has a row. The conflict target needs a unique constraint on (profile_id, kind), and
// `excluded` names the values the insert would have stored.
constexpr std::string_view kUpsertSql =
    "INSERT INTO profile_components(\n"
    "                    id, profile_id, kind, enabled, status,\n"
    "                    configuration_json, captured_at, schema_version\n"
    "                 ) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, 1)\n"
    "                 ON CONFLICT(profile_id, kind) DO UPDATE SET\n"
    "                    enabled = 1,\n"
    "                    status = excluded.status,\n"
    "                    configuration_json = excluded.configuration_json,\n"
    "                    captured_at = excluded.captured_at,\n"
    "                    schema_version = 1";

constexpr std::string_view kProfileExistsSql =
    "SELECT EXISTS(SELECT 1 FROM profiles WHERE id = ?1)";
constexpr std::string_view kPackExistsSql =
    "SELECT EXISTS(SELECT 1 FROM visual_packs WHERE id = ?1)";

// Reads one row. The configuration is read first: a row that does not convert fails the
// listing before anything else of it is looked at.
Result<ProfileComponent> read_row(Statement& row) {
    auto text = row.column_text(5);
    if (!text) return fail(text.error());
    auto configuration = parse_configuration(*text);
    if (!configuration) {
        // The parser reports plain text. Wrapping it with the column name gives the caller a
        // Database error that says which stored value could not be read.
        return fail(AppError::database("column `configuration_json`: " + configuration.error()));
    }

    ProfileComponent c;
    c.configuration = std::move(*configuration);
    auto id = row.column_text(0);
    if (!id) return fail(id.error());
    auto profile_id = row.column_text(1);
    if (!profile_id) return fail(profile_id.error());
    auto kind = row.column_text(2);
    if (!kind) return fail(kind.error());
    // Any integer other than 0 counts as enabled; anything but an integer is refused.
    auto enabled = row.column_int64(3);
    if (!enabled) return fail(enabled.error());
    auto status = row.column_text(4);
    if (!status) return fail(status.error());
    // The one column read as optional; to_reply_json writes an empty value as JSON null.
    auto captured_at = row.column_optional_text(6);
    if (!captured_at) return fail(captured_at.error());

    c.id = std::move(*id);
    c.profile_id = std::move(*profile_id);
    c.kind = std::move(*kind);
    c.enabled = *enabled != 0;
    c.status = std::move(*status);
    c.captured_at = std::move(*captured_at);
    return c;
}

// The first listed component of exactly this kind.
Result<ProfileComponent> read_back(const DatabaseFile& database, std::string_view profile_id,
                                   std::string_view kind) {
    // Goes through the whole listing, so an unreadable row of the profile's other kind fails the
    // read-back too, even though the write before it has been stored.
    auto components = list_profile_components(database, profile_id);
    if (!components) return fail(components.error());
    for (ProfileComponent& c : *components) {
        // `c` is a reference into the vector, so without the explicit move the component would be
        // copied into the result.
        if (c.kind == kind) return std::move(c);
    }
    // After a successful write this is reached when the row was removed before the listing's own
    // connection read it.
    return fail(AppError::validation(kComponentNotFound));
}

// The number of rows the update changed.
Result<int> update_enabled(const DatabaseFile& database, std::string_view profile_id,
                           std::string_view kind, bool enabled) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    // Binds the flag as 1 or 0, which keeps the column an integer as read_row demands.
    return connection->execute(kSetEnabledSql, profile_id, kind, enabled ? 1 : 0);
}

// Shared by both existence checks. The statement must take the id as ?1 and give its answer in
// column 0.
Result<bool> exists_query(const DatabaseFile& database, std::string_view sql, std::string_view id) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    auto found = connection->query_one(
        sql, [](Statement& row) { return row.column_bool(0); }, id);
    if (!found) return fail(found.error());
    // EXISTS always answers one row.
    return found->value_or(false);
}

}  // namespace

Json to_reply_json(const ProfileComponent& component) {
    auto configuration = configuration_json(component.configuration);
    // The return type is plain JSON with no room for an error, so a configuration that cannot be
    // written leaves as an exception carrying only the error's text.
    if (!configuration) throw std::runtime_error(configuration.error().text);
    // An ordered_json object keeps insertion order, so the order of the assignments below is the
    // key order of the reply.
    Json out = Json::object();
    out["id"] = component.id;
    out["profileId"] = component.profile_id;
    out["kind"] = component.kind;
    out["enabled"] = component.enabled;
    out["status"] = component.status;
    // Both branches are built as Json because the conditional needs one common type.
    out["capturedAt"] = component.captured_at ? Json(*component.captured_at) : Json(nullptr);
    out["configuration"] = std::move(*configuration);
    return out;
}

Json to_reply_json(const std::vector<ProfileComponent>& components) {
    // Starting from an explicit array makes an empty list reply as [] and not as null. If one
    // component throws in the loop, the whole list is lost.
    Json out = Json::array();
    for (const ProfileComponent& c : components) out.push_back(to_reply_json(c));
    return out;
}

Result<std::vector<ProfileComponent>> list_profile_components(const DatabaseFile& database,
                                                              std::string_view profile_id) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    std::vector<ProfileComponent> out;
    Status listed = connection->for_each_row(
        kListSql,
        [&](Statement& row) -> Status {
            // A row that fails makes the callback return its error; the listing then fails as a
            // whole and the components gathered so far are discarded.
            auto component = read_row(row);
            if (!component) return fail(component.error());
            out.push_back(std::move(*component));
            return {};
        },
        profile_id);
    if (!listed) return fail(listed.error());
    return out;
}

// Opens no connection of its own, so it reads inside whatever transaction the caller has open on
// this one.
Result<std::vector<ProfileComponent>> list_all_profile_components(Connection& connection) {
    std::vector<ProfileComponent> out;
    Status listed = connection.for_each_row(kListAllSql, [&](Statement& row) -> Status {
        auto component = read_row(row);
        if (!component) return fail(component.error());
        out.push_back(std::move(*component));
        return {};
    });
    if (!listed) return fail(listed.error());
    return out;
}

Status set_component_enabled_row(const DatabaseFile& database, std::string_view profile_id,
                                 std::string_view kind, bool enabled) {
    // The row count is dropped here: a pair that matches nothing still returns success.
    // toggle_component is the variant that reports a missing row.
    auto changed = update_enabled(database, profile_id, kind, enabled);
    if (!changed) return fail(changed.error());
    return {};
}

Result<ProfileComponent> toggle_component(const DatabaseFile& database, std::string_view profile_id,
                                          std::string_view kind, bool enabled) {
    // The comparison is exact and case-sensitive, so "CitizenFX" is refused before a connection is
    // opened.
    if (kind != kComponentKindCitizenFx && kind != kComponentKindVisualPack) {
        return fail(AppError::validation(kComponentKindUnknown));
    }
    auto changed = update_enabled(database, profile_id, kind, enabled);
    if (!changed) return fail(changed.error());
    // With one row per pair the count is 1 or 0. A profile that has no visual pack row gives 0 for
    // "visual_pack" and ends here.
    if (*changed != 1) return fail(AppError::validation(kComponentRowMissing));
    // The switch is already stored at this point; an error from the read-back does not undo it.
    return read_back(database, profile_id, kind);
}

Status upsert_component_row(const DatabaseFile& database, std::string_view id,
                            std::string_view profile_id, std::string_view kind,
                            std::string_view status, std::string_view configuration_json,
                            std::string_view captured_at) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    // The arguments bind to ?1 to ?6 in this order. They are all string views, so two swapped ones
    // would still compile and end up in the wrong columns.
    auto changed = connection->execute(kUpsertSql, id, profile_id, kind, status, configuration_json,
                                       captured_at);
    if (!changed) return fail(changed.error());
    return {};
}

Result<ProfileComponent> upsert_component(const DatabaseFile& database, std::string_view profile_id,
                                          std::string_view kind, std::string_view status,
                                          const ComponentConfiguration& configuration) {
    // A new id is made on each call but is kept only when the pair had no row yet.
    const std::string id = new_uuid_v7();
    const std::string captured_at = now_rfc3339();
    auto text = configuration_text(configuration);
    if (!text) return fail(text.error());
    if (Status stored =
            upsert_component_row(database, id, profile_id, kind, status, *text, captured_at);
        !stored) {
        return fail(stored.error());
    }
    // The result comes from the table and not from the arguments, because an existing row keeps
    // its earlier id, which differs from the one made above.
    return read_back(database, profile_id, kind);
}

Result<ProfileComponent> attach_imported_citizenfx(const AppState& state,
                                                   std::string_view profile_id,
                                                   std::string_view object_hash,
                                                   std::uint64_t entry_count) {
    // Checking first gives the page a clear Validation error in place of a foreign key failure.
    // The check and the write use separate connections, so a profile deleted in between is still
    // caught by the foreign key.
    auto exists = profile_exists(state.database, profile_id);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(AppError::validation(kComponentProfileNotFound));

    // Proves the object is there and intact before a component points at it.
    const SnapshotStore store{clone_app_paths(state.paths), state.database.path()};
    // Only the success of the read matters; the bytes are dropped at the end of this statement.
    if (auto bytes = read_object(store, object_hash); !bytes) return fail(bytes.error());

    ComponentConfiguration configuration{
        ComponentConfiguration::ImportedCitizenFx{std::string(object_hash), entry_count}};
    // The upsert sets enabled to 1, yet the component adds nothing to plan_component_writes: its
    // status is not "ready", and its configuration has no root or relative path to write to.
    return upsert_component(state.database, profile_id, kComponentKindCitizenFx,
                            kComponentStatusUnavailable, configuration);
}

Result<std::vector<FileReplacement>> plan_component_writes(const AppState& state,
                                                           std::string_view profile_id) {
    auto components = list_profile_components(state.database, profile_id);
    if (!components) return fail(components.error());
    std::vector<FileReplacement> plan;
    for (const ProfileComponent& c : *components) {
        const auto* captured = c.configuration.citizen_fx();
        // The null test must come before `captured` is used below: visual pack and imported
        // configurations give no pointer, even when their row is enabled and ready.
        if (!c.enabled || c.status != kComponentStatusReady || captured == nullptr) continue;
        // Joining with an absolute relative_path would replace the root instead of extending it,
        // so the joined path is resolved against the root and not used as it stands.
        auto approved = resolve_within_root(captured->approved_root,
                                            captured->approved_root / captured->relative_path);
        if (!approved) return fail(approved.error());
        // The plan takes the resolved root and path, not the stored ones. The hash is copied
        // because `captured` points into the local component list.
        plan.push_back(FileReplacement{std::move(approved->root), std::move(approved->path),
                                       captured->object_hash});
    }
    // An empty plan is a success: it means that no component qualified.
    return plan;
}

Result<bool> profile_exists(const DatabaseFile& database, std::string_view profile_id) {
    // An unknown id is the value false; an error means that the query itself could not be run.
    return exists_query(database, kProfileExistsSql, profile_id);
}

Result<bool> visual_pack_exists(const DatabaseFile& database, std::string_view pack_id) {
    return exists_query(database, kPackExistsSql, pack_id);
}

}  // namespace tarvels
