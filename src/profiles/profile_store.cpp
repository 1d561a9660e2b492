// Profile writes and the statements behind them.
#include "profiles/profile_store.h"

#include <utility>

#include "db/sqlite.h"
#include "support/time.h"
#include "support/unicode.h"
#include "support/uuid.h"

namespace tarvels {
namespace {

constexpr const char* kInsertTargetSql =
    "INSERT INTO server_targets(\n"
    "                        id, label, target_kind, target_value, normalized_value\n"
    "                     ) VALUES (?1, ?2, ?3, ?4, ?5)";

// ?9 fills both created_at and updated_at, so a new profile starts with the two equal. The sort
// order is computed inside the INSERT itself: with stored orders 0, 1 and 4 the new row gets 5,
// and in an empty table MAX gives NULL, which COALESCE turns into 0.
constexpr const char* kInsertProfileSql =
    "INSERT INTO profiles(\n"
    "                    id, name, slug, notes, server_target_id, restore_policy,\n"
    "                    pure_mode, game_build, created_at, updated_at, favorite, sort_order\n"
    "                 ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10,\n"
    "                    COALESCE((SELECT MAX(sort_order) + 1 FROM profiles), 0))";

constexpr const char* kCurrentTargetSql = "SELECT server_target_id FROM profiles WHERE id = ?1";

// ?1 is the existing row's id, which is not among the columns set, so a profile that points at
// this row needs no change when its target is edited.
constexpr const char* kUpdateTargetSql =
    "UPDATE server_targets SET\n"
    "                            label = ?2, target_kind = ?3,\n"
    "                            target_value = ?4, normalized_value = ?5\n"
    "                         WHERE id = ?1";

constexpr const char* kDetachTargetSql =
    "UPDATE profiles SET server_target_id = NULL WHERE id = ?1";

constexpr const char* kInsertTargetForEditSql =
    "INSERT INTO server_targets(\n"
    "                            id, label, target_kind, target_value, normalized_value\n"
    "                         ) VALUES (?1, ?2, ?3, ?4, ?5)";

// COALESCE keeps the stored notes when ?4 is NULL, while an empty string is a value and replaces
// them. The other columns have no such fallback: a NULL target, pure mode or game build overwrites
// what was stored.
constexpr const char* kUpdateProfileSql =
    "UPDATE profiles SET\n"
    "                    name = ?2, slug = ?3, notes = COALESCE(?4, notes),\n"
    "                    server_target_id = ?5,\n"
    "                    restore_policy = ?6, pure_mode = ?7, game_build = ?8,\n"
    "                    favorite = ?9, updated_at = ?10\n"
    "                 WHERE id = ?1";

constexpr const char* kDeleteProfileSql = "DELETE FROM profiles WHERE id = ?1";

constexpr const char* kTouchProfileSql =
    "UPDATE profiles SET last_used_at = ?2, updated_at = ?2 WHERE id = ?1";

constexpr const char* kDeleteTargetSql = "DELETE FROM server_targets WHERE id = ?1";

// A target counts only when it holds something besides white space; a label alone is
// dropped.
bool has_server_target(const ProfileInput& input) {
    return input.server_target && !is_all_white_space(*input.server_target);
}

// Three outcomes: an error when the text is refused, a success holding an empty optional when the
// input has no target, and a success holding the target. Callers must test the Result first and
// the optional inside it second.
Result<std::optional<ServerTarget>> normalized_target(const ProfileInput& input) {
    if (!has_server_target(input)) return std::optional<ServerTarget>();
    Result<ServerTarget> target = normalize_server_target(*input.server_target);
    if (!target) return fail(target.error());
    return std::optional<ServerTarget>(std::move(*target));
}

// The default replaces an absent label; a label that is present is used as given, without
// trimming.
std::string target_label(const ProfileInput& input) {
    return input.server_label.value_or(kDefaultServerLabel);
}

std::string kind_text(const ServerTarget& target) {
    return std::string(server_target_kind_text(target.kind));
}

std::string restore_policy_string(RestorePolicy policy) {
    return std::string(restore_policy_text(policy));
}

}  // namespace

// Expects input that validate_profile_input has accepted and a slug already found free, since
// neither is tested here. The caller also supplies the ids and the creation time.
Status insert_profile_rows(const DatabaseFile& database, std::string_view profile_id,
                           const std::optional<TargetRow>& target, const ProfileInput& input,
                           std::string_view slug, std::string_view created_at) {
    Result<Connection> connection = database.connect();
    if (!connection) return fail(connection.error());
    // Declared after the connection, so it is destroyed first, while the connection is still open.
    // An early return below leaves without commit, and neither row is kept.
    Result<DeferredTransaction> transaction = DeferredTransaction::begin(*connection);
    if (!transaction) return fail(transaction.error());

    // Stays empty without a target, which leaves the profile's server_target_id NULL. With one,
    // the target row goes in first, so the id written into the profile row already names an
    // existing row.
    std::optional<std::string> target_id;
    if (target) {
        target_id = target->id;
        Result<int> inserted = connection->execute(
            kInsertTargetSql, target->id, target_label(input), kind_text(target->target),
            target->target.original, target->target.normalized);
        if (!inserted) return fail(inserted.error());
    }
    // The arguments follow ?1 to ?10 in order. The name is trimmed here because validation
    // measured a trimmed copy and left the input as it was; absent notes are stored as an empty
    // string.
    Result<int> inserted = connection->execute(
        kInsertProfileSql, std::string(profile_id), trim_white_space(input.name), std::string(slug),
        trim_white_space(input.notes.value_or("")), target_id,
        restore_policy_string(input.restore_policy), input.pure_mode, input.game_build,
        std::string(created_at), input.favorite);
    if (!inserted) return fail(inserted.error());
    return transaction->commit();
}

// Validation, target normalisation and the slug search all come before the write, so a refusal by
// one of them leaves the database untouched. The id is made here because it is needed twice: for
// the row and for reading the finished profile back.
Result<Profile> insert_profile(const DatabaseFile& database, const ProfileInput& input) {
    if (Status valid = validate_profile_input(input); !valid) return fail(valid.error());
    const std::string profile_id = new_uuid_v7();
    const std::string created_at = now_rfc3339();

    Result<std::optional<ServerTarget>> target = normalized_target(input);
    if (!target) return fail(target.error());
    std::optional<TargetRow> target_row;
    // The first * opens the Result, the second the optional. The row id is generated only when
    // there is a target to store.
    if (*target) target_row = TargetRow{new_uuid_v7(), std::move(**target)};

    // The untrimmed name is fine here, as profile_slug_base drops hyphens at both ends: "  Été RP
    // " gives "t-rp", and "t-rp-1" if that is taken.
    Result<std::string> slug = unique_profile_slug(database, profile_slug_base(input.name));
    if (!slug) return fail(slug.error());

    if (Status written =
            insert_profile_rows(database, profile_id, target_row, input, *slug, created_at);
        !written) {
        return fail(written.error());
    }
    return find_profile(database, profile_id);
}

// stored_name and stored_slug are the values the caller read before the edit; they decide whether
// the slug is recomputed. The stored target id is read again here, inside the transaction that
// changes it.
Status update_profile_rows(const DatabaseFile& database, std::string_view profile_id,
                           const std::optional<ServerTarget>& target, const ProfileInput& input,
                           std::string_view stored_name, std::string_view stored_slug) {
    Result<Connection> connection = database.connect();
    if (!connection) return fail(connection.error());
    Result<DeferredTransaction> transaction = DeferredTransaction::begin(*connection);
    if (!transaction) return fail(transaction.error());
    const std::string id(profile_id);

    // Three layers come back: a failed query, no matching row, and a row whose column is NULL. The
    // last two both end up as an empty old_id.
    auto current = connection->query_one(
        kCurrentTargetSql, [](Statement& row) { return row.column_optional_text(0); }, id);
    if (!current) return fail(current.error());
    // No row counts as no current target.
    const std::optional<std::string> old_id = current->value_or(std::nullopt);

    std::optional<std::string> target_id;
    // Old and new target give four cases: both present updates in place, old alone deletes, new
    // alone inserts, and neither leaves target_id empty with nothing to do. Whatever target_id
    // holds afterwards is written by the profile update below.
    if (old_id && target) {
        // The row keeps its id and the profile keeps pointing at it.
        Result<int> updated =
            connection->execute(kUpdateTargetSql, *old_id, target_label(input), kind_text(*target),
                                target->original, target->normalized);
        if (!updated) return fail(updated.error());
        target_id = old_id;
    } else if (old_id) {
        // The reference is cleared before the target row is deleted, so the profile does not point
        // at a missing row in between. target_id stays empty, and the final update writes NULL
        // again.
        Result<int> detached = connection->execute(kDetachTargetSql, id);
        if (!detached) return fail(detached.error());
        Result<int> deleted = delete_server_target_row(*connection, *old_id);
        if (!deleted) return fail(deleted.error());
    } else if (target) {
        target_id = new_uuid_v7();
        Result<int> inserted =
            connection->execute(kInsertTargetForEditSql, *target_id, target_label(input),
                                kind_text(*target), target->original, target->normalized);
        if (!inserted) return fail(inserted.error());
    }

    // The slug changes only with the name, and only when the new name's base differs.
    const std::string name = trim_white_space(input.name);
    std::string slug(stored_slug);
    // With an unchanged name the slug is not recomputed, so one stored as "mon-serveur-1" survives
    // an edit of other fields. Renaming "Mon Serveur" to "mon serveur" while the slug is
    // "mon-serveur" gives the same base and keeps it too.
    if (name != stored_name) {
        const std::string base = profile_slug_base(name);
        if (base != stored_slug) {
            // Uses the open connection, so the search runs in the same transaction as the update
            // that stores its result.
            Result<std::string> fresh = unique_profile_slug(*connection, base);
            if (!fresh) return fail(fresh.error());
            slug = std::move(*fresh);
        }
    }

    // No notes in the input: NULL, and the statement keeps the stored ones.
    std::optional<std::string> notes;
    // Notes made of white space alone trim to an empty string, which clears the stored ones; that
    // differs from absent notes.
    if (input.notes) notes = trim_white_space(*input.notes);
    Result<int> updated =
        connection->execute(kUpdateProfileSql, id, name, slug, notes, target_id,
                            restore_policy_string(input.restore_policy), input.pure_mode,
                            input.game_build, input.favorite, now_rfc3339());
    if (!updated) return fail(updated.error());
    return transaction->commit();
}

// Input is checked before the lookup, so a bad name is reported even when the id is unknown. The
// lookup then refuses an unknown id and supplies the name and slug that the update compares
// against.
Result<Profile> edit_profile(const DatabaseFile& database, std::string_view id,
                             const ProfileInput& input) {
    if (Status valid = validate_profile_input(input); !valid) return fail(valid.error());
    Result<Profile> stored = find_profile(database, id);
    if (!stored) return fail(stored.error());
    Result<std::optional<ServerTarget>> target = normalized_target(input);
    if (!target) return fail(target.error());
    if (Status written =
            update_profile_rows(database, id, *target, input, stored->name, stored->slug);
        !written) {
        return fail(written.error());
    }
    return find_profile(database, id);
}

// Goes through insert_profile, so the copy gets its own id, slug and target row, and the copied
// values are validated again.
Result<Profile> copy_profile(const DatabaseFile& database, std::string_view id) {
    Result<Profile> source = find_profile(database, id);
    if (!source) return fail(source.error());
    ProfileInput input;
    // The suffix is 8 characters long, so a source name of 64 characters is cut to 56 at most.
    input.name = name_with_suffix(source->name, kCopySuffix);
    input.notes = "";
    input.server_label = source->server_label;
    // The copy enters the source's normalised text as its own target.
    input.server_target = source->server_target;
    input.pure_mode = source->pure_mode;
    input.game_build = source->game_build;
    input.restore_policy = source->restore_policy;
    input.favorite = false;
    return insert_profile(database, input);
}

// Does not look at the profile's status; remove_profile does that before calling. A count other
// than 1 means the id matched no row.
Status delete_profile_row(const DatabaseFile& database, std::string_view profile_id) {
    Result<Connection> connection = database.connect();
    if (!connection) return fail(connection.error());
    Result<int> deleted = connection->execute(kDeleteProfileSql, std::string(profile_id));
    if (!deleted) return fail(deleted.error());
    if (*deleted != 1) return fail(AppError::validation(kProfileNotFound));
    return {};
}

Status remove_profile(const DatabaseFile& database, std::string_view id) {
    Result<Profile> profile = find_profile(database, id);
    if (!profile) return fail(profile.error());
    // The status was derived by the read just above. A value not listed here falls to the default
    // and allows the deletion, so a new busy status must be added to these cases.
    switch (profile->status) {
        case ProfileStatus::Applying:
        case ProfileStatus::SessionActive:
        case ProfileStatus::RecoveryRequired:
            return fail(AppError::validation(kProfileBusy));
        default:
            break;
    }
    return delete_profile_row(database, id);
}

// An id that matches no row still succeeds, because the row count is not examined;
// mark_profile_used does the lookup first to refuse an unknown id.
Status touch_profile_last_used(const DatabaseFile& database, std::string_view profile_id) {
    Result<Connection> connection = database.connect();
    if (!connection) return fail(connection.error());
    Result<int> touched =
        connection->execute(kTouchProfileSql, std::string(profile_id), now_rfc3339());
    if (!touched) return fail(touched.error());
    return {};
}

Status mark_profile_used(const DatabaseFile& database, std::string_view id) {
    Result<Profile> profile = find_profile(database, id);
    if (!profile) return fail(profile.error());
    return touch_profile_last_used(database, id);
}

// Returns the statement's row count and leaves the commit to the caller. A profile that still
// refers to the row should be detached beforehand, as update_profile_rows does.
Result<int> delete_server_target_row(Connection& connection, std::string_view target_id) {
    return connection.execute(kDeleteTargetSql, std::string(target_id));
}

}  // namespace tarvels
