// Paths become text only at the edges (JSON, SQL, messages), with a conversion chosen on
// purpose: strict where the text is stored or compared, lossy where it is only shown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarvels {

// The path's bytes when they are valid UTF-8, else nullopt.
std::optional<std::string> path_text_strict(const std::filesystem::path& p);
// The path's bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& p);

}  // namespace tarvels
