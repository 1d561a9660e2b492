// The archive manifest: its exact text, the reading rules, the validation, and which
// component gives the CitizenFX reference.
#include "archives/archive_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvels::archives {
namespace {

// Checks the archive manifest as text and as a value: writing it, reading it back, validating it,
// and choosing the CitizenFX reference from a profile's components. Reading and validation are
// separate steps with separate errors: text with the wrong shape or types fails as Serialization,
// while a well-formed manifest with unacceptable contents fails validation as an import error.
// full_manifest() is the valid value that the writing, round-trip and validation tests start from,
// and manifest_with() builds the raw text for the reading tests.
const std::string kHash(64, 'a');

// Fills every optional field, and the name carries a quote, an accented letter and a slash to
// exercise escaping. The schema version and product are left to their defaults. The archive path
// has to be "objects/" followed by the very same hash, or validation refuses the manifest.
ArchiveManifest full_manifest() {
    return ArchiveManifest{
        .profile = {.name = "Alpha \"RP\" é/",
                    .server_label = "Serveur",
                    .server_target = "cfx.re/join/abc123",
                    .pure_mode = 1,
                    .game_build = 3095,
                    .restore_policy = RestorePolicy::KeepProfile,
                    .favorite = true},
        .citizenfx = PortableCitizenFx{kHash, 12, "objects/" + kHash},
    };
}

// The whole text is compared, so indentation, key order and the absence of a final newline all
// count. In the name only the quotes are escaped; the accented letter and the slash are written as
// they are.
TEST(ArchiveManifestText, IsPrettyWithEveryKeyInItsOrder) {
    EXPECT_EQ(*write_archive_manifest(full_manifest()),
              "{\n"
              "  \"schemaVersion\": 1,\n"
              "  \"product\": \"Tarvels\",\n"
              "  \"profile\": {\n"
              "    \"name\": \"Alpha \\\"RP\\\" é/\",\n"
              "    \"serverLabel\": \"Serveur\",\n"
              "    \"serverTarget\": \"cfx.re/join/abc123\",\n"
              "    \"pureMode\": 1,\n"
              "    \"gameBuild\": 3095,\n"
              "    \"restorePolicy\": \"keep_profile\",\n"
              "    \"favorite\": true\n"
              "  },\n"
              "  \"citizenfx\": {\n"
              "    \"objectHash\": \"" +
                  kHash +
                  "\",\n"
                  "    \"entryCount\": 12,\n"
                  "    \"archivePath\": \"objects/" +
                  kHash +
                  "\"\n"
                  "  }\n"
                  "}");

    // Absent values are written as null and their keys stay, so the set of profile keys does not
    // depend on what the profile holds.
    const ArchiveManifest bare{.profile = {.name = "B"}};
    EXPECT_EQ(*write_archive_manifest(bare),
              "{\n"
              "  \"schemaVersion\": 1,\n"
              "  \"product\": \"Tarvels\",\n"
              "  \"profile\": {\n"
              "    \"name\": \"B\",\n"
              "    \"serverLabel\": null,\n"
              "    \"serverTarget\": null,\n"
              "    \"pureMode\": null,\n"
              "    \"gameBuild\": null,\n"
              "    \"restorePolicy\": \"ask_after_exit\",\n"
              "    \"favorite\": false\n"
              "  },\n"
              "  \"citizenfx\": null\n"
              "}");
}

// The byte 0xFF occurs nowhere in valid UTF-8. The writer has to return an error, neither letting
// an exception out nor replacing the byte.
TEST(ArchiveManifestText, ANameThatIsNotUtf8CannotBeWritten) {
    ArchiveManifest m{.profile = {.name = "\xff"}};
    auto text = write_archive_manifest(m);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ErrorKind::Serialization);
}

TEST(ArchiveManifestReading, ReadsBackWhatWasWritten) {
    const ArchiveManifest m = full_manifest();
    EXPECT_EQ(*read_archive_manifest(*write_archive_manifest(m)), m);
}

// The first argument lands inside the profile object, the second after it at the top level. Each
// non-empty piece must bring its own leading comma; two empty strings give the smallest manifest
// used here that can be read.
std::string manifest_with(const std::string& profile_extra, const std::string& tail) {
    return R"({"schemaVersion": 1, "product": "Tarvels", "profile": {"name": "A",
        "restorePolicy": "ask_after_exit", "favorite": false)" +
           profile_extra + "}" + tail + "}";
}

