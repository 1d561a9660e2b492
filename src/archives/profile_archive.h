// Export and import of portable profile archives. Export writes one profile (and its
// CitizenFX object when it has one) to a `.tarvel` file the user chose: the destination
// receives the complete file or nothing. Import reads such a file under fixed limits,
// creates a new profile from it and attaches its CitizenFX object as an imported
// configuration that no apply writes until the user confirms a local path.
//
// Neither operation touches FiveM's files, takes the mutation lock or writes a journal.
// Import writes database rows and the object store; export writes only the destination,
// through a temporary file ".tarvels-<uuid>.tmp" beside it that exists only while it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/app_state.h"
#include "lib/error.h"
#include "profiles/profile.h"

namespace tarvels::archives {

inline constexpr const char* kExportDestinationInvalid =
    "Choisissez un fichier local avec l’extension .tarvel.";
inline constexpr const char* kExportNetworkRefused = "Les exports réseau et device sont refusés.";
inline constexpr const char* kImportSourceMissing = "L’archive de profil est introuvable.";
inline constexpr const char* kImportArchiveTooLarge = "L’archive dépasse la limite de 64 Mo.";
inline constexpr const char* kImportEntryCountInvalid =
    "L’archive contient un nombre de fichiers invalide.";
inline constexpr const char* kImportFolderRefused = "Les dossiers et chemins absolus sont refusés.";
inline constexpr const char* kImportContentTooLarge = "Le contenu décompressé dépasse 64 Mo.";
inline constexpr const char* kImportManifestTooLarge = "Le manifeste est anormalement volumineux.";
inline constexpr const char* kImportObjectTooLarge = "L’objet CitizenFX dépasse 2 Mo.";
inline constexpr const char* kImportObjectHashMismatch =
    "Le hash de l’objet CitizenFX ne correspond pas.";
inline constexpr const char* kImportNotes =
    "Profil importé : les chemins locaux doivent être confirmés.";
inline constexpr const char* kImportCitizenFxWarning =
    "CitizenFX.ini est conservé mais désactivé jusqu’à la confirmation du chemin local.";
// Appended to the imported profile's name: a space, an em dash, a space and the word.
inline constexpr const char* kImportedSuffix = " \u2014 importé";

// Import limits, in bytes (entry sizes are the uncompressed sizes the archive declares).
inline constexpr std::uint64_t kMaxArchiveBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxArchiveEntries = 32;
inline constexpr std::uint64_t kMaxDeclaredContentBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxManifestBytes = 128ull << 10;
inline constexpr std::uint64_t kMaxObjectBytes = 2ull << 20;

struct ArchiveExport {
    std::filesystem::path path;  // the destination exactly as given
    std::uint64_t size_bytes = 0;
};

struct ArchiveImport {
    Profile profile;  // as created, before the CitizenFX component was attached
    std::vector<std::string> warnings;
};

// {"path", "sizeBytes"} / {"profile", "warnings"}, for the dispatcher's replies.
nlohmann::ordered_json to_reply_json(const ArchiveExport& reply);
nlohmann::ordered_json to_reply_json(const ArchiveImport& reply);

// The destination's file name has the extension "tarvel" in any ASCII case (what follows
// its last dot; a name whose only dot is its first character has none).
bool has_archive_extension(const std::filesystem::path& destination);

// Writes the profile's archive to `destination`. Refused first (nothing read or written):
// a destination that is not absolute, lacks the extension or whose folder does not exist
// (Validation), then a network or device form (Path). Then the errors of find_profile,
// list_profile_components and read_object unchanged; a ZIP-layer failure is Import with the
// layer's text; writing, flushing or renaming the temporary file is Io. On every failure
// the temporary file is removed and a file already at the destination stays as it was.
Result<ArchiveExport> write_profile_archive(const AppState& state, std::string_view profile_id,
                                            const std::filesystem::path& destination);

// Imports the archive at `source` as a new profile named after the archived one followed
// by " — importé" (the archived name cut short when the two would not fit in 64
// characters: name_with_suffix). Everything about the archive (size, entry count, names, folder
// entries, declared sizes) is checked before anything is inflated, and only the manifest and the
// CitizenFX object are read into memory, each under its own cap. The new profile stays on
// every failure after its creation except a hash mismatch of the object, which removes it.
Result<ArchiveImport> read_profile_archive(const AppState& state,
                                           const std::filesystem::path& source);

}  // namespace tarvels::archives
