// The ZIP layer: entries written with their fixed options, and hostile archives read
// without trusting their declared sizes, CRCs or entry counts.
#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archives/zip_reader.h"
#include "archives/zip_writer.h"
#include "testing/temp_dir.h"
#include "zip_bytes.h"

namespace tarvels::archives {
namespace {

namespace fs = std::filesystem;
using namespace ziptest;

class ZipLayer : public ::testing::Test {
  protected:
    testing::TempDir tmp;

    fs::path put(const std::string& bytes, const char* name = "a.zip") {
        testing::write_file(tmp / name, bytes);
        return tmp / name;
    }
    ZipReader open(const std::string& bytes) {
        auto file = open_archive_file(put(bytes));
        EXPECT_TRUE(file.has_value());
        auto zip = ZipReader::open(std::move(*file));
        if (!zip) throw std::runtime_error(zip.error().text);
        return std::move(*zip);
    }
    // Reads entry 0 whole, or gives the error.
    Result<std::string> read_first(const std::string& bytes, std::uint64_t limit = 1 << 20) {
        ZipReader zip = open(bytes);
        auto entry = zip.open_entry(0);
        if (!entry) return fail(entry.error());
        return entry->read_whole(limit);
    }
};

TEST_F(ZipLayer, WritesEveryEntryWithTheFixedOptions) {
    const std::string manifest = "{\n  \"a\": 1\n}";
    std::string object(100000, '\0');
    for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>(i * 7 % 251);
    const std::vector<ZipEntryToWrite> entries = {{"manifest.json", manifest},
                                                  {"objects/ab", object}};
    auto bytes = write_zip_archive(entries);
    ASSERT_TRUE(bytes) << bytes.error().text;
    // Nothing depends on the clock or the machine: the same entries give the same bytes.
    EXPECT_EQ(*bytes, *write_zip_archive(entries));

    // The raw central directory says what every reader will see.
    const std::string& b = *bytes;
    const std::size_t end = b.size() - 22;
    ASSERT_EQ(get32(b, end), 0x06054b50u);
    ASSERT_EQ(get16(b, end + 10), 2u);
    std::size_t at = get32(b, end + 16);
    for (const auto& e : entries) {
        ASSERT_EQ(get32(b, at), 0x02014b50u);
        EXPECT_EQ(get16(b, at + 4) >> 8, 3u) << "made on Unix";
        EXPECT_EQ(get16(b, at + 8) & 1u, 0u) << "not encrypted";
        EXPECT_EQ(get16(b, at + 10), 8u) << "Deflate";
        EXPECT_EQ(get16(b, at + 12), 0u) << "00:00:00";
        EXPECT_EQ(get16(b, at + 14), 0x21u) << "1980-01-01";
        EXPECT_EQ(get32(b, at + 24), e.bytes.size());
        EXPECT_EQ(get32(b, at + 38), (S_IFREG | 0600u) << 16);
        const std::size_t name_size = get16(b, at + 28);
        EXPECT_EQ(b.substr(at + 46, name_size), e.name);
        EXPECT_EQ(get16(b, at + 30), 0u) << "no ZIP64 or other extra field";
        const std::size_t local = get32(b, at + 42);
        EXPECT_EQ(get16(b, local + 28), 0u) << "no extra field, no padding, in the local header";
        at += 46 + name_size + get16(b, at + 30) + get16(b, at + 32);
    }

    ZipReader zip = open(b);
    ASSERT_EQ(zip.entry_count(), 2u);
    for (std::uint64_t i = 0; i < 2; ++i) {
        auto entry = zip.open_entry(i);
        ASSERT_TRUE(entry);
        EXPECT_EQ(*entry->read_whole(1 << 20), entries[i].bytes);
    }
    EXPECT_EQ(zip.locate("objects/ab"), 1u);
    EXPECT_EQ(zip.locate("Objects/ab"), std::nullopt);
}

TEST_F(ZipLayer, ReadsNoFurtherThanTheDeclaredSizeAndChecksTheCrc) {
    // A Deflate bomb: 16 MiB of zeros that declares 1,000 bytes. The reader inflates 1,000
    // bytes and one more, and stops there.
    const std::string zeros(16 << 20, '\0');
    std::string bomb = *write_zip_archive(std::vector<ZipEntryToWrite>{{"x", zeros}});
    ZipPatch(bomb).declared_size(0, 1000);

    std::string crc_flipped = *write_zip_archive(std::vector<ZipEntryToWrite>{{"x", "hello"}});
    ZipPatch(crc_flipped).flip_crc(0);

    const std::pair<const char*, std::string> cases[] = {
        {"stored, declared smaller", stored_zip({{"x", "0123456789", 4}})},
        {"stored, declared larger", stored_zip({{"x", "0123", 10}})},
        {"stored, CRC wrong", stored_zip({{"x", "0123", std::nullopt, 0x12345678}})},
        {"deflated, declared smaller", bomb},
        {"deflated, CRC wrong", crc_flipped},
    };
    for (const auto& [what, bytes] : cases) {
        auto read = read_first(bytes);
        ASSERT_FALSE(read) << what;
        EXPECT_EQ(read.error().kind, ErrorKind::Io) << what << ": " << read.error().text;
    }
    // The honest twin of each passes.
    EXPECT_EQ(*read_first(stored_zip({{"x", "0123"}})), "0123");
}

TEST_F(ZipLayer, RefusesToAllocateBeyondTheCallersLimit) {
    auto read = read_first(stored_zip({{"x", "0123456789"}}), 9);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::Io);
}

TEST_F(ZipLayer, AnEncryptedEntryFailsToOpenWithTheZipLayersText) {
    ZipReader zip = open(stored_zip({{"x", "secret", std::nullopt, std::nullopt, 1}}));
    auto entry = zip.open_entry(0);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind, ErrorKind::Import);
    EXPECT_FALSE(entry.error().text.empty());
}