TEST(ArchiveManifestReading, SkipsUnknownKeysAndTakesAMissingCitizenFxAsNone) {
    const std::string texts[] = {
        manifest_with("", ""),
        manifest_with("", R"(, "citizenfx": null)"),
        manifest_with(R"(, "notes": {"deep": [1, 2]})", R"(, "extra": true)"),
    };
    for (const auto& text : texts) {
        auto m = read_archive_manifest(text);
        ASSERT_TRUE(m) << text << "\n" << m.error().text;
        EXPECT_EQ(m->citizenfx, std::nullopt);
        EXPECT_EQ(m->profile.name, "A");
        EXPECT_EQ(m->profile.server_label, std::nullopt);
    }
    // The narrower rules on the pure mode belong to profile creation, not to reading.
    EXPECT_EQ(read_archive_manifest(manifest_with(R"(, "pureMode": 3)", ""))->profile.pure_mode, 3);
}

TEST(ArchiveManifestReading, RefusesTheWholeManifestAsUnreadable) {
    // Numbers are refused when out of range or not integers: 4294967296 is 2^32, one past the
    // largest unsigned 32-bit value, and 1.0 is refused although it is whole. A nullable field may
    // be missing, but restorePolicy may not, nor may entryCount once citizenfx is an object. A
    // repeated key is an error even where its second value would be fine alone, and so are a byte
    // order mark and anything after the closing brace.
    const std::string texts[] = {
        manifest_with(R"(, "pureMode": 300)", ""),
        manifest_with(R"(, "gameBuild": -1)", ""),
        manifest_with(R"(, "gameBuild": 4294967296)", ""),
        manifest_with(R"(, "pureMode": 1.0)", ""),
        manifest_with(R"(, "restorePolicy": "Keep_Profile")", ""),
        manifest_with(R"(, "name": "again")", ""),  // a key twice
        manifest_with("", R"(, "citizenfx": {"objectHash": "a", "archivePath": "objects/a"})"),
        manifest_with(
            "", R"(, "citizenfx": {"objectHash": "a", "entryCount": -1, "archivePath": "x"})"),
        manifest_with("", R"(, "schemaVersion": 2)"),  // a key twice at the top
        manifest_with("", "") + " x",
        R"({"schemaVersion": 4294967296, "product": "Tarvels", "profile": {"name": "A",
            "restorePolicy": "ask_after_exit", "favorite": false}})",
        R"({"schemaVersion": 1, "product": "Tarvels"})",
        R"({"schemaVersion": 1, "product": "Tarvels", "profile": {"name": "A", "favorite": false}})",
        R"({"schemaVersion": 1, "product": "Tarvels", "profile": {"name": null,
            "restorePolicy": "ask_after_exit", "favorite": false}})",
        "\xEF\xBB\xBF" + manifest_with("", ""),
        "[",
    };
    for (const auto& text : texts) {
        auto m = read_archive_manifest(text);
        ASSERT_FALSE(m) << text;
        EXPECT_EQ(m.error().kind, ErrorKind::Serialization) << text;
    }
}

