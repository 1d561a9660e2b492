// Profile components: the pieces of FiveM state a profile carries (its CitizenFX.ini, its
// visual pack), one row each in `profile_components`, and the planning of the file writes
// that an apply of the profile performs.
//
// Every database operation opens its own connection and closes it before returning, except
// those given the caller's connection; a write and its read-back use two connections with
// no lock around the pair. Callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/configuration.h"
#include "db/app_state.h"
#include "db/database.h"
#include "lib/error.h"
#include "snapshots/snapshot.h"

namespace tarvels {

inline constexpr const char* kComponentNotFound = "Composant introuvable.";
inline constexpr const char* kComponentKindUnknown = "Composant de profil inconnu.";
inline constexpr const char* kComponentRowMissing = "Composant de profil introuvable.";
inline constexpr const char* kComponentProfileNotFound = "Profil introuvable.";

inline constexpr const char* kComponentKindCitizenFx = "citizenfx";
inline constexpr const char* kComponentKindVisualPack = "visual_pack";
inline constexpr const char* kComponentStatusReady = "ready";
inline constexpr const char* kComponentStatusUnavailable = "unavailable";

// One component as the page and the other modules see it. Field order is the key order of
// its JSON form.
struct ProfileComponent {
    std::string id;
    std::string profile_id;
    std::string kind;  // "citizenfx" or "visual_pack"
    bool enabled = true;
    std::string status;  // "ready" or "unavailable"
    std::optional<std::string> captured_at;
    ComponentConfiguration configuration;

    bool operator==(const ProfileComponent&) const = default;
};

// {"id", "profileId", "kind", "enabled", "status", "capturedAt", "configuration"}. Throws
// nlohmann's error for text that is not valid UTF-8 only when dumped; a configuration path
// that is not valid UTF-8 throws std::runtime_error (the dispatcher turns either into a
// rejection).
nlohmann::ordered_json to_reply_json(const ProfileComponent& component);
nlohmann::ordered_json to_reply_json(const std::vector<ProfileComponent>& components);

// The profile's components, "citizenfx" before "visual_pack"; empty for an unknown profile.
// A row whose configuration does not read, or whose `enabled` is not an integer, fails the
// whole listing with a Database error.
Result<std::vector<ProfileComponent>> list_profile_components(const DatabaseFile& database,
                                                              std::string_view profile_id);
// The components of every profile in one query on the caller's connection, grouped by
// profile id and, within a profile, in the order of list_profile_components. Rows of a
// profile id that names no profile are left out. Same failures as the single listing.
Result<std::vector<ProfileComponent>> list_all_profile_components(Connection& connection);

// Sets `enabled` on the profile's row of that kind.
Status set_component_enabled_row(const DatabaseFile& database, std::string_view profile_id,
                                 std::string_view kind, bool enabled);

// Switches a component on or off and returns it as stored. The kind must be exactly
// "citizenfx" or "visual_pack" (Validation kComponentKindUnknown, nothing touched); a
// missing row is Validation kComponentRowMissing.
Result<ProfileComponent> toggle_component(const DatabaseFile& database, std::string_view profile_id,
                                          std::string_view kind, bool enabled);

// Inserts the row, or updates the existing row of (profile, kind) in place: its id stays,
// it is enabled again, and status, configuration and capture time are replaced.
Status upsert_component_row(const DatabaseFile& database, std::string_view id,
                            std::string_view profile_id, std::string_view kind,
                            std::string_view status, std::string_view configuration_json,
                            std::string_view captured_at);

// Stores one component (stamped now) and returns it as read back. Does not check that the
// profile exists: an unknown profile fails on the foreign key (Database). A configuration
// that cannot be written is Serialization and stores nothing. Nothing of the kind after the
// write: Validation kComponentNotFound (the row stays).
Result<ProfileComponent> upsert_component(const DatabaseFile& database, std::string_view profile_id,
                                          std::string_view kind, std::string_view status,
                                          const ComponentConfiguration& configuration);

// Records the CitizenFX.ini of an imported archive as the profile's "citizenfx" component,
// status "unavailable". The object must already be in the store and intact (its error is
// returned unchanged, nothing stored); an unknown profile is Validation
// kComponentProfileNotFound.
Result<ProfileComponent> attach_imported_citizenfx(const AppState& state,
                                                   std::string_view profile_id,
                                                   std::string_view object_hash,
                                                   std::uint64_t entry_count);

// The file replacements an apply of the profile performs: one per enabled, ready, captured
// CitizenFX.ini (so at most one), its target resolved again inside its stored root. A
// target that no longer resolves fails the whole plan with that error. Neither the object
// nor the target's content is checked here.
Result<std::vector<FileReplacement>> plan_component_writes(const AppState& state,
                                                           std::string_view profile_id);

Result<bool> profile_exists(const DatabaseFile& database, std::string_view profile_id);
Result<bool> visual_pack_exists(const DatabaseFile& database, std::string_view pack_id);

}  // namespace tarvels
