// Cover files on disk: the checks of an import in their order, what lands in the covers
// folder (one content-addressed file, never rewritten, nothing on a refusal), collisions,
// the resolution of cover ids and the profile column update.
#include "covers/cover_store.h"

#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "covers/picture_fixtures.h"
#include "db/database.h"
#include "lib/digest.h"
#include "platform/platform.h"
#include "testing/doubles/fault_injection.h"
#include "testing/temp_dir.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Tests the cover store directly on a fresh data folder for each test. Generated pictures are
// written to a separate folder and imported, and the checks then read the covers folder itself
// rather than rely on the returned asset. Where disk activity matters, a fault-injecting platform
// wraps the native one for the rest of the test, to count changes or to make a write fail. The
// last test leaves files aside and checks the database row that links a profile to its cover.
class CoverStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto built = build_app_paths(tmp / "data");
        ASSERT_TRUE(built.has_value());
        paths = *built;
    }

    std::vector<std::string> cover_files() const {
        auto names = platform::os().list_dir(paths.covers);
        EXPECT_TRUE(names.has_value());
        // A directory listing has no promised order; sorting makes the result comparable with a
        // fixed list.
        std::sort(names->begin(), names->end());
        return *names;
    }

    fs::path source(const std::string& name, const std::string& bytes) const {
        fs::path p = tmp / "pictures" / name;
        write_file(p, bytes);
        return p;
    }

    // A gradient whose coordinates, at most 159 and 89, fit in a byte without wrapping. At 160 by
    // 90 it has the cover's proportions, so it is enlarged eight times with nothing cropped.
    static std::string sample_png() {
        return testing::png_file(
            testing::rgb_picture(160, 90, [](std::uint32_t x, std::uint32_t y) {
                return testing::Rgb{std::uint8_t(x), std::uint8_t(y), 200};
            }));
    }

    TempDir tmp;
    AppPaths paths;
};

TEST_F(CoverStoreTest, PngNamedJpgBecomesAContentAddressedCover) {
    // The bytes are PNG and the name says JPEG, so success shows that the content decides the
    // format.
    const fs::path src = source("holiday.jpg", sample_png());
    auto asset = import_cover_image(paths, src);
    ASSERT_TRUE(asset.has_value()) << debug_text(asset.error());

    const std::string stored = read_file(paths.covers / asset->id);
    // The hash is taken over the bytes read back from disk, which ties the name to the stored WebP
    // data and not to the source picture.
    EXPECT_EQ(asset->id, sha256_hex(stored) + ".webp");
    // 64 hexadecimal digits of SHA-256 plus the 5 characters of ".webp".
    EXPECT_EQ(asset->id.size(), 69u);
    EXPECT_EQ(asset->path, paths.covers / asset->id);
    EXPECT_EQ(asset->width, 1280u);
    EXPECT_EQ(asset->height, 720u);
    // Decoding the stored file checks the reported size against the real picture.
    testing::Pixels cover = testing::decode_webp_rgba(stored);
    EXPECT_EQ(cover.width, 1280u);
    EXPECT_EQ(cover.height, 720u);
    EXPECT_EQ(cover_files(), std::vector<std::string>{asset->id});

    const std::string reply = to_reply_json(*asset).dump();
    EXPECT_EQ(reply, R"({"id":")" + asset->id + R"(","path":")" + asset->path.string() +
                         R"(","width":1280,"height":720})");
}

