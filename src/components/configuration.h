// The configuration of a profile component: a JSON record tagged by "type" whose other keys
// are lower case with underscores. It is stored as compact JSON text in the component's row
// and sent to the page inside the component.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "lib/error.h"

namespace tarvels {

// A captured CitizenFX.ini bound to its place inside FiveM's data folder.
struct CitizenFxConfiguration {
    std::filesystem::path approved_root;  // canonical FiveM data folder at capture time
    std::filesystem::path relative_path;  // the file, relative to approved_root
    std::string object_hash;              // object holding the file's bytes
    std::uint64_t entry_count = 0;        // distinct keys of the file
    bool operator==(const CitizenFxConfiguration&) const = default;
};
// A CitizenFX.ini that came with an imported archive and has no local place yet.
struct ImportedCitizenFxConfiguration {
    std::string object_hash;
    std::uint64_t entry_count = 0;
    bool operator==(const ImportedCitizenFxConfiguration&) const = default;
};
// The visual pack assigned to the profile.
struct VisualPackConfiguration {
    std::string pack_id;
    bool operator==(const VisualPackConfiguration&) const = default;
};

struct ComponentConfiguration {
    using CitizenFx = CitizenFxConfiguration;
    using ImportedCitizenFx = ImportedCitizenFxConfiguration;
    using VisualPack = VisualPackConfiguration;

    std::variant<CitizenFx, ImportedCitizenFx, VisualPack> value;

    bool operator==(const ComponentConfiguration&) const = default;

    // The variant's "type" text: "citizen_fx", "imported_citizen_fx" or "visual_pack".
    std::string_view type() const;
    const CitizenFx* citizen_fx() const { return std::get_if<CitizenFx>(&value); }
    const ImportedCitizenFx* imported_citizen_fx() const {
        return std::get_if<ImportedCitizenFx>(&value);
    }
    const VisualPack* visual_pack() const { return std::get_if<VisualPack>(&value); }
};

// The JSON object: "type" first, then the variant's keys in their fixed order. A path that
// is not valid UTF-8 cannot be written: Serialization.
Result<nlohmann::ordered_json> configuration_json(const ComponentConfiguration& configuration);
// The compact text stored in the row (no white space). Serialization on failure.
Result<std::string> configuration_text(const ComponentConfiguration& configuration);

// Reads a parsed value: an object holding "type" (one of the three names exactly) and every
// key of that variant, in any order; other keys are ignored. The error is an English text.
std::expected<ComponentConfiguration, std::string> read_configuration(
    const nlohmann::ordered_json& value);
// Parses the stored text strictly (one JSON value, no key twice, nothing after it but white
// space) and reads it.
std::expected<ComponentConfiguration, std::string> parse_configuration(std::string_view text);

}  // namespace tarvels
