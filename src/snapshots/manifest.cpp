// The snapshot manifest's form: entry order, stateHash, writing and strict reading.
#include "snapshots/manifest.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "lib/digest.h"
#include "support/json.h"

namespace tarvels {
namespace {

using Json = nlohmann::ordered_json;

// Puts snapshot entries in a fixed order, seals them with a hash, and converts manifests to JSON
// and back. entries_json feeds both compute_state_hash and manifest_json, so the hashed entries
// and the written ones share keys and order. Neither function sorts or fills in the hash: a caller
// runs sort_entries first, then stores the computed hash in `state_hash`, then serializes. The
// table below serves both directions, kind to text and text to kind.
constexpr std::array<std::pair<std::string_view, SnapshotKind>, 5> kKinds{{
    {"baseline", SnapshotKind::Baseline},
    {"profile_capture", SnapshotKind::ProfileCapture},
    {"pre_launch_recovery", SnapshotKind::PreLaunchRecovery},
    {"manual", SnapshotKind::Manual},
    {"import", SnapshotKind::Import},
}};

// Component kinds in their sort order: a root comes before "..", which comes before names.
enum class Part { Root = 0, Parent = 1, Name = 2 };

// `name` points into the string given to components(), which must outlive the list.
struct Component {
    Part part;
    std::string_view name;
};

// Splits without resolving: "/a//./../b" gives Root, "a", Parent, "b", so "a/../b" and "b" stay
// different paths.
std::vector<Component> components(const std::string& s) {
    std::vector<Component> out;
    std::size_t i = 0;
    if (!s.empty() && s.front() == '/') out.push_back({Part::Root, {}});
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string_view name = std::string_view(s).substr(i, j - i);
        // Empty pieces come from leading, doubled or trailing slashes.
        if (!name.empty() && name != ".") {
            out.push_back({name == ".." ? Part::Parent : Part::Name, name});
        }
        i = j + 1;
    }
    return out;
}

// Key order counts here: ordered_json keeps insertion order, so moving a line changes the hash of
// unchanged entries.
Json entry_json(const SnapshotEntry& e) {
    Json j = Json::object();
    j["approvedRoot"] = e.approved_root.native();
    j["relativePath"] = e.relative_path.native();
    j["existed"] = e.existed;
    j["objectHash"] = e.object_hash ? Json(*e.object_hash) : Json(nullptr);
    j["sizeBytes"] = e.size_bytes;
    return j;
}

Json entries_json(const std::vector<SnapshotEntry>& entries) {
    Json a = Json::array();
    for (const auto& e : entries) a.push_back(entry_json(e));
    return a;
}

}  // namespace

std::string_view snapshot_kind_text(SnapshotKind kind) {
    for (const auto& [text, value] : kKinds) {
        if (value == kind) return text;
    }
    // Reached only for a value without a row in kKinds, so a new kind needs its row there.
    return "manual";
}

// Comparing "a/b" with "a b" sets "a" against "a b", and the shorter name wins; as whole strings
// the space (0x20) would sort before the slash (0x2F).
std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto ca = components(a.native());
    const auto cb = components(b.native());
    const std::size_t n = std::min(ca.size(), cb.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = ca[i].part <=> cb[i].part; c != 0) return c;
        // Byte order, as unsigned values.
        const auto& x = ca[i].name;
        const auto& y = cb[i].name;
        const std::size_t m = std::min(x.size(), y.size());
        for (std::size_t k = 0; k < m; ++k) {
            // Where char is signed, a byte such as 0xC3 would be negative and sort before ASCII
            // letters.
            auto ux = static_cast<unsigned char>(x[k]);
            auto uy = static_cast<unsigned char>(y[k]);
            if (ux != uy) return ux <=> uy;
        }
        // Two roots or two ".." have equal names, so they fall through to the next component.
        if (auto c = x.size() <=> y.size(); c != 0) return c;
    }
    return ca.size() <=> cb.size();
}

// "a/b" and "a//b" compare equal but are written differently, so the stable sort leaves them in
// input order, and that order still affects the hash.
void sort_entries(std::vector<SnapshotEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SnapshotEntry& x, const SnapshotEntry& y) {
                         if (auto c = compare_paths(x.approved_root, y.approved_root); c != 0) {
                             return c < 0;
                         }
                         return compare_paths(x.relative_path, y.relative_path) < 0;
                     });
}

Result<std::string> compute_state_hash(const std::vector<SnapshotEntry>& entries) {
    auto text = dump_compact(entries_json(entries));
    if (!text) return fail(AppError::serialization(text.error()));
    return sha256_hex(*text);
}

// Copies `state_hash` and `size_bytes` as they stand; neither is recomputed from the entries.
Json manifest_json(const SnapshotManifest& m) {
    Json j = Json::object();
    j["schemaVersion"] = m.schema_version;
    j["id"] = m.id;
    j["profileId"] = m.profile_id ? Json(*m.profile_id) : Json(nullptr);
    j["kind"] = std::string(snapshot_kind_text(m.kind));
    j["createdAt"] = m.created_at;
    j["reason"] = m.reason;
    j["stateHash"] = m.state_hash;
    j["sizeBytes"] = m.size_bytes;
    j["entries"] = entries_json(m.entries);
    return j;
}

Result<std::string> serialize_manifest(const SnapshotManifest& manifest) {
    auto text = dump_pretty(manifest_json(manifest));
    if (!text) return fail(AppError::serialization(text.error()));
    return std::move(*text);
}

// Fields are read without individual checks, and the single r.ok() test at the end decides whether
// `m` may be returned.
Result<SnapshotManifest> parse_manifest(std::string_view text) {
    auto value = parse_strict(text);
    if (!value) return fail(AppError::serialization(value.error()));
    RecordReader r(*value, {"schemaVersion", "id", "profileId", "kind", "createdAt", "reason",
                            "stateHash", "sizeBytes", "entries"});
    SnapshotManifest m;
    m.schema_version = r.integer<std::uint32_t>("schemaVersion");
    m.id = r.string("id");
    m.profile_id = r.optional_string("profileId");
    m.kind = r.enumeration("kind", kKinds);
    m.created_at = r.string("createdAt");
    m.reason = r.string("reason");
    m.state_hash = r.string("stateHash");
    m.size_bytes = r.integer<std::uint64_t>("sizeBytes");
    m.entries = r.records<SnapshotEntry>(
        "entries", {"approvedRoot", "relativePath", "existed", "objectHash", "sizeBytes"},
        [](RecordReader& e) {
            SnapshotEntry entry;
            entry.approved_root = e.string("approvedRoot");
            entry.relative_path = e.string("relativePath");
            entry.existed = e.boolean("existed");
            entry.object_hash = e.optional_string("objectHash");
            entry.size_bytes = e.integer<std::uint64_t>("sizeBytes");
            return entry;
        });
    if (!r.ok()) return fail(AppError::serialization(r.error()));
    return m;
}

// Appends the suffix to the text, so an id "a.b" gives "a.b.json"; replacing the extension would
// lose ".b".
std::filesystem::path manifest_file_path(const std::filesystem::path& manifests,
                                         std::string_view id) {
    return manifests / (std::string(id) + ".json");
}

}  // namespace tarvels
