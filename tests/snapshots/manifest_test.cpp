// The manifest's exact bytes, its entry order, the stateHash seal and the reading rules.
#include "snapshots/manifest.h"

#include <gtest/gtest.h>

#include "lib/digest.h"
#include "store_fixture.h"

namespace tarvels {
namespace {

using snaptest::err;
using snaptest::ok;

// Checks the snapshot manifest in both directions: serialize_manifest must give exact bytes, and
// parse_manifest must turn them back into an equal value. compute_state_hash makes a seal from the
// entries alone, so the fields around them may change without breaking it. The byte, seal and
// reading tests start from sample(), and edited() alters its serialized text to make input for the
// parser. The order test builds its own entries, because order is part of what the seal covers.
const std::string kHash(64, 'a');

SnapshotManifest sample() {
    SnapshotManifest m;
    m.id = "0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f";
    m.kind = SnapshotKind::PreLaunchRecovery;
    m.created_at = "2026-12-14T08:05:03+00:00";
    m.reason = "État avant application du profil";
    // One entry for a file that was there and one for a file that was not, which has no hash and
    // size 0. The second path mixes a quote, a backslash, a tab, a control byte and an accented
    // letter, so the golden text covers each way a character is written.
    m.entries = {
        {"/games/FiveM.app", "a/b", true, kHash, 5},
        {"/games/FiveM.app", "q\"\\\t\x01/é", false, std::nullopt, 0},
    };
    // The total is the sum over the entries, here 5 + 0.
    m.size_bytes = 5;
    // Computed last, since the seal is taken from the entries as they stand at this moment.
    m.state_hash = ok(compute_state_hash(m.entries));
    return m;
}

TEST(Manifest, GoldenBytesAndStateHash) {
    const SnapshotManifest m = sample();
    const std::string compact =
        R"([{"approvedRoot":"/games/FiveM.app","relativePath":"a/b","existed":true,)"
        R"("objectHash":")" +
        kHash +
        R"(","sizeBytes":5},)"
        R"({"approvedRoot":"/games/FiveM.app","relativePath":"q\"\\\t\u0001/é","existed":false,)"
        R"("objectHash":null,"sizeBytes":0}])";
    EXPECT_EQ(m.state_hash, sha256_hex(compact));

    // The file form is indented by two spaces and ends at the closing brace without a newline. An
    // absent profileId or objectHash is written as null, not left out.
    const std::string expected =
        "{\n"
        "  \"schemaVersion\": 1,\n"
        "  \"id\": \"0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f\",\n"
        "  \"profileId\": null,\n"
        "  \"kind\": \"pre_launch_recovery\",\n"
        "  \"createdAt\": \"2026-12-14T08:05:03+00:00\",\n"
        "  \"reason\": \"État avant application du profil\",\n"
        "  \"stateHash\": \"" +
        m.state_hash +
        "\",\n"
        "  \"sizeBytes\": 5,\n"
        "  \"entries\": [\n"
        "    {\n"
        "      \"approvedRoot\": \"/games/FiveM.app\",\n"
        "      \"relativePath\": \"a/b\",\n"
        "      \"existed\": true,\n"
        "      \"objectHash\": \"" +
        kHash +
        "\",\n"
        "      \"sizeBytes\": 5\n"
        "    },\n"
        "    {\n"
        "      \"approvedRoot\": \"/games/FiveM.app\",\n"
        "      \"relativePath\": \"q\\\"\\\\\\t\\u0001/é\",\n"
        "      \"existed\": false,\n"
        "      \"objectHash\": null,\n"
        "      \"sizeBytes\": 0\n"
        "    }\n"
        "  ]\n"
        "}";
    const std::string bytes = ok(serialize_manifest(m));
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(ok(parse_manifest(bytes)), m);
}

TEST(Manifest, PathOrderIsComponentWise) {
    // A name that leads another sorts first: "a/b" (two names) before "a b" (one name).
    EXPECT_TRUE(compare_paths("a/b", "a b") < 0);
    // A path sorts before whatever lies below it.
    EXPECT_TRUE(compare_paths("a", "a/b") < 0);
    EXPECT_TRUE(compare_paths("/x", "a") < 0);  // a root before any name
    // Doubled slashes, "." components and a trailing slash do not make a different path.
    EXPECT_TRUE(same_path("a//./b/", "a/b"));
    EXPECT_TRUE(compare_paths("B", "a") < 0);         // bytes, case counts
    EXPECT_TRUE(compare_paths("a", "\xc3\xa9") < 0);  // unsigned bytes

    // The root is compared first, then the relative path. The sizes 1 and 2 only mark which of the
    // two equal entries came first, and the sorted order is a/b (1), a/b (2), "a b", then the /r2
    // entry.
    std::vector<SnapshotEntry> entries = {{"/r2", "a", false, std::nullopt, 0},
                                          {"/r1", "a b", false, std::nullopt, 0},
                                          {"/r1", "a/b", false, std::nullopt, 1},
                                          {"/r1", "a/b", false, std::nullopt, 2}};
    sort_entries(entries);
    EXPECT_EQ(entries[0].relative_path, "a/b");
    EXPECT_EQ(entries[0].size_bytes, 1u);  // stable: equal keys keep their order
    EXPECT_EQ(entries[1].size_bytes, 2u);
    EXPECT_EQ(entries[2].relative_path, "a b");
    EXPECT_EQ(entries[3].approved_root, "/r2");
}

