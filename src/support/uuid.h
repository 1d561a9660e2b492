// Record ids: UUID version 7 (time-ordered by millisecond, random bits from the operating
// system), written as lowercase hyphenated text; and the standard UUID text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/time.h"

namespace tarvels {

using UuidBytes = std::array<std::uint8_t, 16>;

// A new id, e.g. "0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f". Thread-safe.
std::string new_uuid_v7();
// The same at a given time (48-bit Unix milliseconds; earlier than 1970 counts as 0).
UuidBytes uuid_v7_at(TimePoint t);

// Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", 32 hex digits, the hyphenated form in
// braces "{…}", and "urn:uuid:" + the hyphenated form; hex digits and the URN prefix in
// either case. Anything else gives nullopt.
std::optional<UuidBytes> parse_uuid(std::string_view text);
// Lowercase hyphenated text.
std::string format_uuid(const UuidBytes& bytes);

}  // namespace tarvels
