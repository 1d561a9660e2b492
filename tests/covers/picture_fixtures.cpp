// Encoders for the cover tests' fixtures. Errors abort the test program: a fixture that
// cannot be written is a broken test, not a case to handle.
#include "covers/picture_fixtures.h"

#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>

namespace tarvels::testing {

// Builds test pictures in memory and turns them into the bytes of PNG, JPEG, WebP, GIF and BMP
// files, with a WebP decoder for looking at results. Pixels are generated first as tightly packed
// 8-bit samples, then handed to an encoder that returns the complete file as a string. PNG, JPEG
// and WebP go through their libraries, while GIF and BMP are written byte by byte from a width and
// height alone. Buffers allocated by a library are copied into the result before they are
// released.
Pixels rgb_picture(std::uint32_t width, std::uint32_t height,
                   const std::function<Rgb(std::uint32_t, std::uint32_t)>& colour_at) {
    // Widening the width first makes the whole product a size_t, so it does not wrap at 32 bits.
    Pixels p{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            Rgb c = colour_at(x, y);
            std::uint8_t* d = p.at(x, y);
            d[0] = c.r;
            d[1] = c.g;
            d[2] = c.b;
        }
    }
    return p;
}

Pixels solid_rgb(std::uint32_t width, std::uint32_t height, Rgb colour) {
    return rgb_picture(width, height, [&](std::uint32_t, std::uint32_t) { return colour; });
}

