// The strict reader and the writers: what every record of the program relies on.
#include "support/json.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarvels {
namespace {

using Json = nlohmann::ordered_json;

// Sends JSON text through parse_strict and a RecordReader into a plain Sample, then compares the
// value or the error text with tables of cases. The reader keeps its first error while the getters
// go on, so a caller reads the fields in a row and asks ok() once at the end. Generated nesting
// pins the depth limit of the parser, and the two writers are compared character by character with
// the text they must give.
enum class Language { Fr, En };

struct Item {
    std::string id;
    // The defaulted comparison of Sample compares `items` element by element; without this one it
    // would be deleted and the table could not compare records.
    bool operator==(const Item&) const = default;
};

// A record with one field of each kind the getters read.
struct Sample {
    std::string name;
    // The three integer fields differ in range, so each has limits of its own to test: 0 to 255
    // here, signed 32 bits for `offset`, signed 64 bits for `big`.
    std::uint8_t count = 0;
    std::int32_t offset = 0;
    std::int64_t big = 0;
    bool enabled = false;
    Language language = Language::Fr;
    // Empty both when the key is absent and when its value is null; the table holds a case for
    // each.
    std::optional<std::string> note;
    std::vector<Item> items;
    bool operator==(const Sample&) const = default;
};

// The list of names given to the reader sets the order of the values when a record comes as an
// array, and their number: with eight names, seven or nine values are refused. An object may give
// its keys in another order and may hold unknown ones.
std::expected<Sample, std::string> read_sample(std::string_view text) {
    auto json = parse_strict(text);
    if (!json) return std::unexpected(json.error());
    RecordReader r(*json,
                   {"name", "count", "offset", "big", "enabled", "language", "note", "items"});
    Sample s;
    s.name = r.string("name");
    s.count = r.integer<std::uint8_t>("count");
    s.offset = r.integer<std::int32_t>("offset");
    s.big = r.integer<std::int64_t>("big");
    s.enabled = r.boolean("enabled");
    s.language = r.enumeration<Language>("language", {{"fr", Language::Fr}, {"en", Language::En}});
    s.note = r.optional_string("note");
    // Each element gets a reader of its own with the single name `id`, so {"id":"a"} and ["a"] are
    // both records. An error inside is reported with its index, counted from 0, as in `items`[1].
    s.items = r.records<Item>("items", {"id"},
                              [](RecordReader& item) { return Item{item.string("id")}; });
    // Without this check a record with a refused field would be returned as a success.
    if (!r.ok()) return std::unexpected(r.error());
    return s;
}

// One table covers accepted texts, those the parser refuses and those the record reader refuses.
// Whole numbers written as 1.0 or 1e2 still count as the wrong type for an integer.
TEST(StrictJson, ReadsAndRefusesRecords) {
    // The accepted texts are compared with this value or with a copy that differs in the fields
    // set below.
    const Sample base{"n", 1, -2, 3, true, Language::En, std::nullopt, {}};
    Sample full = base;
    full.note = "x";
    full.items = {{"a"}, {"b"}};
    Sample limits = base;
    limits.count = 255;
    limits.offset = -2147483648;
    // The minus sign is applied after the literal is read, and 9223372036854775808 does not fit a
    // signed 64-bit integer, so the minimum is written as a sum that stays in range.
    limits.big = -9223372036854775807 - 1;
    Sample max64 = base;
    max64.big = 9223372036854775807;

    struct Case {
        const char* text;
        // Set for a text that must be read, and then `error` is not looked at; empty for one that
        // must be refused.
        std::optional<Sample> accepted;
        std::string error;  // the exact error, or a part of the parser's own text
    };
    const Case cases[] = {
        // Accepted.
        {R"({"name":"n","count":1,"offset":-2,"big":3,"enabled":true,"language":"en",
             "note":"x","items":[{"id":"a"},["b"]]})",
         full, ""},
        {R"( {"items":[],"language":"en","extra":{"deep":[1,{"k":null}]},"enabled":true,
              "big":3,"offset":-2,"count":1,"name":"n"} )",
         base, ""},
        {R"({"name":"n","count":1,"offset":-2,"big":3,"enabled":true,"language":"en",
             "note":null,"items":[]})",
         base, ""},
        {"\t[\"n\", 1, -2, 3, true, \"en\", null, []]\r\n", base, ""},
        {R"(["n", 255, -2147483648, -9223372036854775808, true, "en", null, []])", limits, ""},
        {R"(["n", 1, -2, 9223372036854775807, true, "en", null, []])", max64, ""},

        // Refused by the parser.
        {"\xEF\xBB\xBF[\"n\", 1, -2, 3, true, \"en\", null, []]", std::nullopt,
         "JSON text starts with a byte-order mark"},
        {R"({"name":"n","count":1,"name":"m"})", std::nullopt, "duplicate key `name`"},
        {R"({"name":"n","n\u0061me":"m"})", std::nullopt, "duplicate key `name`"},
        {R"({"items":[{"id":"a"},{"id":"b","x":{},"id":"c"}]})", std::nullopt,
         "duplicate key `id`"},
        {"[\"n\xFF\", 1, -2, 3, true, \"en\", null, []]", std::nullopt,
         "JSON text is not valid UTF-8"},
        {R"(["n", 1, -2, 3, true, "en", null, []] x)", std::nullopt, "parse error"},
        {R"(["n", 1, -2, 3, true, "en", null, []][])", std::nullopt, "parse error"},
        {"", std::nullopt, "parse error"},

        // Refused by the record reader.
        {R"(["n", 1.0, -2, 3, true, "en", null, []])", std::nullopt,
         "invalid type for `count`: expected an integer"},
        {R"(["n", 1e2, -2, 3, true, "en", null, []])", std::nullopt,
         "invalid type for `count`: expected an integer"},
        {R"(["n", 256, -2, 3, true, "en", null, []])", std::nullopt,
         "invalid value for `count`: 256 is out of range (0 to 255)"},
        {R"(["n", -1, -2, 3, true, "en", null, []])", std::nullopt,
         "invalid value for `count`: -1 is out of range (0 to 255)"},
        {R"(["n", 1, 2147483648, 3, true, "en", null, []])", std::nullopt,
         "invalid value for `offset`: 2147483648 is out of range (-2147483648 to 2147483647)"},
        {R"(["n", 1, -2147483649, 3, true, "en", null, []])", std::nullopt,
         "invalid value for `offset`: -2147483649 is out of range (-2147483648 to 2147483647)"},
        {R"(["n", 1, -2, 9223372036854775808, true, "en", null, []])", std::nullopt,
         "invalid value for `big`: 9223372036854775808 is out of range "
         "(-9223372036854775808 to 9223372036854775807)"},
        {R"(["n", 1, -2, 3, "true", "en", null, []])", std::nullopt,
         "invalid type for `enabled`: expected a boolean"},
        {R"([5, 1, -2, 3, true, "en", null, []])", std::nullopt,
         "invalid type for `name`: expected a string"},
        {R"([null, 1, -2, 3, true, "en", null, []])", std::nullopt,
         "invalid type for `name`: expected a string"},
        {R"(["n", 1, -2, 3, true, "en", 7, []])", std::nullopt,
         "invalid type for `note`: expected a string"},
        {R"(["n", 1, -2, 3, true, "FR", null, []])", std::nullopt,
         "unknown variant `FR` for `language`"},
        {R"({"count":1,"offset":-2,"big":3,"enabled":true,"language":"en","items":[]})",
         std::nullopt, "missing field `name`"},
        {R"(["n", 1, -2, 3, true, "en", null])", std::nullopt,
         "invalid length 7, expected 8 values"},
        {R"(["n", 1, -2, 3, true, "en", null, [], 9])", std::nullopt,
         "invalid length 9, expected 8 values"},
        {R"("n")", std::nullopt, "invalid type: expected a record (an object or an array)"},
        {R"(["n", 1, -2, 3, true, "en", null, {}])", std::nullopt,
         "invalid type for `items`: expected an array"},
        {R"(["n", 1, -2, 3, true, "en", null, [{"id":"a"}, {"id":5}]])", std::nullopt,
         "`items`[1]: invalid type for `id`: expected a string"},
        {R"(["n", 1, -2, 3, true, "en", null, [{}]])", std::nullopt,
         "`items`[0]: missing field `id`"},
        {R"(["n", 1, -2, 3, true, "en", null, [["a", "b"]]])", std::nullopt,
         "`items`[0]: invalid length 2, expected 1 values"},
        {R"(["n", 1, -2, 3, true, "en", null, ["a"]])", std::nullopt,
         "`items`[0]: invalid type: expected a record (an object or an array)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = read_sample(c.text);
        if (c.accepted) {
            // Has to be an ASSERT: reading the value of a failed result on the next line would be
            // undefined. It ends the whole test, so later cases do not run.
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.accepted);
        } else {
            ASSERT_FALSE(got.has_value());
            // Just the entries that say exactly "parse error" are matched by a part; the others,
            // duplicate keys and bad UTF-8 included, must match in full.
            if (c.error == "parse error") {
                EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
            } else {
                EXPECT_EQ(got.error(), c.error);
            }
        }
    }
}

