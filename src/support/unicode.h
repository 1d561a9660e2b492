// Unicode helpers over ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvels {

// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF,
// no truncated sequence. NUL bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Replaces each maximal invalid subsequence by U+FFFD (as ICU and WHATWG do).
std::string to_valid_utf8_lossy(std::string_view bytes);
// Removes leading and trailing characters with the Unicode White_Space property.
// REQUIRES: valid UTF-8.
std::string trim_white_space(std::string_view text);
// True when every character has the White_Space property (true for empty text).
bool is_all_white_space(std::string_view text);
// Number of code points. REQUIRES: valid UTF-8.
std::size_t code_point_count(std::string_view text);
// A control character: C0 (below U+0020), DEL, or C1 (U+0080 to U+009F).
bool is_control_code_point(char32_t c);
// True when the UTF-8 text holds a control character (C1 ones are C2 80 to C2 9F).
bool has_control_character(std::string_view text);
// The longest start of `text` that holds at most `max_code_points` code points and ends
// between two grapheme clusters (what a reader sees as one character: a letter with its
// combining marks, a flag, an emoji sequence joined by U+200D), so that a cut never leaves
// half a character behind. REQUIRES: valid UTF-8.
std::string_view grapheme_prefix(std::string_view text, std::size_t max_code_points);
// The marks that close, innermost first, the directional embeddings and overrides (U+202A,
// U+202B, U+202D, U+202E; closed by U+202C) and isolates (U+2066 to U+2068; closed by
// U+2069) still open at the end of `text`, matched as the bidirectional algorithm matches
// them: U+2069 also closes what was opened inside its isolate, and U+202C never closes
// across an isolate. Empty when nothing is open. Text written after `text` and these marks
// is laid out outside all of them. The algorithm's limit of 125 levels is not modelled (a
// name cannot reach it). REQUIRES: valid UTF-8.
std::string bidi_closers(std::string_view text);

}  // namespace tarvels
