// Snapshot capture, verified load and restore of managed files.
#include "snapshots/snapshot.h"

#include <algorithm>
#include <limits>

#include "db/database.h"
#include "lib/atomic_write.h"
#include "lib/path_safety.h"
#include "platform/path_rules.h"
#include "platform/platform.h"
#include "support/path_text.h"
#include "support/time.h"
#include "support/uuid.h"

namespace tarvels {
namespace {

// Turns a list of targets into a manifest with database rows, and later puts paths back from a
// manifest's entries. Capture passes each target through capture_one, sorts and hashes the
// entries, writes the manifest file and inserts the rows last, so that no row names a manifest
// that failed to be written. Load works backwards from the file: it recomputes the state hash,
// then re-checks the object behind each hash. Restore rebuilds the target with entry_target,
// compares the disk with the expected hash in conflict_at, and only then writes or removes.
// Nothing is remembered between calls; they meet through the store and the disk.
constexpr std::uint64_t kMaxSqlInteger =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The test subtracts because a + b itself could wrap. With a = max - 1 and b = 3, a is above max -
// 3, so the result is max instead of 1. A wrapped total would make a huge snapshot look tiny.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// SQLite integers are signed 64-bit, so a larger value would turn negative in the cast: 2^63 is
// stored as 2^63 - 1. The manifest keeps the unsigned value; only the rows are clamped.
std::int64_t sql_size(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min(v, kMaxSqlInteger));
}

// A failed query counts as missing, as the capture and restore rules want.
bool exists_following_links(const std::filesystem::path& p) {
    auto kind = platform::os().follow_kind(p);
    return kind && *kind != platform::EntryKind::Missing;
}

// Meant for the result of entry_kind, which reports a link as a link. Both capture and removal
// refuse these kinds, so a link is never treated as the file it leads to.
bool is_dir_or_link(platform::EntryKind kind) {
    return kind == platform::EntryKind::Directory || kind == platform::EntryKind::AbsoluteLink ||
           kind == platform::EntryKind::RelativeLink;
}

// A target that is missing is no error: its entry carries no object hash, and restore_entry later
// takes that as the order to remove whatever file has appeared there.
Result<SnapshotEntry> capture_one(const SnapshotStore& store, const CaptureTarget& t) {
    if (Status ok = revalidate_approved_path(ApprovedPath{t.approved_root, t.target}); !ok) {
        return fail(ok.error());
    }
    SnapshotEntry entry;
    entry.approved_root = t.approved_root;
    if (exists_following_links(t.target)) {
        // The existence test followed links; this query looks at the entry itself. Without it a
        // link to a regular file would pass, since storing the object follows links too.
        auto kind = platform::os().entry_kind(t.target);
        if (!kind) return fail(io_error(kind.error()));
        if (is_dir_or_link(*kind)) {
            return fail(AppError::snapshot(kSnapshotOnlyFiles + target_display_name(t.target)));
        }
        auto stored = store_object_from_file(store, t.target);
        if (!stored) return fail(stored.error());
        entry.existed = true;
        entry.object_hash = stored->hash;
        entry.size_bytes = stored->size;
    }
    // The path is kept relative because entry_target joins it to the approved root again at
    // restore. A target that cannot be expressed under its root would have no way back, so it
    // fails here.
    auto relative = platform::path_relative_to(t.target, t.approved_root);
    if (!relative) return fail(AppError::path(kPathIncoherent));
    entry.relative_path = *relative;
    return entry;
}

}  // namespace

std::vector<CaptureTarget> capture_targets(const std::vector<FileReplacement>& items) {
    std::vector<CaptureTarget> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back({item.approved_root, item.target});
    return out;
}

// Trailing slashes go first, but at least one character stays: "/srv/data/" gives "data", while
// "/" leaves an empty name and gives "fichier", as does a path ending in "..".
std::string target_display_name(const std::filesystem::path& path) {
    std::string s = path.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const std::size_t slash = s.rfind('/');
    std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
    if (name.empty() || name == "..") return "fichier";
    auto text = path_text_strict(name);
    return text ? *text : "fichier";
}

