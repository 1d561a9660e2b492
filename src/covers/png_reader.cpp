// PNG decoding with libpng, streamed row by row into a sink.
//
// libpng reports errors by calling our handler, which must not return: it longjmps back to
// the setjmp of the phase function that called into libpng. Those phase functions own no
// object with a destructor (everything lives in the caller's frame), so the jump skips no
// cleanup; the caller's PngSession then frees libpng's structures.
#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "covers/picture.h"

namespace tarvels::covers {
namespace {

struct PngInput {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    if (in == nullptr || in->size - in->pos < n) png_error(png, "unexpected end of data");
    std::memcpy(out, in->data + in->pos, n);
    in->pos += n;
}

[[noreturn]] void on_error(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

struct PngSession {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngInput input;
    ~PngSession() {
        if (png != nullptr)
            png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
};

struct PngLayout {
    RowFormat format;
    std::size_t row_bytes = 0;
    int passes = 1;
};

// Reads the chunks up to the pixels and sets the transformations: palette and low bit
// depths expanded to 8 bits, transparency chunks to an alpha channel, 16-bit samples in
// host order. Grey stays grey.
bool read_header(PngSession* s, PngLayout* out) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_set_read_fn(s->png, &s->input, read_from_memory);
    // Our own limits decide the size (with their own message); libpng's default cap of a
    // million pixels per side would turn a merely too-large picture into a format error.
    png_set_user_limits(s->png, 0x7fffffff, 0x7fffffff);
    png_read_info(s->png, s->info);
    png_set_expand(s->png);
    if (png_get_bit_depth(s->png, s->info) == 16 && std::endian::native == std::endian::little) {
        png_set_swap(s->png);
    }
    out->passes = png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->info);
    out->format.width = png_get_image_width(s->png, s->info);
    out->format.height = png_get_image_height(s->png, s->info);
    out->format.channels = png_get_channels(s->png, s->info);
    out->format.bits = png_get_bit_depth(s->png, s->info);
    out->row_bytes = png_get_rowbytes(s->png, s->info);
    return true;
}

// Non-interlaced pictures stream one row at a time; interlaced ones need the whole
// picture (`image`) before the first row is final.
bool read_rows(PngSession* s, const PngLayout* layout, unsigned char* row, unsigned char* image,
               RowSink* sink) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    const std::uint32_t height = layout->format.height;
    if (layout->passes == 1) {
        for (std::uint32_t y = 0; y < height; ++y) {
            png_read_row(s->png, row, nullptr);
            sink->push_row(row);
        }
        return true;
    }
    for (int pass = 0; pass < layout->passes; ++pass) {
        for (std::uint32_t y = 0; y < height; ++y) {
            png_read_row(s->png, image + y * layout->row_bytes, nullptr);
        }
    }
    for (std::uint32_t y = 0; y < height; ++y) sink->push_row(image + y * layout->row_bytes);
    return true;
}

}  // namespace

PictureResult<void> decode_png(std::string_view bytes, const HeaderHandler& on_header) {
    PngSession s;
    s.input.data = reinterpret_cast<const unsigned char*>(bytes.data());
    s.input.size = bytes.size();
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (s.png == nullptr) return std::unexpected(PictureFailure::Undecodable);
    s.info = png_create_info_struct(s.png);
    if (s.info == nullptr) return std::unexpected(PictureFailure::Undecodable);

    PngLayout layout;
    if (!read_header(&s, &layout)) return std::unexpected(PictureFailure::Undecodable);
    const RowFormat& f = layout.format;
    if (f.channels < 1 || f.channels > 4 || (f.bits != 8 && f.bits != 16) ||
        layout.row_bytes != std::size_t{f.width} * f.channels * (f.bits / 8)) {
        return std::unexpected(PictureFailure::Undecodable);
    }
    auto sink = on_header(f);
    if (!sink) return std::unexpected(sink.error());

    std::vector<unsigned char> row;
    std::vector<unsigned char> image;
    if (layout.passes == 1) {
        row.resize(layout.row_bytes);
    } else {
        image.resize(layout.row_bytes * f.height);
    }
    if (!read_rows(&s, &layout, row.data(), image.data(), *sink)) {
        return std::unexpected(PictureFailure::Undecodable);
    }
    return {};
}

}  // namespace tarvels::covers
