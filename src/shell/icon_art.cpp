// Draws the icon on a 64-unit grid with 4 by 4 samples per pixel, so small sizes stay
// smooth without an image library.
#include "shell/icon_art.h"

#include <algorithm>
#include <cmath>

#include "shell/app_config.h"

namespace tarvels::shell {
namespace {

struct Colour {
    float r, g, b;
};
// Channels are kept from 0 to 1 so that samples can be added and averaged as floats; draw_app_icon
// scales them back to bytes.
constexpr Colour kBackground{0x1c / 255.f, 0x22 / 255.f, 0x30 / 255.f};
constexpr Colour kGlyph{0xee / 255.f, 0xf1 / 255.f, 0xf6 / 255.f};
constexpr Colour kAccent{0x3e / 255.f, 0xcf / 255.f, 0x8e / 255.f};

// Clamps the point to the rectangle shrunk by r and measures the distance to the result, so only
// the corners are cut. For the 2 to 62 square with r 14 the clamp range is 16 to 48: (3, 3) is 13
// away on both axes, 338 > 196, outside; (32, 3) gives 169, inside. With r 0 it is a plain
// rectangle. r must not exceed half the shorter side, or std::clamp gets reversed bounds.
bool in_rounded_rect(float x, float y, float x0, float y0, float x1, float y1, float r) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    float cx = std::clamp(x, x0 + r, x1 - r);
    float cy = std::clamp(y, y0 + r, y1 - r);
    float dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= r * r;
}

// The colour at a point of the 64-unit grid, or nothing (transparent).
const Colour* sample(float x, float y) {
    // Tested first, so a point outside the square is transparent whatever the later shapes say.
    if (!in_rounded_rect(x, y, 2, 2, 62, 62, 14)) return nullptr;
    bool glyph =
        in_rounded_rect(x, y, 18, 16, 46, 23, 0) || in_rounded_rect(x, y, 28.5f, 23, 35.5f, 45, 0);
    if (glyph) return &kGlyph;
    // The dot's centre at y 51 is also the middle of the bar, which runs from 49 to 53.
    float dx = x - 46, dy = y - 51;
    if (in_rounded_rect(x, y, 18, 49, 38, 53, 2) || dx * dx + dy * dy <= 3.5f * 3.5f) {
        return &kAccent;
    }
    return &kBackground;
}

}  // namespace

// `size` must be positive. The buffer starts as zeros, which is already a transparent pixel.
std::vector<std::uint8_t> draw_app_icon(int size) {
    constexpr int kSub = 4;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4, 0);
    const float unit = 64.f / static_cast<float>(size);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            float r = 0, g = 0, b = 0, covered = 0;
            for (int sy = 0; sy < kSub; ++sy) {
                for (int sx = 0; sx < kSub; ++sx) {
                    // Samples sit at the centres of a 4 by 4 subdivision. At size 32 a pixel is 2
                    // units wide, so pixel 0 samples x at 0.25, 0.75, 1.25 and 1.75, all left of
                    // the square's edge at 2.
                    float x = (static_cast<float>(px) + (sx + 0.5f) / kSub) * unit;
                    float y = (static_cast<float>(py) + (sy + 0.5f) / kSub) * unit;
                    if (const Colour* c = sample(x, y)) {
                        r += c->r;
                        g += c->g;
                        b += c->b;
                        covered += 1;
                    }
                }
            }
            std::uint8_t* p = &out[(static_cast<std::size_t>(py) * size + px) * 4];
            if (covered > 0) {
                // Divides by the covered samples, not by all 16, as straight alpha needs: an edge
                // pixel with 8 samples covered keeps its full colour and gets alpha 128. Dividing
                // by 16 would darken the rim.
                p[0] = static_cast<std::uint8_t>(std::lround(r / covered * 255));
                p[1] = static_cast<std::uint8_t>(std::lround(g / covered * 255));
                p[2] = static_cast<std::uint8_t>(std::lround(b / covered * 255));
                p[3] = static_cast<std::uint8_t>(std::lround(covered / (kSub * kSub) * 255));
            }
        }
    }
    return out;
}

// The static vector is never changed after the first call, so the returned span stays valid until
// the process exits.
std::span<const std::uint8_t> window_icon_rgba() {
    static const std::vector<std::uint8_t> icon = draw_app_icon(kWindowIconSize);
    return icon;
}

}  // namespace tarvels::shell
