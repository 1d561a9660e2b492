// Lanczos3 fill-and-crop over streamed rows; see fill_crop.h.
#include "covers/fill_crop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace tarvels::covers {

// The sinc(x) * sinc(x / 3) window. The formula divides by x squared, so values near zero return
// the limit 1 directly, and from 3 outward the result is an exact 0.0, which lets make_axis_filter
// trim taps by comparing with zero.
double lanczos3(double x) {
    constexpr double kPi = std::numbers::pi;
    x = std::fabs(x);
    if (x < 1e-12) return 1.0;
    if (x >= 3.0) return 0.0;
    return 3.0 * std::sin(kPi * x) * std::sin(kPi * x / 3.0) / (kPi * kPi * x * x);
}

FillCropPlan plan_fill_crop(std::uint32_t width, std::uint32_t height, std::uint32_t frame_width,
                            std::uint32_t frame_height) {
    FillCropPlan p;
    p.source_width = width;
    p.source_height = height;
    p.frame_width = frame_width;
    p.frame_height = frame_height;
    // The larger of the two ratios makes both scaled sides reach the frame; the smaller one would
    // leave a gap on one axis. A 1000 by 1000 source for a 1280 by 720 frame gives max(1.28, 0.72)
    // = 1.28, hence 1280 by 1280. Rounding to nearest also absorbs the floating-point error of
    // ratio.
    const double ratio = std::max(static_cast<double>(frame_width) / width,
                                  static_cast<double>(frame_height) / height);
    // llround rounds halves away from zero.
    p.scaled_width = static_cast<std::uint32_t>(std::max(1LL, std::llround(width * ratio)));
    p.scaled_height = static_cast<std::uint32_t>(std::max(1LL, std::llround(height * ratio)));
    const std::uint64_t sw = p.scaled_width, sh = p.scaled_height;
    // Compares the proportions sw / sh and frame_width / frame_height by cross-multiplying, in 64
    // bits so that the products are exact. For 1280 by 1280 scaled, 720 * 1280 is less than 1280 *
    // 1280, so the cut is vertical and top = (1280 - 720) / 2 = 280.
    if (std::uint64_t{frame_height} * sw < std::uint64_t{frame_width} * sh) {
        p.left = 0;
        // The comparison keeps the unsigned subtraction from wrapping when the scaled side is
        // shorter than the frame. Such a plan gets offset 0 here and is then rejected by the
        // FillCropResampler constructor.
        p.top = sh >= frame_height ? static_cast<std::uint32_t>((sh - frame_height) / 2) : 0;
    } else {
        p.left = sw >= frame_width ? static_cast<std::uint32_t>((sw - frame_width) / 2) : 0;
        p.top = 0;
    }
    return p;
}

AxisFilter make_axis_filter(std::uint32_t in_size, std::uint32_t scaled_size,
                            std::uint32_t first_output, std::uint32_t output_count) {
    const double scale = static_cast<double>(scaled_size) / in_size;
    // Reducing widens the kernel so that every source pixel contributes (no aliasing).
    const double filter_scale = std::max(1.0, 1.0 / scale);
    const double support = 3.0 * filter_scale;

    AxisFilter f;
    // The span from floor(center - support) to ceil(center + support) is less than 2 * support + 2
    // wide, so this stride has room for every tap of an output, wherever its centre falls. Halving
    // a side gives support 6 and stride 14.
    f.stride = static_cast<std::uint32_t>(std::ceil(2.0 * support)) + 2;
    f.first_tap.resize(output_count);
    f.tap_count.resize(output_count);
    f.weights.assign(std::size_t{output_count} * f.stride, 0.0f);

    std::vector<double> w(f.stride);
    for (std::uint32_t k = 0; k < output_count; ++k) {
        // The output pixel's centre mapped back to source coordinates; first_output shifts it to
        // the crop window. When 2560 is reduced to 1280, output 10 has its centre at 10.5 / 0.5 =
        // 21 and considers source pixels 15 to 26.
        const double center = (static_cast<double>(first_output) + k + 0.5) / scale;
        auto lo = static_cast<std::int64_t>(std::floor(center - support));
        auto hi = static_cast<std::int64_t>(std::ceil(center + support));
        // Signed 64-bit arithmetic is needed up to here, since near the first edge lo is negative
        // before this clamp.
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, in_size);
        // Drop the zero taps at both ends (the kernel is zero from 3 lobes out).
        std::uint32_t n = 0;
        std::int64_t first = -1;
        double sum = 0.0;
        for (std::int64_t j = lo; j < hi; ++j) {
            const double v = lanczos3((static_cast<double>(j) + 0.5 - center) / filter_scale);
            if (first < 0) {
                // Only zeros ahead of the first useful tap are skipped. A later zero is stored,
                // because taps are addressed as one consecutive run starting at first.
                if (v == 0.0) continue;
                first = j;
            }
            w[n++] = v;
            sum += v;
        }
        while (n > 0 && w[n - 1] == 0.0) --n;
        if (n == 0 || sum == 0.0) {
            // Cannot happen for a Lanczos3 window of at least one source pixel; keep the
            // nearest pixel rather than divide by zero.
            first = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, in_size - 1);
            w[0] = 1.0;
            n = 1;
            sum = 1.0;
        }
        f.first_tap[k] = static_cast<std::uint32_t>(first);
        f.tap_count[k] = n;
        float* dst = &f.weights[std::size_t{k} * f.stride];
        // Dividing by the sum makes the weights of each output add up to 1, also at the edges
        // where part of the kernel was cut off. Without it, flat areas would change brightness
        // there.
        for (std::uint32_t t = 0; t < n; ++t) dst[t] = static_cast<float>(w[t] / sum);
    }
    return f;
}

