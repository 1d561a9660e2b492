// FiveM's three cache folders under FiveM's application folder (found from the saved FiveM
// folder by fivem_application_directory): the fixed category table, the checks every cache
// operation passes before it touches a folder (no link or other special entry is ever
// followed, measured or moved, nor passed through on the way), the size walk, and the
// inspection behind `inspect_cache`. Nothing here writes to disk or to the database.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/app_state.h"
#include "lib/error.h"

namespace tarvels::cache {

inline constexpr const char* kCacheDataFolderRequired = "Le dossier de données FiveM est requis.";
inline constexpr const char* kCacheDataFolderMissing =
    "Le dossier de données FiveM est introuvable.";
inline constexpr const char* kCacheLinkRefused =
    "Les liens symboliques ne sont jamais suivis dans le cache.";
inline constexpr const char* kCacheReparseRefused =
    "Les reparse points ne sont jamais suivis dans le cache.";
inline constexpr const char* kCacheUnmanagedTarget = "Le cache contient une cible non gérée.";

// One row of the category table: its id, its folder below FiveM's application folder
// (component by component) and its French label.
struct CacheCategoryDef {
    std::string_view id;
    std::array<std::string_view, 2> folder;
    std::string_view label;
};

// FiveM's folder, inside its application folder, that holds the three caches.
inline constexpr std::string_view kFivemDataFolderName = "data";

// In the order of every reply.
inline constexpr std::array<CacheCategoryDef, 3> kCacheCategories{{
    {"cache", {kFivemDataFolderName, "cache"}, "Cache principal"},
    {"server_cache", {kFivemDataFolderName, "server-cache"}, "Cache serveur"},
    {"server_cache_private", {kFivemDataFolderName, "server-cache-priv"}, "Cache serveur privé"},
}};

// The row whose id equals `id` exactly (case included), or null.
const CacheCategoryDef* find_cache_category(std::string_view id);
// The category's folder joined to the (canonical) application folder.
std::filesystem::path category_folder(const std::filesystem::path& app_folder,
                                      const CacheCategoryDef& category);

// Field order is the key order of the JSON form.
struct CacheCategory {
    std::string id;
    std::string label;
    std::uint64_t size_bytes = 0;
    bool exists = false;
    bool operator==(const CacheCategory&) const = default;
};

struct CacheInspection {
    std::uint64_t total_size_bytes = 0;
    std::vector<CacheCategory> categories;
    bool operator==(const CacheInspection&) const = default;
};

nlohmann::ordered_json to_reply_json(const CacheCategory& category);
nlohmann::ordered_json to_reply_json(const CacheInspection& inspection);

// FiveM's application folder for the saved FiveM folder, with every folder on the way to
// the caches checked: the setting absolute and a directory with links followed (Validation
// kCacheDataFolderMissing), then fivem_application_directory's choice (its Validation);
// the setting, the application folder and its `data` folder (when present) each no link
// or special entry (Path); then canonical (Io).
Result<std::filesystem::path> cache_application_folder(const std::filesystem::path& setting);

// lstat of the path: a link gives Path kCacheLinkRefused, a FIFO, socket or device node
// Path kCacheReparseRefused; a failed read (a missing entry included) Io.
Status reject_link_or_reparse(const std::filesystem::path& p);

// The path must be a real directory, not a link: anything else is Path
// kCacheUnmanagedTarget; a failed read (a missing entry included) Io.
Status require_plain_directory(const std::filesystem::path& p);

// The byte total of the regular files below `root`, which must be a plain directory. Any
// link or special entry in the tree ends the walk with its refusal, a failed listing or
// status read with Io: no partial total is ever returned. Saturates at the largest value.
Result<std::uint64_t> cache_tree_size(const std::filesystem::path& root);

// The three categories measured below FiveM's application folder, in table order. A
// category folder whose status cannot be read with links followed counts as missing (0
// bytes); any failure of a present one fails the whole inspection.
Result<CacheInspection> inspect_categories(const std::filesystem::path& setting);

// The command body: the saved data folder is required (Validation kCacheDataFolderRequired).
Result<CacheInspection> inspect_cache(const AppState& state);

}  // namespace tarvels::cache
