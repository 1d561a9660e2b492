// The CitizenFX.ini line reader: how lines are split and classified, and what counts as an
// entry.
#include "adapters/citizenfx/citizenfx_ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvels {
namespace {

using namespace std::string_literals;

std::vector<CitizenFxLine> lines_of(std::string_view text) {
    std::vector<CitizenFxLine> out;
    CitizenFxLineReader reader = parse_citizenfx_ini(text);
    while (auto line = reader.next()) out.push_back(std::move(*line));
    return out;
}

std::size_t entry_count(std::string_view text) {
    auto document = normalize_citizenfx_text(text);
    EXPECT_TRUE(document) << debug_text(document.error());
    return document ? citizenfx_key_map(document->lines).size() : 0;
}

TEST(CitizenFxIni, ClassifiesEachLineByItsTrimmedText) {
    struct Case {
        std::string line;
        CitizenFxLine expected;
    };
    const Case cases[] = {
        {"", CitizenFxRaw{""}},
        {" \t ", CitizenFxRaw{" \t "}},
        {"# a=1", CitizenFxRaw{"# a=1"}},
        {"  ; b:2", CitizenFxRaw{"  ; b:2"}},
        {"plain words", CitizenFxRaw{"plain words"}},
        {"[", CitizenFxRaw{"["}},
        {"[Game]", CitizenFxSection{"Game"}},
        {"  [ Game ]\t", CitizenFxSection{" Game "}},
        {"[]", CitizenFxSection{""}},
        {"[a=b]", CitizenFxSection{"a=b"}},  // brackets win over "="
        {"[Game] x=1", CitizenFxEntry{"[Game] x", "1", '='}},
        {" Key = Value with = sign ", CitizenFxEntry{"Key", "Value with = sign", '='}},
        {"=v", CitizenFxEntry{"", "v", '='}},
        {"a:b=c", CitizenFxEntry{"a:b", "c", '='}},  // "=" is looked for first
        {"host: 127.0.0.1:30120", CitizenFxEntry{"host", "127.0.0.1:30120", ':'}},
        {"k=", CitizenFxEntry{"k", "", '='}},
        // Unicode White_Space (no-break space, ideographic space, line separator) is trimmed.
        {"\u00a0Key\u3000=\u2028v\u00a0", CitizenFxEntry{"Key", "v", '='}},
        // A byte-order mark is not white space: it stays part of the key.
        {"\xEF\xBB\xBFKey=1", CitizenFxEntry{"\xEF\xBB\xBFKey", "1", '='}},
        {"\xEF\xBB\xBF[Game]", CitizenFxRaw{"\xEF\xBB\xBF[Game]"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_citizenfx_line(c.line), c.expected) << c.line;
    }
}

TEST(CitizenFxIni, SplitsAfterEachLineFeed) {
    struct Case {
        std::string text;
        std::vector<CitizenFxLine> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"\n", {CitizenFxRaw{""}}},
        {"a=1", {CitizenFxEntry{"a", "1", '='}}},
        {"a=1\n", {CitizenFxEntry{"a", "1", '='}}},  // no empty last line
        {"x\n\n\ny", {CitizenFxRaw{"x"}, CitizenFxRaw{""}, CitizenFxRaw{""}, CitizenFxRaw{"y"}}},
        {"x\r\ny\r\n", {CitizenFxRaw{"x"}, CitizenFxRaw{"y"}}},
        {"x\r\r\n", {CitizenFxRaw{"x\r"}}},  // one CR goes with the LF
        {"x\r", {CitizenFxRaw{"x\r"}}},      // a last piece keeps its CR
        {"x\ry", {CitizenFxRaw{"x\ry"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lines_of(c.text), c.lines) << ::testing::PrintToString(c.text);
    }
}

TEST(CitizenFxIni, NormalizeTurnsCrLfIntoLfAndRefusesNul) {
    auto document = normalize_citizenfx_text("[S]\r\nk=1\r\r\n\rz\r\n");
    ASSERT_TRUE(document);
    const std::vector<CitizenFxLine> expected = {
        CitizenFxSection{"S"}, CitizenFxEntry{"k", "1", '='}, CitizenFxRaw{"\rz"}};
    EXPECT_EQ(document->lines, expected);

    for (const std::string& text : {"a=1\0b=2"s, "\0"s, "a=1\n\0"s}) {
        auto refused = normalize_citizenfx_text(text);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), AppError::validation(kCitizenFxNulByte));
    }
}

TEST(CitizenFxIni, CountsDistinctKeysWithoutRegardToAsciiCase) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"\xEF\xBB\xBF", 0},
        {"# a=1\n  ; b=2\n\n[S=1]\nplain\n   \n", 0},
        {"[Game]\nName=1\n[Other]\nname=2\n", 1},  // sections do not qualify keys
        {"a=1\r\nb: 2\r\nc=3\r\n", 3},
        {"a=1\nb: 2\nc=3\n", 3},
        {"=1\n=2\n", 1},  // the empty key counts once
        {"\xEF\xBB\xBFkey=1\nkey=2\n", 2},
        {"K\xC3\x84Y=1\nk\xC3\xA4y=2\n", 2},  // only A to Z fold
        {"Key=1\nKEY=2\nkey:3\n", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(entry_count(c.text), c.count) << ::testing::PrintToString(c.text);
    }

    auto document = normalize_citizenfx_text("Key=1\n[S]\nKEY: last\n");
    ASSERT_TRUE(document);
    const auto map = citizenfx_key_map(document->lines);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("key"), "last");  // a later equal key replaces the value
}

}  // namespace
}  // namespace tarvels