TEST(Manifest, StateHashSealsEntriesOnly) {
    SnapshotManifest m = sample();
    const std::string seal = m.state_hash;
    m.reason = "autre";
    m.created_at = "2030-01-01T00:00:00+00:00";
    m.kind = SnapshotKind::Manual;
    m.size_bytes = 99;
    EXPECT_EQ(ok(compute_state_hash(m.entries)), seal);
    // The same entries in another order give another seal, so entries have to be in their final
    // order before they are sealed.
    std::swap(m.entries[0], m.entries[1]);
    EXPECT_NE(ok(compute_state_hash(m.entries)), seal);
}

TEST(Manifest, UnwritablePathIsASerializationError) {
    SnapshotManifest m = sample();
    // Byte 0xff never occurs in valid UTF-8, so no JSON text can hold this path. Both functions
    // must return an error instead of writing altered bytes.
    m.entries[0].relative_path = std::string("bad\xff");
    EXPECT_EQ(err(compute_state_hash(m.entries)).kind, ErrorKind::Serialization);
    EXPECT_EQ(err(serialize_manifest(m)).kind, ErrorKind::Serialization);
}

// Replaces the first occurrence of `from` in the sample's bytes.
std::string edited(std::string_view from, std::string_view to) {
    std::string bytes = ok(serialize_manifest(sample()));
    const auto at = bytes.find(from);
    // Without this, a case whose text no longer matches would test the unedited sample and might
    // still pass.
    if (at == std::string::npos) throw std::runtime_error("no such text");
    // Only the first match changes: "sizeBytes": 5, is the manifest's total, not the entry's size.
    // A line break followed directly by a brace occurs only at the very end, as the inner braces
    // are indented.
    return bytes.replace(at, from.size(), to);
}

TEST(Manifest, ReadingRules) {
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    // The first six texts must read: unknown keys are ignored, and the two nullable fields may be
    // missing. The others must fail on a repeated key, a wrong type, a number out of range
    // (4294967296 is 2^32), a missing required key or bytes around the document.
    const Case cases[] = {
        {"extra top-level key", edited("\"id\"", "\"x\": [1, {}],\n  \"id\""), true},
        {"extra entry key", edited("\"existed\": true", "\"note\": null, \"existed\": true"), true},
        {"objectHash absent", edited(",\n      \"objectHash\": null", ""), true},
        {"profileId absent", edited("\n  \"profileId\": null,", ""), true},
        {"kind manual", edited("pre_launch_recovery", "manual"), true},
        {"trailing white space", edited("\n}", "\n}\n \t\r\n"), true},
        {"kind Manual", edited("pre_launch_recovery", "Manual"), false},
        {"kind unknown", edited("pre_launch_recovery", "other"), false},
        {"duplicate key", edited("\"id\"", "\"reason\": \"x\",\n  \"id\""), false},
        {"reason null", edited("\"État avant application du profil\"", "null"), false},
        {"existed as text", edited("\"existed\": true", "\"existed\": \"true\""), false},
        {"negative size", edited("\"sizeBytes\": 5,", "\"sizeBytes\": -5,"), false},
        {"fractional version", edited("\"schemaVersion\": 1", "\"schemaVersion\": 1.0"), false},
        {"version above 32 bits", edited("\"schemaVersion\": 1", "\"schemaVersion\": 4294967296"),
         false},
        {"missing entries", edited("\"entries\"", "\"entriez\""), false},
        {"trailing text", edited("\n}", "\n}{}"), false},
        {"byte-order mark", "\xEF\xBB\xBF" + ok(serialize_manifest(sample())), false},
    };
    for (const Case& c : cases) {
        auto parsed = parse_manifest(c.text);
        EXPECT_EQ(parsed.has_value(), c.reads) << c.name;
        if (!parsed) {
            // Each refusal has the same error kind, whichever rule was broken.
            EXPECT_EQ(parsed.error().kind, ErrorKind::Serialization) << c.name;
        }
    }
    // Extra keys change nothing: the entries still hash to the stored seal.
    auto extra = ok(parse_manifest(edited("\"existed\": true", "\"note\": 1, \"existed\": true")));
    EXPECT_EQ(ok(compute_state_hash(extra.entries)), extra.state_hash);
}

}  // namespace
}  // namespace tarvels
