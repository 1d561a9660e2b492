// Export and import of portable profile archives (see the header). The checks run in a
// fixed order, and the first failure ends the operation with its own error.
#include "archives/profile_archive.h"

#include <optional>
#include <utility>

#include "archives/archive_manifest.h"
#include "archives/zip_reader.h"
#include "archives/zip_writer.h"
#include "components/components.h"
#include "platform/platform.h"
#include "profiles/profile_input.h"
#include "profiles/profile_store.h"
#include "snapshots/object_store.h"
#include "support/path_text.h"
#include "support/uuid.h"
#include "support/windows_path.h"

namespace tarvels::archives {
namespace fs = std::filesystem;

// An imported object is handed out whole again by a later export.
static_assert(kMaxObjectBytes <= kObjectReadLimit);

namespace {

using Json = nlohmann::ordered_json;

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

SnapshotStore store_of(const AppState& state) {
    return SnapshotStore{clone_app_paths(state.paths), state.database.path()};
}

// ---- export ----

bool destination_acceptable(const fs::path& destination) {
    const platform::Platform& os = platform::os();
    if (!os.is_absolute(destination) || !has_archive_extension(destination)) return false;
    auto parent = os.follow_kind(destination.parent_path());
    return parent && *parent == platform::EntryKind::Directory;
}

// The archive's bytes: the manifest, then the object when the manifest names one.
Result<std::string> build_archive(const AppState& state, const ArchiveManifest& manifest) {
    auto manifest_text = write_archive_manifest(manifest);
    if (!manifest_text) return fail(manifest_text.error());
    std::string object;
    std::vector<ZipEntryToWrite> entries{{kManifestEntryName, *manifest_text}};
    if (manifest.citizenfx) {
        auto bytes = read_object(store_of(state), manifest.citizenfx->object_hash);
        if (!bytes) return fail(bytes.error());
        object = std::move(*bytes);
        entries.push_back({manifest.citizenfx->archive_path, object});
    }
    return write_zip_archive(entries);
}

// Writes and flushes the temporary file, then renames it over the destination and flushes
// the folder, so that a crash leaves either the old file or the complete new one.
Status replace_durably(const fs::path& temp, const fs::path& destination, std::string_view bytes) {
    const platform::Platform& os = platform::os();
    if (auto written = os.write_file_synced(temp, bytes); !written) {
        return fail(io_error(written.error()));
    }
    if (auto renamed = os.replace_file(temp, destination); !renamed) {
        return fail(io_error(renamed.error()));
    }
    return {};
}

// ---- import ----

// Every entry, before anything is inflated: it opens without a password, its name stays
// inside the archive and is no folder, and the declared sizes add up to at most 64 MiB.
Status check_entries(const ZipReader& zip) {
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
        {
            auto opened = zip.open_entry(i);
            if (!opened) return fail(opened.error());
        }
        auto name = zip.name(i);
        if (!name) return fail(name.error());
        if (zip.name_holds_nul(i) || !windows_path::is_enclosed_relative(*name)) {
            return fail(AppError::import(kArchivePathEscapes));
        }
        if (windows_path::ends_with_separator(*name)) {
            return fail(AppError::import(kImportFolderRefused));
        }
        auto size = zip.declared_size(i);
        if (!size) return fail(size.error());
        if (*size > kMaxDeclaredContentBytes - total) {
            return fail(AppError::import(kImportContentTooLarge));
        }
        total += *size;
    }
    return {};
}

// Opens the entry with exactly this name, checks its declared size and reads it whole.
// A missing or unopenable entry is `missing` (a disk that fails to read keeps its own
// error); a declared size above `limit` is `too_large`.
Result<std::string> read_named_entry(const ZipReader& zip, std::string_view name,
                                     std::uint64_t limit, const char* missing,
                                     const char* too_large) {
    auto index = zip.locate(name);
    if (!index) return fail(AppError::import(missing));
    auto entry = zip.open_entry(*index);
    if (!entry && entry.error().kind == ErrorKind::Io) return fail(entry.error());
    if (!entry) return fail(AppError::import(missing));
    if (entry->declared_size() > limit) return fail(AppError::import(too_large));
    return entry->read_whole(limit);
}

// Opens the source as a regular file within the size limit and reads its directory.
Result<ZipReader> open_archive(const fs::path& source) {
    const platform::Platform& os = platform::os();
    if (!os.is_absolute(source)) return fail(AppError::import(kImportSourceMissing));
    auto kind = os.follow_kind(source);
    if (!kind || *kind != platform::EntryKind::RegularFile) {
        return fail(AppError::import(kImportSourceMissing));
    }
    // The size comes before the opening, so that an empty or oversized file is refused
    // for its size even when it cannot be opened.
    auto resolved = os.canonical(source);
    if (!resolved) return fail(io_error(resolved.error()));
    auto size = os.file_size(*resolved);
    if (!size) return fail(io_error(size.error()));
    if (*size == 0 || *size > kMaxArchiveBytes) {
        return fail(AppError::import(kImportArchiveTooLarge));
    }
    auto file = open_archive_file(source);
    if (!file) return fail(file.error());
    // What was a file a moment ago may have been replaced: judge the open descriptor.
    if (!file->regular()) return fail(AppError::import(kImportSourceMissing));
    if (file->size() == 0 || file->size() > kMaxArchiveBytes) {
        return fail(AppError::import(kImportArchiveTooLarge));
    }
    // The ZIP layer allocates for every entry its end record declares before we could
    // count them: refuse a large count before it reads the directory.
    auto declared = largest_declared_entry_count(*file);
    if (!declared) return fail(declared.error());
    if (*declared > kMaxArchiveEntries) return fail(AppError::import(kImportEntryCountInvalid));

    auto zip = ZipReader::open(std::move(*file));
    if (!zip) return fail(zip.error());
    const std::uint64_t count = zip->entry_count();
    if (count == 0 || count > kMaxArchiveEntries) {
        return fail(AppError::import(kImportEntryCountInvalid));
    }
    return zip;
}

ProfileInput imported_input(const PortableProfile& p) {
    return ProfileInput{
        .name = name_with_suffix(p.name, kImportedSuffix),
        .notes = kImportNotes,
        .server_label = p.server_label,
        .server_target = p.server_target,
        .pure_mode = p.pure_mode,
        .game_build = p.game_build,
        .restore_policy = p.restore_policy,
        .favorite = p.favorite,
    };
}

}  // namespace

