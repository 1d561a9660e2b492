// The capture of FiveM's CitizenFX.ini into a profile: the file is checked, its bytes are
// stored unchanged in the object store, and the profile's "citizenfx" component records
// where it lives, so that an apply writes exactly those bytes back to the same place.
//
// The capture takes no lock: it reads one file and writes only the object store and one
// component row. A refused capture leaves the profile's component as it was; an object
// stored before a later failure stays (objects are never removed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "components/components.h"
#include "db/app_state.h"
#include "lib/error.h"

namespace tarvels {

// U+2019 in "d’abord".
inline constexpr const char* kCitizenFxNoDataFolder =
    "Confirmez d’abord le dossier de données FiveM.";
inline constexpr const char* kCitizenFxNotAFile =
    "Seul un fichier CitizenFX.ini existant peut être capturé.";
inline constexpr const char* kCitizenFxTooLarge =
    "CitizenFX.ini dépasse la taille de sécurité autorisée.";
inline constexpr const char* kCitizenFxNotUtf8 = "CitizenFX.ini doit être encodé en UTF-8.";

// The largest file captured: 2 MiB.
inline constexpr std::uint64_t kCitizenFxMaxBytes = 2 * 1024 * 1024;

// True when `name` is "citizenfx.ini" with ASCII letters compared without regard to case
// (every other byte exactly).
bool is_citizenfx_file_name(std::string_view name);

// Captures `candidate`, which must name an existing regular file called CitizenFX.ini (in
// any ASCII case, judged on the name as given) inside `approved_root`, into the profile.
// Checks in order: the profile exists (Validation kComponentProfileNotFound); the path
// resolves inside the root and still does (the path-safety errors); the name and the kind
// of file (Validation kCitizenFxNotAFile); the read (Io; at most 2 MiB + 1 byte is read);
// the size (kCitizenFxTooLarge); UTF-8 (kCitizenFxNotUtf8); no NUL byte. Then the bytes
// go to the object store and the component is upserted "ready".
Result<ProfileComponent> capture_citizenfx_ini(const AppState& state, std::string_view profile_id,
                                               const std::filesystem::path& approved_root,
                                               const std::filesystem::path& candidate);

// The command body: FiveM's data folder from the settings is the approved root
// (Validation kCitizenFxNoDataFolder while it is not set).
Result<ProfileComponent> capture_citizenfx(const AppState& state, std::string_view profile_id,
                                           const std::filesystem::path& path);

}  // namespace tarvels
