// Format recognition, the decode-and-resample driver and the lossless WebP encoder.
#include "covers/picture.h"

#include <webp/encode.h>

#include <cstring>
#include <exception>
#include <optional>
#include <vector>

namespace tarvels::covers {

// Turns untrusted image bytes into a fixed-size cover frame, and a frame into WebP bytes. The
// signature picks a decoder, which reports the header through a callback; make_cover_picture uses
// that moment to check the size and build the resampler, whose address becomes the decoder's row
// sink. Rows then flow straight into it, and the finished frame is taken out once decoding
// succeeds. Encoding is a separate step on such a frame. Standard exceptions in those two steps
// become failure values.
std::optional<PictureFormat> sniff_picture_format(std::string_view b) {
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        return PictureFormat::Png;
    }
    if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return PictureFormat::Jpeg;
    // Bytes 4 to 7 hold the RIFF chunk size and are not compared. The length test comes first
    // because substr(8, 4) throws when the input is shorter than 8 bytes.
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
        return PictureFormat::WebP;
    }
    return std::nullopt;
}

PictureResult<void> decode_picture(std::string_view bytes, const HeaderHandler& on_header) {
    const auto format = sniff_picture_format(bytes);
    if (!format) return std::unexpected(PictureFailure::Undecodable);
    switch (*format) {
        case PictureFormat::Png:
            return decode_png(bytes, on_header);
        case PictureFormat::Jpeg:
            return decode_jpeg(bytes, on_header);
        case PictureFormat::WebP:
            return decode_webp(bytes, on_header);
    }
    return std::unexpected(PictureFailure::Undecodable);
}

PictureResult<Picture> make_cover_picture(std::string_view bytes, const CoverGeometry& g) {
    // Empty until the header is known, since the crop plan needs the source size. It lives outside
    // the callback because the decoder keeps pushing rows through the returned pointer after the
    // callback has ended.
    std::optional<FillCropResampler> resampler;
    auto on_header = [&](const RowFormat& f) -> PictureResult<RowSink*> {
        // Both limits are inclusive: with the defaults, 64 by 8192 passes and 63 by 500 is
        // refused.
        auto side_ok = [&](std::uint32_t v) { return v >= g.min_side && v <= g.max_side; };
        if (!side_ok(f.width) || !side_ok(f.height)) {
            return std::unexpected(PictureFailure::BadSize);
        }
        resampler.emplace(plan_fill_crop(f.width, f.height, g.frame_width, g.frame_height), f);
        return &*resampler;
    };
    try {
        // A refusal from the callback comes back through the decoder unchanged, so BadSize stays
        // distinct from Undecodable.
        if (auto decoded = decode_picture(bytes, on_header); !decoded) {
            return std::unexpected(decoded.error());
        }
    } catch (const std::exception&) {
        // Out of memory, mostly: the picture cannot be handled, whatever it holds.
        return std::unexpected(PictureFailure::Undecodable);
    }
    // A decoder's success alone is not enough: the resampler must also report its frame complete
    // before it is taken.
    if (!resampler || !resampler->finished()) return std::unexpected(PictureFailure::Undecodable);
    return resampler->take();
}

namespace {

struct PictureGuard {
    WebPPicture* p;
    ~PictureGuard() { WebPPictureFree(p); }
};
struct WriterGuard {
    WebPMemoryWriter* w;
    ~WriterGuard() { WebPMemoryWriterClear(w); }
};

// Lossless effort, 0 (fastest) to 9 (smallest). Measured on 1280 by 720 covers: level 2
// takes about 0.2 s and its files are within 1 % (photographs) to 13 % (flat artwork) of
// level 6’s, which takes twice as long; level 0 grows flat artwork by two thirds.
constexpr int kLosslessLevel = 2;

}  // namespace

PictureResult<std::string> encode_lossless_webp(const Picture& picture) {
    const int ch = picture.channels;
    // The exact size match keeps the pixel loop and the import below within the buffer: 1280 by
    // 720 with 3 channels must hold 2,764,800 bytes.
    if (ch < 1 || ch > 4 || picture.width == 0 || picture.height == 0 ||
        picture.pixels.size() != std::size_t{picture.width} * picture.height * ch) {
        return std::unexpected(PictureFailure::EncodeFailed);
    }
    try {
        WebPConfig config;
        if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, kLosslessLevel)) {
            return std::unexpected(PictureFailure::EncodeFailed);
        }
        // Keep the colour under fully transparent pixels: the file holds exactly the
        // resampled picture.
        config.exact = 1;
        if (!WebPValidateConfig(&config)) return std::unexpected(PictureFailure::EncodeFailed);

        WebPPicture pic;
        if (!WebPPictureInit(&pic)) return std::unexpected(PictureFailure::EncodeFailed);
        // Frees the pixel memory the import allocates, on every return below.
        PictureGuard pic_guard{&pic};
        // Lossless coding works on ARGB; without this flag the import would convert to YUV and
        // lose colour. The flag and both dimensions must be set before the import, which allocates
        // from them.
        pic.use_argb = 1;
        pic.width = static_cast<int>(picture.width);
        pic.height = static_cast<int>(picture.height);

        const bool alpha = ch == 2 || ch == 4;
        const int out_ch = alpha ? 4 : 3;
        const std::uint8_t* src = picture.pixels.data();
        std::vector<std::uint8_t> expanded;
        if (ch <= 2) {
            // Grey is written as colour; WebP has no grey mode of its own.
            const std::size_t n = std::size_t{picture.width} * picture.height;
            expanded.resize(n * out_ch);
            // Grey with alpha (10, 255), (20, 0) becomes (10, 10, 10, 255), (20, 20, 20, 0).
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t v = src[i * ch];
                std::uint8_t* d = &expanded[i * out_ch];
                d[0] = d[1] = d[2] = v;
                if (alpha) d[3] = src[i * ch + 1];
            }
            src = expanded.data();
        }
        const int stride = static_cast<int>(picture.width) * out_ch;
        const int imported = alpha ? WebPPictureImportRGBA(&pic, src, stride)
                                   : WebPPictureImportRGB(&pic, src, stride);
        if (!imported) return std::unexpected(PictureFailure::EncodeFailed);
        expanded = {};

        WebPMemoryWriter writer;
        WebPMemoryWriterInit(&writer);
        WriterGuard writer_guard{&writer};
        pic.writer = WebPMemoryWrite;
        pic.custom_ptr = &writer;
        if (!WebPEncode(&config, &pic) || writer.size == 0) {
            return std::unexpected(PictureFailure::EncodeFailed);
        }
        // The bytes are copied into the string before the guard clears the writer's buffer.
        return std::string(reinterpret_cast<const char*>(writer.mem), writer.size);
    } catch (const std::exception&) {
        return std::unexpected(PictureFailure::EncodeFailed);
    }
}

}  // namespace tarvels::covers
