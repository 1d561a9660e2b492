// The content-addressed object store: every file content the program may have to write
// back or hand out again, named by the SHA-256 of its bytes, written once and never
// changed or removed. Every read and every reuse re-hashes the object, so a damaged or
// missing object is reported and never used.
//
// Layout: <objects>/<first 2 hex characters>/<remaining 62>, no extension. While a store
// from a file runs, a temporary ".<hash>.<uuid>.tmp" lies in the shard folder.
//
// Threads: any thread; the store keeps no state and holds no lock. Two stores of the same
// content never share a temporary file, and a final rename that finds the object already
// there replaces it with identical bytes.
//
// Memory: files are hashed in 64 KiB reads and copied through an 8 KiB buffer, so memory
// stays bounded whatever their size; only read_object and store_object_from_bytes hold a
// whole content (an archive's or a capture's, both capped at 2 MiB).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/app_paths.h"
#include "lib/atomic_write.h"  // create_dirs_durably
#include "lib/error.h"

namespace tarvels {

inline constexpr const char* kObjectHashInvalid = "Identifiant d’objet SHA-256 invalide.";
inline constexpr const char* kObjectMissing = "Un objet du snapshot est absent.";
inline constexpr const char* kObjectIntegrity = "L’intégrité SHA-256 d’un objet est invalide.";
inline constexpr const char* kObjectNoParent = "Le chemin objet ne possède pas de parent.";

// The context of the store and of the snapshots: owned copies of the path set and of the
// database file. The object operations use only `paths.objects`.
struct SnapshotStore {
    AppPaths paths;
    std::filesystem::path database;
};

struct FileDigest {
    std::string hash;  // 64 lowercase hexadecimal characters
    std::uint64_t size = 0;
};

// The object's location. The hash must be 64 bytes of 0-9, a-f, A-F (Snapshot
// kObjectHashInvalid otherwise); the case is kept. No disk access.
Result<std::filesystem::path> object_path(const SnapshotStore& store, std::string_view hash);

// Proves that `path` is an existing regular file (links followed; a folder counts as
// absent: Snapshot kObjectMissing) whose digest equals `expected` byte for byte (Snapshot
// kObjectIntegrity otherwise; an uppercase name never matches). Read failure: Io.
Status check_object(const std::filesystem::path& path, std::string_view expected);

// Digest and size of a file (links followed). Any open or read failure: Io.
Result<FileDigest> hash_file_hex(const std::filesystem::path& path);

// The most read_object holds of an object. The objects it hands out whole are a profile's
// CitizenFX.ini, captured or imported, each capped at 2 MiB before it is stored; a larger
// file under such a name is no object of ours and is refused before it is held in memory.
inline constexpr std::uint64_t kObjectReadLimit = 2ull * 1024 * 1024;

// The object's whole content, verified: the bytes returned are the bytes that were
// hashed. Errors of object_path and check_object (an object larger than kObjectReadLimit
// fails as damaged: kObjectIntegrity); Io.
Result<std::string> read_object(const SnapshotStore& store, std::string_view hash);

// Stores a file's content and returns its hash and size. An intact object already there is
// reused without a write; a damaged one is left alone and reported (kObjectIntegrity).
// Durability: the object is flushed and renamed into place, and its shard folder flushed,
// before success is returned. On failure no new object and no temporary file remain.
Result<FileDigest> store_object_from_file(const SnapshotStore& store,
                                          const std::filesystem::path& source);

// Stores bytes and returns their hash, with the same reuse rule. The atomic write's
// failure is a Snapshot error carrying the system's message; a file written but failing
// the final check stays where it is (and fails every later check).
Result<std::string> store_object_from_bytes(const SnapshotStore& store, std::string_view bytes);

// Puts the object's content at `target` with write_atomic_streamed, hashing it as it is
// copied: a damaged object (kObjectIntegrity) or a failed write leaves the target as it
// was. Errors of object_path; kObjectMissing; Io.
Status write_object_to(const SnapshotStore& store, std::string_view hash,
                       const std::filesystem::path& target);

// The copy step of store_object_from_file: copies `source` (already hashed to `hash`) to
// `temp` through an 8 KiB buffer, flushes it, checks it against `hash` (a source changed
// meanwhile fails with kObjectIntegrity) and renames it to `object`. Io, or the errors of
// check_object. The caller removes `temp` on failure.
Status copy_into_object(const std::filesystem::path& source, const std::filesystem::path& temp,
                        std::string_view hash, const std::filesystem::path& object);

}  // namespace tarvels
