// Profile reads: the recovery check, the list statement and the status derivation.
#include "profiles/profile.h"

#include <limits>
#include <utility>

#include "db/sqlite.h"
#include "transactions/status.h"

namespace tarvels {
namespace {

using Json = nlohmann::ordered_json;

// Whether any transaction of any profile blocks every profile.
const std::string& recovery_pending_sql() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. The IN list is generated from the `blocks_every_profile` predicate, which keeps
    // this query in step with the status rules in C++ instead of repeating status names here.
    static const std::string sql =
        "SELECT EXISTS(\n"
        "                    SELECT 1 FROM transactions\n"
        "                    WHERE status IN (\n"
        "                        " +
        status_sql_list(blocks_every_profile) +
        "\n"
        "                    )\n"
        "                )";
    return sql;
}

// The latest transaction of every profile comes from one pass over `transactions` (with
// exactly one max(), SQLite takes the bare `status` from the row holding it): looked up per
// profile, with no index on transactions.profile_id, the whole table was scanned once for
// every profile. The open sessions (at most one) come from one pass over `sessions` too.
constexpr const char* kListProfilesSql =
    "SELECT\n"
    "                    p.id, p.name, p.slug, p.cover_asset_id,\n"
    "                    s.label, s.normalized_value, p.pure_mode, p.game_build,\n"
    "                    p.restore_policy, p.favorite, p.last_used_at,\n"
    "                    COALESCE(latest.status, ''),\n"
    "                    EXISTS(\n"
    "                        SELECT 1 FROM profile_components c\n"
    "                        WHERE c.profile_id = p.id AND c.status = 'unavailable'\n"
    "                    ),\n"
    "                    in_session.profile_id IS NOT NULL\n"
    "                 FROM profiles p\n"
    "                 LEFT JOIN server_targets s ON s.id = p.server_target_id\n"
    "                 LEFT JOIN (\n"
    "                    SELECT profile_id, status, MAX(started_at) FROM transactions\n"
    "                    WHERE profile_id IS NOT NULL\n"
    "                    GROUP BY profile_id\n"
    "                 ) latest ON latest.profile_id = p.id\n"
    "                 LEFT JOIN (\n"
    "                    SELECT DISTINCT profile_id FROM sessions WHERE ended_at IS NULL\n"
    "                 ) in_session ON in_session.profile_id = p.id\n"
    "                 ORDER BY p.favorite DESC, p.sort_order, p.name COLLATE NOCASE";

// Reads a nullable integer column and narrows it to the unsigned type T. NULL gives a successful
// result holding an empty optional; a value T cannot hold gives a database error naming the
// column. For `std::uint8_t`, 0 and 255 pass while -1 and 256 are refused.
template <class T>
Result<std::optional<T>> optional_in_range(const Statement& row, int column, const char* name) {
    Result<std::optional<std::int64_t>> value = row.column_optional_int64(column);
    if (!value) return fail(value.error());
    if (!*value) return std::optional<T>();
    // The sign is tested first because the cast would turn -1 into 18446744073709551615, which a
    // 64-bit T would accept.
    if (**value < 0 || static_cast<std::uint64_t>(**value) > std::numeric_limits<T>::max()) {
        return fail(AppError::database(std::string(name) + " holds " + std::to_string(**value) +
                                       ", outside its range"));
    }
    return std::optional<T>(static_cast<T>(**value));
}

// Reads one row of the list statement; the status is filled in by the caller.
Result<Profile> read_profile_row(const Statement& row, bool recovery_pending) {
    // The column numbers below are positions in the SELECT list of `kListProfilesSql`, counted
    // from 0. Adding or moving a column there means renumbering here. The first column that cannot
    // be read ends the row with its error, so a half-filled profile is not returned.
    Profile p;
    auto id = row.column_text(0);
    if (!id) return fail(id.error());
    p.id = std::move(*id);
    auto name = row.column_text(1);
    if (!name) return fail(name.error());
    p.name = std::move(*name);
    auto slug = row.column_text(2);
    if (!slug) return fail(slug.error());
    p.slug = std::move(*slug);
    auto cover = row.column_optional_text(3);
    if (!cover) return fail(cover.error());
    p.cover_asset_id = std::move(*cover);
    // Columns 4 and 5 come through a LEFT JOIN, so both are NULL when the profile has no matching
    // server target.
    auto label = row.column_optional_text(4);
    if (!label) return fail(label.error());
    p.server_label = std::move(*label);
    auto target = row.column_optional_text(5);
    if (!target) return fail(target.error());
    p.server_target = std::move(*target);
    auto pure_mode = optional_in_range<std::uint8_t>(row, 6, "pure_mode");
    if (!pure_mode) return fail(pure_mode.error());
    p.pure_mode = *pure_mode;
    auto game_build = optional_in_range<std::uint32_t>(row, 7, "game_build");
    if (!game_build) return fail(game_build.error());
    p.game_build = *game_build;
    auto policy = row.column_text(8);
    if (!policy) return fail(policy.error());
    p.restore_policy = parse_restore_policy(*policy);
    // Any non-zero integer is a favourite; NULL or text is refused.
    auto favorite = row.column_int64(9);
    if (!favorite) return fail(favorite.error());
    p.favorite = *favorite != 0;
    auto last_used = row.column_optional_text(10);
    if (!last_used) return fail(last_used.error());
    p.last_used_at = std::move(*last_used);
    // COALESCE in the statement replaces the NULL of a profile without transactions, which is why
    // a non-optional read is enough here.
    auto latest = row.column_text(11);
    if (!latest) return fail(latest.error());
    auto unavailable = row.column_bool(12);
    if (!unavailable) return fail(unavailable.error());
    auto in_session = row.column_bool(13);
    if (!in_session) return fail(in_session.error());
    // Derived here from three columns of this row and the flag the caller read once for the whole
    // list.
    p.status = derive_profile_status(recovery_pending, *in_session, *unavailable, *latest);
    return p;
}

// An absent value becomes an explicit JSON null, so the key is still present in the object.
template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view profile_status_text(ProfileStatus status) {
    switch (status) {
        case ProfileStatus::Ready:
            return "ready";
        case ProfileStatus::Active:
            return "active";
        case ProfileStatus::Modified:
            return "modified";
        case ProfileStatus::Unavailable:
            return "unavailable";
        case ProfileStatus::Invalid:
            return "invalid";
        case ProfileStatus::Applying:
            return "applying";
        case ProfileStatus::SessionActive:
            return "session_active";
        case ProfileStatus::RecoveryRequired:
            return "recovery_required";
    }
    // Reached only by a value outside the enumerators handled above.
    return "ready";
}

// `ordered_json` keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
Json profile_json(const Profile& p) {
    Json json = Json::object();
    json["id"] = p.id;
    json["name"] = p.name;
    json["slug"] = p.slug;
    json["coverAssetId"] = optional_json(p.cover_asset_id);
    json["serverLabel"] = optional_json(p.server_label);
    json["serverTarget"] = optional_json(p.server_target);
    // The condition tests presence, not value: a stored 0 is written as 0, and only an empty
    // optional becomes null.
    json["pureMode"] = p.pure_mode ? Json(static_cast<unsigned>(*p.pure_mode)) : Json(nullptr);
    json["gameBuild"] = optional_json(p.game_build);
    json["restorePolicy"] = restore_policy_text(p.restore_policy);
    json["favorite"] = p.favorite;
    json["lastUsedAt"] = optional_json(p.last_used_at);
    json["status"] = profile_status_text(p.status);
    return json;
}

// The first matching rule wins: pending recovery, then an open session, then the latest
// transaction, then component availability. For example, with no recovery and no open session, a
// latest status of Applied gives Active even if a component is unavailable.
ProfileStatus derive_profile_status(bool recovery_pending, bool session_open,
                                    bool has_unavailable_component, std::string_view latest) {
    // The flag covers transactions of all profiles, so while it is set every listed profile shows
    // this status, whatever its own history.
    if (recovery_pending) return ProfileStatus::RecoveryRequired;
    // A launch that applied nothing leaves no transaction to tell of its session.
    if (session_open) return ProfileStatus::SessionActive;
    // Text that `known_status` does not recognise skips this block and is decided by component
    // availability alone, as is a known status that matches none of the three tests.
    if (std::optional<TransactionStatus> status = known_status(latest)) {
        if (*status == TransactionStatus::Applied) return ProfileStatus::Active;
        if (is_being_applied(*status)) return ProfileStatus::Applying;
        // Launching or in session.
        if (changes_applied(*status)) return ProfileStatus::SessionActive;
    }
    return has_unavailable_component ? ProfileStatus::Unavailable : ProfileStatus::Ready;
}

Result<std::vector<Profile>> list_profiles(const DatabaseFile& database) {
    Result<Connection> connection = database.connect();
    if (!connection) return fail(connection.error());
    return list_profiles(*connection);
}

// Runs the recovery query once before the list, because each row needs its answer to derive a
// status.
Result<std::vector<Profile>> list_profiles(Connection& connection) {
    auto pending = connection.query_one(recovery_pending_sql(),
                                        [](Statement& row) { return row.column_bool(0); });
    if (!pending) return fail(pending.error());
    // The outer result carries a query failure, handled above; the inner optional is empty when no
    // row came back, which counts as no recovery pending.
    const bool recovery_pending = pending->value_or(false);

    std::vector<Profile> profiles;
    Status listed = connection.for_each_row(kListProfilesSql, [&](Statement& row) -> Status {
        Result<Profile> profile = read_profile_row(row, recovery_pending);
        if (!profile) return fail(profile.error());
        profiles.push_back(std::move(*profile));
        return {};
    });
    // A failure reported here discards the profiles collected so far: the caller gets an error,
    // not a shortened list.
    if (!listed) return fail(listed.error());
    return profiles;
}

// Searches the full list, so a profile found here has the same derived status as in the list, at
// the cost of reading every profile. A failed read keeps its own error; only a successful list
// without the id gives the not-found validation error.
Result<Profile> find_profile(const DatabaseFile& database, std::string_view id) {
    Result<std::vector<Profile>> profiles = list_profiles(database);
    if (!profiles) return fail(profiles.error());
    for (Profile& p : *profiles) {
        // `p` refers to an element of the local vector, so the explicit move is needed to avoid
        // copying the profile.
        if (p.id == id) return std::move(p);
    }
    return fail(AppError::validation(kProfileNotFound));
}

}  // namespace tarvels
