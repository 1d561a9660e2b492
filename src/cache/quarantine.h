// The cache quarantine: a FiveM cache folder is never deleted where it lies. It is moved
// (a rename on the same volume, never a copy) to quarantine/<id>/payload in the data root,
// an empty folder takes its place, and a `cache_quarantine` row records the move. Later
// the entry is moved back or deleted for good; a deletion removes only what lies inside
// the quarantine folder and never follows a link. Every disk change goes through
// platform::os(). No operation takes the mutation lock or looks at FiveM: the commands run
// one at a time on the main thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "cache/quarantine_store.h"
#include "db/app_state.h"
#include "lib/error.h"
#include "support/time.h"

namespace tarvels::cache {

inline constexpr const char* kQuarantineUnknownCategory = "Catégorie de cache inconnue.";
inline constexpr const char* kQuarantineNothingToMove = "Ce cache n’existe pas ou est déjà vide.";
inline constexpr const char* kQuarantineNotFound = "Quarantaine introuvable.";
inline constexpr const char* kQuarantineInvalidId = "Identifiant de quarantaine invalide.";
inline constexpr const char* kQuarantineNotRestorable = "Cette quarantaine n’est plus restaurable.";
inline constexpr const char* kQuarantineAlreadyFinal = "Cette quarantaine est déjà finalisée.";
inline constexpr const char* kQuarantineInvalidPath = "Chemin de quarantaine invalide.";
inline constexpr const char* kQuarantineOutside = "La suppression sort de la quarantaine interne.";
inline constexpr const char* kQuarantineCacheRecreated =
    "Le cache a été recréé et contient des données ; il est conservé.";

// Moves the category's folder below FiveM's application folder for the saved FiveM folder
// (cache_application_folder) into a new entry and records it; returns the new entry.
// Nothing changes on disk before the entry folder is made; a failure after the move puts
// the folder back (see the .cpp for the steps).
Result<QuarantineEntry> quarantine_category(const AppState& state,
                                            const std::filesystem::path& data_folder_setting,
                                            std::string_view category,
                                            const Clock& clock = system_clock_now);

// The row whose id equals `id` exactly (case included); Validation kQuarantineNotFound.
Result<QuarantineEntry> load_quarantine_entry(const AppState& state, std::string_view id);

// The entry folder (the stored path's parent) must lie strictly inside the quarantine
// folder once both are canonical (links resolved). Io when either cannot be canonicalised.
Status check_quarantine_path(const std::filesystem::path& quarantine_folder,
                             const std::filesystem::path& stored);

// Moves an active entry's payload back to its stored original folder, wherever the settings
// point now (an empty folder there is replaced; one with content is kept: Recovery; a link
// on the way there is refused: Path) and marks the entry restored.
Result<QuarantineEntry> restore_quarantined(const AppState& state, std::string_view id,
                                            const Clock& clock = system_clock_now);

// Removes an active entry's folder with everything in it (when its payload is still
// there) and marks the entry deleted.
Result<QuarantineEntry> delete_quarantined(const AppState& state, std::string_view id,
                                           const Clock& clock = system_clock_now);

// The command bodies that the dispatcher calls.
Result<QuarantineEntry> quarantine_cache(const AppState& state, std::string_view category,
                                         const Clock& clock = system_clock_now);
Result<std::vector<QuarantineEntry>> list_quarantine(const AppState& state);

}  // namespace tarvels::cache
