// JPEG decoding with libjpeg-turbo, streamed scanline by scanline into a sink.
//
// libjpeg's default error manager calls exit(); ours longjmps back to the setjmp of the
// phase function that called into the library. Those phase functions own no object with
// a destructor, so the jump skips no cleanup; the caller's JpegSession frees the decoder.
// Warnings that mean the pixels are damaged or missing (a truncated file, corrupt entropy
// data) are failures too: libjpeg would otherwise fill the rest of the picture with grey
// and call it a success.
#include <cstdio>  // jpeglib.h needs FILE

// jpeglib.h first: its configuration decides which messages jerror.h numbers.
#include <jpeglib.h>

#include <jerror.h>

#include <csetjmp>
#include <vector>

#include "covers/picture.h"

namespace tarvels::covers {
namespace {

struct JpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

bool damages_pixels(int code) {
    switch (code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
            return true;
        default:
            return false;
    }
}

void on_message(j_common_ptr cinfo, int level) {
    if (level == -1) {
        ++cinfo->err->num_warnings;
        if (damages_pixels(cinfo->err->msg_code)) on_error(cinfo);
    }
    // Trace messages and harmless warnings are dropped; nothing is printed.
}

void on_output(j_common_ptr) {}

struct JpegSession {
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};
    // Safe on a zeroed or half-created struct: it frees only what was allocated.
    ~JpegSession() { jpeg_destroy_decompress(&cinfo); }
};

bool read_header(JpegSession* s, const unsigned char* data, std::size_t size) {
    s->cinfo.err = jpeg_std_error(&s->errors.pub);
    s->errors.pub.error_exit = on_error;
    s->errors.pub.emit_message = on_message;
    s->errors.pub.output_message = on_output;
    if (setjmp(s->errors.jump)) return false;
    jpeg_create_decompress(&s->cinfo);
    jpeg_mem_src(&s->cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&s->cinfo, TRUE) != JPEG_HEADER_OK) return false;
    switch (s->cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE:
            s->cinfo.out_color_space = JCS_GRAYSCALE;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            s->cinfo.out_color_space = JCS_CMYK;
            break;
        default:
            s->cinfo.out_color_space = JCS_RGB;
            break;
    }
    jpeg_calc_output_dimensions(&s->cinfo);
    return true;
}

// CMYK to RGB without a colour profile. Adobe applications write inverted CMYK (an Adobe
// marker says so), where 255 means no ink.
void cmyk_to_rgb(const unsigned char* cmyk, unsigned char* rgb, std::uint32_t width,
                 bool inverted) {
    for (std::uint32_t x = 0; x < width; ++x) {
        unsigned c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        rgb[3 * x] = static_cast<unsigned char>((c * k + 127) / 255);
        rgb[3 * x + 1] = static_cast<unsigned char>((m * k + 127) / 255);
        rgb[3 * x + 2] = static_cast<unsigned char>((y * k + 127) / 255);
    }
}

bool read_rows(JpegSession* s, unsigned char* row, unsigned char* rgb, RowSink* sink) {
    if (setjmp(s->errors.jump)) return false;
    jpeg_decompress_struct* c = &s->cinfo;
    if (!jpeg_start_decompress(c)) return false;
    const bool cmyk = c->out_color_space == JCS_CMYK;
    while (c->output_scanline < c->output_height) {
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(c, rows, 1) != 1) return false;
        if (cmyk) {
            cmyk_to_rgb(row, rgb, c->output_width, c->saw_Adobe_marker);
            sink->push_row(rgb);
        } else {
            sink->push_row(row);
        }
    }
    return true;
}

}  // namespace

PictureResult<void> decode_jpeg(std::string_view bytes, const HeaderHandler& on_header) {
    JpegSession s;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (!read_header(&s, data, bytes.size())) return std::unexpected(PictureFailure::Undecodable);

    const jpeg_decompress_struct& c = s.cinfo;
    const int components = c.output_components;
    const bool cmyk = c.out_color_space == JCS_CMYK;
    if (c.output_width != c.image_width || c.output_height != c.image_height ||
        components != (cmyk                                 ? 4
                       : c.out_color_space == JCS_GRAYSCALE ? 1
                                                            : 3)) {
        return std::unexpected(PictureFailure::Undecodable);
    }
    RowFormat f;
    f.width = c.image_width;
    f.height = c.image_height;
    f.channels = cmyk ? 3 : components;
    f.bits = 8;
    auto sink = on_header(f);
    if (!sink) return std::unexpected(sink.error());

    std::vector<unsigned char> row(std::size_t{f.width} * components);
    std::vector<unsigned char> rgb(cmyk ? std::size_t{f.width} * 3 : 0);
    if (!read_rows(&s, row.data(), rgb.data(), *sink)) {
        return std::unexpected(PictureFailure::Undecodable);
    }
    return {};
}

}  // namespace tarvels::covers
