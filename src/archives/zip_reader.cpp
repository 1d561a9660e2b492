// Safe reading of ZIP archives over libzip (see the header for the rules).
#include "archives/zip_reader.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/os_error.h"

namespace tarvels::archives {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;           // "PK\5\6"
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;  // "PK\6\7"
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;      // "PK\6\6"
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
// The end record, a comment of at most 65,535 bytes and a ZIP64 locator before it: the
// ZIP layer looks for end records in no more than this, and so do we, with room to spare.
constexpr std::size_t kTailSize = 65535 + kEndSize + kZip64LocatorSize + 1024;

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

AppError io_failure(std::string_view what, int err) {
    return AppError::io(std::string(what) + ": " + os_error_text(err), err);
}

// Reads exactly `size` bytes at `offset`; false when the file ends first.
Result<bool> read_at(platform::FileReader& file, std::uint64_t offset, unsigned char* out,
                     std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        auto n = file.read_at(offset + got,
                              std::span<char>(reinterpret_cast<char*>(out) + got, size - got));
        if (!n) return fail(io_error(n.error()));
        if (*n == 0) return false;
        got += *n;
    }
    return true;
}

// What one end-of-central-directory record declares.
struct EndRecord {
    std::uint64_t on_disk = 0;  // entries on this disk
    std::uint64_t total = 0;    // entries in all
    std::uint64_t directory_offset = 0;
};

// Every end record that the ZIP layer could take from the file's tail, ZIP64 ones read
// through their locator.
Result<std::vector<EndRecord>> end_records(const ArchiveFile& file) {
    const std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kTailSize));
    const std::uint64_t tail_offset = file.size() - tail_size;
    std::string tail(tail_size, '\0');
    auto* t = reinterpret_cast<unsigned char*>(tail.data());
    auto read = read_at(file.reader(), tail_offset, t, tail_size);
    if (!read) return fail(read.error());
    if (!*read) return fail(io_failure("read archive", EIO));  // shrank under us

    std::vector<EndRecord> records;
    for (std::size_t at = 0; at + kEndSize <= tail_size; ++at) {
        if (le32(t + at) != kEndSignature) continue;
        const bool zip64 =
            at >= kZip64LocatorSize && le32(t + at - kZip64LocatorSize) == kZip64LocatorSignature;
        if (zip64) {
            // The ZIP64 end record declares the counts; the 16-bit ones are then ignored.
            const std::uint64_t record = le64(t + at - kZip64LocatorSize + 8);
            unsigned char end64[kZip64EndSize];
            if (record > file.size() || file.size() - record < kZip64EndSize) continue;
            auto got = read_at(file.reader(), record, end64, sizeof end64);
            if (!got) return fail(got.error());
            if (!*got || le32(end64) != kZip64EndSignature) continue;
            records.push_back({le64(end64 + 24), le64(end64 + 32), le64(end64 + 48)});
        } else {
            // A record whose two counts differ is refused by the ZIP layer before it
            // allocates anything; random bytes that look like a signature mostly do.
            const std::uint16_t on_disk = le16(t + at + 8);
            const std::uint16_t total = le16(t + at + 10);
            if (on_disk != total) continue;
            records.push_back({on_disk, total, le32(t + at + 16)});
        }
    }
    return records;
}

// The ZIP layer turns every NUL byte of a stored entry name into a space, so a name that
// holds one cannot be told from its text. These are the texts under which such names will
// show, gathered from the central directory of every end record. (A Unicode path extra
// field with a NUL is not taken as the name at all: the ZIP layer finds it not UTF-8.) An
// entry named like one of these with real spaces is refused too: it shares its archive with
// the entry that holds the NUL, or with a directory that some end record points to.
Result<std::vector<std::string>> names_hiding_nul(const ArchiveFile& file) {
    constexpr std::uint32_t kCentralSignature = 0x02014b50;  // "PK\1\2"
    constexpr std::size_t kCentralSize = 46;
    // More entries than any archive we accept, so that the walk stays small.
    constexpr std::uint64_t kMostEntries = 1024;

    auto records = end_records(file);
    if (!records) return fail(records.error());
    std::vector<std::string> names;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> walked;  // (offset, entries) read
    for (const EndRecord& r : *records) {
        const std::pair<std::uint64_t, std::uint64_t> walk{r.directory_offset, r.total};
        if (std::find(walked.begin(), walked.end(), walk) != walked.end()) continue;
        walked.push_back(walk);
        std::uint64_t at = r.directory_offset;
        for (std::uint64_t i = 0; i < std::min(r.total, kMostEntries); ++i) {
            unsigned char header[kCentralSize];
            if (at > file.size() || file.size() - at < kCentralSize) break;
            auto got = read_at(file.reader(), at, header, sizeof header);
            if (!got) return fail(got.error());
            if (!*got || le32(header) != kCentralSignature) break;
            const std::size_t name_size = le16(header + 28);
            std::string name(name_size, '\0');
            auto* n = reinterpret_cast<unsigned char*>(name.data());
            got = read_at(file.reader(), at + kCentralSize, n, name_size);
            if (!got) return fail(got.error());
            if (!*got) break;
            if (name.find('\0') != std::string::npos) {
                std::replace(name.begin(), name.end(), '\0', ' ');
                names.push_back(std::move(name));
            }
            at += kCentralSize + name_size + le16(header + 30) + le16(header + 32);
        }
    }
    return names;
}

}  // namespace

