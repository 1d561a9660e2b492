// The portable profile archive as a file format: its entries, the manifest that describes
// the profile (three records with fixed keys, written pretty-printed), how a manifest is
// read and validated, how a profile's CitizenFX reference is derived from its components,
// and the import error texts that belong to the archive.
//
// Layout of a `.tarvel` file (a ZIP archive), entries in the order written:
//   "manifest.json"        the ArchiveManifest, pretty JSON, UTF-8
//   "objects/" + hash      the CitizenFX object's bytes, only when `citizenfx` is not null
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/components.h"
#include "lib/error.h"
#include "profiles/profile.h"

namespace tarvels::archives {

inline constexpr const char* kArchiveIncompatible =
    "Cette archive n’est pas compatible avec Tarvels.";
inline constexpr const char* kArchiveProfileNameInvalid = "Le nom du profil importé est invalide.";
inline constexpr const char* kArchiveCitizenFxInvalid =
    "La référence CitizenFX de l’archive est invalide.";
inline constexpr const char* kArchivePathEscapes = "Un chemin d’archive tente de sortir du profil.";
inline constexpr const char* kArchiveManifestMissing = "manifest.json est absent.";
inline constexpr const char* kArchiveObjectMissing = "Objet CitizenFX absent.";

inline constexpr std::string_view kManifestEntryName = "manifest.json";
inline constexpr std::string_view kObjectEntryPrefix = "objects/";
inline constexpr std::uint32_t kArchiveSchemaVersion = 1;
inline constexpr std::string_view kArchiveProduct = "Tarvels";

// The portable fields of a profile (not its id, slug, notes, cover, last use or status).
struct PortableProfile {
    std::string name;
    std::optional<std::string> server_label;
    std::optional<std::string> server_target;  // the normalised target
    std::optional<std::uint8_t> pure_mode;
    std::optional<std::uint32_t> game_build;
    RestorePolicy restore_policy = RestorePolicy::AskAfterExit;
    bool favorite = false;
    bool operator==(const PortableProfile&) const = default;
};

// The reference to the CitizenFX object carried by the archive.
struct PortableCitizenFx {
    std::string object_hash;
    std::uint64_t entry_count = 0;
    std::string archive_path;  // "objects/" + object_hash
    bool operator==(const PortableCitizenFx&) const = default;
};

struct ArchiveManifest {
    std::uint32_t schema_version = kArchiveSchemaVersion;
    std::string product{kArchiveProduct};
    PortableProfile profile;
    std::optional<PortableCitizenFx> citizenfx;
    bool operator==(const ArchiveManifest&) const = default;
};

PortableProfile portable_profile_of(const Profile& profile);

// The first captured or imported CitizenFX configuration among the components (in the order
// given, as list_profile_components returns them); visual packs are passed over, and
// neither `enabled` nor `status` is looked at. None when the profile has no CitizenFX.ini.
std::optional<PortableCitizenFx> portable_citizenfx_of(
    const std::vector<ProfileComponent>& components);

// The manifest as a JSON value, every key present in its fixed order, absent values null.
nlohmann::ordered_json archive_manifest_json(const ArchiveManifest& manifest);
// The text of "manifest.json": two-space indent, no line break after the last brace.
// Serialization when a text is not valid UTF-8.
Result<std::string> write_archive_manifest(const ArchiveManifest& manifest);

// Reads "manifest.json": keys in any order and matched with case, unknown keys skipped,
// `citizenfx` missing or null both meaning none. A key given twice, a missing required key,
// a value of another type, an integer out of its type's range, an unknown restore policy or
// anything but white space after the object: Serialization (whose English text names the
// record for the log; the page shows the fixed message of that kind).
Result<ArchiveManifest> read_archive_manifest(std::string_view bytes);

// The checks of a manifest that was read, first failure wins (Import): schema version 1
// and product "Tarvels" exactly; a profile name not blank once trimmed and at most 64
// characters as written; a CitizenFX reference whose hash is 64 ASCII hexadecimal digits
// (either case) and whose archivePath is "objects/" followed by that hash.
Status validate_archive_manifest(const ArchiveManifest& manifest);

}  // namespace tarvels::archives
