// How this operating system compares paths. Pure functions over path text; no disk access.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvels::platform {

// True when `path` lies within `root` (or equals it), decided component by component.
// Linux: on the raw bytes, case-sensitive; two different non-UTF-8 names never compare
// equal. (Windows folds ASCII case over UTF-16 units.)
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The trailing components of `path` after those of `root`, or nullopt when `root` is not
// a leading sequence of them. Empty when the two are equal.
std::optional<std::filesystem::path> path_relative_to(const std::filesystem::path& path,
                                                      const std::filesystem::path& root);

}  // namespace tarvels::platform