// The ZIP layer's view of an archive: a seekable source whose every read is a read_at of
// the platform's reader. Owned by the ZIP layer from its creation, which ends it with
// ZIP_SOURCE_FREE. Reads stop at the size the handle reported when it was opened, the size
// every limit was checked against.
class ArchiveSource {
  public:
    explicit ArchiveSource(std::unique_ptr<platform::FileReader> r)
        : reader(std::move(r)), size(reader->size()) {
        zip_error_init(&error);
    }
    ~ArchiveSource() { zip_error_fini(&error); }
    ArchiveSource(const ArchiveSource&) = delete;
    ArchiveSource& operator=(const ArchiveSource&) = delete;

    // The ZIP layer words a failed read of its source in its own way (a failed entry read
    // is "Premature end of file"): the disk's own error when a read failed since the last
    // call, else `otherwise`.
    AppError take_failure(AppError otherwise) {
        if (!failed) return otherwise;
        return io_error(*std::exchange(failed, std::nullopt));
    }

    std::unique_ptr<platform::FileReader> reader;
    std::uint64_t size;
    std::uint64_t position = 0;
    zip_error_t error;
    std::optional<platform::SysError> failed;
};

namespace {

zip_int64_t source_read(ArchiveSource& s, void* data, zip_uint64_t length) {
    if (s.position >= s.size) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<zip_uint64_t>(
        {length, s.size - s.position,
         static_cast<zip_uint64_t>(std::numeric_limits<zip_int64_t>::max())}));
    auto n = s.reader->read_at(s.position, std::span<char>(static_cast<char*>(data), want));
    if (!n) {
        // What the ZIP layer's own file source reports for a failed read.
        zip_error_set(&s.error, ZIP_ER_READ, n.error().err);
        s.failed = n.error();
        return -1;
    }
    s.position += *n;
    return static_cast<zip_int64_t>(*n);
}

// As a file does, a position may lie past the end; reading there gives nothing.
zip_int64_t source_seek(ArchiveSource& s, void* data, zip_uint64_t length) {
    auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &s.error);
    if (args == nullptr) return -1;
    std::uint64_t base = 0;
    switch (args->whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = s.position;
            break;
        case SEEK_END:
            base = s.size;
            break;
        default:
            zip_error_set(&s.error, ZIP_ER_INVAL, 0);
            return -1;
    }
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<zip_int64_t>::max());
    const std::uint64_t back = args->offset < 0 ? 0 - static_cast<std::uint64_t>(args->offset) : 0;
    const std::uint64_t ahead = args->offset < 0 ? 0 : static_cast<std::uint64_t>(args->offset);
    if (back > base || ahead > limit - base) {
        zip_error_set(&s.error, ZIP_ER_INVAL, 0);
        return -1;
    }
    s.position = base - back + ahead;
    return 0;
}

zip_int64_t archive_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto& s = *static_cast<ArchiveSource*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s.position = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return source_read(s, data, length);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &s.error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->size = s.size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s.error, data, length);
        case ZIP_SOURCE_FREE:
            delete &s;
            return 0;
        case ZIP_SOURCE_SEEK:
            return source_seek(s, data, length);
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(s.position);
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_SEEKABLE;
        default:
            zip_error_set(&s.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

}  // namespace

// ---- ArchiveFile ----

Result<ArchiveFile> open_archive_file(const std::filesystem::path& path) {
    // A NUL would silently shorten the name the system sees.
    if (path.native().find('\0') != std::string::npos) {
        return fail(io_failure("open archive", EINVAL));
    }
    // Non-blocking, so that a FIFO put in the file's place cannot hang the call.
    auto reader = platform::os().open_regular_file(path, /*no_follow=*/false);
    if (reader) return ArchiveFile(std::move(*reader));
    // The platform's answers for a folder and for any other entry that is no regular file.
    if (reader.error().err == EISDIR || reader.error().err == EINVAL) return ArchiveFile();
    return fail(io_error(reader.error()));
}