TEST(StrictJson, FirstErrorWinsAndNestedOptionalRecords) {
    enum class Kind { Web, Direct };
    // Static, so that the lambda below can name it without a capture.
    static constexpr std::array<std::pair<std::string_view, Kind>, 2> kKinds{
        {{"web", Kind::Web}, {"direct", Kind::Direct}}};
    struct Target {
        Kind kind;
        std::optional<std::uint16_t> port;
    };
    const auto read_target = [](RecordReader& t) {
        // Braces evaluate their items from left to right, so `kind` is read first and its error
        // would win if both were wrong.
        return Target{t.enumeration("kind", kKinds), t.optional_integer<std::uint16_t>("port")};
    };

    Json present = Json::parse(R"({"target":{"kind":"direct","port":30120}})");
    RecordReader a(present, {"target"});
    auto target = a.optional_record<Target>("target", {"kind", "port"}, read_target);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->kind, Kind::Direct);
    // Comparing the optional itself also fails when it is empty.
    EXPECT_EQ(target->port, 30120);

    Json absent = Json::parse(R"({})");
    RecordReader b(absent, {"target"});
    // A missing optional record gives an empty result and leaves the reader without an error.
    EXPECT_FALSE(b.optional_record<Target>("target", {"kind", "port"}, read_target));
    EXPECT_TRUE(b.ok());

    // As an array the target fills `kind` with "direct" and `port` with 70000, above the 16-bit
    // maximum of 65535. `flag` is wrong as well, so there are two errors to choose from.
    Json bad = Json::parse(R"({"target":["direct", 70000], "flag": 3})");
    RecordReader c(bad, {"target", "flag"});
    EXPECT_FALSE(c.optional_record<Target>("target", {"kind", "port"}, read_target));
    c.boolean("flag");  // a later error does not replace the first
    EXPECT_EQ(c.error(), "`target`: invalid value for `port`: 70000 is out of range (0 to 65535)");

    RecordReader d(absent, {"flag"});
    // The caller can add an error of its own under a field name. No getter has run on this reader,
    // so the missing `flag` has not been reported and this error is the first.
    d.refuse("flag", "must be set by the caller");
    EXPECT_EQ(d.status().error(), "invalid value for `flag`: must be set by the caller");
}