namespace {

// Source rows are widened to four float lanes per pixel whatever the channel count, so
// that every tap is one 4-wide multiply-add (the compiler maps it to one SIMD operation).
template <int C, class T>
void widen_row(const T* src, std::uint32_t first, std::uint32_t count, float* dst) {
    src += std::size_t{first} * C;
    for (std::uint32_t i = 0; i < count; ++i) {
        for (int c = 0; c < C; ++c) dst[4 * i + c] = static_cast<float>(src[i * C + c]);
        for (int c = C; c < 4; ++c) dst[4 * i + c] = 0.0f;
    }
}

// Turns the run-time channel count into a template argument, so the inner loops have fixed
// lengths. The default case stands for 4 channels; the constructor has already refused counts
// outside 1 to 4.
template <class T>
void widen_row(int channels, const T* src, std::uint32_t first, std::uint32_t count, float* dst) {
    switch (channels) {
        case 1:
            return widen_row<1>(src, first, count, dst);
        case 2:
            return widen_row<2>(src, first, count, dst);
        case 3:
            return widen_row<3>(src, first, count, dst);
        default:
            return widen_row<4>(src, first, count, dst);
    }
}

}  // namespace

FillCropResampler::FillCropResampler(const FillCropPlan& plan, const RowFormat& format)
    : plan_(plan), format_(format) {
    // The offset sums are made in 64 bits so that they cannot wrap around and pass the check.
    // Everything after this relies on the window lying inside the scaled picture.
    if (format.channels < 1 || format.channels > 4 || (format.bits != 8 && format.bits != 16) ||
        format.width != plan.source_width || format.height != plan.source_height ||
        plan.left + std::uint64_t{plan.frame_width} > plan.scaled_width ||
        plan.top + std::uint64_t{plan.frame_height} > plan.scaled_height) {
        throw std::invalid_argument("fill-crop plan does not match the picture");
    }
    horizontal_ =
        make_axis_filter(plan.source_width, plan.scaled_width, plan.left, plan.frame_width);
    vertical_ =
        make_axis_filter(plan.source_height, plan.scaled_height, plan.top, plan.frame_height);
    // Only the source columns and rows that some output pixel reads are ever converted.
    column_first_ = horizontal_.first_tap.front();
    // Tap ranges move forward with the output index, so the first and last outputs bound all the
    // columns read. For 1920 columns scaled to 1728 and cropped at left = 224, they are columns
    // 246 to 1673, which is 1428 columns.
    column_count_ = horizontal_.first_tap.back() + horizontal_.tap_count.back() - column_first_;
    // Horizontal taps become indices into widened_, which starts at column_first_. Vertical taps
    // keep absolute row numbers, because they are compared with next_input_ and reduced modulo
    // ring_rows_.
    for (std::uint32_t& f : horizontal_.first_tap) f -= column_first_;
    needed_first_ = vertical_.first_tap.front();
    needed_end_ = vertical_.first_tap.back() + vertical_.tap_count.back();
    // The ring must hold the widest vertical window; fewer rows would overwrite one that a pending
    // output still reads.
    for (std::uint32_t n : vertical_.tap_count) ring_rows_ = std::max(ring_rows_, n);

    row_floats_ = std::size_t{plan.frame_width} * 4;
    widened_.assign(std::size_t{column_count_} * 4, 0.0f);
    ring_.assign(row_floats_ * ring_rows_, 0.0f);
    accumulator_.assign(row_floats_, 0.0f);
    out_.width = plan.frame_width;
    out_.height = plan.frame_height;
    out_.channels = format.channels;
    out_.pixels.assign(std::size_t{plan.frame_width} * plan.frame_height * format.channels, 0);
}

