// Pictures made on the fly for the cover tests: raw pixel grids and their PNG, JPEG, WebP,
// GIF and BMP files, plus a WebP decoder to look at the covers produced.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvels::testing {

// Interleaved samples, 8 bits, 1 to 4 channels.
struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 3;
    std::vector<std::uint8_t> data;

    std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
        return &data[(std::size_t{y} * width + x) * channels];
    }
    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return &data[(std::size_t{y} * width + x) * channels];
    }
};

struct Rgb {
    std::uint8_t r, g, b;
};
inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kGreen{0, 255, 0};
inline constexpr Rgb kBlue{0, 0, 255};

// An RGB picture whose pixel (x, y) has the colour colour_at(x, y).
Pixels rgb_picture(std::uint32_t width, std::uint32_t height,
                   const std::function<Rgb(std::uint32_t x, std::uint32_t y)>& colour_at);
Pixels solid_rgb(std::uint32_t width, std::uint32_t height, Rgb colour);

std::string png_file(const Pixels& p, bool interlaced = false);
// 16-bit samples (host order in `samples`), 1 to 4 channels.
std::string png16_file(std::uint32_t width, std::uint32_t height, int channels,
                       const std::vector<std::uint16_t>& samples);
std::string jpeg_file(const Pixels& p, int quality = 95, bool progressive = false);
// Adobe-style CMYK (the library writes the Adobe marker; 255 means no ink).
std::string cmyk_jpeg_file(std::uint32_t width, std::uint32_t height,
                           const std::vector<std::uint8_t>& inverted_cmyk);
std::string webp_lossless_file(const Pixels& p);
std::string webp_lossy_file(const Pixels& p, float quality = 90);
// Real, readable files of the refused formats.
std::string gif_file(std::uint32_t width, std::uint32_t height);
std::string bmp_file(std::uint32_t width, std::uint32_t height);

// Decodes a WebP file into RGBA; throws on failure.
Pixels decode_webp_rgba(const std::string& bytes);

}  // namespace tarvels::testing
