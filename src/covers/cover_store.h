// Cover images: a picture chosen by the user becomes a 1280 by 720 lossless WebP file in
// the covers folder, named by the SHA-256 of its bytes, and its name is recorded in the
// profile. Cover files are content-addressed: equal covers share one file, a file is never
// rewritten with other bytes, and nothing here deletes one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/app_paths.h"
#include "lib/error.h"
#include "profiles/profile.h"
#include "support/time.h"

namespace tarvels {

inline constexpr const char* kCoverSourceMissing = "L’image de couverture est introuvable.";
inline constexpr const char* kCoverNetworkSource =
    "Les couvertures réseau et device sont refusées.";
inline constexpr const char* kCoverTooLarge = "La couverture doit peser moins de 20 Mo.";
inline constexpr const char* kCoverFormat = "Format d’image non pris en charge.";
inline constexpr const char* kCoverPixels = "La couverture doit mesurer entre 64 et 8192 pixels.";
inline constexpr const char* kCoverEncode = "La couverture n’a pas pu être encodée.";
inline constexpr const char* kCoverCollision = "Collision inattendue de couverture.";
inline constexpr const char* kCoverIdInvalid = "Identifiant de couverture invalide.";
inline constexpr const char* kCoverMissing = "Couverture introuvable.";

inline constexpr std::uint32_t kCoverWidth = 1280;
inline constexpr std::uint32_t kCoverHeight = 720;
inline constexpr std::uint64_t kCoverSourceMaxBytes = 20 * 1024 * 1024;
inline constexpr std::uint32_t kCoverSourceMinSide = 64;
inline constexpr std::uint32_t kCoverSourceMaxSide = 8192;

// The reply of an import: the cover id, the file's absolute path, and the cover's size
// (always 1280 by 720).
struct CoverAsset {
    std::string id;
    std::filesystem::path path;
    std::uint32_t width = kCoverWidth;
    std::uint32_t height = kCoverHeight;
    bool operator==(const CoverAsset&) const = default;
};

// {"id", "path", "width", "height"} in that order. The path goes out byte for byte: one
// that is not valid UTF-8 cannot be written, and the dispatcher refuses the call.
nlohmann::ordered_json to_reply_json(const CoverAsset& asset);

// 1 to 128 characters, each an ASCII letter or digit, '.', '_' or '-'. Rules out every
// separator, so a valid id never leaves the covers folder.
bool is_valid_cover_id(std::string_view id);

// Turns the picture at `source` into a cover file and returns it. Checks in order: an
// absolute path of an existing file (links followed), not a network form, 1 byte to
// 20 MiB, a decodable PNG, JPEG or WebP (by content), both sides 64 to 8192 pixels (read
// from the header, before the pixels are decoded); then fill and crop to 1280 by 720 with
// Lanczos3, lossless WebP, and store under "<sha256>.webp": an equal file already there is
// kept untouched, an unequal one is a Snapshot error (kCoverCollision). The profile is not
// looked at here.
Result<CoverAsset> import_cover_image(const AppPaths& paths, const std::filesystem::path& source);

// The absolute path of the cover file `cover_id`: Validation kCoverIdInvalid for a
// malformed id, kCoverMissing unless it names an existing file (links followed).
Result<std::filesystem::path> resolve_cover_path(const AppPaths& paths, std::string_view cover_id);

// Gives the profile the cover `cover_id` and returns the profile as read afterwards:
// "Profil introuvable." for an unknown profile (checked first), kCoverIdInvalid for a
// malformed id. The cover file itself is not looked at, and a failure leaves the
// profile's cover as it was.
Result<Profile> set_profile_cover(const DatabaseFile& database, std::string_view profile_id,
                                  std::string_view cover_id);

// Sets the profile's cover_asset_id and updated_at (now, from `clock`). The number of rows
// changed is not checked. Failure: Database.
Status update_profile_cover_row(const DatabaseFile& database, std::string_view profile_id,
                                std::string_view cover_id, const Clock& clock = system_clock_now);

}  // namespace tarvels
