// Reads a ZIP archive that may be hostile, without letting it choose how much memory or
// work the reading takes:
// - the file is opened through the platform without blocking (a FIFO never hangs the
//   call) and proven a regular file on the open handle before the ZIP layer sees it;
// - the entry counts that the file's end records declare are read first, so that a
//   directory of a million entries is refused before the ZIP layer allocates for them;
// - names and declared sizes come from the central directory, before anything inflates;
//   NUL bytes in a stored name, which the ZIP layer shows as spaces, are looked for in the
//   directory's own bytes;
// - an entry is read through a cap of its declared size, then one more read must return
//   nothing: the ZIP layer neither stops at the declared size nor checks the CRC-32 before
//   the end of the entry, so both the overrun and the CRC are caught by that last read.
//
// Every byte comes through the platform's reader (the ZIP layer is given a source built on
// it), so that a test can make any read of an archive fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "platform/platform.h"

struct zip;
struct zip_file;

namespace tarvels::archives {

class ArchiveSource;

// An archive file open for reading. Move-only; closes its handle.
class ArchiveFile {
  public:
    ArchiveFile() = default;
    // A regular file; an empty reader stands for anything else that opened.
    explicit ArchiveFile(std::unique_ptr<platform::FileReader> reader)
        : reader_(std::move(reader)) {}

    // What the open handle said (links followed by the open).
    bool regular() const { return reader_ != nullptr; }
    std::uint64_t size() const { return reader_ ? reader_->size() : 0; }
    // The reader of a regular file.
    platform::FileReader& reader() const { return *reader_; }
    // Gives up the reader.
    std::unique_ptr<platform::FileReader> release() { return std::move(reader_); }

  private:
    std::unique_ptr<platform::FileReader> reader_;
};

// Opens `path` read-only and non-blocking through the platform (Op::ReadRegularFile) and
// judges the open handle. Io on failure.
Result<ArchiveFile> open_archive_file(const std::filesystem::path& path);

// The largest entry count declared by any end-of-central-directory record that the ZIP
// layer could take from the file's tail (ZIP64 records included), or 0 when there is none.
// Io when the file cannot be read.
Result<std::uint64_t> largest_declared_entry_count(const ArchiveFile& file);

class ZipReader;

// One entry open for reading. Lives no longer than its reader.
class ZipEntry {
  public:
    ZipEntry(ZipEntry&& other) noexcept;
    ZipEntry& operator=(ZipEntry&&) = delete;
    ZipEntry(const ZipEntry&) = delete;
    ZipEntry& operator=(const ZipEntry&) = delete;
    ~ZipEntry();

    // The uncompressed size the central directory declares.
    std::uint64_t declared_size() const { return declared_size_; }
    // The entry's whole content: exactly its declared size, then one more read that must
    // give nothing. Io for a ZIP-layer read failure (a CRC-32 mismatch among them; a failed
    // read of the file is the disk's error), content shorter or longer than declared, or a
    // declared size above `limit` (nothing read).
    Result<std::string> read_whole(std::uint64_t limit);

  private:
    friend class ZipReader;
    ZipEntry(zip_file* file, std::uint64_t declared_size, ArchiveSource* source)
        : file_(file), declared_size_(declared_size), source_(source) {}

    zip_file* file_;
    std::uint64_t declared_size_;
    ArchiveSource* source_;  // the reader's
};

// An archive open for reading. Every failure of the ZIP layer is an Import error carrying
// the ZIP layer's own text, except a failed read of the file: that is the disk's Io error.
// Move-only.
class ZipReader {
  public:
    // Reads the archive's central directory from a file proven regular. Takes the file.
    static Result<ZipReader> open(ArchiveFile file);

    ZipReader(ZipReader&& other) noexcept;
    ZipReader& operator=(ZipReader&&) = delete;
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;
    ~ZipReader();

    std::uint64_t entry_count() const;
    // The entry's name as the archive gives it (the ZIP layer shows a NUL byte as a space).
    Result<std::string> name(std::uint64_t index) const;
    // True when the name as stored holds a NUL byte, which name() cannot show.
    bool name_holds_nul(std::uint64_t index) const;
    Result<std::uint64_t> declared_size(std::uint64_t index) const;
    // The first entry whose name equals `name` exactly (case included).
    std::optional<std::uint64_t> locate(std::string_view name) const;
    // Opens the entry without a password: an encrypted entry or an unsupported compression
    // method fails here, before any byte is inflated.
    Result<ZipEntry> open_entry(std::uint64_t index) const;

  private:
    ZipReader(zip* archive, ArchiveSource* source, std::vector<std::string> names_hiding_nul)
        : archive_(archive), source_(source), names_hiding_nul_(std::move(names_hiding_nul)) {}
    AppError failure() const;

    zip* archive_;
    ArchiveSource* source_;  // owned by the ZIP layer's archive
    std::vector<std::string> names_hiding_nul_;
};

}  // namespace tarvels::archives
