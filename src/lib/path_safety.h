// Validation of the paths the program changes under an approved root: refusal of unsafe
// forms, canonical roots, containment, and a last check right before each change.
// Stateless: every call looks at the file system as it is at that moment.
#pragma once

#include <filesystem>

#include "lib/error.h"

namespace tarvels {

inline constexpr const char* kPathNul = "Le chemin contient un octet nul.";
inline constexpr const char* kPathParent = "Les segments parent ne sont pas acceptés.";
inline constexpr const char* kPathNetwork = "Les chemins réseau et device ne sont pas acceptés.";
inline constexpr const char* kPathRootNotAbsolute = "La racine approuvée doit être absolue.";
inline constexpr const char* kPathNotAbsolute = "Le chemin doit être absolu.";
inline constexpr const char* kPathNoParent = "Le chemin ne possède pas de parent.";
inline constexpr const char* kPathNoName = "Le chemin ne possède pas de nom.";
inline constexpr const char* kPathOutsideRoot =
    "Le chemin sort de la racine explicitement approuvée.";
inline constexpr const char* kPathChanged = "Le chemin a changé depuis sa validation.";
inline constexpr const char* kPathIsLink = "Un lien symbolique ne peut pas être modifié.";
inline constexpr const char* kPathIncoherent = "Le chemin approuvé est incohérent.";

// A candidate proven to lie inside an approved root, at one moment.
struct ApprovedPath {
    std::filesystem::path root;  // canonical
    std::filesystem::path path;  // canonical, or canonical parent + entered name
    bool operator==(const ApprovedPath&) const = default;
};

// NUL, then a ".." component, then a network form; the path need not exist.
Status check_path_syntax(const std::filesystem::path& path);
// The canonical form of an existing absolute path that is not on a network or device.
Result<std::filesystem::path> validate_approved_root(const std::filesystem::path& path);
// The canonical path when it exists, else its canonical parent joined with its name.
Result<std::filesystem::path> resolve_target_path(const std::filesystem::path& path);
Result<ApprovedPath> resolve_within_root(const std::filesystem::path& root,
                                         const std::filesystem::path& candidate);
// Containment by this platform's rule (Linux: exact bytes, component by component).
bool path_starts_with_ci(const std::filesystem::path& path, const std::filesystem::path& root);
// Resolves again and refuses a path that moved out of its root or became a link.
Status revalidate_approved_path(const ApprovedPath& approved);
Result<std::filesystem::path> approved_relative_path(const ApprovedPath& approved);

}  // namespace tarvels
