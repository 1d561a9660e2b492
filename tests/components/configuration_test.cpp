// The configuration record's exact stored text, and which stored texts read.
#include "components/configuration.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvels {
namespace {

// Holds the stored JSON form of a component configuration to exact text in both directions. One
// test compares written text with literals and reads the same text back to the original value, so
// the writer and the reader are tied to each other as well as to the bytes. The other tests take
// one direction alone: a value that the writer refuses, and hand-written texts that the reader
// accepts or refuses. The tests share nothing but this constant.
const std::string kObjectHash(64, 'a');

TEST(ComponentConfiguration, WritesCompactTextWithTypeFirstInFixedOrder) {
    struct Case {
        ComponentConfiguration configuration;
        std::string text;
    };
    // The count 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. A number that
    // passed through a double on its way would come back with other digits.
    const Case cases[] = {
        {{CitizenFxConfiguration{"/games/FiveM.app", "sub/CitizenFX.ini", kObjectHash, 3}},
         R"({"type":"citizen_fx","approved_root":"/games/FiveM.app",)"
         R"("relative_path":"sub/CitizenFX.ini","object_hash":")" +
             kObjectHash + R"(","entry_count":3})"},
        {{ImportedCitizenFxConfiguration{kObjectHash, 18446744073709551615ull}},
         R"({"type":"imported_citizen_fx","object_hash":")" + kObjectHash +
             R"(","entry_count":18446744073709551615})"},
        {{VisualPackConfiguration{"pack-1"}}, R"({"type":"visual_pack","pack_id":"pack-1"})"},
        // Paths are written as their text, non-ASCII as raw UTF-8.
        {{CitizenFxConfiguration{"/jeux/données \"FiveM\"", "CitizenFX.ini", kObjectHash, 0}},
         R"({"type":"citizen_fx","approved_root":"/jeux/données \"FiveM\"",)"
         R"("relative_path":"CitizenFX.ini","object_hash":")" +
             kObjectHash + R"(","entry_count":0})"},
    };
    for (const Case& c : cases) {
        auto text = configuration_text(c.configuration);
        // ASSERT leaves the test at once, so neither result is dereferenced after a failure.
        ASSERT_TRUE(text) << debug_text(text.error());
        EXPECT_EQ(*text, c.text);
        auto back = parse_configuration(*text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.configuration) << c.text;
    }
}

TEST(ComponentConfiguration, PathThatIsNotUtf8CannotBeWritten) {
    // The byte 0xFF occurs nowhere in valid UTF-8, so this root has no JSON string form.
    const ComponentConfiguration bad{
        CitizenFxConfiguration{"/games/\xff", "CitizenFX.ini", kObjectHash, 1}};
    auto text = configuration_text(bad);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ErrorKind::Serialization);
}

TEST(ComponentConfiguration, ReadsKeysInAnyOrderAndIgnoresOtherKeys) {
    auto read = parse_configuration(
        R"( {"entry_count":7,"note":{"x":[1]},"object_hash":"h","relative_path":"r",)"
        R"("approved_root":"/a","type":"citizen_fx"} )");
    // The nested object under "note" has to be skipped whole, and the spaces around the outer
    // object are no obstacle.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (ComponentConfiguration{CitizenFxConfiguration{"/a", "r", "h", 7}}));

    // A key of another variant is just another key.
    auto pack = parse_configuration(R"({"pack_id":"p","type":"visual_pack","entry_count":"x"})");
    ASSERT_TRUE(pack) << pack.error();
    EXPECT_EQ(*pack, (ComponentConfiguration{VisualPackConfiguration{"p"}}));
}

TEST(ComponentConfiguration, RefusesStoredTextsThatDoNotRead) {
    // The refused count 18446744073709551616 is 2^64, one above the largest value written in the
    // first test. 1.0 is refused for its form although its value is whole, and the text opening
    // with bytes EF BB BF is sound JSON after that byte order mark.
    const char* refused[] = {
        R"({"type":"imported_citizen_fx","object_hash":"h"})",                  // missing key
        R"({"type":"visual_pack","pack_id":"a","pack_id":"b"})",                // key twice
        R"({"type":"visual_pack","type":"visual_pack","pack_id":"a"})",         // tag twice
        R"({"type":"CITIZEN_FX","object_hash":"h","entry_count":1})",           // tag in capitals
        R"({"type":"VisualPack","pack_id":"a"})",                               // variant name
        R"({"type":"imported-citizen-fx","object_hash":"h","entry_count":1})",  // hyphens
        R"({"pack_id":"a"})",                                                   // no tag
        R"({"type":null,"pack_id":"a"})",                                       // tag not text
        R"({"type":"imported_citizen_fx","object_hash":"h","entry_count":-1})",
        R"({"type":"imported_citizen_fx","object_hash":"h","entry_count":1.0})",
        R"({"type":"imported_citizen_fx","object_hash":"h","entry_count":18446744073709551616})",
        R"({"type":"imported_citizen_fx","object_hash":"h","entry_count":"1"})",
        R"({"type":"visual_pack","pack_id":7})",
        R"({"type":"visual_pack","pack_id":"a"} x)",  // text after the value
        R"(["visual_pack","a"])",                     // not an object
        "\xEF\xBB\xBF{\"type\":\"visual_pack\",\"pack_id\":\"a\"}",
        "",
    };
    for (const char* text : refused) {
        // EXPECT rather than ASSERT lets the loop go on, so one run names every text that was
        // wrongly accepted.
        EXPECT_FALSE(parse_configuration(text)) << text;
    }
}

}  // namespace
}  // namespace tarvels
