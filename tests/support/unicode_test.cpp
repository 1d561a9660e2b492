// Strict UTF-8, the lossy conversion, White_Space trimming, code-point counts and control
// characters.
#include "support/unicode.h"

#include <gtest/gtest.h>

namespace tarvels {
namespace {

using namespace std::string_literals;

TEST(Utf8, StrictValidityAndLossyReplacement) {
    const struct {
        std::string bytes;
        bool valid;
        std::string lossy;  // for invalid input
    } cases[] = {
        {"", true, ""},
        {"plain ascii", true, ""},
        {"nul\0inside"s, true, ""},
        {"é’€😀", true, ""},
        {"\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true,
         ""},                                           // range edges
        {"\xC0\xAF", false, "\uFFFD\uFFFD"},            // overlong '/'
        {"\xC1\xBF", false, "\uFFFD\uFFFD"},            // overlong
        {"\xE0\x80\xAF", false, "\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
        {"\xF0\x80\x80\xAF", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},            // U+D800 surrogate
        {"\xED\xBF\xBF", false, "\uFFFD\uFFFD\uFFFD"},            // U+DFFF surrogate
        {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"a\xE2\x80", false, "a\uFFFD"},    // truncated at the end
        {"\xE2\x80x", false, "\uFFFDx"},    // truncated before ASCII
        {"\xF0\x9F\x98", false, "\uFFFD"},  // truncated four-byte form
        {"\x80", false, "\uFFFD"},          // lone continuation byte
        {"a\xFFz", false, "a\uFFFDz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(to_valid_utf8_lossy(c.bytes), c.valid ? c.bytes : c.lossy);
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8_lossy(c.bytes)));
    }
}

TEST(Utf8, WhiteSpaceTrimAndCodePointCount) {
    const struct {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\u00A0\u3000Profil\u00A0n\u00B0 2\u3000\t\n", "Profil\u00A0n\u00B0 2"},
        {"\u2028\u2003x\u205F", "x"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
        {"\u00A0\u3000 \r", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
        EXPECT_EQ(is_all_white_space(c.text), c.trimmed.empty());
    }
    EXPECT_EQ(code_point_count(""), 0u);
    EXPECT_EQ(code_point_count("abc"), 3u);
    EXPECT_EQ(code_point_count("é’\u3000😀"), 4u);
}

TEST(Utf8, ControlCharacters) {
    const struct {
        std::string text;
        bool control;
    } cases[] = {
        {"", false},
        {"plain name", false},
        {"tab\there", true},
        {"nul\0inside"s, true},
        {"del\x7F", true},
        {"\xC2\x80 first C1", true},
        {"last C1 \xC2\x9F", true},
        {"no-break\xC2\xA0space", false},  // U+00A0 is the first character after C1
        {"é’€😀", false},
        {"lone lead \xC2", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_control_character(c.text), c.control) << c.text;
    }
    for (char32_t c : {U'\0', U'\x1F', U'\x7F', U'\x80', U'\x9F'}) {
        EXPECT_TRUE(is_control_code_point(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U' ', U'~', U'\xA0', U'é', U'\x1F600'}) {
        EXPECT_FALSE(is_control_code_point(c)) << static_cast<unsigned>(c);
    }
}

TEST(Graphemes, PrefixNeverSplitsACharacterAsAReaderSeesIt) {
    const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";  // 5 code points
    const struct {
        std::string text;
        std::size_t max;
        std::string prefix;
    } cases[] = {
        {"", 3, ""},
        {"abc", 3, "abc"},
        {"abcdef", 3, "abc"},
        {"abcdef", 0, ""},
        {"ab"
         "e\u0301"
         "x",
         3, "ab"},  // e with a combining acute
        {"ab"
         "e\u0301"
         "x",
         4, "abe\u0301"},
        {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 3, "\U0001F1EB\U0001F1F7"},  // flags
        {"a" + family + "b", 5, "a"},
        {"a" + family + "b", 6, "a" + family},
        {"\u1100\u1161\u11A8", 2, ""},  // one Hangul syllable of three jamo
        {"a\r\nb", 2, "a"},             // CR LF is one character
        {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text) + " " + std::to_string(c.max));
        EXPECT_EQ(grapheme_prefix(c.text, c.max), c.prefix);
    }
}

// Matched as the bidirectional algorithm matches them (rules X6a and X7): a PDF closes only
// an embedding opened inside the innermost isolate, a PDI closes its isolate with all that
// was opened inside it, and unmatched closing marks are ignored.
TEST(Bidi, ClosersCloseWhatIsStillOpen) {
    const std::string lre = "\u202A", rle = "\u202B", pdf = "\u202C", lro = "\u202D",
                      rlo = "\u202E", lri = "\u2066", rli = "\u2067", fsi = "\u2068",
                      pdi = "\u2069";
    const struct {
        const char* label;
        std::string text;
        std::string closers;
    } cases[] = {
        {"plain text", "abc \u05d0\u05d1", ""},
        {"each opening mark alone", lre + "a" + rle + "b" + lro + "c" + rlo, pdf + pdf + pdf + pdf},
        {"each isolate alone", lri + fsi + rli, pdi + pdi + pdi},
        {"closed", rlo + "a" + pdf + rli + "b" + pdi, ""},
        {"unmatched closing marks", pdf + pdi + "a" + rlo, pdf},
        {"a PDI with no isolate open closes no embedding", rlo + "a" + pdi, pdf},
        {"a PDF does not close an isolate", rli + pdf, pdi},
        {"a PDF inside an isolate closes only inside it", rlo + rli + lre + pdf + pdf, pdi + pdf},
        {"a PDI closes the embeddings inside its isolate", rlo + rli + lre + lro + pdi, pdf},
        {"one PDI closes an isolate with its embeddings", rle + lri + rlo + lro, pdi + pdf},
        {"nested isolates", lri + rle + rli + lro, pdi + pdi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(bidi_closers(c.text), c.closers);
        EXPECT_EQ(bidi_closers(c.text + c.closers), "");
    }
}

}  // namespace
}  // namespace tarvels
