// The small operations through which the junction engine touches FiveM's `mods` and
// `plugins` entries: each tests one thing, refuses with one fixed French message, or makes
// one change. A junction is the platform's junction (on Linux an absolute symbolic link
// that resolves); every probe and change goes through platform::os().
//
// Only make_junction, remove_managed_junction and remove_empty_folder change the disk, and
// they are called only under the mutation lock. Every operation stops at its first failure.
#pragma once

#include <filesystem>

#include "lib/error.h"
#include "visual_packs/junctions/junction_journal.h"

namespace tarvels {

inline constexpr const char* kJunctionLocalFolderMissing = "Le dossier local est introuvable.";
inline constexpr const char* kJunctionNoVolume = "Volume Windows introuvable.";
inline constexpr const char* kJunctionNameInvalid = "Nom de junction invalide.";
inline constexpr const char* kJunctionNoParent = "La junction ne possède pas de parent.";
inline constexpr const char* kJunctionOutsideRoot =
    "La junction sort de la racine FiveM approuvée.";
inline constexpr const char* kJunctionNonEmptyFolder =
    "Un vrai dossier non vide occupe la cible. Il ne sera jamais écrasé.";
inline constexpr const char* kJunctionUnmanagedReparse =
    "Un reparse point non géré occupe la cible.";
inline constexpr const char* kJunctionFileInTheWay = "Un fichier occupe la cible de la junction.";
inline constexpr const char* kJunctionUnsupported =
    "Les junctions sont disponibles uniquement sur Windows NTFS.";
inline constexpr const char* kJunctionTargetMissing = "La cible de la junction est introuvable.";
inline constexpr const char* kJunctionNotManaged = "La cible n’est pas une junction gérée.";
inline constexpr const char* kJunctionFolderNotEmpty =
    "Le dossier réel n’est plus vide ; il est conservé.";
inline constexpr const char* kJunctionCannotRelease =
    "La cible n’est plus une junction gérée ou un dossier vide.";

// Equal when both paths have the same bytes with only A-Z folded to a-z.
bool paths_equal_ignore_case(const std::filesystem::path& a, const std::filesystem::path& b);

// An absolute existing folder (links followed), else Validation kJunctionLocalFolderMissing;
// then no ".." component (Path); then validate_approved_root. Returns the canonical path.
Result<std::filesystem::path> require_local_folder(const std::filesystem::path& folder);

// Whether the path's volume can hold junctions. A path that names no volume (not absolute):
// Junction kJunctionNoVolume; a failed volume query: Junction with the system's text.
Result<bool> is_ntfs_volume(const std::filesystem::path& path);

// FiveM's application folder (canonical) joined with a bare folder name, after checking the
// name (non-empty, no "/", ":", "\", no control character, not "." or "..") and that the
// joined path's parent is that folder. Not canonicalised itself.
Result<std::filesystem::path> junction_link_path(const std::filesystem::path& fivem_app,
                                                 std::string_view name);

// What the path holds, without following its last component: Missing (nothing, or a link
// that does not resolve), Junction with its canonical target, SymbolicLink (relative link),
// UnknownReparsePoint (FIFO, socket, device), EmptyDirectory, NonEmptyDirectory (a first
// entry, or an error while reading entries), File. Io on a failed probe.
Result<JunctionState> probe_junction_state(const std::filesystem::path& link);

// Missing, Junction and EmptyDirectory may be replaced; the others are refused (Junction).
Status check_link_replaceable(const JunctionState& state);

// Makes a junction at `link` to the existing folder `target`. A missing target: Junction
// kJunctionTargetMissing; a failed creation (anything at `link`, even a dangling link):
// Junction with the system's text.
Status make_junction(const std::filesystem::path& target, const std::filesystem::path& link);

// Removes the junction at `link`, leaving nothing there; its target is never touched.
// Not a junction (a folder, a dangling link): Junction kJunctionNotManaged, nothing changed.
Status remove_managed_junction(const std::filesystem::path& link);

// Removes the real folder at `link` when it is empty; otherwise Junction
// kJunctionFolderNotEmpty and the folder stays. Io when it cannot be listed or removed.
Status remove_empty_folder(const std::filesystem::path& link);

// Clears `link` according to what the journal recorded there (not a new probe): Missing
// does nothing, Junction removes whatever junction is there, EmptyDirectory removes the
// empty folder; any other state is refused with Junction kJunctionCannotRelease.
Status release_link(const std::filesystem::path& link, const JunctionState& previous);

// Flushes the folder that holds `entry`, so that a change of that entry (a junction made or
// removed, a folder moved in or out or made) survives a power loss. Called before the
// journal records the change: a journal that says more than the disk keeps would send a
// later restore against a state it did not make. Io on failure.
Status flush_parent(const std::filesystem::path& entry);

}  // namespace tarvels
