// The cover import's picture path: format sniffing, the PNG, JPEG and WebP decoders, the
// fill-and-crop resampler and the lossless WebP encoder, into a small frame so that each
// input runs quickly (the decoders do not depend on the frame's size).
//
// Properties: an unrecognised format is refused as undecodable; an accepted picture fills
// the frame exactly; its encoding decodes again to a picture of the frame's size whose rows
// all arrive.
#include <string>
#include <string_view>

#include "covers/picture.h"
#include "fuzz_check.h"

namespace {

using namespace tarvels::covers;

constexpr CoverGeometry kGeometry{
    .frame_width = 48, .frame_height = 27, .min_side = 1, .max_side = 512};

class CountingSink final : public RowSink {
  public:
    void push_row(const void*) override { ++rows; }
    std::uint32_t rows = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = tarvels::fuzz::as_text(data, size);
    auto picture = make_cover_picture(bytes, kGeometry);
    if (!sniff_picture_format(bytes)) {
        FUZZ_CHECK(!picture && picture.error() == PictureFailure::Undecodable);
        return 0;
    }
    if (!picture) return 0;
    FUZZ_CHECK(picture->width == kGeometry.frame_width);
    FUZZ_CHECK(picture->height == kGeometry.frame_height);
    FUZZ_CHECK(picture->channels >= 1 && picture->channels <= 4);
    FUZZ_CHECK(picture->pixels.size() ==
               std::size_t{picture->width} * picture->height * picture->channels);

    auto encoded = encode_lossless_webp(*picture);
    FUZZ_CHECK(encoded.has_value());
    FUZZ_CHECK(sniff_picture_format(*encoded) == PictureFormat::WebP);
    CountingSink sink;
    RowFormat seen;
    auto decoded = decode_picture(*encoded, [&](const RowFormat& f) -> PictureResult<RowSink*> {
        seen = f;
        return &sink;
    });
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(seen.width == kGeometry.frame_width && seen.height == kGeometry.frame_height);
    FUZZ_CHECK(sink.rows == kGeometry.frame_height);
    return 0;
}
