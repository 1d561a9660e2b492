// Fill-and-crop resampling of a picture that arrives row by row: the picture is scaled with
// a Lanczos3 filter (enlarging or reducing) so that it covers the whole frame, and only the
// frame-sized window that survives the centred crop is ever computed. Rows are consumed as
// the decoder produces them and dropped as soon as no output row needs them, so memory
// stays at a few dozen rows of the window whatever the source size.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvels::covers {

// How a decoder hands over its pixels: interleaved samples, 8 or 16 bits (host order), one
// to four channels (grey, grey + alpha, RGB, RGBA).
struct RowFormat {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    int bits = 8;
};

// Receives a picture's rows, top to bottom, exactly `height` of them.
class RowSink {
  public:
    virtual ~RowSink() = default;
    virtual void push_row(const void* samples) = 0;
};

// 8-bit interleaved pixels.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    std::vector<std::uint8_t> pixels;
};

// The geometry: the source scaled to `scaled_*` (rounded, halves away from zero), and the
// frame's top-left corner inside the scaled picture.
struct FillCropPlan {
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t scaled_width = 0;
    std::uint32_t scaled_height = 0;
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
};

// The scale that covers the frame with the proportions kept, and the centred crop (the
// taller-than-frame case is cut top and bottom, else left and right; odd overflow leaves
// the extra pixel on the far side). Sizes must be non-zero.
FillCropPlan plan_fill_crop(std::uint32_t width, std::uint32_t height, std::uint32_t frame_width,
                            std::uint32_t frame_height);

// The normalised Lanczos3 weights of one axis, for the outputs [first, first + count) of a
// resize from `in_size` to `scaled_size`. Source pixel i has its centre at i + 0.5; when
// reducing the kernel is widened by the reduction factor; taps falling outside the source
// are dropped and the rest renormalised.
struct AxisFilter {
    std::vector<std::uint32_t> first_tap;  // per output
    std::vector<std::uint32_t> tap_count;  // per output
    std::uint32_t stride = 0;              // weights per output in `weights`
    std::vector<float> weights;            // output-major, `stride` each
};
AxisFilter make_axis_filter(std::uint32_t in_size, std::uint32_t scaled_size,
                            std::uint32_t first_output, std::uint32_t output_count);

double lanczos3(double x);

// The streaming resampler. Separable: each needed source row is filtered horizontally
// into the window's columns as it arrives (kept as floats in a ring of rows), and each
// output row is filtered vertically the moment its last source row is in.
class FillCropResampler final : public RowSink {
  public:
    FillCropResampler(const FillCropPlan& plan, const RowFormat& format);

    void push_row(const void* samples) override;
    // True once every output row has been written.
    bool finished() const { return next_output_ == plan_.frame_height; }
    // The frame, 8 bits per sample (16-bit sources are rounded down to 8 bits at the end).
    Picture take() { return std::move(out_); }

  private:
    void filter_row_horizontally(const void* samples, float* dst);
    void emit_ready_rows();

    FillCropPlan plan_;
    RowFormat format_;
    AxisFilter horizontal_;
    AxisFilter vertical_;
    std::uint32_t column_first_ = 0;  // source columns [first, first + count) matter
    std::uint32_t column_count_ = 0;
    std::uint32_t needed_first_ = 0;  // source rows [needed_first_, needed_end_) matter
    std::uint32_t needed_end_ = 0;
    std::uint32_t ring_rows_ = 0;
    std::size_t row_floats_ = 0;  // frame_width * 4: four float lanes per pixel
    std::vector<float> widened_;  // the current source row's needed columns, 4 lanes
    std::vector<float> ring_;     // horizontally filtered rows, ring_rows_ of them
    std::vector<float> accumulator_;
    std::uint32_t next_input_ = 0;
    std::uint32_t next_output_ = 0;
    Picture out_;
};

}  // namespace tarvels::covers
