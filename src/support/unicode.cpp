// Unicode helpers: a strict UTF-8 decoder (one place decides what is well formed), the
// White_Space property and grapheme cluster boundaries from ICU, and the matching of
// directional embeddings, overrides and isolates.
#include "support/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarvels {
namespace {

struct Decoded {
    // The code point, or -1 for an ill-formed sequence.
    std::int32_t code_point;
    // Bytes consumed: the whole character, or the maximal subpart of an ill-formed one.
    std::size_t length;
};

// Well-formed sequences as the Unicode standard tables them: the second byte's range
// depends on the lead byte, which is what excludes overlong forms, surrogates and code
// points above U+10FFFF. An ill-formed sequence consumes its maximal subpart (the lead
// byte plus every continuation byte that was still acceptable), as ICU and WHATWG do.
Decoded decode_one(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) return {lead, 1};

    std::size_t need;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    std::int32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {-1, 1};  // a continuation byte, C0, C1 or F5..FF
    }

    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {-1, k};
        const std::uint8_t b = byte(i + k);
        const std::uint8_t lo = k == 1 ? low : 0x80;
        const std::uint8_t hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi) return {-1, k};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, k};
}

bool is_white_space(std::int32_t cp) {
    return cp >= 0 && u_isUWhiteSpace(cp);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_one(bytes, i);
        if (d.code_point < 0) return false;
        i += d.length;
    }
    return true;
}

std::string to_valid_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_one(bytes, i);
        if (d.code_point < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_one(text, begin);
        if (!is_white_space(d.code_point)) break;
        begin += d.length;
    }
    // Scanning forward keeps the decoder the only judge of character boundaries; the end
    // is just after the last character that is not white space.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        const Decoded d = decode_one(text, i);
        i += d.length;
        if (!is_white_space(d.code_point)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

bool is_all_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_one(text, i);
        if (!is_white_space(d.code_point)) return false;
        i += d.length;
    }
    return true;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += decode_one(text, i).length;
    return count;
}

bool is_control_code_point(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

std::string_view grapheme_prefix(std::string_view text, std::size_t max_code_points) {
    // A prefix cut at code points: the answer when ICU cannot give the boundaries.
    const auto by_code_points = [&] {
        std::size_t i = 0;
        for (std::size_t n = 0; n < max_code_points && i < text.size(); ++n) {
            i += decode_one(text, i).length;
        }
        return text.substr(0, i);
    };
    if (code_point_count(text) <= max_code_points) return text;

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status),
        &utext_close);
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !clusters) return by_code_points();
    clusters->setText(utext.get(), status);
    if (U_FAILURE(status)) return by_code_points();

    // Over UTF-8 text the boundaries are byte offsets.
    std::size_t kept = 0;
    std::size_t counted = 0;
    for (std::int32_t next = clusters->next(); next != icu::BreakIterator::DONE;
         next = clusters->next()) {
        const auto end = static_cast<std::size_t>(next);
        counted += code_point_count(text.substr(kept, end - kept));
        if (counted > max_code_points) break;
        kept = end;
    }
    return text.substr(0, kept);
}

std::string bidi_closers(std::string_view text) {
    // What is open, outermost first: true for an isolate, false for an embedding or override.
    std::vector<bool> open;
    const auto isolate_open = [&] {
        return std::find(open.begin(), open.end(), true) != open.end();
    };
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_one(text, i);
        i += d.length;
        switch (d.code_point) {
            case 0x202A:  // LRE
            case 0x202B:  // RLE
            case 0x202D:  // LRO
            case 0x202E:  // RLO
                open.push_back(false);
                break;
            case 0x2066:  // LRI
            case 0x2067:  // RLI
            case 0x2068:  // FSI
                open.push_back(true);
                break;
            case 0x202C:  // PDF: only an embedding opened inside the innermost isolate
                if (!open.empty() && !open.back()) open.pop_back();
                break;
            case 0x2069:  // PDI: the innermost isolate with everything opened inside it
                if (isolate_open()) {
                    while (!open.back()) open.pop_back();
                    open.pop_back();
                }
                break;
            default:
                break;
        }
    }
    // One U+2069 closes an isolate and every embedding inside it, so only the embeddings
    // outside every isolate need a U+202C of their own.
    std::string closers;
    while (!open.empty()) {
        if (isolate_open()) {
            closers += "\u2069";
            while (!open.back()) open.pop_back();
        } else {
            closers += "\u202C";
        }
        open.pop_back();
    }
    return closers;
}

}  // namespace tarvels
