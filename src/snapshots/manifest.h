// The snapshot manifest: one JSON file per snapshot recording, for each managed path,
// whether it existed and which object holds its content. The entry list is sealed by
// `stateHash`, the SHA-256 of the entries' compact JSON in stored order, so a reordered,
// added, removed or altered entry is detected on load.
//
// File: <manifests>/<id>.json, pretty JSON (two-space indent, no final line break), keys
// in the fixed orders below, every key always written (absent values as null).
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/error.h"

namespace tarvels {

enum class SnapshotKind { Baseline, ProfileCapture, PreLaunchRecovery, Manual, Import };

// "baseline", "profile_capture", "pre_launch_recovery", "manual", "import".
std::string_view snapshot_kind_text(SnapshotKind kind);

struct SnapshotEntry {
    std::filesystem::path approved_root;
    std::filesystem::path relative_path;
    bool existed = false;
    std::optional<std::string> object_hash;  // present exactly when `existed`
    std::uint64_t size_bytes = 0;
    bool operator==(const SnapshotEntry&) const = default;
};

struct SnapshotManifest {
    std::uint32_t schema_version = 1;
    std::string id;
    std::optional<std::string> profile_id;
    SnapshotKind kind = SnapshotKind::PreLaunchRecovery;
    std::string created_at;
    std::string reason;
    std::string state_hash;
    std::uint64_t size_bytes = 0;  // saturating sum of the entries' sizes
    std::vector<SnapshotEntry> entries;
    bool operator==(const SnapshotManifest&) const = default;
};

// Paths compared component by component: a root sorts before any name, "." components
// and repeated separators do not count, names compare by their bytes, and a path whose
// components lead the other's sorts first (so "a/b" sorts before "a b").
std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);
inline bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return compare_paths(a, b) == 0;
}

// Stable sort by approved root, then relative path.
void sort_entries(std::vector<SnapshotEntry>& entries);

// SHA-256 of the entries' compact JSON, in the given order. Serialization error for a path
// that is not valid UTF-8.
Result<std::string> compute_state_hash(const std::vector<SnapshotEntry>& entries);

nlohmann::ordered_json manifest_json(const SnapshotManifest& manifest);
// The file's bytes. Serialization error for a path that is not valid UTF-8.
Result<std::string> serialize_manifest(const SnapshotManifest& manifest);
// Parses by the reading rules: keys in any order, unknown keys ignored, a duplicated or
// missing key refused, null only for profileId and objectHash, integers in range, kind one
// of the five texts. Any refusal is a Serialization error. No check of id, version or
// stateHash here (load_manifest does them).
Result<SnapshotManifest> parse_manifest(std::string_view text);

// <manifests>/<id>.json, the id text used as given.
std::filesystem::path manifest_file_path(const std::filesystem::path& manifests,
                                         std::string_view id);

}  // namespace tarvels
