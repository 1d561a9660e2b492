// A small line reader for FiveM's CitizenFX.ini. It never changes what is stored: the
// capture keeps the file's bytes as they are and uses the reader only to check the text
// and to count its distinct keys.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/error.h"

namespace tarvels {

inline constexpr const char* kCitizenFxNulByte = "CitizenFX.ini contient un octet nul.";

// A line whose trimmed text is "[...]": what stands between the brackets, untrimmed.
struct CitizenFxSection {
    std::string name;
    bool operator==(const CitizenFxSection&) const = default;
};
// A line split at its first "=" (or, without one, its first ":"), both sides trimmed.
struct CitizenFxEntry {
    std::string key;
    std::string value;
    char separator = '=';  // '=' or ':'
    bool operator==(const CitizenFxEntry&) const = default;
};
// A blank line, a comment or any other line, exactly as split.
struct CitizenFxRaw {
    std::string text;
    bool operator==(const CitizenFxRaw&) const = default;
};

using CitizenFxLine = std::variant<CitizenFxSection, CitizenFxEntry, CitizenFxRaw>;

struct CitizenFxDocument {
    std::vector<CitizenFxLine> lines;
};

// Yields the lines of a text one by one, in order. The text is split after each LF; each
// piece loses its LF and then one CR right before it; a last piece without LF is a line
// when it is not empty. Trimming strips Unicode White_Space (a byte-order mark is not
// white space and stays part of the first line).
// REQUIRES: `text` is valid UTF-8 and outlives the reader.
class CitizenFxLineReader {
  public:
    explicit CitizenFxLineReader(std::string_view text) : rest_(text) {}
    // The next line, or nullopt after the last.
    std::optional<CitizenFxLine> next();

  private:
    std::string_view rest_;
};

// The lines of `text` (see CitizenFxLineReader).
CitizenFxLineReader parse_citizenfx_ini(std::string_view text);

// One line classified by its trimmed text: empty or starting with "#" or ";" is Raw;
// "[" ... "]" is a Section; a line holding "=" (else ":") is an Entry; anything else Raw.
// REQUIRES: valid UTF-8 without a line break.
CitizenFxLine classify_citizenfx_line(std::string_view line);

// Refuses a NUL byte anywhere (Validation kCitizenFxNulByte), turns every CR LF into LF and
// reads the lines. REQUIRES: valid UTF-8.
Result<CitizenFxDocument> normalize_citizenfx_text(std::string_view text);

// Key to value over the Entry lines in file order, keys lower-cased in ASCII; a later equal
// key replaces the earlier value. Sections do not qualify keys. Its size is the entry count.
std::map<std::string, std::string> citizenfx_key_map(const std::vector<CitizenFxLine>& lines);

}  // namespace tarvels