TEST_F(ZipLayer, CountsTheEntriesEveryEndRecordDeclares) {
    auto count = [&](const std::string& bytes) {
        auto file = open_archive_file(put(bytes));
        return *largest_declared_entry_count(*file);
    };
    EXPECT_EQ(count(stored_zip({{"a", "1"}, {"b", "2"}, {"c", "3"}})), 3u);
    // A ZIP64 record can claim far more entries than the file could hold.
    EXPECT_EQ(count(zip64_claiming(1'000'000)), 1'000'000u);
    // A second end record hidden at the end is one more candidate the ZIP layer would try.
    std::string two_ends = stored_zip({{"a", "1"}});
    put32(two_ends, 0x06054b50);
    put16(two_ends, 0);
    put16(two_ends, 0);
    put16(two_ends, 40000);
    put16(two_ends, 40000);
    put32(two_ends, 0);
    put32(two_ends, 0);
    put16(two_ends, 0);
    EXPECT_EQ(count(two_ends), 40000u);
    EXPECT_EQ(count("not a zip at all"), 0u);
}

TEST_F(ZipLayer, TellsANameHoldingANulFromOneHoldingASpace) {
    // A Unicode path extra field: version 1, the CRC-32 of the plain name, the UTF-8 name.
    auto unicode_path = [](std::string_view plain, std::string_view name) {
        std::string field;
        put16(field, 0x7075);
        put16(field, static_cast<std::uint32_t>(5 + name.size()));
        field.push_back(1);
        put32(field, crc32(plain));
        field += name;
        return field;
    };
    using namespace std::string_literals;
    struct Case {
        StoredEntry entry;
        std::string shown;
        bool holds_nul;
    };
    const Case cases[] = {
        {{"a b", "1"}, "a b", false},
        {{"a\0b"s, "2"}, "a b", true},
        // The extra field's name is the entry's name; one with a NUL is not taken.
        {{"a\0b"s, "3", std::nullopt, std::nullopt, 0, unicode_path("a b", "c")}, "c", false},
        {{"p", "4", std::nullopt, std::nullopt, 0, unicode_path("p", "q\0r"s)}, "p", false},
    };
    for (const Case& c : cases) {
        ZipReader zip = open(stored_zip({c.entry}));
        ASSERT_EQ(zip.entry_count(), 1u);
        EXPECT_EQ(*zip.name(0), c.shown);
        EXPECT_EQ(zip.name_holds_nul(0), c.holds_nul) << c.shown;
    }
}

TEST_F(ZipLayer, AFifoIsReportedWithoutBlocking) {
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    auto file = open_archive_file(tmp / "fifo");
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->regular());
}

}  // namespace
}  // namespace tarvels::archives