Result<SnapshotManifest> capture_snapshot(const SnapshotStore& store,
                                          const std::optional<std::string>& profile_id,
                                          SnapshotKind kind, std::string_view reason,
                                          const std::vector<CaptureTarget>& targets,
                                          bool is_protected) {
    if (targets.empty()) return fail(AppError::snapshot(kSnapshotEmpty));
    SnapshotManifest m;
    m.id = new_uuid_v7();
    m.profile_id = profile_id;
    m.kind = kind;
    m.reason = std::string(reason);
    for (const auto& t : targets) {
        auto entry = capture_one(store, t);
        if (!entry) return fail(entry.error());
        m.size_bytes = saturating_add(m.size_bytes, entry->size_bytes);
        m.entries.push_back(std::move(*entry));
    }
    // Sorting must come before hashing. load_manifest hashes the entries in the order it finds
    // them in the file and does not sort, so a later reordering would make an intact manifest read
    // as corrupt.
    sort_entries(m.entries);
    auto state = compute_state_hash(m.entries);
    if (!state) return fail(state.error());
    m.state_hash = std::move(*state);
    m.created_at = now_rfc3339();

    auto bytes = serialize_manifest(m);
    if (!bytes) return fail(bytes.error());
    const auto path = manifest_file_path(store.paths.manifests, m.id);
    if (Status w = write_atomic(path, *bytes); !w) return fail(w.error());
    // The path text in the row may be lossy; load_manifest does not depend on it, as it rebuilds
    // the path from the id.
    if (Status rows = insert_snapshot_rows(store.database, m, path_text_lossy(path), is_protected);
        !rows) {
        return fail(rows.error());
    }
    return m;
}

Status insert_snapshot_rows(const std::filesystem::path& database, const SnapshotManifest& manifest,
                            std::string_view manifest_path, bool is_protected) {
    auto connection = open_connection(database);
    if (!connection) return fail(connection.error());
    // Each return before the final commit leaves the transaction uncommitted, which is what keeps
    // the snapshot row and its file rows together. The snapshot row goes first because the file
    // rows refer to its id.
    auto tx = DeferredTransaction::begin(*connection);
    if (!tx) return fail(tx.error());
    auto inserted = connection->execute(
        "INSERT INTO snapshots (id, profile_id, kind, created_at, reason, state_hash, "
        "manifest_path, size_bytes, protected) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        manifest.id, manifest.profile_id, std::string(snapshot_kind_text(manifest.kind)),
        manifest.created_at, manifest.reason, manifest.state_hash, std::string(manifest_path),
        sql_size(manifest.size_bytes), is_protected ? 1 : 0);
    if (!inserted) return fail(inserted.error());
    for (const auto& e : manifest.entries) {
        auto row = connection->execute(
            "INSERT INTO snapshot_files (id, snapshot_id, approved_root, relative_path, "
            "object_hash, size_bytes, existed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            new_uuid_v7(), manifest.id, path_text_lossy(e.approved_root),
            path_text_lossy(e.relative_path), e.object_hash, sql_size(e.size_bytes),
            e.existed ? 1 : 0);
        if (!row) return fail(row.error());
    }
    return tx->commit();
}

Result<SnapshotManifest> load_manifest(const SnapshotStore& store, std::string_view id) {
    // The id becomes part of a file path, so text such as "../x" has to be turned away before the
    // path is built.
    if (!parse_uuid(id)) return fail(AppError::snapshot(kSnapshotIdInvalid));
    const auto path = manifest_file_path(store.paths.manifests, id);
    // A file already known to be too large is refused before any buffer is taken for it;
    // the bounded read covers one that grows in between.
    if (auto size = platform::os().file_size(path); size && *size > kManifestReadLimit) {
        return fail(AppError::serialization("manifest larger than the read limit"));
    }
    auto bytes = platform::os().read_regular_file(path, kManifestReadLimit, false);
    if (!bytes) return fail(io_error(bytes.error()));
    if (bytes->size() > kManifestReadLimit) {
        return fail(AppError::serialization("manifest larger than the read limit"));
    }
    auto m = parse_manifest(*bytes);
    if (!m) return fail(m.error());
    if (m->id != id || m->schema_version != 1) return fail(AppError::snapshot(kSnapshotMismatch));
    // The entries are proved unchanged before any object hash they carry is turned into a path.
    auto state = compute_state_hash(m->entries);
    if (!state) return fail(state.error());
    if (*state != m->state_hash) return fail(AppError::snapshot(kSnapshotCorrupt));
    for (const auto& e : m->entries) {
        // An entry without a hash has no object to check. Whether that agrees with its existed
        // flag is left to restore_entry.
        if (!e.object_hash) continue;
        auto object = object_path(store, *e.object_hash);
        if (!object) return fail(object.error());
        // This re-hashes the whole object, so loading costs a full read of the content behind each
        // entry that has one.
        if (Status s = check_object(*object, *e.object_hash); !s) return fail(s.error());
    }
    return m;
}

