// The strict JSON reader and the records read from outside text: settings, a profile's
// input, a companion's input and a profile archive's manifest.
//
// Properties: what the strict reader accepts writes back (compact and pretty) to a text it
// accepts again as the same value; a record read from an object reads the same from the
// array of its values in field order; settings and manifests read back equal from what
// their writers make of them.
#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "archives/archive_manifest.h"
#include "companions/companions.h"
#include "fuzz_check.h"
#include "profiles/profile_input.h"
#include "settings/settings.h"
#include "support/json.h"

namespace {

using nlohmann::ordered_json;
using namespace tarvels;

template <std::size_t N>
ordered_json positional(const ordered_json& object, const std::array<std::string_view, N>& fields) {
    ordered_json values = ordered_json::array();
    for (std::string_view key : fields) {
        auto it = object.find(std::string(key));
        values.push_back(it == object.end() ? ordered_json(nullptr) : *it);
    }
    return values;
}

void check_round_trip(const ordered_json& value) {
    for (bool pretty : {false, true}) {
        auto text = pretty ? dump_pretty(value) : dump_compact(value);
        // The reader only accepts valid UTF-8, so the writer cannot refuse what it read.
        FUZZ_CHECK(text.has_value());
        auto again = parse_strict(*text);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == value);
    }
}

void check_settings(const ordered_json& value) {
    auto settings = read_settings(value);
    if (!settings) return;
    auto text = settings_text(*settings);
    FUZZ_CHECK(text.has_value());
    auto again = parse_settings(*text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *settings);
    if (value.is_object()) {
        static constexpr std::array<std::string_view, 7> kFields = {
            "setupComplete",  "fivemExecutable", "fivemDataDirectory", "gtaDirectory",
            "visualPackRoot", "language",        "cachePolicy"};
        auto by_position = read_settings(positional(value, kFields));
        FUZZ_CHECK(by_position.has_value());
        FUZZ_CHECK(*by_position == *settings);
    }
}

void check_profile_input(const ordered_json& value) {
    auto input = read_profile_input(value);
    if (!input) return;
    (void)validate_profile_input(*input);
    if (value.is_object()) {
        static constexpr std::array<std::string_view, 8> kFields = {
            "name",     "notes",     "serverLabel",   "serverTarget",
            "pureMode", "gameBuild", "restorePolicy", "favorite"};
        auto by_position = read_profile_input(positional(value, kFields));
        FUZZ_CHECK(by_position.has_value());
        FUZZ_CHECK(*by_position == *input);
    }
}

void check_companion_input(const ordered_json& value) {
    auto input = read_companion_input(value);
    if (!input) return;
    if (value.is_object()) {
        static constexpr std::array<std::string_view, 4> kFields = {"executablePath", "arguments",
                                                                    "workingDirectory", "behavior"};
        auto by_position = read_companion_input(positional(value, kFields));
        FUZZ_CHECK(by_position.has_value());
        FUZZ_CHECK(*by_position == *input);
    }
}

void check_manifest(std::string_view text) {
    auto manifest = archives::read_archive_manifest(text);
    if (!manifest) return;
    (void)archives::validate_archive_manifest(*manifest);
    auto written = archives::write_archive_manifest(*manifest);
    FUZZ_CHECK(written.has_value());
    auto again = archives::read_archive_manifest(*written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tarvels::fuzz::as_text(data, size);
    check_manifest(text);
    auto value = parse_strict(text);
    if (!value) return 0;
    check_round_trip(*value);
    check_settings(*value);
    check_profile_input(*value);
    check_companion_input(*value);
    return 0;
}
