// Imports one picture as a cover, the way `import_cover` does, and prints the figures the
// cover benchmark (cover_bench.sh) collects: wall time and the process's peak resident
// memory. One import per process, so that the peak belongs to that import alone.
//
//     cover_import <picture> <data folder>
//     cover_import --make-jpeg <width> <height> <file>   a photo-like sample (noise on waves)
//     cover_import --make-png <width> <height> <file>    an illustration-like sample (tiles of
//                                                      gradients with a noisy corner), small
//                                                      enough to stay under the 20 MiB limit
#include <png.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "covers/cover_store.h"

namespace {

using Row = std::vector<unsigned char>;

// Fills one RGB row; `row` must already hold 3 * width bytes. The generator carries on from row to
// row, so the same picture comes out only if the rows are made in the same order from the same
// seed.
void photo_row(std::uint32_t width, std::uint32_t y, std::mt19937& rng, Row& row) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const double a = std::sin(x * 0.0031 + y * 0.0017) + std::sin(x * 0.011 - y * 0.007) * 0.5;
        const double b = std::cos(y * 0.0043 + x * 0.0009) + std::sin((x + y) * 0.02) * 0.25;
        // From -12 to 12, drawn once per pixel and added to all three channels, so the grain
        // changes brightness rather than hue.
        const int noise = static_cast<int>(rng() % 25) - 12;
        // Bounds come before the cast because converting an out-of-range double to unsigned char
        // is undefined. With `a` at most 1.5, red peaks at 128 + 105 + 12 = 245.
        auto clamp = [](double v) {
            return static_cast<unsigned char>(std::fmin(255, std::fmax(0, v)));
        };
        row[3 * x] = clamp(128 + 70 * a + noise);
        row[3 * x + 1] = clamp(128 + 60 * b + noise);
        row[3 * x + 2] = clamp(128 + 40 * (a - b) + noise);
    }
}

void illustration_row(std::uint32_t width, std::uint32_t y, std::mt19937& rng, Row& row) {
    for (std::uint32_t x = 0; x < width; ++x) {
        // Each 512-pixel square gets its own number, which offsets its gradients. At x = 600, y =
        // 100 the tile is 31 and u is 88, so red is (31 * 53 + 44) & 0xFF = 151.
        const std::uint32_t tile = (x / 512) * 31 + (y / 512) * 17;
        const std::uint32_t u = x % 512, v = y % 512;
        unsigned char r = static_cast<unsigned char>((tile * 53 + u / 2) & 0xFF);
        unsigned char g = static_cast<unsigned char>((tile * 97 + v / 2) & 0xFF);
        unsigned char b = static_cast<unsigned char>((tile * 29 + (u + v) / 4) & 0xFF);
        // Noise hardly compresses, so it is kept to a quarter of every third tile along a row.
        // Green follows red within 40 to 167, and blue keeps its gradient.
        if (tile % 3 == 0 && u < 256 && v < 256) {  // a textured patch in some tiles
            r = static_cast<unsigned char>(rng());
            g = static_cast<unsigned char>(r / 2 + 40);
        }
        row[3 * x] = r;
        row[3 * x + 1] = g;
        row[3 * x + 2] = b;
    }
}

// The standard error manager ends the process on a fatal libjpeg error, which is why the calls
// below have no checks of their own.
int make_jpeg(std::uint32_t w, std::uint32_t h, const char* out_path) {
    FILE* out = std::fopen(out_path, "wb");
    if (out == nullptr) return 1;
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, out);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Reads in_color_space, so that must be set first; the quality comes after, or the defaults
    // would replace it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 92, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::mt19937 rng(1);
    Row row(std::size_t{w} * 3);
    // jpeg_write_scanlines advances next_scanline, which serves as both loop counter and row
    // number.
    while (c.next_scanline < h) {
        photo_row(w, c.next_scanline, rng, row);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // Closing flushes the last buffered bytes, so a full disk may show up only here.
    return std::fclose(out) == 0 ? 0 : 1;
}

int make_png(std::uint32_t w, std::uint32_t h, const char* out_path) {
    FILE* out = std::fopen(out_path, "wb");
    if (out == nullptr) return 1;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, so a failure in the calls below ends as exit
    // status 1.
    if (setjmp(png_jmpbuf(png))) return 1;
    png_init_io(png, out);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::mt19937 rng(2);
    Row row(std::size_t{w} * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        illustration_row(w, y, rng, row);
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 &&
        (std::string(argv[1]) == "--make-jpeg" || std::string(argv[1]) == "--make-png")) {
        const auto w = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
        const auto h = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
        return std::string(argv[1]) == "--make-jpeg" ? make_jpeg(w, h, argv[4])
                                                     : make_png(w, h, argv[4]);
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <picture> <data folder>\n", argv[0]);
        return 2;
    }
    auto paths = tarvels::build_app_paths(argv[2]);
    if (!paths) {
        std::fprintf(stderr, "data folder: %s\n", tarvels::debug_text(paths.error()).c_str());
        return 1;
    }
    // Only the import is timed; preparing the data folder comes before the clock starts.
    const auto start = std::chrono::steady_clock::now();
    auto asset = tarvels::import_cover_image(*paths, std::filesystem::absolute(argv[1]));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!asset) {
        std::fprintf(stderr, "import: %s\n", tarvels::debug_text(asset.error()).c_str());
        return 1;
    }
    // ru_maxrss is the peak over the whole life of the process, in KiB on Linux.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("ms=%.1f peak_kib=%ld id=%s\n",
                std::chrono::duration<double, std::milli>(elapsed).count(), usage.ru_maxrss,
                asset->id.c_str());
    return 0;
}
