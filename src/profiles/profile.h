// Profiles as the page and the other modules see them: the record, its derived status and
// restore policy, and the two reads every other profile operation goes through. A status is
// never stored: each read derives it from the transactions, sessions and components of the
// moment.
//
// Threads: any thread (the session watcher reads profiles too). Each call opens its own
// connection (or uses the one it is given); SQLite's busy timeout is the only meeting point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "lib/error.h"
#include "lib/restore_policy.h"

namespace tarvels {

inline constexpr const char* kProfileNotFound = "Profil introuvable.";

enum class ProfileStatus {
    Ready,
    Active,
    Modified,
    Unavailable,
    Invalid,
    Applying,
    SessionActive,
    RecoveryRequired,
};

// "ready", "active", "modified", "unavailable", "invalid", "applying", "session_active",
// "recovery_required".
std::string_view profile_status_text(ProfileStatus status);

struct Profile {
    std::string id;
    std::string name;
    std::string slug;
    std::optional<std::string> cover_asset_id;
    std::optional<std::string> server_label;
    // The normalised target.
    std::optional<std::string> server_target;
    std::optional<std::uint8_t> pure_mode;
    std::optional<std::uint32_t> game_build;
    RestorePolicy restore_policy = RestorePolicy::AskAfterExit;
    bool favorite = false;
    std::optional<std::string> last_used_at;
    ProfileStatus status = ProfileStatus::Ready;

    bool operator==(const Profile&) const = default;
};

// The twelve keys in order: id, name, slug, coverAssetId, serverLabel, serverTarget,
// pureMode, gameBuild, restorePolicy, favorite, lastUsedAt, status; absent values as null.
nlohmann::ordered_json profile_json(const Profile& profile);
// The dispatcher writes replies through this.
inline nlohmann::ordered_json to_reply_json(const Profile& profile) {
    return profile_json(profile);
}

// The first test that holds decides: any pending recovery; an open session of the profile
// (a row of `sessions` not yet ended), whether or not its launch applied anything; the
// latest transaction of the profile applied, preparing or applying, launching or in
// session; else an unavailable component; else ready.
ProfileStatus derive_profile_status(bool recovery_pending, bool session_open,
                                    bool has_unavailable_component,
                                    std::string_view latest_transaction_status);

// Every profile: favourites first, then creation order, then name (ASCII case ignored).
// A stored value that does not fit its type fails the whole list (Database).
Result<std::vector<Profile>> list_profiles(const DatabaseFile& database);
// The same list on the caller's connection; inside a read transaction the recovery check
// and the list see one state of the database.
Result<std::vector<Profile>> list_profiles(Connection& connection);

// The profile with exactly this id, carrying the same status as in the list; "Profil
// introuvable." (Validation) when none has it.
Result<Profile> find_profile(const DatabaseFile& database, std::string_view id);

}  // namespace tarvels