TEST(ArchiveManifestValidation, ChecksCompatibilityNameAndReferenceInThatOrder) {
    const std::string upper(64, 'A');
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture and each builds the
        // values it needs.
        void (*change)(ArchiveManifest&);
        const char* message;  // nullptr: valid
    };
    // Most rows break a single rule, so the expected message can only come from that rule. Name
    // length is counted in characters, before any trimming: 60 letters and 5 spaces make 65 and
    // are refused, while 64 accented letters pass although they take 128 bytes.
    const Case cases[] = {
        {"as written", [](ArchiveManifest&) {}, nullptr},
        {"schema 2", [](ArchiveManifest& m) { m.schema_version = 2; }, kArchiveIncompatible},
        {"product case", [](ArchiveManifest& m) { m.product = "tarvels"; }, kArchiveIncompatible},
        {"incompatible before a bad name",
         [](ArchiveManifest& m) {
             // Both the product and the name are wrong here; the incompatibility must be the one
             // reported.
             m.product = "X";
             m.profile.name = "";
         },
         kArchiveIncompatible},
        {"blank name", [](ArchiveManifest& m) { m.profile.name = " \t\u3000"; },
         kArchiveProfileNameInvalid},
        {"64 characters", [](ArchiveManifest& m) { m.profile.name = std::string(64, 'n'); },
         nullptr},
        {"65 characters", [](ArchiveManifest& m) { m.profile.name = std::string(65, 'n'); },
         kArchiveProfileNameInvalid},
        {"60 letters and 5 spaces",
         [](ArchiveManifest& m) { m.profile.name = std::string(60, 'n') + "     "; },
         kArchiveProfileNameInvalid},
        {"64 accented letters",
         [](ArchiveManifest& m) {
             m.profile.name.clear();
             for (int i = 0; i < 64; ++i) m.profile.name += "é";
         },
         nullptr},
        {"no CitizenFX", [](ArchiveManifest& m) { m.citizenfx.reset(); }, nullptr},
        {"upper-case hash and path",
         [](ArchiveManifest& m) {
             // Upper-case digits are accepted as long as the path repeats them exactly. The next
             // row changes the case of the path alone and is refused, so the comparison is
             // case-sensitive.
             m.citizenfx->object_hash = std::string(64, 'A');
             m.citizenfx->archive_path = "objects/" + std::string(64, 'A');
         },
         nullptr},
        {"path in other case",
         [](ArchiveManifest& m) { m.citizenfx->archive_path = "objects/" + std::string(64, 'A'); },
         kArchiveCitizenFxInvalid},
        {"other prefix",
         [](ArchiveManifest& m) {
             m.citizenfx->archive_path = "object/" + m.citizenfx->object_hash;
         },
         kArchiveCitizenFxInvalid},
        {"trailing slash", [](ArchiveManifest& m) { m.citizenfx->archive_path += "/"; },
         kArchiveCitizenFxInvalid},
        {"63 digits",
         [](ArchiveManifest& m) {
             // Shortened on both sides, so the path still matches the hash and only the length of
             // 63 is wrong.
             m.citizenfx->object_hash.pop_back();
             m.citizenfx->archive_path.pop_back();
         },
         kArchiveCitizenFxInvalid},
        {"not hexadecimal",
         [](ArchiveManifest& m) {
             // The length stays 64 and the path still matches, which leaves the letter g as the
             // only reason to refuse.
             m.citizenfx->object_hash.back() = 'g';
             m.citizenfx->archive_path.back() = 'g';
         },
         kArchiveCitizenFxInvalid},
        {"climbing path",
         [](ArchiveManifest& m) {
             // The path agrees with the hash, so comparing the two would let it through. The check
             // on the hash itself is what keeps the parent-folder steps out of the path.
             m.citizenfx->object_hash =
                 "../../../../../../../../../../../../../../../../../../../../../x";
             m.citizenfx->archive_path = "objects/" + m.citizenfx->object_hash;
         },
         kArchiveCitizenFxInvalid},
    };
    for (const auto& c : cases) {
        // A fresh manifest for each row, so no change carries over to the next.
        ArchiveManifest m = full_manifest();
        c.change(m);
        auto valid = validate_archive_manifest(m);
        if (c.message == nullptr) {
            EXPECT_TRUE(valid) << c.what << ": " << valid.error().text;
        } else {
            // Stops the test when a bad manifest is accepted, because the error read next exists
            // only on failure.
            ASSERT_FALSE(valid) << c.what;
            EXPECT_EQ(valid.error(), AppError::import(c.message)) << c.what;
        }
    }
}

// The id is derived from the kind, so two components of one kind would share it. Enabled and ready
// are the defaults; the tests override them to show that neither matters to the choice.
ProfileComponent component(std::string kind, ComponentConfiguration configuration,
                           bool enabled = true, std::string status = "ready") {
    return ProfileComponent{
        "id-" + kind, "p", kind, enabled, status, std::nullopt, std::move(configuration)};
}

TEST(PortableCitizenFx, ComesFromTheFirstCapturedOrImportedConfiguration) {
    // Two different hashes, so the result shows which component it was taken from.
    const std::string h1(64, '1'), h2(64, '2');
    const auto pack = component("visual_pack", {VisualPackConfiguration{"pack"}});
    // The trailing false disables this component. Of its configuration only the hash and the entry
    // count reach the reference; the folder and file name stay behind.
    const auto captured =
        component("citizenfx", {CitizenFxConfiguration{"/fivem", "CitizenFX.ini", h1, 7}}, false);
    const auto imported =
        component("citizenfx", {ImportedCitizenFxConfiguration{h2, 3}}, true, "unavailable");

    // No components, or none with a CitizenFX configuration, gives no reference and is not an
    // error.
    EXPECT_EQ(portable_citizenfx_of({}), std::nullopt);
    EXPECT_EQ(portable_citizenfx_of({pack}), std::nullopt);
    // Disabled or unavailable, it travels all the same.
    EXPECT_EQ(portable_citizenfx_of({captured, pack}), (PortableCitizenFx{h1, 7, "objects/" + h1}));
    // The pack comes first here and is passed over, so the reference does not depend on the
    // component's place in the list.
    EXPECT_EQ(portable_citizenfx_of({pack, imported}), (PortableCitizenFx{h2, 3, "objects/" + h2}));
}

}  // namespace
}  // namespace tarvels::archives
