// The picture facility: each accepted format and channel layout decodes to the right
// colours, everything else is refused by content, damaged files fail without ending the
// process, the sides are judged from the header before any pixel is decoded, and the
// lossless WebP holds exactly the pixels given.
#include "covers/picture.h"

#include <random>

#include <gtest/gtest.h>

#include "covers/picture_fixtures.h"

namespace tarvels::covers {
namespace {

using testing::Pixels;

// Samples are widened to int so that a failed check prints numbers; 8-bit values would print as
// characters.
struct Rgba {
    int r, g, b, a;
};

// Reads pixel (640, 360), the middle of a 1280 by 720 cover, so the picture must be at least 641
// by 361. With width 1280 the pixel index is 360 * 1280 + 640 = 461440, times the channel count.
// Grey is spread over r, g and b, and a layout without alpha reports 255, so one expected colour
// serves every layout.
Rgba centre_of(const Picture& p) {
    const std::uint8_t* c = &p.pixels[(std::size_t{360} * p.width + 640) * p.channels];
    switch (p.channels) {
        case 1:
            return {c[0], c[0], c[0], 255};
        case 2:
            return {c[0], c[0], c[0], c[1]};
        case 3:
            return {c[0], c[1], c[2], 255};
        default:
            return {c[0], c[1], c[2], c[3]};
    }
}

// `value` must hold exactly `channels` samples, since it is appended once per pixel; any other
// length would leave data that does not match w * h * channels.
Pixels solid(std::uint32_t w, std::uint32_t h, int channels, std::vector<std::uint8_t> value) {
    Pixels p{w, h, channels, {}};
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        p.data.insert(p.data.end(), value.begin(), value.end());
    }
    return p;
}

// Every source has one flat colour, so resizing 300 by 200 to the cover's size leaves that colour
// at the centre, and only decoding and encoding loss can move it.
TEST(Picture, DecodesEachFormatAndLayout) {
    const Pixels orange = testing::solid_rgb(300, 200, {250, 120, 10});
    const Pixels orange_alpha = solid(300, 200, 4, {250, 120, 10, 100});
    const Pixels grey = solid(300, 200, 1, {77});
    const Pixels grey_alpha = solid(300, 200, 2, {77, 200});

    std::vector<std::uint16_t> sixteen;  // 16-bit RGBA: red, half transparent
    // 32768 of 65535 is just over half, so the 8-bit alpha expected below is 128.
    for (int i = 0; i < 300 * 200; ++i) sixteen.insert(sixteen.end(), {65535, 0, 0, 32768});
    // Adobe CMYK, inverted: no cyan, full magenta and yellow, no black: red.
    std::vector<std::uint8_t> cmyk;
    for (int i = 0; i < 300 * 200; ++i) cmyk.insert(cmyk.end(), {255, 0, 0, 255});

    struct Case {
        const char* name;
        std::string bytes;
        int channels;
        Rgba colour;
        int tolerance;
    };
    // Lossless sources must match exactly (tolerance 0), while JPEG and lossy WebP may be off by a
    // few levels. The channel count is that of the decoded picture: grey stays at 1 or 2, and CMYK
    // comes out as 3.
    const Case cases[] = {
        {"png rgb", testing::png_file(orange), 3, {250, 120, 10, 255}, 0},
        {"png rgba", testing::png_file(orange_alpha), 4, {250, 120, 10, 100}, 0},
        {"png grey", testing::png_file(grey), 1, {77, 77, 77, 255}, 0},
        {"png grey alpha", testing::png_file(grey_alpha), 2, {77, 77, 77, 200}, 0},
        {"png interlaced", testing::png_file(orange, true), 3, {250, 120, 10, 255}, 0},
        {"png 16-bit rgba", testing::png16_file(300, 200, 4, sixteen), 4, {255, 0, 0, 128}, 0},
        {"jpeg rgb", testing::jpeg_file(orange), 3, {250, 120, 10, 255}, 4},
        {"jpeg progressive", testing::jpeg_file(orange, 95, true), 3, {250, 120, 10, 255}, 4},
        {"jpeg grey", testing::jpeg_file(grey), 1, {77, 77, 77, 255}, 2},
        {"jpeg cmyk", testing::cmyk_jpeg_file(300, 200, cmyk), 3, {255, 0, 0, 255}, 4},
        {"webp lossless", testing::webp_lossless_file(orange_alpha), 4, {250, 120, 10, 100}, 0},
        {"webp lossy", testing::webp_lossy_file(orange), 3, {250, 120, 10, 255}, 8},
    };
    for (const Case& c : cases) {
        auto cover = make_cover_picture(c.bytes, CoverGeometry{});
        // Must stop the test here, because the lines below dereference the result.
        ASSERT_TRUE(cover.has_value()) << c.name;
        EXPECT_EQ(cover->width, 1280u) << c.name;
        EXPECT_EQ(cover->height, 720u) << c.name;
        EXPECT_EQ(cover->channels, c.channels) << c.name;
        Rgba got = centre_of(*cover);
        EXPECT_NEAR(got.r, c.colour.r, c.tolerance) << c.name;
        EXPECT_NEAR(got.g, c.colour.g, c.tolerance) << c.name;
        EXPECT_NEAR(got.b, c.colour.b, c.tolerance) << c.name;
        // Alpha gets no tolerance even for lossy sources: those have no alpha channel, so
        // centre_of supplies 255.
        EXPECT_EQ(got.a, c.colour.a) << c.name;
    }
}

TEST(Picture, RefusesOtherFormatsByContent) {
    // The TIFF and RIFF strings are built with explicit lengths because they contain NUL bytes, at
    // which a plain literal would end. The RIFF one shares WebP's first four bytes and differs
    // only in the form type at offset 8, WAVE.
    const std::pair<const char*, std::string> cases[] = {
        {"gif", testing::gif_file(100, 100)},
        {"bmp", testing::bmp_file(100, 100)},
        {"tiff", std::string("II*\0\x08\0\0\0", 8) + std::string(200, '\0')},
        {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\"/>"},
        {"pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n"},
        {"empty", ""},
        {"text", "not a picture at all"},
        {"riff but not webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16)},
    };
    for (const auto& [name, bytes] : cases) {
        // Both entry points must agree: no format is recognised, and the full conversion reports
        // Undecodable instead of a size problem.
        EXPECT_FALSE(sniff_picture_format(bytes).has_value()) << name;
        auto cover = make_cover_picture(bytes, CoverGeometry{});
        ASSERT_FALSE(cover.has_value()) << name;
        EXPECT_EQ(cover.error(), PictureFailure::Undecodable) << name;
    }
}

TEST(Picture, DamagedFilesFailWithoutEndingTheProcess) {
    // A gradient varies from pixel to pixel, unlike a flat colour. The casts wrap at 256, so x =
    // 300 gives a red of 44.
    const Pixels p = testing::rgb_picture(400, 300, [](std::uint32_t x, std::uint32_t y) {
        return testing::Rgb{std::uint8_t(x), std::uint8_t(y), 9};
    });
    const std::string jpeg = testing::jpeg_file(p);
    const std::string progressive = testing::jpeg_file(p, 90, true);
    const std::string png = testing::png_file(p);
    const std::string webp = testing::webp_lossy_file(p);
    std::string corrupt_png = png;
    // XOR with a non-zero value is certain to change the byte, and the file keeps its length, so
    // this case is damage and not truncation.
    corrupt_png[corrupt_png.size() / 2] ^= 0x55;  // IDAT checksum fails

    // The signature-only cases are long enough to be taken for their format (3 bytes for JPEG, 8
    // for PNG) but give the decoder nothing to read.
    const std::pair<const char*, std::string> cases[] = {
        {"jpeg cut in half", jpeg.substr(0, jpeg.size() / 2)},
        {"jpeg cut before its end marker's scan data ends", jpeg.substr(0, jpeg.size() - 40)},
        {"progressive jpeg cut", progressive.substr(0, progressive.size() * 2 / 3)},
        {"jpeg signature only", jpeg.substr(0, 3)},
        {"png cut in half", png.substr(0, png.size() / 2)},
        {"png with a damaged byte", corrupt_png},
        {"png signature only", png.substr(0, 8)},
        {"webp cut in half", webp.substr(0, webp.size() / 2)},
    };
    for (const auto& [name, bytes] : cases) {
        auto cover = make_cover_picture(bytes, CoverGeometry{});
        ASSERT_FALSE(cover.has_value()) << name;
        // The undamaged picture is 400 by 300, within the limits, so BadSize would be the wrong
        // answer even where the header survives.
        EXPECT_EQ(cover.error(), PictureFailure::Undecodable) << name;
    }
}

TEST(Picture, SidesOutsideTheLimitsAreRefused) {
    struct Case {
        std::uint32_t w, h;
        bool accepted;
    };
    // Both limits are inclusive: 64 and 8192 pass, 63 and 8193 do not. Each refused case breaks
    // the rule on one side only, so width and height are checked independently.
    const Case cases[] = {
        {64, 64, true},   {63, 100, false},   {100, 63, false},   {8192, 64, true},
        {64, 8192, true}, {100, 8193, false}, {8193, 100, false},
    };
    for (const Case& c : cases) {
        auto cover =
            make_cover_picture(testing::png_file(solid(c.w, c.h, 1, {90})), CoverGeometry{});
        EXPECT_EQ(cover.has_value(), c.accepted) << c.w << "x" << c.h;
        // The EXPECT above does not stop the test, so error() is read only when there really is an
        // error.
        if (!c.accepted && !cover) {
            EXPECT_EQ(cover.error(), PictureFailure::BadSize);
        }
    }
}

// PNG's chunk checksum (CRC-32, reflected, polynomial 0xEDB88320).
std::uint32_t crc32_of(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    // The bytes must be taken as unsigned: a signed 0x89 would be extended to 0xFFFFFF89 and spoil
    // the upper bits.
    for (unsigned char b : bytes) {
        crc ^= b;
        // The bracket is all ones when the lowest bit is 1 and zero otherwise, so the polynomial
        // is mixed in only when a 1 is shifted out.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG that holds only its signature, a header for `w` by `h` and the start of a
// damaged data chunk: decodable as far as the header, never further.
std::string png_header_then_garbage(std::uint32_t w, std::uint32_t h) {
    // PNG stores numbers with the highest byte first: 9000 is 0x2328 and becomes 00 00 23 28.
    auto be32 = [](std::string& s, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
    };
    // The length counts the data alone, while the checksum covers type and data but not the
    // length.
    auto chunk = [&](std::string& s, const char* type, const std::string& data) {
        be32(s, static_cast<std::uint32_t>(data.size()));
        std::string body = std::string(type, 4) + data;
        s += body;
        be32(s, crc32_of(body));
    };
    std::string s("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace methods 0. The
    // explicit length keeps the zero bytes and brings the header to the 13 bytes PNG requires.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(s, "IHDR", ihdr);
    // The chunk's checksum is correct, but its content is no zlib stream, so decoding fails at the
    // first attempt to inflate it.
    chunk(s, "IDAT", "garbage!!");
    return s;
}

// A real JPEG whose frame header is rewritten to `w` by `h`, cut right after its scan
// header: the pixels are not there at all.
std::string jpeg_header_claiming(std::uint32_t w, std::uint32_t h) {
    std::string j = testing::jpeg_file(testing::solid_rgb(100, 100, testing::kGreen));
    // FF C0 marks a baseline frame, so this depends on jpeg_file's default of a non-progressive
    // file; a progressive one uses FF C2.
    const std::size_t sof = j.find("\xFF\xC0");
    const std::size_t sos = j.find("\xFF\xDA");
    // After the marker come two length bytes and one precision byte, so height sits at offsets 5
    // and 6 and width at 7 and 8, highest byte first. For 9000 the two bytes are 0x23 and 0x28.
    j[sof + 5] = static_cast<char>(h >> 8);
    j[sof + 6] = static_cast<char>(h & 0xFF);
    j[sof + 7] = static_cast<char>(w >> 8);
    j[sof + 8] = static_cast<char>(w & 0xFF);
    // The segment length includes its own two bytes but not the marker, so sos + 2 + length is
    // where the compressed scan data would begin.
    const std::size_t sos_length = (std::uint8_t(j[sos + 2]) << 8) | std::uint8_t(j[sos + 3]);
    return j.substr(0, sos + 2 + sos_length);
}

TEST(Picture, SidesAreJudgedFromTheHeaderBeforeThePixels) {
    const std::pair<const char*, std::string> too_big[] = {
        {"png 9000 by 9000", png_header_then_garbage(9000, 9000)},
        {"png 63 by 100", png_header_then_garbage(63, 100)},
        {"jpeg 9000 by 9000", jpeg_header_claiming(9000, 9000)},
        {"jpeg 63 by 100", jpeg_header_claiming(63, 100)},
    };
    for (const auto& [name, bytes] : too_big) {
        auto cover = make_cover_picture(bytes, CoverGeometry{});
        ASSERT_FALSE(cover.has_value()) << name;
        // Decoding any of these files would end in Undecodable, so BadSize can only come from a
        // check made on the header.
        EXPECT_EQ(cover.error(), PictureFailure::BadSize) << name;
    }
    // The same files with allowed sides fail later, on the missing pixels.
    for (const std::string& bytes :
         {png_header_then_garbage(100, 100), jpeg_header_claiming(100, 100)}) {
        auto cover = make_cover_picture(bytes, CoverGeometry{});
        ASSERT_FALSE(cover.has_value());
        EXPECT_EQ(cover.error(), PictureFailure::Undecodable);
    }
}

TEST(Picture, LosslessWebpKeepsEveryPixelExactly) {
    // A fixed seed gives the same pixels on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (int channels : {1, 2, 3, 4}) {
        Picture p{97, 31, channels, std::vector<std::uint8_t>(97 * 31 * channels)};
        for (auto& v : p.pixels) v = static_cast<std::uint8_t>(rng() % 256);
        // Fully transparent pixels keep their colour too.
        if (channels == 2 || channels == 4) {
            // Alpha is the last sample of a pixel: with 4 channels, pixel 3 has it at 3 * 4 + 3 =
            // 15. Every third pixel becomes transparent because libwebp may discard the colour
            // under zero alpha unless told to be exact.
            for (std::size_t i = 0; i < 97 * 31; i += 3) p.pixels[i * channels + channels - 1] = 0;
        }
        auto webp = encode_lossless_webp(p);
        ASSERT_TRUE(webp.has_value()) << channels;
        Pixels back = testing::decode_webp_rgba(*webp);
        ASSERT_EQ(back.width, 97u);
        ASSERT_EQ(back.height, 31u);
        for (std::size_t i = 0; i < 97 * 31; ++i) {
            const std::uint8_t* s = &p.pixels[i * channels];
            const std::uint8_t* d = &back.data[i * 4];
            const bool grey = channels <= 2;
            // The decoder returns RGBA for every layout, so the source pixel is expanded the same
            // way before the comparison: grey repeated three times, missing alpha as 255.
            const int r = s[0], g = grey ? s[0] : s[1], b = grey ? s[0] : s[2];
            const int a = channels == 2 ? s[1] : channels == 4 ? s[3] : 255;
            ASSERT_TRUE(d[0] == r && d[1] == g && d[2] == b && d[3] == a)
                << "channels " << channels << " pixel " << i;
        }
    }
}

}  // namespace
}  // namespace tarvels::covers
