// Headers that nearly every source of the program includes, parsed once per build and
// reused by every module library (see the top CMakeLists.txt). Only standard and
// third-party headers belong here: a header of our own would rebuild everything whenever
// it changed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