namespace {

// libpng calls this many times for one file. The I/O pointer is the output string given to
// png_set_write_fn.
void png_append(png_structp png, png_bytep data, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

// Any count other than 1, 2 or 3 is taken as RGBA, so callers have to pass a count from 1 to 4.
int png_colour_type(int channels) {
    switch (channels) {
        case 1:
            return PNG_COLOR_TYPE_GRAY;
        case 2:
            return PNG_COLOR_TYPE_GRAY_ALPHA;
        case 3:
            return PNG_COLOR_TYPE_RGB;
        default:
            return PNG_COLOR_TYPE_RGBA;
    }
}

std::string write_png(std::uint32_t width, std::uint32_t height, int channels, int bits,
                      bool interlaced, const std::vector<png_bytep>& rows) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here. The jump point has to be set before the calls
    // that can fail, and aborting avoids going on with locals in an uncertain state.
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_write_fn(png, &out, png_append, nullptr);
    png_set_IHDR(png, info, width, height, bits, png_colour_type(channels),
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    // PNG stores 16-bit samples high byte first: 0x1234 lies in memory as 34 12 and is written as
    // 12 34. The swap has to be requested after png_write_info and before the rows.
    if (bits == 16) png_set_swap(png);  // samples are given in host (little-endian) order
    // Adam7 goes over the picture in several passes, which png_write_image handles itself; that is
    // why it takes pointers to all rows at once.
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::string png_file(const Pixels& p, bool interlaced) {
    std::vector<png_bytep> rows(p.height);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        // The pointers lead into the caller's pixels without a copy. The cast is there because
        // libpng's row type is not const.
        rows[y] = const_cast<png_bytep>(p.at(0, y));
    }
    return write_png(p.width, p.height, p.channels, 8, interlaced, rows);
}

std::string png16_file(std::uint32_t width, std::uint32_t height, int channels,
                       const std::vector<std::uint16_t>& samples) {
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) {
        // A row starts at y * width * channels samples, not bytes. For width 10 and 3 channels,
        // row 2 starts at sample 60, which is byte 120.
        rows[y] = reinterpret_cast<png_bytep>(
            const_cast<std::uint16_t*>(&samples[std::size_t{y} * width * channels]));
    }
    return write_png(width, height, channels, 16, false, rows);
}

namespace {

// The data must be packed with one byte per component and no padding between rows, since the row
// address is computed from width and components alone.
std::string write_jpeg(std::uint32_t width, std::uint32_t height, int components,
                       J_COLOR_SPACE space, const std::uint8_t* data, int quality,
                       bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);  // a fixture failure ends the test program
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // With a null pointer libjpeg allocates the buffer itself and may replace it as it grows. The
    // pointer and size are final only after jpeg_finish_compress.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = components;
    c.in_color_space = space;
    // The defaults depend on the input colour space, so that field is set first, and they would
    // overwrite any quality or progression chosen earlier.
    jpeg_set_defaults(&c);
    // The samples stay CMYK in the file instead of being converted to YCCK.
    if (space == JCS_CMYK) jpeg_set_colorspace(&c, JCS_CMYK);
    jpeg_set_quality(&c, quality, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row =
            const_cast<JSAMPROW>(data + std::size_t{c.next_scanline} * width * components);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::string out(reinterpret_cast<char*>(mem), size);
    jpeg_destroy_compress(&c);
    // Destroying the compressor does not release the memory destination's buffer; that is left to
    // the caller.
    std::free(mem);
    return out;
}

}  // namespace

std::string jpeg_file(const Pixels& p, int quality, bool progressive) {
    // write_jpeg is told RGB for anything but one channel, so 2 or 4 channels would be read with
    // the wrong meaning.
    if (p.channels != 1 && p.channels != 3) throw std::invalid_argument("jpeg: grey or RGB");
    return write_jpeg(p.width, p.height, p.channels, p.channels == 1 ? JCS_GRAYSCALE : JCS_RGB,
                      p.data.data(), quality, progressive);
}

// The values are stored as they come, so the caller must already have inverted them.
std::string cmyk_jpeg_file(std::uint32_t width, std::uint32_t height,
                           const std::vector<std::uint8_t>& inverted_cmyk) {
    return write_jpeg(width, height, 4, JCS_CMYK, inverted_cmyk.data(), 95, false);
}

namespace {

Pixels as_rgba(const Pixels& p) {
    if (p.channels == 4) return p;
    Pixels out{p.width, p.height, 4,
               std::vector<std::uint8_t>(std::size_t{p.width} * p.height * 4)};
    for (std::size_t i = 0; i < std::size_t{p.width} * p.height; ++i) {
        const std::uint8_t* s = &p.data[i * p.channels];
        std::uint8_t* d = &out.data[i * 4];
        // Grey is repeated into the three colours and missing alpha becomes opaque: {90, 40} gives
        // {90, 90, 90, 40}, and {90} gives {90, 90, 90, 255}.
        if (p.channels <= 2) {
            d[0] = d[1] = d[2] = s[0];
            d[3] = p.channels == 2 ? s[1] : 255;
        } else {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = 255;
        }
    }
    return out;
}

}  // namespace

std::string webp_lossless_file(const Pixels& p) {
    Pixels rgba = as_rgba(p);
    std::uint8_t* out = nullptr;
    // The stride is in bytes, four per pixel. The encoder returns 0 on failure. Lossless does not
    // cover the colour hidden under fully transparent pixels, which libwebp may change by default.
    std::size_t n =
        WebPEncodeLosslessRGBA(rgba.data.data(), static_cast<int>(p.width),
                               static_cast<int>(p.height), static_cast<int>(p.width) * 4, &out);
    if (n == 0) throw std::runtime_error("webp encode");
    std::string bytes(reinterpret_cast<char*>(out), n);
    WebPFree(out);
    return bytes;
}

std::string webp_lossy_file(const Pixels& p, float quality) {
    Pixels rgba = as_rgba(p);
    std::uint8_t* out = nullptr;
    std::size_t n =
        WebPEncodeRGBA(rgba.data.data(), static_cast<int>(p.width), static_cast<int>(p.height),
                       static_cast<int>(p.width) * 4, quality, &out);
    if (n == 0) throw std::runtime_error("webp encode");
    std::string bytes(reinterpret_cast<char*>(out), n);
    WebPFree(out);
    return bytes;
}

namespace {

// Low byte first, as both GIF and BMP require: 0x1234 is written as 34 12.
void put16(std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, unsigned v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

}  // namespace

std::string gif_file(std::uint32_t width, std::uint32_t height) {
    // GIF89a with a 4-colour table; the pixels are written as LZW literals with a clear
    // code every two, so that the code width stays at 3 bits (a valid, if large, file).
    std::string s = "GIF89a";
    // GIF sizes are 16-bit fields, so neither side may exceed 65535.
    put16(s, width);
    put16(s, height);
    s += '\xA1';  // global table, 4 entries
    s += '\0';
    s += '\0';
    // The length is given because the table contains zero bytes, at which a plain literal would
    // end. Four entries of three bytes make 12.
    s += std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
    s += ',';
    put16(s, 0);
    put16(s, 0);
    put16(s, width);
    put16(s, height);
    s += '\0';
    s += '\x02';  // minimum code size
    std::string data;
    unsigned acc = 0;
    int bits = 0;
    // Packs 3-bit codes from the lowest bit up. The codes 4, 0, 0 fill 9 bits: the byte 0x04 goes
    // out and one bit waits in acc for the next code.
    auto emit = [&](unsigned code) {
        acc |= code << bits;
        bits += 3;
        while (bits >= 8) {
            data.push_back(static_cast<char>(acc & 0xFF));
            acc >>= 8;
            bits -= 8;
        }
    };
    const std::size_t n = std::size_t{width} * height;
    for (std::size_t i = 0; i < n; ++i) {
        // With 2-bit colours, 4 is the clear code, 5 the end code, and new table entries start at
        // 6. Two literals add only entry 6; without the clear, the next would add 7 and the
        // decoder would move to 4-bit codes.
        if (i % 2 == 0) emit(4);  // clear
        // The colour is the row number modulo 4, which gives stripes one row high.
        emit(static_cast<unsigned>((i / width) % 4));
    }
    emit(5);  // end of information
    // The last byte is filled up with zero bits.
    if (bits > 0) data.push_back(static_cast<char>(acc & 0xFF));
    // GIF data travels in blocks of at most 255 bytes, each led by its length: 600 bytes become
    // 255, 255 and 90. The zero byte after the loop ends the sequence.
    for (std::size_t pos = 0; pos < data.size(); pos += 255) {
        const std::size_t len = std::min<std::size_t>(255, data.size() - pos);
        s += static_cast<char>(len);
        s += data.substr(pos, len);
    }
    s += '\0';
    s += ';';
    return s;
}

std::string bmp_file(std::uint32_t width, std::uint32_t height) {
    // BMP rows are padded to a multiple of 4 bytes: width 101 needs 303 bytes and takes 304, while
    // width 100 needs exactly 300.
    const std::uint32_t row = (width * 3 + 3) / 4 * 4;
    const std::uint32_t pixels = row * height;
    std::string s = "BM";
    // 54 is the 14-byte file header plus the 40-byte information header, and so also the offset of
    // the pixels written below.
    put32(s, 54 + pixels);
    put32(s, 0);
    put32(s, 54);
    put32(s, 40);
    put32(s, width);
    put32(s, height);
    put16(s, 1);
    put16(s, 24);
    put32(s, 0);
    put32(s, pixels);
    put32(s, 2835);
    put32(s, 2835);
    put32(s, 0);
    put32(s, 0);
    // Pixels and padding get the same byte, so the picture is one even grey and the order of its
    // rows does not matter.
    s.append(pixels, '\x80');
    return s;
}

Pixels decode_webp_rgba(const std::string& bytes) {
    int w = 0, h = 0;
    std::uint8_t* rgba =
        WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h);
    if (rgba == nullptr) throw std::runtime_error("not a WebP picture");
    // The result has four channels even when the file has no alpha. The samples are copied here
    // because the decoder's buffer is released next.
    Pixels p{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 4,
             std::vector<std::uint8_t>(rgba, rgba + std::size_t(w) * h * 4)};
    WebPFree(rgba);
    return p;
}

}  // namespace tarvels::testing
