// Writing profiles: create, edit, duplicate, delete, and the mark that a profile was used.
// Every write is checked first, the server target is normalised and kept in its own
// `server_targets` row, and every operation that returns a profile reads it back through
// find_profile so that the reply carries the derived status. A write of several rows runs
// in one BEGIN DEFERRED scope, so after a failure the rows are as they were.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "lib/error.h"
#include "profiles/profile.h"
#include "profiles/profile_input.h"
#include "server_targets/server_target.h"

namespace tarvels {

inline constexpr const char* kProfileBusy =
    "Un profil actif ou en récupération ne peut pas être supprimé.";
// The label stored for a target entered without one.
inline constexpr const char* kDefaultServerLabel = "Serveur";
// Appended to a duplicate's name: a space, an em dash, a space and the word.
inline constexpr const char* kCopySuffix = " \u2014 copie";

// A new profile (id, slug, creation time, sort order after every other profile).
Result<Profile> insert_profile(const DatabaseFile& database, const ProfileInput& input);
// Replaces the profile's editable fields (the notes only when the input has them); allowed
// whatever its status. The slug follows a renamed profile unless the new name gives the
// same slug base.
Result<Profile> edit_profile(const DatabaseFile& database, std::string_view id,
                             const ProfileInput& input);
// A new profile named after the source + " — copie" (the source's name cut short when the
// two would not fit in 64 characters: name_with_suffix), with the source's target, pure
// mode, game build and restore policy; not its notes, favourite mark, cover or components.
Result<Profile> copy_profile(const DatabaseFile& database, std::string_view id);
// Deletes the profile; refused while it applies, is in session or any recovery is pending.
Status remove_profile(const DatabaseFile& database, std::string_view id);
// Sets last_used_at and updated_at to now (one value for both).
Status mark_profile_used(const DatabaseFile& database, std::string_view id);

// ---- the statements behind them ----

// A server target with the id of its row.
struct TargetRow {
    std::string id;
    ServerTarget target;
};

// The target row (when present) and the profile row, all or none.
Status insert_profile_rows(const DatabaseFile& database, std::string_view profile_id,
                           const std::optional<TargetRow>& target, const ProfileInput& input,
                           std::string_view slug, std::string_view created_at);
// Reconciles the target row (update in place, delete, insert or nothing), settles the slug
// and updates the profile row, all or none.
Status update_profile_rows(const DatabaseFile& database, std::string_view profile_id,
                           const std::optional<ServerTarget>& target, const ProfileInput& input,
                           std::string_view stored_name, std::string_view stored_slug);
// "Profil introuvable." when no row was deleted.
Status delete_profile_row(const DatabaseFile& database, std::string_view profile_id);
Status touch_profile_last_used(const DatabaseFile& database, std::string_view profile_id);
// Runs on the caller's connection and inside its SQL transaction.
Result<int> delete_server_target_row(Connection& connection, std::string_view target_id);

}  // namespace tarvels
