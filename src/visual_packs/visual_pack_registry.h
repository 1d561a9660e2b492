// The register of visual packs (`visual_packs` table): folders the user chose that hold a
// `mods` folder, a `plugins` folder or both; the protected native pack ("Natif") that
// receives FiveM's own folders at the native migration; and the assignment of a pack to a
// profile. Registering reads and changes nothing inside the pack's folder.
//
// Every query opens and closes its own connection unless it is given the caller's; a
// registration's insert and read-back use two connections with no lock around the pair. No
// row is ever updated. Callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/components.h"
#include "db/database.h"
#include "lib/error.h"

namespace tarvels {

inline constexpr const char* kPackNameInvalid = "Le nom du pack visuel est invalide.";
inline constexpr const char* kPackFolderMissing = "Le dossier du pack visuel est introuvable.";
inline constexpr const char* kPackFolderNotLocal =
    "Un pack visuel doit se trouver sur un volume local.";
inline constexpr const char* kPackNotFound = "Pack visuel introuvable.";
inline constexpr const char* kNativePackProtected = "Le pack natif ne peut pas être supprimé.";
inline constexpr const char* kPackProfileNotFound = "Profil introuvable.";
inline constexpr const char* kNativePackName = "Natif";

// One row as the back end returns it; field order is the key order of its JSON form.
struct VisualPackRecord {
    std::string id;
    std::string name;
    std::string root_path;  // canonical path, as stored
    std::optional<std::string> cover_asset_id;
    bool is_native = false;
    std::string created_at;
    std::string updated_at;
    bool operator==(const VisualPackRecord&) const = default;
};

// {"id", "name", "rootPath", "coverAssetId", "isNative", "createdAt", "updatedAt"}.
nlohmann::ordered_json to_reply_json(const VisualPackRecord& pack);
nlohmann::ordered_json to_reply_json(const std::vector<VisualPackRecord>& packs);

// Every row, the native pack first, then by name (ASCII case folded). Database error.
Result<std::vector<VisualPackRecord>> select_visual_packs(const DatabaseFile& database);
// The same rows on the caller's connection.
Result<std::vector<VisualPackRecord>> select_visual_packs(Connection& connection);
// One INSERT; the name is trimmed of white space at both ends, the cover left NULL, both
// times `timestamp`.
Status insert_visual_pack_row(const DatabaseFile& database, std::string_view id,
                              std::string_view name, std::string_view root_text, bool is_native,
                              std::string_view timestamp);
// One DELETE by id; deleting nothing is no error.
Status delete_visual_pack_row(const DatabaseFile& database, std::string_view pack_id);
// The pack with exactly this id, else Validation kPackNotFound.
Result<VisualPackRecord> get_visual_pack(const DatabaseFile& database, std::string_view pack_id);

// 1 to 64 characters after trimming Unicode white space, no control character and none of
// \ / * : ? " < > |. Validation kPackNameInvalid.
Status validate_pack_name(std::string_view name);
// An absolute existing folder (links followed), else Validation kPackFolderMissing; not a
// network form, else Path kPackFolderNotLocal.
Status validate_pack_folder(const std::filesystem::path& folder);

// Checks the name and the folder, stores the pack under a new id with the folder's
// canonical path, and returns it as read back. Nothing is unique.
Result<VisualPackRecord> register_visual_pack(const DatabaseFile& database, std::string_view name,
                                              const std::filesystem::path& folder, bool is_native);
// The native pack: the first native row, or a new "Natif" pack on `native_root` when there
// is none. The native root must pass validate_pack_folder either way.
Result<VisualPackRecord> ensure_native_pack(const DatabaseFile& database,
                                            const std::filesystem::path& native_root);
// Removes a pack's row (never the native pack's). Nothing on disk is touched, and the
// profiles that name the pack keep its id.
Status remove_visual_pack(const DatabaseFile& database, std::string_view pack_id);
// Makes the pack the profile's `visual_pack` component (status "ready", enabled), keeping
// the component's id when it already has one. The profile is checked before the pack.
Result<ProfileComponent> set_profile_visual_pack(const DatabaseFile& database,
                                                 std::string_view profile_id,
                                                 std::string_view pack_id);

}  // namespace tarvels