Result<std::uint64_t> largest_declared_entry_count(const ArchiveFile& file) {
    auto records = end_records(file);
    if (!records) return fail(records.error());
    std::uint64_t largest = 0;
    for (const EndRecord& r : *records) largest = std::max({largest, r.on_disk, r.total});
    return largest;
}

// ---- ZipEntry ----

ZipEntry::ZipEntry(ZipEntry&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      declared_size_(other.declared_size_),
      source_(other.source_) {}

ZipEntry::~ZipEntry() {
    if (file_ != nullptr) zip_fclose(file_);
}

Result<std::string> ZipEntry::read_whole(std::uint64_t limit) {
    if (declared_size_ > limit) {
        return fail(AppError::io("archive entry declares more than the allowed size"));
    }
    std::string out(static_cast<std::size_t>(declared_size_), '\0');
    std::uint64_t got = 0;
    while (got < declared_size_) {
        const zip_int64_t n = zip_fread(file_, out.data() + got, declared_size_ - got);
        if (n < 0) return fail(source_->take_failure(AppError::io(zip_file_strerror(file_))));
        if (n == 0) return fail(AppError::io("archive entry shorter than its declared size"));
        got += static_cast<std::uint64_t>(n);
    }
    // The read that reaches the end is the one that checks the CRC-32.
    char extra;
    const zip_int64_t n = zip_fread(file_, &extra, 1);
    if (n < 0) return fail(source_->take_failure(AppError::io(zip_file_strerror(file_))));
    if (n > 0) return fail(AppError::io("archive entry longer than its declared size"));
    return out;
}

// ---- ZipReader ----

Result<ZipReader> ZipReader::open(ArchiveFile file) {
    if (!file.regular()) return fail(AppError::import("Not a regular file"));
    auto hidden = names_hiding_nul(file);
    if (!hidden) return fail(hidden.error());

    zip_error_t error;
    zip_error_init(&error);
    auto owned = std::make_unique<ArchiveSource>(file.release());
    ArchiveSource* state = owned.get();
    zip_source_t* source = zip_source_function_create(archive_source, state, &error);
    if (source == nullptr) {
        AppError e = AppError::import(zip_error_strerror(&error));
        zip_error_fini(&error);
        return fail(std::move(e));
    }
    (void)owned.release();  // the source owns it now
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        AppError e = state->take_failure(AppError::import(zip_error_strerror(&error)));
        zip_source_free(source);  // closes the reader
        zip_error_fini(&error);
        return fail(std::move(e));
    }
    zip_error_fini(&error);
    return ZipReader(archive, state, std::move(*hidden));
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      source_(other.source_),
      names_hiding_nul_(std::move(other.names_hiding_nul_)) {}

ZipReader::~ZipReader() {
    if (archive_ != nullptr) zip_discard(archive_);
}

AppError ZipReader::failure() const {
    return source_->take_failure(AppError::import(zip_strerror(archive_)));
}

std::uint64_t ZipReader::entry_count() const {
    const zip_int64_t n = zip_get_num_entries(archive_, 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<std::string> ZipReader::name(std::uint64_t index) const {
    const char* text = zip_get_name(archive_, index, 0);
    if (text == nullptr) return fail(failure());
    return std::string(text);
}

bool ZipReader::name_holds_nul(std::uint64_t index) const {
    const char* text = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
    if (text == nullptr) return false;
    return std::find(names_hiding_nul_.begin(), names_hiding_nul_.end(), text) !=
           names_hiding_nul_.end();
}

Result<std::uint64_t> ZipReader::declared_size(std::uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, index, 0, &st) != 0) return fail(failure());
    if ((st.valid & ZIP_STAT_SIZE) == 0) {
        return fail(AppError::import("Entry size unknown"));
    }
    return static_cast<std::uint64_t>(st.size);
}

std::optional<std::uint64_t> ZipReader::locate(std::string_view name) const {
    const std::string text(name);
    // A NUL inside the wanted name could only match a shortened name.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    const zip_int64_t index = zip_name_locate(archive_, text.c_str(), 0);
    if (index < 0) return std::nullopt;
    return static_cast<std::uint64_t>(index);
}

Result<ZipEntry> ZipReader::open_entry(std::uint64_t index) const {
    auto size = declared_size(index);
    if (!size) return fail(size.error());
    zip_file_t* file = zip_fopen_index(archive_, index, 0);
    if (file == nullptr) return fail(failure());
    return ZipEntry(file, *size, source_);
}

}  // namespace tarvels::archives
