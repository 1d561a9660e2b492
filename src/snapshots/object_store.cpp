// The object store: SHA-256-named, write-once file contents.
#include "snapshots/object_store.h"

#include <limits>
#include <vector>

#include "lib/atomic_write.h"
#include "lib/digest.h"
#include "platform/platform.h"
#include "support/os_error.h"
#include "support/uuid.h"

namespace tarvels {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

AppError io_error(const platform::SysError& e) {
    return AppError::io(e.text(), e.err);
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads a whole file, following links; a FIFO or device is refused rather than waited on.
Result<std::string> read_whole(const std::filesystem::path& path) {
    auto bytes = platform::os().read_regular_file(path, kNoLimit, false);
    if (!bytes) return fail(io_error(bytes.error()));
    return std::move(*bytes);
}

bool is_present(const std::filesystem::path& path) {
    auto kind = platform::os().follow_kind(path);
    // A failed query counts as missing: the store then writes and verifies afresh.
    return kind && *kind != platform::EntryKind::Missing;
}

// Verifies bytes already read from `path` (or about to be written there).
Status check_bytes(std::string_view bytes, std::string_view expected) {
    if (sha256_hex(bytes) != expected) return fail(AppError::snapshot(kObjectIntegrity));
    return {};
}

Status check_regular(const std::filesystem::path& path) {
    auto kind = platform::os().follow_kind(path);
    if (!kind || *kind != platform::EntryKind::RegularFile) {
        return fail(AppError::snapshot(kObjectMissing));
    }
    return {};
}

}  // namespace

Result<std::filesystem::path> object_path(const SnapshotStore& store, std::string_view hash) {
    if (hash.size() != 64) return fail(AppError::snapshot(kObjectHashInvalid));
    for (char c : hash) {
        if (!is_hex_digit(c)) return fail(AppError::snapshot(kObjectHashInvalid));
    }
    return store.paths.objects / std::string(hash.substr(0, 2)) / std::string(hash.substr(2));
}

Result<FileDigest> hash_file_hex(const std::filesystem::path& path) {
    auto bytes = read_whole(path);
    if (!bytes) return fail(bytes.error());
    return FileDigest{sha256_hex(*bytes), static_cast<std::uint64_t>(bytes->size())};
}

Status check_object(const std::filesystem::path& path, std::string_view expected) {
    if (Status s = check_regular(path); !s) return s;
    auto digest = hash_file_hex(path);
    if (!digest) return fail(digest.error());
    if (digest->hash != expected) return fail(AppError::snapshot(kObjectIntegrity));
    return {};
}

Result<std::string> read_object(const SnapshotStore& store, std::string_view hash) {
    auto path = object_path(store, hash);
    if (!path) return fail(path.error());
    if (Status s = check_regular(*path); !s) return fail(s.error());
    // One read serves both the check and the content, so what is returned is exactly what
    // was verified (no window in which the file could change between the two).
    auto bytes = read_whole(*path);
    if (!bytes) return fail(bytes.error());
    if (Status s = check_bytes(*bytes, hash); !s) return fail(s.error());
    return std::move(*bytes);
}

Status copy_into_object(std::string_view bytes, const std::filesystem::path& temp,
                        std::string_view hash, const std::filesystem::path& object) {
    auto& os = platform::os();
    if (auto w = os.write_file_synced(temp, bytes); !w) return fail(io_error(w.error()));
    // Re-read what reached the disk: the object must hash to its name.
    if (Status s = check_object(temp, hash); !s) return s;
    if (auto r = os.replace_file(temp, object); !r) return fail(io_error(r.error()));
    return {};
}

Result<FileDigest> store_object_from_file(const SnapshotStore& store,
                                          const std::filesystem::path& source) {
    // The source is read once; the object is made from exactly the bytes that were hashed,
    // so a source changing meanwhile can never produce a misnamed object.
    auto bytes = read_whole(source);
    if (!bytes) return fail(bytes.error());
    FileDigest digest{sha256_hex(*bytes), static_cast<std::uint64_t>(bytes->size())};

    auto path = object_path(store, digest.hash);
    if (!path) return fail(path.error());
    if (is_present(*path)) {
        if (Status s = check_object(*path, digest.hash); !s) return fail(s.error());
        return digest;
    }

    const auto shard = path->parent_path();
    if (shard.empty()) return fail(AppError::snapshot(kObjectNoParent));
    if (Status made = create_dirs_durably(shard); !made) return fail(made.error());
    auto& os = platform::os();

    const auto temp = shard / ("." + digest.hash + "." + new_uuid_v7() + ".tmp");
    if (Status s = copy_into_object(*bytes, temp, digest.hash, *path); !s) {
        (void)os.remove_file(temp);
        return fail(s.error());
    }
    return digest;
}

Result<std::string> store_object_from_bytes(const SnapshotStore& store, std::string_view bytes) {
    std::string hash = sha256_hex(bytes);
    auto path = object_path(store, hash);
    if (!path) return fail(path.error());
    if (is_present(*path)) {
        if (Status s = check_object(*path, hash); !s) return fail(s.error());
        return hash;
    }

    const auto shard = path->parent_path();
    if (shard.empty()) return fail(AppError::snapshot(kObjectNoParent));
    if (Status made = create_dirs_durably(shard); !made) return fail(made.error());
    if (Status w = replace_file_atomically(*path, shard, bytes); !w) {
        // Shown as the system's own message ("No space left on device (os error 28)").
        const AppError& e = w.error();
        return fail(AppError::snapshot(e.code != 0 ? os_error_text(e.code) : e.text));
    }
    if (Status s = check_object(*path, hash); !s) return fail(s.error());
    return hash;
}

}  // namespace tarvels