TEST_F(CoverStoreTest, RefusalsComeInOrderAndLeaveNothingBehind) {
    const std::string png = sample_png();
    const std::string jpeg = testing::jpeg_file(testing::solid_rgb(200, 200, testing::kGreen));
    // The folder carries a picture's extension, so its name gives no reason to refuse it.
    fs::create_directories(tmp / "pictures" / "folder.png");
    const fs::path existing = source("ok.png", png);

    struct Case {
        const char* name;
        fs::path path;
        ErrorKind kind;
        const char* message;
    };
    // Each source has one defect, so its message points to one check. "network form" puts a second
    // slash before a file that exists, so the path's form is what fails. The oversized file starts
    // with a good PNG, and the GIF and BMP are 100 by 100, within the pixel limits. 63 and 8193
    // lie one step outside the range 64 to 8192. An empty file gets the size message, the same as
    // one that is too large.
    const Case cases[] = {
        {"relative", "pictures/ok.png", ErrorKind::Validation, kCoverSourceMissing},
        {"missing", tmp / "pictures" / "gone.png", ErrorKind::Validation, kCoverSourceMissing},
        {"a folder", tmp / "pictures" / "folder.png", ErrorKind::Validation, kCoverSourceMissing},
        {"network form", "/" + existing.string(), ErrorKind::Path, kCoverNetworkSource},
        {"empty", source("empty.png", ""), ErrorKind::Validation, kCoverTooLarge},
        {"20 MiB + 1",
         source("big.png", png + std::string(kCoverSourceMaxBytes + 1 - png.size(), '\0')),
         ErrorKind::Validation, kCoverTooLarge},
        {"gif", source("anim.gif", testing::gif_file(100, 100)), ErrorKind::Validation,
         kCoverFormat},
        {"bmp", source("paint.bmp", testing::bmp_file(100, 100)), ErrorKind::Validation,
         kCoverFormat},
        {"truncated jpeg", source("cut.jpg", jpeg.substr(0, jpeg.size() / 2)),
         ErrorKind::Validation, kCoverFormat},
        {"63 wide",
         source("narrow.png", testing::png_file(testing::solid_rgb(63, 100, testing::kRed))),
         ErrorKind::Validation, kCoverPixels},
        {"8193 high",
         source("tall.png", testing::png_file(testing::solid_rgb(100, 8193, testing::kRed))),
         ErrorKind::Validation, kCoverPixels},
    };
    for (const Case& c : cases) {
        auto asset = import_cover_image(paths, c.path);
        ASSERT_FALSE(asset.has_value()) << c.name;
        EXPECT_EQ(asset.error().kind, c.kind) << c.name;
        EXPECT_EQ(asset.error().text, c.message) << c.name;
    }
    EXPECT_EQ(to_error_payload(AppError::path(kCoverNetworkSource)).code, "UNSAFE_PATH");
    // Checked once after the loop, so it speaks for all the refusals together.
    EXPECT_TRUE(cover_files().empty());
}

TEST_F(CoverStoreTest, ExactlyTwentyMebibytesPassAndLinksAreFollowed) {
    // A picture padded with trailing bytes (decoders stop at the picture's end).
    const std::string png = sample_png();
    // The padding brings the file to exactly kCoverSourceMaxBytes, so the limit itself is allowed;
    // one byte more is refused in the test above.
    const fs::path big =
        source("padded.png", png + std::string(kCoverSourceMaxBytes - png.size(), '\0'));
    auto asset = import_cover_image(paths, big);
    ASSERT_TRUE(asset.has_value()) << debug_text(asset.error());

    const fs::path link = tmp / "pictures" / "link.png";
    ASSERT_EQ(symlink(big.c_str(), link.c_str()), 0);
    auto via_link = import_cover_image(paths, link);
    ASSERT_TRUE(via_link.has_value()) << debug_text(via_link.error());
    // The id comes from the cover's bytes, so reaching the same picture through a link gives the
    // same id.
    EXPECT_EQ(via_link->id, asset->id);
}

TEST_F(CoverStoreTest, TheSamePictureTwiceWritesOneFileOnce) {
    // Coordinates run to 299 and the casts keep the low byte, so 299 becomes 43. The pattern stays
    // the same for both encodings, which is all the test needs.
    const testing::Pixels pixels =
        testing::rgb_picture(300, 300, [](std::uint32_t x, std::uint32_t y) {
            return testing::Rgb{std::uint8_t(x ^ y), std::uint8_t(x), std::uint8_t(y)};
        });
    auto first = import_cover_image(paths, source("a.png", testing::png_file(pixels)));
    ASSERT_TRUE(first.has_value());

    // The same pixels in another format make the same cover; the second import reads the
    // existing file and changes nothing on disk.
    platform::FaultInjectingPlatform watching(platform::native());
    platform::ScopedPlatform installed(watching);
    // The encoding must be lossless: changed pixels would give other cover bytes and another id.
    // The source is written while the wrapper is in place too, so a write_file that went through
    // the platform would upset the zero count below.
    auto second = import_cover_image(paths, source("b.webp", testing::webp_lossless_file(pixels)));
    ASSERT_TRUE(second.has_value()) << debug_text(second.error());
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(watching.changes(), 0);
    EXPECT_EQ(cover_files(), std::vector<std::string>{first->id});
}

TEST_F(CoverStoreTest, AFileOfTheSameNameWithOtherBytesIsACollision) {
    const fs::path src = source("a.png", sample_png());
    auto asset = import_cover_image(paths, src);
    ASSERT_TRUE(asset.has_value());
    // One extra byte under the same name: the name no longer matches the content, a state that an
    // import alone does not produce.
    const std::string other = read_file(asset->path) + "x";
    write_file(asset->path, other);

    auto again = import_cover_image(paths, src);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, ErrorKind::Snapshot);
    EXPECT_EQ(again.error().text, "Collision inattendue de couverture.");
    EXPECT_EQ(to_error_payload(again.error()).code, "SNAPSHOT_ERROR");
    EXPECT_EQ(read_file(asset->path), other);  // never rewritten
}

