// The application icon, drawn in code so that every size (the window icon compiled into
// the program, the PNG files installed for the desktop) comes from one drawing: a dark
// rounded square with a light "T", a green bar and a green dot.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvels::shell {

// `size` by `size` pixels, RGBA with straight alpha, row by row.
std::vector<std::uint8_t> draw_app_icon(int size);

// The 32 by 32 window icon (4,096 bytes), drawn once.
std::span<const std::uint8_t> window_icon_rgba();

}  // namespace tarvels::shell
