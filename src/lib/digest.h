// SHA-256 digests as 64 lowercase hexadecimal characters: the names of objects, covers
// and archive entries.
#pragma once

#include <string>
#include <string_view>

namespace tarvels {

std::string sha256_hex(std::string_view bytes);

// True for exactly 64 characters of 0-9 a-f.
bool is_sha256_hex(std::string_view text);

}  // namespace tarvels
