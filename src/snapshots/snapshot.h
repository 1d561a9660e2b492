// Snapshots of managed files: capture (contents into the object store, then the manifest,
// then its mirror rows), verified load, and restore of one entry with conflict detection,
// so that a rollback never overwrites a file that someone else changed meanwhile.
//
// Threads: any thread; nothing here holds a lock. The transaction engine calls these under
// its mutation lock, so no other file transaction captures or restores at the same time.
// Failure: every operation stops at its first error and undoes nothing itself; objects
// stored by a failed capture stay (they are never removed).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "snapshots/manifest.h"
#include "snapshots/object_store.h"

namespace tarvels {

inline constexpr const char* kSnapshotEmpty = "Un snapshot doit contenir au moins un chemin géré.";
// Followed by the target's display name.
inline constexpr const char* kSnapshotOnlyFiles = "Seuls les fichiers peuvent être capturés ici : ";
inline constexpr const char* kSnapshotIdInvalid = "Identifiant de snapshot invalide.";
inline constexpr const char* kSnapshotMismatch =
    "Le manifeste ne correspond pas au snapshot demandé.";
inline constexpr const char* kSnapshotCorrupt = "Le manifeste de snapshot est corrompu.";
inline constexpr const char* kSnapshotEntryIncoherent = "Entrée de snapshot incohérente.";
inline constexpr const char* kSnapshotRestoreVerify =
    "La vérification du fichier restauré a échoué.";
inline constexpr const char* kSnapshotNotManaged = "La cible à retirer n’est plus un fichier géré.";
// "Conflit détecté pour " + name + kConflictMissingTail / kConflictChangedTail.
inline constexpr const char* kConflictHead = "Conflit détecté pour ";
inline constexpr const char* kConflictMissingTail = " : le fichier attendu est absent.";
inline constexpr const char* kConflictChangedTail = ". La version actuelle est conservée.";

// The kind and reason of the engine's capture before it changes files.
inline constexpr const char* kPreApplyReason = "État avant application du profil";

// One planned file replacement: the engine's input, built by the profile components.
struct FileReplacement {
    std::filesystem::path approved_root;  // canonical approved root
    std::filesystem::path target;         // canonical absolute path inside it
    std::string source_object_hash;       // object whose bytes are written there
};

// One path to capture.
struct CaptureTarget {
    std::filesystem::path approved_root;
    std::filesystem::path target;
};

// One target per replacement, same order.
std::vector<CaptureTarget> capture_targets(const std::vector<FileReplacement>& items);

// The file name when there is one and it is valid UTF-8, else "fichier".
std::string target_display_name(const std::filesystem::path& path);

// Captures the targets (non-empty) and returns the manifest as written, entries sorted.
// Order of effects: objects stored, manifest written (durably, atomically), rows inserted.
// A failure at the rows leaves the manifest without rows (Database error). Errors: Snapshot
// texts above, the path-safety errors, the object store's errors, Serialization, Io,
// Database.
Result<SnapshotManifest> capture_snapshot(const SnapshotStore& store,
                                          const std::optional<std::string>& profile_id,
                                          SnapshotKind kind, std::string_view reason,
                                          const std::vector<CaptureTarget>& targets,
                                          bool is_protected);

// Inserts the `snapshots` row and one `snapshot_files` row per entry in one SQLite
// transaction (all or none). Database error.
Status insert_snapshot_rows(const std::filesystem::path& database, const SnapshotManifest& manifest,
                            std::string_view manifest_path, bool is_protected);

// The most load_manifest holds of a manifest file. A manifest has one entry per file of
// its transaction (a profile writes one) and weighs under a kilobyte; it never outgrows the
// journal beside it, so it shares the journal's bound. A larger file is no manifest of ours.
inline constexpr std::uint64_t kManifestReadLimit = 64ull * 1024 * 1024;

// Reads and verifies a manifest: the id must be a UUID text (checked before any disk
// access), the file's id must equal it byte for byte with schemaVersion 1, the stateHash
// must match the entries in stored order, and every object named must be intact. A file
// larger than kManifestReadLimit is refused (Serialization) before it is held in memory,
// like one that is no manifest at all.
Result<SnapshotManifest> load_manifest(const SnapshotStore& store, std::string_view id);

// Whether restoring the entry over what is on disk now would meet someone else's version:
// the conflict's sentence ("Conflit détecté pour <name>" and its tail) when the file is gone
// or does not hash to `expected`, nothing when it does (or when nothing is expected).
// Changes nothing. The path-safety errors; Io when the file cannot be hashed.
Result<std::optional<std::string>> restore_conflict(const SnapshotEntry& entry,
                                                    const std::optional<std::string>& expected);

// Puts one entry's path back. With `expected`, the current file must exist and hash to it
// (restore_conflict's sentence as a Recovery error otherwise; the file is untouched). An
// entry with an object is written back atomically and verified; one without is removed when
// a plain file is there.
Status restore_entry(const SnapshotStore& store, const SnapshotEntry& entry,
                     const std::optional<std::string>& expected);

}  // namespace tarvels