TEST_F(CoverStoreTest, AFailedWriteComesBackUnchangedAndLeavesNoCover) {
    platform::FaultInjectingPlatform faulty(platform::native());
    platform::ScopedPlatform installed(faulty);
    // The first synced write fails with ENOSPC, the error of a full disk. The import must hand
    // that number on in the error's code and leave no partial file.
    faulty.fail_nth(platform::Op::WriteFileSynced, 1, ENOSPC);
    auto asset = import_cover_image(paths, source("a.png", sample_png()));
    ASSERT_FALSE(asset.has_value());
    EXPECT_EQ(asset.error().kind, ErrorKind::Io);
    EXPECT_EQ(asset.error().code, ENOSPC);
    EXPECT_TRUE(cover_files().empty());
}

TEST_F(CoverStoreTest, ResolveChecksTheIdThenTheFile) {
    auto asset = import_cover_image(paths, source("a.png", sample_png()));
    ASSERT_TRUE(asset.has_value());
    auto found = resolve_cover_path(paths, asset->id);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, paths.covers / asset->id);

    // A directory with a well-formed cover id, to show that existing under that name is not
    // enough.
    fs::create_directories(paths.covers / "folder.webp");
    struct Case {
        std::string id;
        const char* message;
    };
    // 128 characters pass the form check and 129 do not. The backslash and the colon are refused
    // although POSIX allows them in file names. The id with a NUL needs its explicit length of 3,
    // since a plain literal would stop after "a" and test another id. "." and ".." pass the form
    // check but name directories, so they end as missing.
    const Case cases[] = {
        {"", kCoverIdInvalid},
        {std::string(129, 'a'), kCoverIdInvalid},
        {"a/b.webp", kCoverIdInvalid},
        {"..\\x.webp", kCoverIdInvalid},
        {"c:x.webp", kCoverIdInvalid},
        {"é.webp", kCoverIdInvalid},
        {std::string("a\0b", 3), kCoverIdInvalid},
        {std::string(128, 'a'), kCoverMissing},
        {std::string(64, '0') + ".webp", kCoverMissing},
        {".", kCoverMissing},
        {"..", kCoverMissing},
        {"folder.webp", kCoverMissing},
    };
    for (const Case& c : cases) {
        auto r = resolve_cover_path(paths, c.id);
        ASSERT_FALSE(r.has_value()) << c.id;
        EXPECT_EQ(r.error().kind, ErrorKind::Validation) << c.id;
        EXPECT_EQ(r.error().text, c.message) << c.id;
    }
}

TEST_F(CoverStoreTest, ProfileCoverRowTakesTheIdAndTheTime) {
    auto database = open_database(paths.database);
    ASSERT_TRUE(database.has_value());
    {
        auto c = database->connect();
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(
            c->execute("INSERT INTO profiles (id, name, slug, created_at, updated_at) "
                       "VALUES ('p1', 'Un', 'un', 't0', 't0'), ('p2', 'Deux', 'deux', 't0', 't0')")
                .has_value());
    }
    const TimePoint at =
        std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours{8};
    ASSERT_TRUE(
        update_profile_cover_row(*database, "p1", "abc.webp", [&] { return at; }).has_value());
    // An unknown profile changes nothing and is no error here.
    ASSERT_TRUE(update_profile_cover_row(*database, "nobody", "abc.webp").has_value());

    auto c = database->connect();
    ASSERT_TRUE(c.has_value());
    std::vector<std::string> rows;
    ASSERT_TRUE(
        c->for_each_row(
             "SELECT id, coalesce(cover_asset_id, '-'), updated_at FROM profiles ORDER BY id",
             [&](Statement& s) -> Status {
                 // The query turns a null cover into '-', so the second column has text to
                 // dereference in both rows.
                 rows.push_back(*s.column_text(0) + " " + *s.column_text(1) + " " +
                                *s.column_text(2));
                 return {};
             })
            .has_value());
    // The untouched p2 row shows that the update is confined to the profile it names.
    EXPECT_EQ(rows, (std::vector<std::string>{"p1 abc.webp 2026-12-14T08:00:00+00:00", "p2 - t0"}));
}

}  // namespace
}  // namespace tarvels
