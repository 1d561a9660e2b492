// The CitizenFX.ini reader, over the text a capture hands it (valid UTF-8; anything else is
// refused before the reader runs).
//
// Properties: a NUL byte is refused and nothing else is; no line holds a line break; every
// line reads back as itself from its own text (an entry from key, separator and value, a
// section from its bracketed name); the key map has lower-case keys and no more keys than
// there are entries.
#include <algorithm>
#include <string>
#include <string_view>
#include <variant>

#include "adapters/citizenfx/citizenfx_ini.h"
#include "fuzz_check.h"
#include "support/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvels;
    const std::string_view text = fuzz::as_text(data, size);
    if (!is_valid_utf8(text)) return 0;

    auto document = normalize_citizenfx_text(text);
    const bool has_nul = text.find('\0') != std::string_view::npos;
    FUZZ_CHECK(document.has_value() == !has_nul);
    if (!document) return 0;

    const auto line_breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    FUZZ_CHECK(document->lines.size() <= line_breaks + 1);

    std::size_t entries = 0;
    for (const CitizenFxLine& line : document->lines) {
        if (const auto* entry = std::get_if<CitizenFxEntry>(&line)) {
            ++entries;
            FUZZ_CHECK(entry->separator == '=' || entry->separator == ':');
            FUZZ_CHECK(entry->key.find('\n') == std::string::npos);
            FUZZ_CHECK(entry->value.find('\n') == std::string::npos);
            FUZZ_CHECK(trim_white_space(entry->key) == entry->key);
            FUZZ_CHECK(trim_white_space(entry->value) == entry->value);
            const std::string joined = entry->key + entry->separator + entry->value;
            FUZZ_CHECK(classify_citizenfx_line(joined) == line);
        } else if (const auto* section = std::get_if<CitizenFxSection>(&line)) {
            FUZZ_CHECK(section->name.find('\n') == std::string::npos);
            FUZZ_CHECK(classify_citizenfx_line("[" + section->name + "]") == line);
        } else {
            const auto& raw = std::get<CitizenFxRaw>(line);
            FUZZ_CHECK(raw.text.find('\n') == std::string::npos);
            FUZZ_CHECK(classify_citizenfx_line(raw.text) == line);
        }
    }

    const auto keys = citizenfx_key_map(document->lines);
    FUZZ_CHECK(keys.size() <= entries);
    for (const auto& [key, value] : keys) {
        FUZZ_CHECK(
            std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    }
    return 0;
}