namespace {

// The relative path comes from a manifest and cannot be joined blindly: with std::filesystem,
// "/srv/app" / "/etc/x" is "/etc/x". resolve_within_root judges the joined path, and the result is
// revalidated before a caller touches it.
Result<std::filesystem::path> entry_target(const SnapshotEntry& entry) {
    auto approved =
        resolve_within_root(entry.approved_root, entry.approved_root / entry.relative_path);
    if (!approved) return fail(approved.error());
    if (Status ok = revalidate_approved_path(*approved); !ok) return fail(ok.error());
    return approved->path;
}

// There are three outcomes: an error means the file could not be compared, a text means a
// conflict, and an empty optional means go ahead. Callers must test both layers.
Result<std::optional<std::string>> conflict_at(const std::filesystem::path& target,
                                               const std::optional<std::string>& expected) {
    using Conflict = std::optional<std::string>;
    // Without an expected hash there is no comparison, so whatever is at the target may be
    // replaced or removed.
    if (!expected) return Conflict();
    const std::string name = target_display_name(target);
    if (!exists_following_links(target)) {
        return Conflict(kConflictHead + name + kConflictMissingTail);
    }
    auto digest = hash_file_hex(target);
    if (!digest) return fail(digest.error());
    if (digest->hash != *expected) return Conflict(kConflictHead + name + kConflictChangedTail);
    return Conflict();
}

}  // namespace

// Runs the same two steps as restore_entry, so for an unchanged disk and entry both reach the same
// verdict on conflicts.
Result<std::optional<std::string>> restore_conflict(const SnapshotEntry& entry,
                                                    const std::optional<std::string>& expected) {
    auto target = entry_target(entry);
    if (!target) return fail(target.error());
    return conflict_at(*target, expected);
}

Status restore_entry(const SnapshotStore& store, const SnapshotEntry& entry,
                     const std::optional<std::string>& expected) {
    auto approved = entry_target(entry);
    if (!approved) return fail(approved.error());
    const std::filesystem::path& target = *approved;

    auto conflict = conflict_at(target, expected);
    if (!conflict) return fail(conflict.error());
    if (*conflict) return fail(AppError::recovery(**conflict));
    // The flag and the hash must agree before the branch below is chosen. An entry with existed
    // set but no hash would otherwise reach the removal path and delete a file that the snapshot
    // says was there.
    if (entry.object_hash.has_value() != entry.existed) {
        return fail(AppError::snapshot(kSnapshotEntryIncoherent));
    }

    if (entry.object_hash) {
        if (Status w = write_object_to(store, *entry.object_hash, target); !w) return w;
        // write_object_to checks the bytes while copying them; this reads the target back from
        // disk. On a mismatch the target has already been replaced, and the error tells the caller
        // not to count it as restored.
        auto digest = hash_file_hex(target);
        if (!digest) return fail(digest.error());
        if (digest->hash != *entry.object_hash) {
            return fail(AppError::snapshot(kSnapshotRestoreVerify));
        }
        return {};
    }

    // Nothing to remove is success, so repeating a removal without an expected hash does no harm.
    // With one, conflict_at has already reported the missing file.
    if (!exists_following_links(target)) return {};
    // Looks at the entry itself again: a folder or a link that has taken the file's place is
    // refused and stays.
    auto kind = platform::os().entry_kind(target);
    if (!kind) return fail(io_error(kind.error()));
    if (is_dir_or_link(*kind)) return fail(AppError::path(kSnapshotNotManaged));
    if (auto removed = platform::os().remove_file(target); !removed) {
        return fail(io_error(removed.error()));
    }
    // The caller records the path as restored next: the removal must outlive a power loss
    // first, as a restored content does through write_atomic.
    if (auto synced = platform::os().sync_dir(target.parent_path()); !synced) {
        return fail(io_error(synced.error()));
    }
    return {};
}

}  // namespace tarvels
