// WebP decoding with libwebp. The decoder has no row-by-row output of its own, so the
// picture is decoded whole and then handed over row by row.
#include <webp/decode.h>

#include <vector>

#include "covers/picture.h"

namespace tarvels::covers {

// Reads the features first, lets the header callback accept or refuse the size, then decodes into
// one tightly packed 8-bit buffer and pushes its rows from top to bottom.
PictureResult<void> decode_webp(std::string_view bytes, const HeaderHandler& on_header) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures features;
    // Animated files are refused here, as the simple decoding calls below handle only still
    // pictures.
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK || features.has_animation ||
        features.width <= 0 || features.height <= 0) {
        return std::unexpected(PictureFailure::Undecodable);
    }
    RowFormat f;
    f.width = static_cast<std::uint32_t>(features.width);
    f.height = static_cast<std::uint32_t>(features.height);
    f.channels = features.has_alpha ? 4 : 3;
    f.bits = 8;
    // Asking before the buffer is allocated means a refused size costs no pixel memory.
    auto sink = on_header(f);
    if (!sink) return std::unexpected(sink.error());

    // Rows carry no padding: 100 RGB pixels take 300 bytes, with alpha 400.
    const std::size_t stride = std::size_t{f.width} * f.channels;
    std::vector<std::uint8_t> image(stride * f.height);
    const std::uint8_t* decoded = features.has_alpha
                                      ? WebPDecodeRGBAInto(data, bytes.size(), image.data(),
                                                           image.size(), static_cast<int>(stride))
                                      : WebPDecodeRGBInto(data, bytes.size(), image.data(),
                                                          image.size(), static_cast<int>(stride));
    // Checked before the first push, so a damaged or truncated file gives the sink no rows at all.
    if (decoded == nullptr) return std::unexpected(PictureFailure::Undecodable);
    for (std::uint32_t y = 0; y < f.height; ++y) (*sink)->push_row(&image[y * stride]);
    return {};
}

}  // namespace tarvels::covers