Json to_reply_json(const ArchiveExport& reply) {
    Json out = Json::object();
    out["path"] = path_text_lossy(reply.path);
    out["sizeBytes"] = reply.size_bytes;
    return out;
}

Json to_reply_json(const ArchiveImport& reply) {
    Json out = Json::object();
    out["profile"] = profile_json(reply.profile);
    out["warnings"] = reply.warnings;
    return out;
}

bool has_archive_extension(const fs::path& destination) {
    const std::string name = destination.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    constexpr std::string_view kExtension = "tarvel";
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension.size() != kExtension.size()) return false;
    for (std::size_t i = 0; i < extension.size(); ++i) {
        if (ascii_lower(extension[i]) != kExtension[i]) return false;
    }
    return true;
}

Result<ArchiveExport> write_profile_archive(const AppState& state, std::string_view profile_id,
                                            const fs::path& destination) {
    const platform::Platform& os = platform::os();
    if (!destination_acceptable(destination)) {
        return fail(AppError::validation(kExportDestinationInvalid));
    }
    if (os.path_form(destination) == platform::PathForm::Network) {
        return fail(AppError::path(kExportNetworkRefused));
    }

    auto profile = find_profile(state.database, profile_id);
    if (!profile) return fail(profile.error());
    auto components = list_profile_components(state.database, profile_id);
    if (!components) return fail(components.error());
    const ArchiveManifest manifest{
        .profile = portable_profile_of(*profile),
        .citizenfx = portable_citizenfx_of(*components),
    };

    auto bytes = build_archive(state, manifest);
    if (!bytes) return fail(bytes.error());
    const fs::path temp = destination.parent_path() / (".tarvels-" + new_uuid_v7() + ".tmp");
    if (auto replaced = replace_durably(temp, destination, *bytes); !replaced) {
        (void)os.remove_file(temp);  // often gone already; the error to report is the first
        return fail(replaced.error());
    }

    auto size = os.file_size(destination);
    if (!size) return fail(io_error(size.error()));
    return ArchiveExport{destination, *size};
}

Result<ArchiveImport> read_profile_archive(const AppState& state, const fs::path& source) {
    auto zip = open_archive(source);
    if (!zip) return fail(zip.error());
    if (auto checked = check_entries(*zip); !checked) return fail(checked.error());

    auto manifest_bytes = read_named_entry(*zip, kManifestEntryName, kMaxManifestBytes,
                                           kArchiveManifestMissing, kImportManifestTooLarge);
    if (!manifest_bytes) return fail(manifest_bytes.error());
    auto manifest = read_archive_manifest(*manifest_bytes);
    if (!manifest) return fail(manifest.error());
    if (auto valid = validate_archive_manifest(*manifest); !valid) return fail(valid.error());

    auto profile = insert_profile(state.database, imported_input(manifest->profile));
    if (!profile) return fail(profile.error());
    ArchiveImport reply{*profile, {}};
    if (!manifest->citizenfx) return reply;
    const PortableCitizenFx& citizenfx = *manifest->citizenfx;

    Result<std::string> hash = [&]() -> Result<std::string> {
        // The bytes are dropped once stored: the attachment reads the object again.
        auto object = read_named_entry(*zip, citizenfx.archive_path, kMaxObjectBytes,
                                       kArchiveObjectMissing, kImportObjectTooLarge);
        if (!object) return fail(object.error());
        return store_object_from_bytes(store_of(state), *object);
    }();
    if (!hash) return fail(hash.error());
    if (*hash != citizenfx.object_hash) {
        // The reply is the mismatch whether or not the profile could be removed (a pending
        // recovery forbids it); the stored object stays, as every object does.
        (void)remove_profile(state.database, profile->id);
        return fail(AppError::import(kImportObjectHashMismatch));
    }
    auto attached = attach_imported_citizenfx(state, profile->id, *hash, citizenfx.entry_count);
    if (!attached) return fail(attached.error());

    reply.warnings.push_back(kImportCitizenFxWarning);
    return reply;
}

}  // namespace tarvels::archives
