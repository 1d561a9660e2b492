// Profile input: the JSON reader, the validation table (name length in characters, each
// forbidden character, the numeric bounds and the order of refusals) and the slugs.
#include "profiles/profile_input.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profile_fixture.h"
#include "support/unicode.h"

namespace tarvels {
namespace {

using proftest::err;
using proftest::input_named;
using proftest::ok;
using Json = nlohmann::ordered_json;

// Counts pieces, not bytes: 64 times a two-byte character is 64 characters in 128 bytes. Zero or
// fewer times gives the empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// ---- reading ----

Json minimal_input() {
    // Holds just the four keys the reader insists on. The refusal test removes each in turn and
    // expects an error, so a new required key belongs here too.
    return Json{
        {"name", "P"}, {"notes", ""}, {"restorePolicy", "ask_after_exit"}, {"favorite", false}};
}

TEST(ReadProfileInput, ReadsEveryFieldAndTakesAbsentOrNullAsNone) {
    // 255 and 4294967295 are the largest values of an 8-bit and a 32-bit unsigned field. The
    // reader checks only that a number fits its type, and the narrower ranges are left to
    // validate_profile_input, which refuses pure mode 255. The label keeps its spaces and the
    // unknown key is skipped.
    ProfileInput full = *read_profile_input(Json::parse(R"({
        "favorite": true, "restorePolicy": "keep_profile", "gameBuild": 4294967295,
        "pureMode": 255, "serverTarget": "abc123", "serverLabel": " L ", "notes": "n",
        "name": "P", "unknownKey": [1, {"x": null}]})"));
    // Positional initialisation ties this test to the field order: name, notes, label, target,
    // pure mode, build, policy, favourite. The JSON array form further down uses the same order,
    // so moving a field changes what that form means.
    EXPECT_EQ(full, (ProfileInput{"P", "n", " L ", "abc123", 255, 4294967295u,
                                  RestorePolicy::KeepProfile, true}));

    // For these four keys null and absence must read the same, so adding them as null may not
    // change the result.
    Json nulls = minimal_input();
    for (const char* key : {"serverLabel", "serverTarget", "pureMode", "gameBuild"}) {
        nulls[key] = nullptr;
    }
    EXPECT_EQ(*read_profile_input(nulls), *read_profile_input(minimal_input()));
    EXPECT_EQ(*read_profile_input(minimal_input()), input_named("P"));
    // Null notes (an edit that keeps the stored ones) are none, not the empty text.
    nulls["notes"] = nullptr;
    EXPECT_EQ(read_profile_input(nulls)->notes, std::nullopt);

    // The eight values by position are the same record.
    EXPECT_EQ(*read_profile_input(Json::parse(
                  R"(["P", "n", null, "abc123", 1, 1000, "restore_automatically", true])")),
              (ProfileInput{"P", "n", std::nullopt, "abc123", 1, 1000u,
                            RestorePolicy::RestoreAutomatically, true}));
}

TEST(ReadProfileInput, RefusesWhatDoesNotFit) {
    // `key` does double duty: it is the entry to change and the text the error message has to
    // contain.
    struct Case {
        const char* key;
        Json value;  // null in `remove` cases means: the key is left out
        bool remove;
    };
    // Absent notes are refused although null notes are accepted, so a caller must say explicitly
    // that the stored ones stay. 256 and 4294967296 lie one past their types. 1.0 and 1e3 are
    // whole in value but are floating-point JSON numbers, which are refused like the string "1".
    // The policy text is matched with its case, and 1 does not count as a boolean.
    const std::vector<Case> cases = {
        {"name", nullptr, true},
        {"notes", nullptr, true},
        {"restorePolicy", nullptr, true},
        {"favorite", nullptr, true},
        {"name", nullptr, false},
        {"notes", 3, false},
        {"serverTarget", 1, false},
        {"serverLabel", false, false},
        {"pureMode", 256, false},
        {"pureMode", -1, false},
        {"pureMode", 1.0, false},
        {"pureMode", "1", false},
        {"gameBuild", 4294967296, false},
        {"gameBuild", 1e3, false},
        {"restorePolicy", "Keep_Profile", false},
        {"restorePolicy", 0, false},
        {"restorePolicy", nullptr, false},
        {"favorite", 1, false},
    };
    for (const auto& c : cases) {
        Json input = minimal_input();
        if (c.remove) {
            input.erase(c.key);
        } else {
            // Assignment replaces the valid value, so the input has one fault at a time and the
            // error can be pinned to that key.
            input[c.key] = c.value;
        }
        SCOPED_TRACE(input.dump());
        auto read = read_profile_input(input);
        // ASSERT leaves the test at once, which matters here because the next line reads error(),
        // and a successful result has none.
        ASSERT_FALSE(read.has_value());
        EXPECT_NE(read.error().find(c.key), std::string::npos) << read.error();
    }

    EXPECT_EQ(read_profile_input(Json::parse(R"({"name":"P","notes":"","restorePolicy":"x",
                                               "favorite":false})"))
                  .error(),
              "invalid value for `restorePolicy`: unknown variant `x`, expected one of "
              "`ask_after_exit`, `restore_automatically`, `keep_profile`");
    // A value that is neither object nor array has no key to blame, so the message names the
    // struct instead.
    for (const Json& wrong : {Json("P"), Json(1), Json(true), Json(nullptr)}) {
        auto read = read_profile_input(wrong);
        ASSERT_FALSE(read.has_value());
        EXPECT_NE(read.error().find("struct ProfileInput"), std::string::npos) << read.error();
    }
    // An array must carry its values by position, and two of the eight are not enough.
    EXPECT_FALSE(read_profile_input(Json::parse(R"(["P", "n"])")).has_value());
}

// What validate_profile_input will count is the trimmed name: white space around the base
// never forces a cut, and a cut base loses the white space it ends with.
TEST(NameWithSuffix, FitsTheTrimmedNameAndKeepsWhatFits) {
    // The limit is 64 characters, so this suffix leaves 64 - 8 = 56 for the trimmed base.
    const std::string suffix = " \u2014 copie";  // 8 characters
    // The base of 56 letters behind two white space characters is 58 long, yet it is kept whole
    // because only the trimmed 56 count. With 57 letters a cut is needed, and then the leading
    // white space goes as well. In the next case 50 letters, six no-break spaces and "b" make 57:
    // the cut drops "b", and the six spaces now at the end go too. The base with a stray byte is
    // 61 bytes long and still comes back uncut.
    const struct {
        const char* label;
        std::string base;
        std::string name;
    } cases[] = {
        {"short", "Alpha", "Alpha" + suffix},
        {"56 characters", repeat("a", 56), repeat("a", 56) + suffix},
        {"56 characters after leading white space", "\u3000 " + repeat("a", 56),
         "\u3000 " + repeat("a", 56) + suffix},
        {"57 characters", repeat("a", 57), repeat("a", 56) + suffix},
        {"57 characters, leading white space dropped", "  " + repeat("a", 57),
         repeat("a", 56) + suffix},
        {"white space before the cut", repeat("a", 50) + "\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0b",
         repeat("a", 50) + suffix},
        {"not UTF-8 is left to the validation", repeat("a", 60) + "\xff",
         repeat("a", 60) + "\xff" + suffix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(name_with_suffix(c.base, suffix), c.name);
    }
}

// The suffix is the program's own text and must read as written: whatever override,
// embedding or isolate the kept base leaves open is closed before it, and the closing
// marks count against the 64 characters like any other.
TEST(NameWithSuffix, ClosesWhatTheKeptBaseLeavesOpen) {
    // Ten characters here leave 54 for the base together with any closing marks added to it.
    const std::string suffix = " \u2014 import\u00e9";  // 10 characters
    // Unicode pairs these marks: PDF ends an override or embedding, PDI ends an isolate. The
    // expected names depend on each opener getting its own kind of closer.
    const std::string rlo = "\u202E", pdf = "\u202C", rli = "\u2067", pdi = "\u2069";
    // An override with 62 letters and its PDF fills 64 characters. Cut to 54 it becomes the
    // opener, 52 letters and a new PDF. An override inside an isolate needs just one closer, since
    // PDI also ends what was opened within the isolate: 2 + 51 + 1 = 54. The reverse nesting needs
    // both closers, in inner to outer order: 2 + 50 + 2 = 54. An opener that would land on the
    // 54th place has no room for its closer, so it is dropped and 53 letters remain.
    const struct {
        const char* label;
        std::string base;
        std::string name;
    } cases[] = {
        {"open override, no cut", rlo + "abc", rlo + "abc" + pdf + suffix},
        {"open isolate, no cut", rli + "abc", rli + "abc" + pdi + suffix},
        {"already closed, no cut", rlo + "abc" + pdf + "d", rlo + "abc" + pdf + "d" + suffix},
        {"closed override at the limit, cut inside it", rlo + repeat("a", 62) + pdf,
         rlo + repeat("a", 52) + pdf + suffix},
        {"closed isolate at the limit, cut inside it", rli + repeat("a", 62) + pdi,
         rli + repeat("a", 52) + pdi + suffix},
        {"override inside an isolate, cut inside both", rli + rlo + repeat("a", 60) + pdf + pdi,
         rli + rlo + repeat("a", 51) + pdi + suffix},
        {"isolate inside an override, cut inside both", rlo + rli + repeat("a", 60) + pdi + pdf,
         rlo + rli + repeat("a", 50) + pdi + pdf + suffix},
        {"closed before the cut", rlo + "ab" + pdf + repeat("c", 60),
         rlo + "ab" + pdf + repeat("c", 50) + suffix},
        {"an opening mark right at the cut is dropped, not closed",
         repeat("a", 53) + rlo + repeat("b", 10), repeat("a", 53) + suffix},
        {"white space the cut leaves before the closing mark", rlo + repeat("a", 51) + "  bbbbbbbb",
         rlo + repeat("a", 51) + pdf + suffix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = name_with_suffix(c.base, suffix);
        EXPECT_EQ(name, c.name);
        // Beyond the exact text, the result has to pass the real validation, so closing marks may
        // neither exceed the limit nor count as forbidden characters.
        EXPECT_LE(code_point_count(name), kMaxNameCharacters);
        EXPECT_TRUE(validate_profile_input(input_named(name)).has_value());
    }
}

// ---- validation ----

struct ValidationCase {
    // The label feeds SCOPED_TRACE, so a failing row of the table can be told from the others.
    std::string label;
    ProfileInput input;
    const char* error;  // nullptr: accepted
};

// A case that sets only the build has to pass std::nullopt for the pure mode, because the
// arguments go by position.
ProfileInput with(std::string name, std::optional<std::uint8_t> pure = std::nullopt,
                  std::optional<std::uint32_t> build = std::nullopt) {
    ProfileInput input = input_named(std::move(name));
    input.pure_mode = pure;
    input.game_build = build;
    return input;
}

TEST(ValidateProfileInput, Table) {
    // Length is counted in characters after trimming: 64 four-byte characters pass at 256 bytes,
    // while 65 plain letters fail. The NUL case gives its length explicitly, as the constructor
    // taking a bare pointer would stop at the NUL and leave "a". A tab is trimmed at the ends but
    // forbidden inside, whereas U+00A0 is trimmed at the ends and allowed inside. Pure mode runs
    // from 0 to 2 and the build from 1000 to 99999, each tested on both sides of its limits. The
    // last three rows break two or more rules at once and fix the order: length, characters, pure
    // mode, build.
    std::vector<ValidationCase> cases = {
        {"trimmed name", with("  Mon Profil  "), nullptr},
        {"64 characters", with(repeat("a", 64)), nullptr},
        {"65 characters", with(repeat("a", 65)), kNameLength},
        {"64 two-byte characters", with(repeat("\u00e9", 64)), nullptr},
        {"65 two-byte characters", with(repeat("\u00e9", 65)), kNameLength},
        {"64 four-byte characters", with(repeat("\U0001F600", 64)), nullptr},
        {"64 characters inside white space", with("\u3000 " + repeat("a", 64) + "\t"), nullptr},
        {"empty", with(""), kNameLength},
        {"spaces only", with("    "), kNameLength},
        {"Unicode white space only", with("\t\u00a0\u3000\u0085\n"), kNameLength},
        {"underscore", with("a_b"), nullptr},
        {"tab inside", with("a\tb"), kNameForbiddenCharacter},
        {"tab at the ends", with("\tab\t"), nullptr},
        {"NUL inside", with(std::string("a\0b", 3)), kNameForbiddenCharacter},
        {"DEL inside", with("a\u007fb"), kNameForbiddenCharacter},
        {"U+0085 inside", with("a\u0085b"), kNameForbiddenCharacter},
        {"U+009F inside", with("a\u009fb"), kNameForbiddenCharacter},
        {"U+00A0 inside", with("a\u00a0b"), nullptr},
        {"not UTF-8", with("a\xFF"), kNameForbiddenCharacter},
        {"pure mode 0", with("P", 0), nullptr},
        {"pure mode 2", with("P", 2), nullptr},
        {"pure mode 3", with("P", 3), kPureModeInvalid},
        {"pure mode 255", with("P", 255), kPureModeInvalid},
        {"build 1000", with("P", std::nullopt, 1000), nullptr},
        {"build 99999", with("P", std::nullopt, 99999), nullptr},
        {"build 999", with("P", std::nullopt, 999), kGameBuildInvalid},
        {"build 100000", with("P", std::nullopt, 100000), kGameBuildInvalid},
        {"build 0", with("P", std::nullopt, 0), kGameBuildInvalid},
        // the order of refusals
        {"too long and forbidden", with(repeat("a", 64) + "/"), kNameLength},
        {"forbidden and bad pure mode", with("a:b", 3, 1), kNameForbiddenCharacter},
        {"bad pure mode and bad build", with("P", 3, 1), kPureModeInvalid},
    };
    // Each character gets its own case between two letters, so a failure names the one that
    // slipped through.
    for (char c : std::string("\\/*:?\"<>|")) {
        cases.push_back({std::string("forbidden ") + c, with(std::string("a") + c + "b"),
                         kNameForbiddenCharacter});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Status status = validate_profile_input(c.input);
        if (c.error == nullptr) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // read from a success.
            EXPECT_TRUE(status.has_value()) << debug_text(status.error());
        } else {
            ASSERT_FALSE(status.has_value());
            // The whole error is compared, so its kind has to be validation as well as its text
            // being the expected constant.
            EXPECT_EQ(status.error(), AppError::validation(c.error));
        }
    }
}

// ---- slugs ----

TEST(Slugs, BasesFromNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Mon Profil  ", "mon-profil"},
        {"\u00c9quipe RP #2", "quipe-rp-2"},  // É lowers to é, not ASCII
        {"\u0130zmir", "i-zmir"},             // İ lowers to i and a combining dot
        {"a_b", "a-b"},
        {"ABC--def  9", "abc-def-9"},
        {"\u212Aelvin", "kelvin"},  // the Kelvin sign lowers to an ASCII k
        {"Caf\u00e9 \u00e0 Paris", "caf-paris"},
    };
    for (const auto& [name, base] : cases) {
        EXPECT_EQ(profile_slug_base(name), base) << name;
    }
    // One output character per character of the lower-cased text.
    EXPECT_EQ(slugify("\u0130zmir"), "i-zmir");
    EXPECT_EQ(slugify(" A\u00e9\U0001F600"), "-a--");

    // These names have no ASCII letter or digit even after lower-casing, so nothing would remain
    // of the slug. The fallback is then matched by shape: "profil-" and eight lower-case
    // hexadecimal digits.
    const std::regex fallback("profil-[0-9a-f]{8}");
    for (const char* name : {"\u65e5\u672c", "---", "\u00df", "\u00e9\u00e8"}) {
        EXPECT_TRUE(std::regex_match(profile_slug_base(name), fallback))
            << name << " gave " << profile_slug_base(name);
    }
}

TEST(Slugs, UniqueSlugTakesTheFirstFreeSuffix) {
    proftest::Workspace w;
    // With no rows the base itself is free, so no number is added.
    EXPECT_EQ(ok(unique_profile_slug(w.db(), "test")), "test");
    // The rows leave a gap on purpose: "test", "test-1" and "test-3" are held, so the search has
    // to stop at 2 and not go on from the highest number.
    w.exec(
        "INSERT INTO profiles (id, name, slug, created_at, updated_at) VALUES "
        "('1', 'a', 'test', 't', 't'), ('2', 'b', 'test-1', 't', 't'), "
        "('3', 'c', 'test-3', 't', 't'), ('4', 'd', 'Test-2', 't', 't')");
    // Exact comparison: "Test-2" does not hold "test-2".
    EXPECT_EQ(ok(unique_profile_slug(w.db(), "test")), "test-2");

    // Every candidate taken: test-4 to test-9999 join the ones above.
    w.exec(
        "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
        "INSERT INTO profiles (id, name, slug, created_at, updated_at) "
        "SELECT 'x' || i, 'x', 'test-' || i, 't', 't' FROM n WHERE i <> 3");
    // The search ends at test-9999 and then reports an error. The query skips i = 3 because row 3
    // already holds "test-3", and a second copy would break the UNIQUE slug.
    EXPECT_EQ(err(unique_profile_slug(w.db(), "test")), AppError::validation(kNoUniqueSlug));
    // All the stored slugs begin with "tes", yet it is free: whole slugs are compared, not
    // prefixes.
    EXPECT_EQ(ok(unique_profile_slug(w.db(), "tes")), "tes");
}

}  // namespace
}  // namespace tarvels
