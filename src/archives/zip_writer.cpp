// In-memory ZIP writing over libzip's buffer source (see the header for the entry options).
#include "archives/zip_writer.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <memory>

namespace tarvels::archives {
namespace {

// 1980-01-01 00:00:00 in MS-DOS form: date = (year - 1980) << 9 | month << 5 | day.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint16_t kDosTime = 0;
// A regular file readable and writable by its owner only, in the high half of the external
// attributes as Unix zip tools write it.
constexpr std::uint32_t kUnixMode = S_IFREG | 0600;
// zlib's own default level: standard readers accept any level, and this one is the usual
// balance of speed and size.
constexpr std::uint32_t kDeflateLevel = 6;

struct SourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

AppError zip_failure(zip_error_t* error) {
    return AppError::import(zip_error_strerror(error));
}
AppError zip_failure(zip_t* za) {
    return zip_failure(zip_get_error(za));
}
AppError zip_failure(zip_source_t* source) {
    return zip_failure(zip_source_error(source));
}

// Adds one entry with the fixed options; the archive keeps the bytes by reference until it
// is closed.
Status add_entry(zip_t* za, const ZipEntryToWrite& entry) {
    zip_source_t* source = zip_source_buffer(za, entry.bytes.data(), entry.bytes.size(), 0);
    if (source == nullptr) return fail(zip_failure(za));
    const std::string name(entry.name);
    const zip_int64_t index = zip_file_add(za, name.c_str(), source, 0);
    if (index < 0) {
        zip_source_free(source);
        return fail(zip_failure(za));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kUnixMode << 16) != 0) {
        return fail(zip_failure(za));
    }
    return {};
}

// The bytes a closed archive left in its buffer source.
Result<std::string> buffer_contents(zip_source_t* buffer) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(buffer, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        return fail(zip_failure(buffer));
    }
    if (zip_source_open(buffer) != 0) return fail(zip_failure(buffer));
    std::string out(st.size, '\0');
    std::uint64_t got = 0;
    while (got < out.size()) {
        const zip_int64_t n = zip_source_read(buffer, out.data() + got, out.size() - got);
        if (n <= 0) {
            AppError e = n < 0 ? zip_failure(buffer)
                               : AppError::import("archive buffer shorter than its size");
            zip_source_close(buffer);
            return fail(std::move(e));
        }
        got += static_cast<std::uint64_t>(n);
    }
    zip_source_close(buffer);
    return out;
}

}  // namespace

Result<std::string> write_zip_archive(std::span<const ZipEntryToWrite> entries) {
    zip_error_t error;
    zip_error_init(&error);
    SourcePtr buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) {
        AppError e = zip_failure(&error);
        zip_error_fini(&error);
        return fail(std::move(e));
    }
    zip_t* za = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
    if (za == nullptr) {
        AppError e = zip_failure(&error);
        zip_error_fini(&error);
        return fail(std::move(e));
    }
    zip_error_fini(&error);
    // The archive takes a reference on success; keep ours so that the written bytes outlive
    // zip_close.
    zip_source_keep(buffer.get());

    for (const auto& entry : entries) {
        if (auto added = add_entry(za, entry); !added) {
            zip_discard(za);
            return fail(added.error());
        }
    }
    if (zip_close(za) != 0) {
        AppError e = zip_failure(za);
        zip_discard(za);
        return fail(std::move(e));
    }
    return buffer_contents(buffer.get());
}

}  // namespace tarvels::archives
