// Import and resolution of cover files, and the profile column that names a profile's
// cover; see cover_store.h.
#include "covers/cover_store.h"

#include "covers/picture.h"
#include "lib/atomic_write.h"
#include "lib/digest.h"
#include "platform/platform.h"
#include "support/log.h"

namespace tarvels {

nlohmann::ordered_json to_reply_json(const CoverAsset& asset) {
    return nlohmann::ordered_json{
        {"id", asset.id},
        {"path", asset.path.native()},
        {"width", asset.width},
        {"height", asset.height},
    };
}

bool is_valid_cover_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Result<CoverAsset> import_cover_image(const AppPaths& paths, const std::filesystem::path& source) {
    auto& os = platform::os();

    // 1. An absolute path naming an existing file; links are followed.
    if (!os.is_absolute(source)) return fail(AppError::validation(kCoverSourceMissing));
    auto kind = os.follow_kind(source);
    if (!kind || *kind != platform::EntryKind::RegularFile) {
        return fail(AppError::validation(kCoverSourceMissing));
    }
    // 2. Network shares and device forms are refused even when they resolve.
    if (os.path_form(source) == platform::PathForm::Network) {
        return fail(AppError::path(kCoverNetworkSource));
    }
    // 3. The size, from the file system, of the file the path leads to.
    auto resolved = os.canonical(source);
    if (!resolved) return fail(io_error(resolved.error()));
    auto size = os.file_size(*resolved);
    if (!size) return fail(io_error(size.error()));
    if (*size == 0 || *size > kCoverSourceMaxBytes) {
        return fail(AppError::validation(kCoverTooLarge));
    }
    // 4. The whole file. It may have changed since: a read beyond the limit (or an empty
    // one) gets the size message too.
    auto bytes = os.read_regular_file(*resolved, kCoverSourceMaxBytes, true);
    if (!bytes) return fail(io_error(bytes.error()));
    if (bytes->empty() || bytes->size() > kCoverSourceMaxBytes) {
        return fail(AppError::validation(kCoverTooLarge));
    }

    // 4-6. Decode (the sides are checked from the header first), fill and crop.
    covers::CoverGeometry geometry{kCoverWidth, kCoverHeight, kCoverSourceMinSide,
                                   kCoverSourceMaxSide};
    auto picture = covers::make_cover_picture(*bytes, geometry);
    if (!picture) {
        if (picture.error() == covers::PictureFailure::BadSize) {
            return fail(AppError::validation(kCoverPixels));
        }
        log_info("cover picture not decodable", {{"source", source}});
        return fail(AppError::validation(kCoverFormat));
    }
    bytes->clear();
    bytes->shrink_to_fit();

    // 7. Lossless WebP.
    auto encoded = covers::encode_lossless_webp(*picture);
    if (!encoded) return fail(AppError::validation(kCoverEncode));

    // 8-10. Content-addressed: an existing file of that name must hold the same bytes.
    CoverAsset asset;
    asset.id = sha256_hex(*encoded) + ".webp";
    asset.path = paths.covers / asset.id;
    auto existing_kind = os.follow_kind(asset.path);
    if (!existing_kind || *existing_kind == platform::EntryKind::Missing) {
        if (Status written = write_atomic(asset.path, *encoded); !written) {
            return fail(written.error());
        }
    } else {
        auto existing = os.read_regular_file(asset.path, encoded->size(), false);
        if (!existing) return fail(io_error(existing.error()));
        if (*existing != *encoded) {
            log_warn("cover file holds other bytes than its name says", {{"path", asset.path}});
            return fail(AppError::snapshot(kCoverCollision));
        }
    }
    return asset;
}

Result<std::filesystem::path> resolve_cover_path(const AppPaths& paths, std::string_view cover_id) {
    if (!is_valid_cover_id(cover_id)) return fail(AppError::validation(kCoverIdInvalid));
    std::filesystem::path path = paths.covers / std::string(cover_id);
    auto kind = platform::os().follow_kind(path);
    if (!kind || *kind != platform::EntryKind::RegularFile) {
        return fail(AppError::validation(kCoverMissing));
    }
    return path;
}

Result<Profile> set_profile_cover(const DatabaseFile& database, std::string_view profile_id,
                                  std::string_view cover_id) {
    if (auto profile = find_profile(database, profile_id); !profile) {
        return fail(profile.error());
    }
    if (!is_valid_cover_id(cover_id)) return fail(AppError::validation(kCoverIdInvalid));
    if (Status updated = update_profile_cover_row(database, profile_id, cover_id); !updated) {
        return fail(updated.error());
    }
    return find_profile(database, profile_id);
}

Status update_profile_cover_row(const DatabaseFile& database, std::string_view profile_id,
                                std::string_view cover_id, const Clock& clock) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    auto changed = connection->execute(
        "UPDATE profiles\n"
        "                 SET cover_asset_id = ?2, updated_at = ?3\n"
        "                 WHERE id = ?1",
        profile_id, cover_id, now_rfc3339(clock));
    if (!changed) return fail(changed.error());
    return {};
}

}  // namespace tarvels
