// The fill-and-crop geometry and the Lanczos3 resampling, through the streaming resampler
// fed with generated pictures: where the crop falls, that only the surviving window is
// computed yet equals a straightforward full resize, and that the kernel is Lanczos3 when
// enlarging as well as when reducing.
#include "covers/fill_crop.h"

#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "covers/picture.h"
#include "covers/picture_fixtures.h"

namespace tarvels::covers {
namespace {

using testing::kBlue;
using testing::kGreen;
using testing::kRed;
using testing::Pixels;
using testing::Rgb;

Picture cover_of(const Pixels& p) {
    auto picture = make_cover_picture(testing::png_file(p), CoverGeometry{});
    if (!picture) throw std::runtime_error("cover failed");
    return std::move(*picture);
}

const std::uint8_t* px(const Picture& p, std::uint32_t x, std::uint32_t y) {
    return &p.pixels[(std::size_t{y} * p.width + x) * p.channels];
}

TEST(FillCropPlan, ScalesToCoverTheFrameAndCutsTheOverflowEvenly) {
    struct Case {
        std::uint32_t w, h, sw, sh, left, top;
    };
    const Case cases[] = {
        {1920, 1080, 1280, 720, 0, 0},       // 16:9: scaled only
        {1000, 1000, 1280, 1280, 0, 280},    // enlarged, rows 280..999 kept
        {4000, 1000, 2880, 720, 800, 0},     // columns 800..2079 kept
        {64, 64, 1280, 1280, 0, 280},        // the smallest picture
        {64, 8192, 1280, 163840, 0, 81560},  // narrow: a huge scaled height
        {8192, 64, 92160, 720, 45440, 0},    // flat
        {1281, 720, 1281, 720, 0, 0},        // one column over: the odd one is cut right
        {3, 2, 1280, 853, 0, 66},            // 853.33 rounded, (853 - 720) / 2 = 66
    };
    for (const Case& c : cases) {
        FillCropPlan p = plan_fill_crop(c.w, c.h, 1280, 720);
        EXPECT_EQ(p.scaled_width, c.sw) << c.w << "x" << c.h;
        EXPECT_EQ(p.scaled_height, c.sh) << c.w << "x" << c.h;
        EXPECT_EQ(p.left, c.left) << c.w << "x" << c.h;
        EXPECT_EQ(p.top, c.top) << c.w << "x" << c.h;
    }
}

TEST(FillCrop, SquarePictureKeepsItsCentreRows) {
    // Red rows 0..229 (scaled to 0..294.4) and blue rows 790..999 (scaled from 1011.2);
    // the cover is scaled rows 280..999, so red ends at cover row 14.4 and blue never
    // shows.
    Pixels p = testing::rgb_picture(1000, 1000, [](std::uint32_t, std::uint32_t y) {
        return y < 230 ? kRed : y >= 790 ? kBlue : kGreen;
    });
    Picture cover = cover_of(p);
    ASSERT_EQ(cover.width, 1280u);
    ASSERT_EQ(cover.height, 720u);
    // The first row where green wins pins the crop's top to the pixel.
    std::uint32_t first_green = 0;
    while (first_green < 720 && px(cover, 640, first_green)[0] > px(cover, 640, first_green)[1]) {
        ++first_green;
    }
    EXPECT_EQ(first_green, 14u);
    for (std::uint32_t x : {0u, 640u, 1279u}) {
        EXPECT_GT(px(cover, x, 0)[0], 200) << x;  // still red at the top edge
        const std::uint8_t* bottom = px(cover, x, 719);
        EXPECT_EQ(bottom[0], 0) << x;
        EXPECT_EQ(bottom[1], 255) << x;
        EXPECT_EQ(bottom[2], 0) << x;  // no blue: the bottom band lies outside
    }
}

TEST(FillCrop, SquarePictureWithOuterBandsLeavesNeitherOnTheEdges) {
    Pixels p = testing::rgb_picture(1000, 1000, [](std::uint32_t, std::uint32_t y) {
        return y < 210 ? kRed : y >= 790 ? kBlue : kGreen;
    });
    Picture cover = cover_of(p);
    for (std::uint32_t y = 0; y < 720; ++y) {
        for (std::uint32_t x = 0; x < 1280; x += 7) {
            const std::uint8_t* c = px(cover, x, y);
            ASSERT_TRUE(c[0] == 0 && c[1] == 255 && c[2] == 0) << x << "," << y;
        }
    }
}

TEST(FillCrop, WidePictureKeepsItsCentreColumns) {
    // Scaled by 0.72: red ends at scaled column 792, blue starts at 2088; the cover is
    // scaled columns 800..2079.
    Pixels p = testing::rgb_picture(4000, 1000, [](std::uint32_t x, std::uint32_t) {
        return x < 1100 ? kRed : x >= 2900 ? kBlue : kGreen;
    });
    Picture cover = cover_of(p);
    for (std::uint32_t y : {0u, 360u, 719u}) {
        for (std::uint32_t x : {0u, 1u, 640u, 1278u, 1279u}) {
            const std::uint8_t* c = px(cover, x, y);
            EXPECT_TRUE(c[0] == 0 && c[1] == 255 && c[2] == 0) << x << "," << y;
        }
    }
}

TEST(FillCrop, SixteenByNinePictureIsOnlyScaled) {
    // A 6-pixel red frame around green: every edge of the cover is still red.
    Pixels p = testing::rgb_picture(1920, 1080, [](std::uint32_t x, std::uint32_t y) {
        return x < 6 || y < 6 || x >= 1914 || y >= 1074 ? kRed : kGreen;
    });
    Picture cover = cover_of(p);
    const std::pair<std::uint32_t, std::uint32_t> edges[] = {{0, 360},   {1279, 360}, {640, 0},
                                                             {640, 719}, {0, 0},      {1279, 719}};
    for (auto [x, y] : edges) {
        const std::uint8_t* c = px(cover, x, y);
        EXPECT_GT(c[0], 200) << x << "," << y;
        EXPECT_LT(c[1], 60) << x << "," << y;
    }
    const std::uint8_t* centre = px(cover, 640, 360);
    EXPECT_EQ(centre[0], 0);
    EXPECT_EQ(centre[1], 255);
}

// The textbook kernel, written out independently of the code under test.
double sinc(double x) {
    if (x == 0) return 1;
    const double a = std::numbers::pi * x;
    return std::sin(a) / a;
}
double lanczos3_reference(double x) {
    return std::fabs(x) < 3 ? sinc(x) * sinc(x / 3) : 0;
}

TEST(FillCrop, EnlargingRingsWithThreeLobes) {
    // Grey 128 with one white column (32) of a 64 by 64 picture, enlarged 20 times. Output
    // column o lies d = (o + 0.5) / 20 - 32.5 source pixels from the line's centre and
    // reads 128 + 127 * L(d): dark around 1.5, slightly bright around 2.5 (the third lobe,
    // absent from bicubic and Lanczos2), flat from 3 on.
    Pixels p = testing::rgb_picture(64, 64, [](std::uint32_t x, std::uint32_t) {
        return x == 32 ? Rgb{255, 255, 255} : Rgb{128, 128, 128};
    });
    Picture cover = cover_of(p);
    for (std::uint32_t o : {650u, 660u, 670u, 680u, 690u, 700u, 705u, 710u, 720u, 760u}) {
        const double d = (o + 0.5) / 20.0 - 32.5;
        const double expected = 128 + 127 * lanczos3_reference(d);
        EXPECT_NEAR(px(cover, o, 360)[0], expected, 1.0) << "column " << o << ", d " << d;
    }
    EXPECT_GE(px(cover, 700, 360)[0], 130);  // d = 2.525: the third lobe shows
    EXPECT_LT(px(cover, 680, 360)[0], 112);  // d = 1.525: the negative lobe
}

// A straightforward Lanczos3 resize of a grey picture computed in double precision for
// every output pixel of the window, without streaming, ring or tap trimming.
std::vector<double> reference_weights(std::uint32_t in, std::uint32_t scaled, std::uint32_t o,
                                      std::uint32_t* first) {
    const double scale = double(scaled) / in;
    const double fs = scale < 1 ? 1 / scale : 1;
    const double centre = (o + 0.5) / scale;
    std::vector<double> w;
    double sum = 0;
    *first = 0;
    for (std::uint32_t j = 0; j < in; ++j) {
        const double d = (j + 0.5 - centre) / fs;
        if (std::fabs(d) >= 3) continue;
        if (w.empty()) *first = j;
        w.push_back(lanczos3_reference(d));
        sum += w.back();
    }
    for (double& v : w) v /= sum;
    return w;
}

TEST(FillCrop, WindowEqualsTheCropOfAFullLanczos3Resize) {
    struct Case {
        std::uint32_t w, h;
    };
    // Enlarged both ways, reduced both ways, narrow and wide.
    const Case cases[] = {{64, 64}, {3000, 2000}, {300, 2500}, {4000, 1000}};
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        Pixels p{c.w, c.h, 1, std::vector<std::uint8_t>(std::size_t{c.w} * c.h)};
        for (auto& v : p.data) v = static_cast<std::uint8_t>(rng() % 256);
        auto cover = make_cover_picture(testing::png_file(p), CoverGeometry{});
        ASSERT_TRUE(cover.has_value());
        ASSERT_EQ(cover->channels, 1);

        const FillCropPlan plan = plan_fill_crop(c.w, c.h, 1280, 720);
        // Horizontal pass for every source row, window columns only.
        std::vector<double> rows(std::size_t{c.h} * 1280);
        for (std::uint32_t x = 0; x < 1280; ++x) {
            std::uint32_t first = 0;
            auto w = reference_weights(c.w, plan.scaled_width, plan.left + x, &first);
            for (std::uint32_t y = 0; y < c.h; ++y) {
                double acc = 0;
                for (std::size_t t = 0; t < w.size(); ++t)
                    acc += w[t] * p.data[y * c.w + first + t];
                rows[std::size_t{y} * 1280 + x] = acc;
            }
        }
        int worst = 0;
        for (std::uint32_t y = 0; y < 720; ++y) {
            std::uint32_t first = 0;
            auto w = reference_weights(c.h, plan.scaled_height, plan.top + y, &first);
            for (std::uint32_t x = 0; x < 1280; ++x) {
                double acc = 0;
                for (std::size_t t = 0; t < w.size(); ++t)
                    acc += w[t] * rows[(first + t) * 1280 + x];
                const int expected = static_cast<int>(std::lround(std::clamp(acc, 0.0, 255.0)));
                worst = std::max(worst, std::abs(expected - cover->pixels[y * 1280 + x]));
            }
        }
        EXPECT_LE(worst, 1) << c.w << "x" << c.h;
    }
}

}  // namespace
}  // namespace tarvels::covers
