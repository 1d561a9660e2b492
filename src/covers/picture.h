// The picture facility behind the covers: PNG, JPEG and WebP recognised from their content,
// decoded row by row into the fill-and-crop resampler, and the result encoded as lossless
// WebP. Nothing here knows about files, paths or French messages: failures are one of
// three kinds, which the cover store turns into its messages.
//
// Decoder errors never leave the process: libpng and libjpeg report through our own error
// handlers, which return to the decoding call (no exit, and no longjmp across a frame
// that owns C++ objects).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "covers/fill_crop.h"

namespace tarvels::covers {

enum class PictureFormat { Png, Jpeg, WebP };

enum class PictureFailure {
    Undecodable,   // not a PNG, JPEG or WebP, or damaged
    BadSize,       // a side outside the allowed range (read from the header)
    EncodeFailed,  // the WebP encoder refused
};

template <class T>
using PictureResult = std::expected<T, PictureFailure>;

// Recognises the three formats by their signatures; anything else (GIF, BMP, TIFF, SVG,
// PDF, ...) is nullopt even when some library could read it.
std::optional<PictureFormat> sniff_picture_format(std::string_view bytes);

// Called once the header is read, before any pixel is decoded: returns where the rows go,
// or a refusal that ends the decoding.
using HeaderHandler = std::function<PictureResult<RowSink*>(const RowFormat&)>;

// Decodes `bytes` by its sniffed format and pushes every row to the handler's sink.
// Undecodable for an unknown format or any decoder error, a truncated file included.
PictureResult<void> decode_picture(std::string_view bytes, const HeaderHandler& on_header);

// The format-specific decoders (same contract, format already known).
PictureResult<void> decode_png(std::string_view bytes, const HeaderHandler& on_header);
PictureResult<void> decode_jpeg(std::string_view bytes, const HeaderHandler& on_header);
PictureResult<void> decode_webp(std::string_view bytes, const HeaderHandler& on_header);

struct CoverGeometry {
    std::uint32_t frame_width = 1280;
    std::uint32_t frame_height = 720;
    std::uint32_t min_side = 64;
    std::uint32_t max_side = 8192;
};

// Decodes, checks both sides (width first) against the limits, and fills and crops the
// frame with Lanczos3. Memory: the resampler's ring of rows and the frame; the source is
// held whole only where its decoder needs it (interlaced PNG, WebP).
PictureResult<Picture> make_cover_picture(std::string_view bytes, const CoverGeometry& geometry);

// Lossless WebP, every pixel's colour kept exactly (transparent ones too). Grey pictures
// are written as colour; alpha is kept when the picture has it.
PictureResult<std::string> encode_lossless_webp(const Picture& picture);

}  // namespace tarvels::covers