// `levels` arrays, one inside the other.
std::string nested_arrays(std::size_t levels) {
    // Two levels give [[]].
    return std::string(levels, '[') + std::string(levels, ']');
}
// `levels` objects, each the value of the key "k" of the one around it.
std::string nested_objects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "{\"k\":";
    // Two levels give {"k":{"k":0}}; the innermost 0 adds no level.
    return text + "0" + std::string(levels, '}');
}

// Arrays and objects count towards the same limit of 64. The text with opening brackets only must
// also get the depth error, not a parse error, so the limit applies before the end of the text is
// reached.
TEST(StrictJson, NestingIsBoundedBeforeTheDocumentIsBuilt) {
    // Left open after the key `extra`: each case appends a value and the closing brace.
    const std::string record_head =
        R"({"name":"n","count":1,"offset":-2,"big":3,"enabled":true,"language":"en",)"
        R"("items":[],"extra":)";
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    // In the mixed array the outer bracket adds one to the 64 inside it, which makes 65. In the
    // last case the escaped backslash leaves the next quote to end the string; a scan that took
    // that quote as escaped would miss the arrays behind it.
    const Case cases[] = {
        // The record itself is level 1, so its unknown key may hold 63 more.
        {"arrays in an unknown key at the limit", record_head + nested_arrays(63) + "}", true},
        {"arrays in an unknown key one past", record_head + nested_arrays(64) + "}", false},
        {"objects in an unknown key at the limit", record_head + nested_objects(63) + "}", true},
        {"objects in an unknown key one past", record_head + nested_objects(64) + "}", false},
        {"top-level arrays at the limit", nested_arrays(64), true},
        {"top-level arrays one past", nested_arrays(65), false},
        {"deep in an array after other values", "[1,\"x\"," + nested_arrays(64) + "]", false},
        {"sixty thousand levels", nested_arrays(60'000), false},
        {"opening brackets only", std::string(100'000, '['), false},
        // Brackets inside strings, after escaped quotes too, are text.
        {"brackets in a string", "[\"" + std::string(200, '[') + "\"]", true},
        {"brackets after an escaped quote", "[\"\\\"" + std::string(200, '{') + "\"]", true},
        {"a string ending in a backslash, then deep", "[\"\\\\\"," + nested_arrays(64) + "]",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = parse_strict(c.text);
        if (c.accepted) {
            // The message is evaluated only when the check fails, so error() is not called on a
            // success.
            EXPECT_TRUE(parsed.has_value()) << parsed.error();
        } else if (parsed.has_value()) {
            ADD_FAILURE() << "accepted";
        } else {
            EXPECT_EQ(parsed.error(), "JSON text is nested deeper than 64 levels");
        }
    }
    // A record at the limit still reads as itself: the unknown key is skipped.
    EXPECT_TRUE(read_sample(record_head + nested_arrays(63) + "}").has_value());
}

TEST(JsonWriters, EscapeExactlyAsRequired) {
    // Control characters below 0x20 use the short escape where JSON has one and four lower-case
    // hex digits otherwise. The byte 0x7f, the slash and non-ASCII text pass through unchanged.
    EXPECT_EQ(dump_compact(Json("\"\\\b\t\n\f\r\x01\x1f\x7f/é’")).value(),
              "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/é’\"");
    EXPECT_EQ(dump_pretty(Json("C:\\Games\\FiveM")).value(), R"("C:\\Games\\FiveM")");
}

TEST(JsonWriters, PrettyLayoutKeepsKeyOrderAndHasNoFinalNewline) {
    Json value = Json::object();
    // `zeta` goes in before `alpha`, and `b` before `a` further down, so a writer that sorted its
    // keys would fail.
    value["zeta"] = 1;
    // An empty array stays on one line as [] even in the pretty layout.
    value["alpha"] = Json::array();
    value["none"] = nullptr;
    value["list"] = Json::array({Json::object({{"b", true}, {"a", "x"}})});
    EXPECT_EQ(dump_pretty(value).value(),
              "{\n"
              "  \"zeta\": 1,\n"
              "  \"alpha\": [],\n"
              "  \"none\": null,\n"
              "  \"list\": [\n"
              "    {\n"
              "      \"b\": true,\n"
              "      \"a\": \"x\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(dump_compact(value).value(),
              R"({"zeta":1,"alpha":[],"none":null,"list":[{"b":true,"a":"x"}]})");
}

TEST(JsonWriters, InvalidUtf8IsAnErrorNotAnException) {
    // The byte 0xff occurs nowhere in valid UTF-8. The JSON library throws on it by default when
    // dumping, so both writers have to return that as an error.
    const Json value = {{"path", "/tmp/\xff"}};
    for (const auto& written : {dump_compact(value), dump_pretty(value)}) {
        ASSERT_FALSE(written.has_value());
        EXPECT_NE(written.error().find("UTF-8"), std::string::npos) << written.error();
    }
}

}  // namespace
}  // namespace tarvels
