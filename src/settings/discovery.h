// Where FiveM and Grand Theft Auto V are usually installed, and the checks that decide
// whether a path chosen by the user is acceptable. Discovery changes nothing and never
// fails; the checks change nothing and fail with French sentences.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/error.h"

namespace tarvels {

inline constexpr const char* kDetected = "Détecté";
inline constexpr const char* kNotFound = "Non trouvé";

inline constexpr const char* kFivemExeNotFound = "FiveM.exe est introuvable à ce chemin.";
inline constexpr const char* kFivemExeWrongName = "Le fichier sélectionné doit être FiveM.exe.";
inline constexpr const char* kFolderNotFound = "Le dossier sélectionné est introuvable.";
inline constexpr const char* kFivemAppFolderName = "FiveM.app";
inline constexpr const char* kFivemMarkersMissing =
    "Ce dossier ne contient pas les marqueurs attendus de FiveM.";
inline constexpr const char* kGtaExeNotFound =
    "GTA5.exe ou PlayGTAV.exe est introuvable à ce chemin.";
inline constexpr const char* kGtaExeWrongName =
    "Le fichier sélectionné doit être GTA5.exe ou PlayGTAV.exe.";
inline constexpr const char* kGtaExeFolderMissing =
    "Le dossier de l’exécutable Grand Theft Auto V est introuvable.";
inline constexpr const char* kGtaFolderWithoutExe =
    "Ce dossier ne contient pas GTA5.exe ou PlayGTAV.exe.";

// One candidate path. `kind`: "fivem", "fivem_data" or "gta"; `source`: "LOCALAPPDATA"
// or "standard_path"; `message` follows `valid`.
struct DiscoveryItem {
    std::string kind;
    std::optional<std::filesystem::path> path;  // as built from the variable, not resolved
    bool valid = false;
    std::string source;
    std::string message;

    bool operator==(const DiscoveryItem&) const = default;
};

struct DiscoveryReport {
    bool supported_platform = true;
    std::vector<DiscoveryItem> fivem;
    std::vector<DiscoveryItem> gta;
    std::vector<DiscoveryItem> citizenfx;

    bool operator==(const DiscoveryReport&) const = default;
};

DiscoveryItem discovery_item(std::string kind, std::filesystem::path path, bool valid,
                             std::string source);

// Looks under LOCALAPPDATA and ProgramFiles as a Windows program of this user sees them
// (on Linux, inside the Wine prefix when the variables are not set); an unset variable
// adds no item.
DiscoveryReport refresh_discovery();

// Compact-JSON forms with every key present. A path is written with invalid UTF-8
// replaced, so that discovery can always be answered.
nlohmann::ordered_json to_reply_json(const DiscoveryItem& item);
nlohmann::ordered_json to_reply_json(const DiscoveryReport& report);

// The canonical path of an existing file named FiveM.exe (ASCII case ignored).
Result<std::filesystem::path> check_fivem_executable(const std::filesystem::path& path);
// The canonical path of a folder holding FiveM.app, data or CitizenFX.ini (the forms that
// fivem_application_directory recognises).
Result<std::filesystem::path> check_fivem_data_directory(const std::filesystem::path& path);

// The folder in which FiveM keeps its own files (its `data` caches, `CitizenFX.ini`, `mods`
// and `plugins`) for the saved FiveM folder: the setting's FiveM.app when that is a folder,
// else the setting itself when it holds a folder `data` or a file `CitizenFX.ini` (the
// user confirmed FiveM.app itself). Validation kFivemMarkersMissing otherwise, a missing
// setting included. Not canonicalised, and links are followed to decide: a caller that
// must not go through a link checks each folder on the way itself.
Result<std::filesystem::path> fivem_application_directory(const std::filesystem::path& setting);

// The canonical game folder, from the folder itself or from its GTA5.exe / PlayGTAV.exe.
Result<std::filesystem::path> check_gta_directory(const std::filesystem::path& path);

}  // namespace tarvels
