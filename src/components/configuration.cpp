// Writing and strict reading of a component's configuration record.
#include "components/configuration.h"

#include <optional>

#include "support/json.h"
#include "support/path_text.h"

namespace tarvels {
namespace {

using Json = nlohmann::ordered_json;

// These tags are written into stored configurations and matched exactly on reading, so changing
// one makes the rows that carry it unreadable.
constexpr std::string_view kTypeCitizenFx = "citizen_fx";
constexpr std::string_view kTypeImportedCitizenFx = "imported_citizen_fx";
constexpr std::string_view kTypeVisualPack = "visual_pack";

// `key` serves only to name the field in the error. A path without a strict UTF-8 form is refused,
// not written in an altered form that would later name another file.
Result<std::string> path_text(const std::filesystem::path& path, std::string_view key) {
    std::optional<std::string> text = path_text_strict(path);
    if (!text) {
        return fail(AppError::serialization("`" + std::string(key) +
                                            "` is not valid UTF-8 and cannot be written"));
    }
    return std::move(*text);
}

}  // namespace

std::string_view ComponentConfiguration::type() const {
    // The cases follow the order of the variant's alternatives, so reordering those changes the
    // tags written. An alternative added at the end would fall into the default and be tagged
    // "visual_pack" until it gets its own case.
    switch (value.index()) {
        case 0:
            return kTypeCitizenFx;
        case 1:
            return kTypeImportedCitizenFx;
        default:
            return kTypeVisualPack;
    }
}

Result<Json> configuration_json(const ComponentConfiguration& configuration) {
    Json out = Json::object();
    // The tag is written for each alternative, since read_configuration uses it to choose which
    // fields to expect.
    out["type"] = std::string(configuration.type());
    if (const auto* c = configuration.citizen_fx()) {
        auto root = path_text(c->approved_root, "approved_root");
        if (!root) return fail(root.error());
        auto relative = path_text(c->relative_path, "relative_path");
        if (!relative) return fail(relative.error());
        out["approved_root"] = std::move(*root);
        out["relative_path"] = std::move(*relative);
        out["object_hash"] = c->object_hash;
        out["entry_count"] = c->entry_count;
    } else if (const auto* i = configuration.imported_citizen_fx()) {
        out["object_hash"] = i->object_hash;
        out["entry_count"] = i->entry_count;
    } else if (const auto* v = configuration.visual_pack()) {
        out["pack_id"] = v->pack_id;
    }
    return out;
}

Result<std::string> configuration_text(const ComponentConfiguration& configuration) {
    auto json = configuration_json(configuration);
    if (!json) return fail(json.error());
    auto text = dump_compact(*json);
    // Building the object and dumping it can fail separately; both failures reach the caller as
    // Serialization, so upsert_component can stop before it writes.
    if (!text) return fail(AppError::serialization(text.error()));
    return std::move(*text);
}

std::expected<ComponentConfiguration, std::string> read_configuration(const Json& value) {
    // A configuration is written as an object only; the positional form of other records
    // has no place for a tag.
    if (!value.is_object()) {
        return std::unexpected("invalid type: expected a configuration object");
    }
    std::string type;
    {
        // The tag is read by a reader of its own because the remaining keys depend on it. This
        // relies on a reader accepting keys outside its list: this one meets the other fields, and
        // the later ones meet "type".
        RecordReader tag(value, {"type"});
        type = tag.string("type");
        if (!tag.ok()) return std::unexpected(tag.error());
    }

    ComponentConfiguration out;
    if (type == kTypeCitizenFx) {
        RecordReader r(value, {"approved_root", "relative_path", "object_hash", "entry_count"});
        ComponentConfiguration::CitizenFx c;
        c.approved_root = r.string("approved_root");
        c.relative_path = r.string("relative_path");
        c.object_hash = r.string("object_hash");
        c.entry_count = r.integer<std::uint64_t>("entry_count");
        // The reader remembers a failure, so one test after the last field covers them all. Until
        // it passes, `c` may hold incomplete values and must not be moved into `out`.
        if (!r.ok()) return std::unexpected(r.error());
        out.value = std::move(c);
    } else if (type == kTypeImportedCitizenFx) {
        RecordReader r(value, {"object_hash", "entry_count"});
        ComponentConfiguration::ImportedCitizenFx c;
        c.object_hash = r.string("object_hash");
        c.entry_count = r.integer<std::uint64_t>("entry_count");
        if (!r.ok()) return std::unexpected(r.error());
        out.value = std::move(c);
    } else if (type == kTypeVisualPack) {
        RecordReader r(value, {"pack_id"});
        ComponentConfiguration::VisualPack v;
        v.pack_id = r.string("pack_id");
        if (!r.ok()) return std::unexpected(r.error());
        out.value = std::move(v);
    } else {
        // The tag differs from the component kind: "citizenfx" is a valid kind, but as a tag it
        // ends here, because the tag is "citizen_fx".
        return std::unexpected("unknown variant `" + type +
                               "`, expected one of `citizen_fx`, `imported_citizen_fx`, "
                               "`visual_pack`");
    }
    return out;
}

// Malformed JSON and a well-formed value of the wrong shape both come back as plain text, which
// leaves the choice of error category to the caller; read_row makes it a Database error.
std::expected<ComponentConfiguration, std::string> parse_configuration(std::string_view text) {
    auto value = parse_strict(text);
    if (!value) return std::unexpected(value.error());
    return read_configuration(*value);
}

}  // namespace tarvels
