// ZIP bytes made by hand for the archive tests: a writer of stored (uncompressed) entries
// whose every header field can be set to a lie, an end record of any form, and a patcher
// that rewrites the header fields of an archive written by the real writer. Hostile
// archives are built from these, never taken from files.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvels::archives::ziptest {

inline std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
inline void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint32_t get16(const std::string& b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
inline std::uint32_t get32(const std::string& b, std::size_t at) {
    return get16(b, at) | (get16(b, at + 2) << 16);
}
inline void set16(std::string& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void set32(std::string& b, std::size_t at, std::uint32_t v) {
    set16(b, at, v & 0xFFFF);
    set16(b, at + 2, v >> 16);
}

// One stored entry. The optional fields replace what the content would give.
struct StoredEntry {
    std::string name;
    std::string content;
    std::optional<std::uint32_t> declared_size;  // uncompressed size in both headers
    std::optional<std::uint32_t> crc;
    std::uint16_t flags = 0;  // bit 0: encrypted
    std::string extra;        // extra fields, in both headers
};

// A whole archive of stored entries with a plain end record.
inline std::string stored_zip(const std::vector<StoredEntry>& entries) {
    std::string out;
    std::string directory;
    for (const auto& e : entries) {
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = e.crc.value_or(crc32(e.content));
        const std::uint32_t size = static_cast<std::uint32_t>(e.content.size());
        const std::uint32_t declared = e.declared_size.value_or(size);

        put32(out, 0x04034b50);
        put16(out, 20);       // version needed
        put16(out, e.flags);  // flags
        put16(out, 0);        // stored
        put16(out, 0);        // time
        put16(out, 0x21);     // 1980-01-01
        put32(out, crc);
        put32(out, size);
        put32(out, declared);
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, static_cast<std::uint32_t>(e.extra.size()));
        out += e.name;
        out += e.extra;
        out += e.content;

        put32(directory, 0x02014b50);
        put16(directory, 0x0314);  // made by Unix, 2.0
        put16(directory, 20);
        put16(directory, e.flags);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0x21);
        put32(directory, crc);
        put32(directory, size);
        put32(directory, declared);
        put16(directory, static_cast<std::uint32_t>(e.name.size()));
        put16(directory, static_cast<std::uint32_t>(e.extra.size()));
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0100600u << 16);
        put32(directory, offset);
        directory += e.name;
        directory += e.extra;
    }
    const std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

// A ZIP64 end (record, locator, plain end record) declaring `count` entries for a
// directory that holds none: small on disk, huge in what it asks the reader to allocate.
inline std::string zip64_claiming(std::uint64_t count) {
    std::string out;
    put32(out, 0x06064b50);
    put64(out, 44);  // size of the rest of the record
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, 0);  // directory size
    put64(out, 0);  // directory offset
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, 0);  // where the ZIP64 record starts
    put32(out, 1);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0xFFFF);
    put16(out, 0xFFFF);
    put32(out, 0xFFFFFFFF);
    put32(out, 0xFFFFFFFF);
    put16(out, 0);
    return out;
}

// Rewrites header fields of entry `index` of an archive without an archive comment, in the
// central directory and in the entry's local header alike.
class ZipPatch {
  public:
    explicit ZipPatch(std::string& bytes) : b_(bytes) {
        const std::size_t end = b_.size() - 22;
        if (get32(b_, end) != 0x06054b50) throw std::runtime_error("no plain end record");
        count_ = get16(b_, end + 10);
        directory_ = get32(b_, end + 16);
    }

    void declared_size(std::size_t index, std::uint32_t size) {
        set32(b_, central(index) + 24, size);
        set32(b_, local(index) + 22, size);
    }
    void flip_crc(std::size_t index) {
        set32(b_, central(index) + 16, get32(b_, central(index) + 16) ^ 1u);
        set32(b_, local(index) + 14, get32(b_, local(index) + 14) ^ 1u);
    }

  private:
    std::size_t central(std::size_t index) const {
        if (index >= count_) throw std::runtime_error("no such entry");
        std::size_t at = directory_;
        for (std::size_t i = 0; i < index; ++i) {
            at += 46 + get16(b_, at + 28) + get16(b_, at + 30) + get16(b_, at + 32);
        }
        return at;
    }
    std::size_t local(std::size_t index) const { return get32(b_, central(index) + 42); }

    std::string& b_;
    std::size_t count_ = 0;
    std::size_t directory_ = 0;
};

}  // namespace tarvels::archives::ziptest
