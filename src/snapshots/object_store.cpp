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

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Hashing reads 64 KiB at a time, copying 8 KiB: memory stays bounded whatever the size.
constexpr std::size_t kHashChunk = 64 * 1024;
constexpr std::size_t kCopyChunk = 8 * 1024;

// Reads a whole object, following links; a FIFO or device is refused rather than waited on.
// Only for the contents the store hands out whole (read_object). A file past the limit
// cannot hash to the name of anything read_object hands out: it is damaged.
Result<std::string> read_whole(const std::filesystem::path& path) {
    const platform::Platform& os = platform::os();
    if (auto size = os.file_size(path); size && *size > kObjectReadLimit) {
        return fail(AppError::snapshot(kObjectIntegrity));
    }
    auto bytes = os.read_regular_file(path, kObjectReadLimit, false);
    if (!bytes) return fail(io_error(bytes.error()));
    if (bytes->size() > kObjectReadLimit) return fail(AppError::snapshot(kObjectIntegrity));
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

// Streams a file (links followed; a FIFO or device refused rather than waited on) to
// `each`, `chunk` bytes at a time.
template <class F>
Status stream_file(const std::filesystem::path& path, std::size_t chunk, F&& each) {
    auto file = platform::os().open_regular_file(path, false);
    if (!file) return fail(io_error(file.error()));
    std::vector<char> buffer(chunk);
    for (;;) {
        auto n = (*file)->read(buffer);
        if (!n) return fail(io_error(n.error()));
        if (*n == 0) return {};
        if (Status s = each(std::string_view(buffer.data(), *n)); !s) return s;
    }
}

Result<FileDigest> hash_file_hex(const std::filesystem::path& path) {
    Sha256 sha;
    std::uint64_t size = 0;
    Status read = stream_file(path, kHashChunk, [&](std::string_view piece) -> Status {
        sha.update(piece);
        // Saturates rather than wraps.
        size = piece.size() > std::numeric_limits<std::uint64_t>::max() - size
                   ? std::numeric_limits<std::uint64_t>::max()
                   : size + piece.size();
        return {};
    });
    if (!read) return fail(read.error());
    return FileDigest{sha.hex(), size};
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

Status write_object_to(const SnapshotStore& store, std::string_view hash,
                       const std::filesystem::path& target) {
    auto path = object_path(store, hash);
    if (!path) return fail(path.error());
    if (Status s = check_regular(*path); !s) return s;
    // The copy is hashed as it is read: what lands at the target is exactly what was
    // verified, and a damaged object is refused before the rename, leaving the target.
    return write_atomic_streamed(target, [&](const ContentSink& sink) -> Status {
        Sha256 sha;
        Status copied = stream_file(*path, kCopyChunk, [&](std::string_view piece) {
            sha.update(piece);
            return sink(piece);
        });
        if (!copied) return copied;
        if (sha.hex() != hash) return fail(AppError::snapshot(kObjectIntegrity));
        return {};
    });
}

Status copy_into_object(const std::filesystem::path& source, const std::filesystem::path& temp,
                        std::string_view hash, const std::filesystem::path& object) {
    auto& os = platform::os();
    auto file = os.create_file(temp);
    if (!file) return fail(io_error(file.error()));
    Status copied = stream_file(source, kCopyChunk, [&](std::string_view piece) -> Status {
        if (auto w = (*file)->write(piece); !w) return fail(io_error(w.error()));
        return {};
    });
    if (!copied) return copied;
    if (auto f = (*file)->finish(); !f) return fail(io_error(f.error()));
    // Re-read what reached the disk: the object must hash to its name, which also catches
    // a source that changed since it was hashed.
    if (Status s = check_object(temp, hash); !s) return s;
    if (auto r = os.replace_file(temp, object); !r) return fail(io_error(r.error()));
    return {};
}

Result<FileDigest> store_object_from_file(const SnapshotStore& store,
                                          const std::filesystem::path& source) {
    auto hashed = hash_file_hex(source);
    if (!hashed) return fail(hashed.error());
    const FileDigest& digest = *hashed;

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
    if (Status s = copy_into_object(source, temp, digest.hash, *path); !s) {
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