void FillCropResampler::filter_row_horizontally(const void* samples, float* dst) {
    if (format_.bits == 16) {
        widen_row(format_.channels, static_cast<const std::uint16_t*>(samples), column_first_,
                  column_count_, widened_.data());
    } else {
        widen_row(format_.channels, static_cast<const std::uint8_t*>(samples), column_first_,
                  column_count_, widened_.data());
    }
    const float* src = widened_.data();
    const std::size_t n = horizontal_.first_tap.size();
    for (std::size_t k = 0; k < n; ++k) {
        const float* w = &horizontal_.weights[k * horizontal_.stride];
        const float* s = src + std::size_t{horizontal_.first_tap[k]} * 4;
        const std::uint32_t taps = horizontal_.tap_count[k];
#if defined(__GNUC__)
        // One 4-lane multiply-add per tap (GCC and Clang vector extension), spread over
        // four sums so that consecutive taps do not wait on each other's addition.
        typedef float Lanes __attribute__((vector_size(16)));
        Lanes acc0 = {0.0f, 0.0f, 0.0f, 0.0f}, acc1 = acc0, acc2 = acc0, acc3 = acc0;
        std::uint32_t t = 0;
        for (; t + 4 <= taps; t += 4) {
            Lanes v0, v1, v2, v3;
            // Copying with memcpy lets the lanes be loaded from float storage without assuming
            // 16-byte alignment.
            std::memcpy(&v0, s + 4 * t, sizeof v0);
            std::memcpy(&v1, s + 4 * t + 4, sizeof v1);
            std::memcpy(&v2, s + 4 * t + 8, sizeof v2);
            std::memcpy(&v3, s + 4 * t + 12, sizeof v3);
            acc0 += w[t] * v0;
            acc1 += w[t + 1] * v1;
            acc2 += w[t + 2] * v2;
            acc3 += w[t + 3] * v3;
        }
        for (; t < taps; ++t) {
            Lanes v;
            std::memcpy(&v, s + 4 * t, sizeof v);
            acc0 += w[t] * v;
        }
        const Lanes acc = (acc0 + acc1) + (acc2 + acc3);
        std::memcpy(dst + 4 * k, &acc, sizeof acc);
#else
        float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
        for (std::uint32_t t = 0; t < taps; ++t) {
            const float wt = w[t];
            a0 += wt * s[4 * t];
            a1 += wt * s[4 * t + 1];
            a2 += wt * s[4 * t + 2];
            a3 += wt * s[4 * t + 3];
        }
        dst[4 * k] = a0;
        dst[4 * k + 1] = a1;
        dst[4 * k + 2] = a2;
        dst[4 * k + 3] = a3;
#endif
    }
}

void FillCropResampler::push_row(const void* samples) {
    if (next_input_ >= format_.height) return;
    // After the increment next_input_ is the number of rows received, which is what
    // emit_ready_rows compares against. Rows outside the needed range are counted as well, so row
    // numbers stay absolute.
    const std::uint32_t r = next_input_++;
    if (r >= needed_first_ && r < needed_end_) {
        // The slot may be reused because ready outputs were emitted after the previous row. With
        // ring_rows_ = 6, row 7 replaces row 1: an output still pending after 7 rows has first +
        // taps > 7 with at most 6 taps, so it starts at row 2 or later.
        filter_row_horizontally(samples, &ring_[(r % ring_rows_) * row_floats_]);
    }
    emit_ready_rows();
}

void FillCropResampler::emit_ready_rows() {
    // Output rows are written in order, each as soon as its last source row has arrived;
    // a row needs at most ring_rows_ consecutive source rows, all still in the ring then.
    const float max_value = format_.bits == 16 ? 65535.0f : 255.0f;
    // 65535 / 257 is exactly 255, so the full 16-bit range maps onto the full 8-bit range.
    const float to_8bit = format_.bits == 16 ? 1.0f / 257.0f : 1.0f;
    const int channels = format_.channels;
    // One source row can complete several outputs when enlarging, and none when reducing, hence a
    // loop that stops at the first output still waiting for rows.
    while (next_output_ < plan_.frame_height) {
        const std::uint32_t k = next_output_;
        const std::uint32_t first = vertical_.first_tap[k];
        const std::uint32_t taps = vertical_.tap_count[k];
        if (first + taps > next_input_) break;
        const float* w = &vertical_.weights[std::size_t{k} * vertical_.stride];
        float* acc = accumulator_.data();
        {
            const float* row = &ring_[(first % ring_rows_) * row_floats_];
            const float wt = w[0];
            // The first tap assigns instead of adding, which clears what the previous output row
            // left in the accumulator. Each output has at least one tap, so w[0] is always set.
            for (std::size_t x = 0; x < row_floats_; ++x) acc[x] = wt * row[x];
        }
        for (std::uint32_t t = 1; t < taps; ++t) {
            const float* row = &ring_[((first + t) % ring_rows_) * row_floats_];
            const float wt = w[t];
            for (std::size_t x = 0; x < row_floats_; ++x) acc[x] += wt * row[x];
        }
        std::uint8_t* dst = &out_.pixels[std::size_t{k} * plan_.frame_width * channels];
        for (std::uint32_t x = 0; x < plan_.frame_width; ++x) {
            for (int c = 0; c < channels; ++c) {
                // The kernel has negative lobes, so sums near sharp edges can fall below 0 or
                // exceed the maximum. Clamping must come before the conversion, as a float outside
                // the range of uint8_t has no defined result.
                const float v = std::clamp(acc[4 * x + c], 0.0f, max_value) * to_8bit;
                // Adding 0.5 before truncation rounds to the nearest value: a 16-bit sample of
                // 32768 gives about 127.502, then 128.002, and is stored as 128. Lanes beyond the
                // channel count are not written.
                dst[x * channels + c] = static_cast<std::uint8_t>(v + 0.5f);
            }
        }
        ++next_output_;
    }
}

}  // namespace tarvels::covers
