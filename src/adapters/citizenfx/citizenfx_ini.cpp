// The CitizenFX.ini line reader: splitting, classification and the key map.
#include "adapters/citizenfx/citizenfx_ini.h"

#include "support/unicode.h"

namespace tarvels {

// Parsing works on a borrowed view that shrinks from the front: each call cuts off one piece,
// classifies it and returns strings of its own. Normalizing refuses NUL bytes, then drains such a
// reader into a document, whose lines the key map folds into distinct lower-case keys.
std::optional<CitizenFxLine> CitizenFxLineReader::next() {
    if (rest_.empty()) return std::nullopt;
    std::string_view line;
    const std::size_t lf = rest_.find('\n');
    // Text ending in LF leaves the rest empty, so "a\n" yields one line, with no blank one after
    // it.
    if (lf == std::string_view::npos) {
        line = rest_;
        rest_ = {};
    } else {
        line = rest_.substr(0, lf);
        rest_.remove_prefix(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return classify_citizenfx_line(line);
}

CitizenFxLineReader parse_citizenfx_ini(std::string_view text) {
    return CitizenFxLineReader(text);
}

CitizenFxLine classify_citizenfx_line(std::string_view line) {
    const std::string trimmed = trim_white_space(line);
    // The empty test must come first, since front() needs a character.
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') {
        return CitizenFxRaw{std::string(line)};
    }
    // Tested before the separators, so "[a=b]" is a section, while "[a]=b" becomes an entry with
    // key "[a]".
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
        return CitizenFxSection{trimmed.substr(1, trimmed.size() - 2)};
    }
    // "=" is sought across the whole line before ":", so "a:b=c" gives key "a:b" and value "c".
    for (const char separator : {'=', ':'}) {
        const std::size_t at = line.find(separator);
        if (at == std::string_view::npos) continue;
        return CitizenFxEntry{trim_white_space(line.substr(0, at)),
                              trim_white_space(line.substr(at + 1)), separator};
    }
    return CitizenFxRaw{std::string(line)};
}

Result<CitizenFxDocument> normalize_citizenfx_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return fail(AppError::validation(kCitizenFxNulByte));
    }
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR right before LF is dropped; a lone CR stays.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normalized.push_back(text[i]);
    }
    CitizenFxDocument document;
    CitizenFxLineReader reader = parse_citizenfx_ini(normalized);
    while (auto line = reader.next()) document.lines.push_back(std::move(*line));
    return document;
}

std::map<std::string, std::string> citizenfx_key_map(const std::vector<CitizenFxLine>& lines) {
    std::map<std::string, std::string> map;
    for (const CitizenFxLine& line : lines) {
        const auto* entry = std::get_if<CitizenFxEntry>(&line);
        if (entry == nullptr) continue;
        std::string key = entry->key;
        for (char& c : key) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        // "A=1" followed by "a=2" leaves one key, "a", with value "2".
        map.insert_or_assign(std::move(key), entry->value);
    }
    return map;
}

}  // namespace tarvels
