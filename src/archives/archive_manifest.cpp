// The archive manifest: JSON writing and reading, validation, and the CitizenFX reference.
#include "archives/archive_manifest.h"

#include <utility>

#include "lib/restore_policy.h"
#include "support/json.h"
#include "support/unicode.h"

namespace tarvels::archives {
namespace {

using Json = nlohmann::ordered_json;

// Both branches are built as Json so that the conditional has one type. A std::uint8_t such as
// pure_mode becomes a JSON number, not a character.
template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Plain range tests do not depend on the locale, and a byte of a multi-byte UTF-8 character,
// negative where char is signed, just fails all three.
bool is_ascii_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Shared by the export, which writes the path, and the validation, which compares with it, so the
// two cannot drift apart. The hash keeps its letter case.
std::string archive_path_of(std::string_view hash) {
    return std::string(kObjectEntryPrefix) + std::string(hash);
}

// The keys asked for here must match the list that read_archive_manifest passes for "profile".
// Nothing is checked on the way: the caller tests r.ok() once at the end and drops the whole
// manifest on an error.
PortableProfile read_portable_profile(RecordReader& r) {
    PortableProfile p;
    p.name = r.string("name");
    p.server_label = r.optional_string("serverLabel");
    p.server_target = r.optional_string("serverTarget");
    p.pure_mode = r.optional_integer<std::uint8_t>("pureMode");
    p.game_build = r.optional_integer<std::uint32_t>("gameBuild");
    p.restore_policy = r.enumeration("restorePolicy", kRestorePolicies);
    p.favorite = r.boolean("favorite");
    return p;
}

PortableCitizenFx read_portable_citizenfx(RecordReader& r) {
    PortableCitizenFx c;
    // Hash and path are taken as written; until validate_archive_manifest has tied them together,
    // the path must not be used to look up an entry.
    c.object_hash = r.string("objectHash");
    c.entry_count = r.integer<std::uint64_t>("entryCount");
    c.archive_path = r.string("archivePath");
    return c;
}

}  // namespace

// A field left out of this list would silently keep its default. A new portable field also needs
// its place in the JSON writer, the reader with its key list, and imported_input.
PortableProfile portable_profile_of(const Profile& profile) {
    return PortableProfile{
        .name = profile.name,
        .server_label = profile.server_label,
        .server_target = profile.server_target,
        .pure_mode = profile.pure_mode,
        .game_build = profile.game_build,
        .restore_policy = profile.restore_policy,
        .favorite = profile.favorite,
    };
}

std::optional<PortableCitizenFx> portable_citizenfx_of(
    const std::vector<ProfileComponent>& components) {
    for (const ProfileComponent& component : components) {
        const ComponentConfiguration& c = component.configuration;
        // Still null after both tests when the component is of neither kind, which sends the loop
        // on to the next one.
        const std::string* hash = nullptr;
        std::uint64_t entries = 0;
        if (const auto* captured = c.citizen_fx()) {
            hash = &captured->object_hash;
            entries = captured->entry_count;
        } else if (const auto* imported = c.imported_citizen_fx()) {
            hash = &imported->object_hash;
            entries = imported->entry_count;
        }
        if (hash != nullptr) return PortableCitizenFx{*hash, entries, archive_path_of(*hash)};
    }
    return std::nullopt;
}

Json archive_manifest_json(const ArchiveManifest& manifest) {
    const PortableProfile& p = manifest.profile;
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the file.
    Json profile = Json::object();
    profile["name"] = p.name;
    profile["serverLabel"] = or_null(p.server_label);
    profile["serverTarget"] = or_null(p.server_target);
    profile["pureMode"] = or_null(p.pure_mode);
    profile["gameBuild"] = or_null(p.game_build);
    profile["restorePolicy"] = restore_policy_text(p.restore_policy);
    profile["favorite"] = p.favorite;

    Json out = Json::object();
    out["schemaVersion"] = manifest.schema_version;
    out["product"] = manifest.product;
    out["profile"] = std::move(profile);
    if (manifest.citizenfx) {
        Json c = Json::object();
        c["objectHash"] = manifest.citizenfx->object_hash;
        c["entryCount"] = manifest.citizenfx->entry_count;
        c["archivePath"] = manifest.citizenfx->archive_path;
        out["citizenfx"] = std::move(c);
    } else {
        out["citizenfx"] = nullptr;
    }
    return out;
}

Result<std::string> write_archive_manifest(const ArchiveManifest& manifest) {
    auto text = dump_pretty(archive_manifest_json(manifest));
    if (!text) return fail(AppError::serialization("ArchiveManifest: " + text.error()));
    return std::move(*text);
}

Result<ArchiveManifest> read_archive_manifest(std::string_view bytes) {
    auto value = parse_strict(bytes);
    if (!value) return fail(AppError::serialization("ArchiveManifest: " + value.error()));

    RecordReader r(*value, {"schemaVersion", "product", "profile", "citizenfx"});
    ArchiveManifest m;
    m.schema_version = r.integer<std::uint32_t>("schemaVersion");
    m.product = r.string("product");
    m.profile = r.record<PortableProfile>("profile",
                                          {"name", "serverLabel", "serverTarget", "pureMode",
                                           "gameBuild", "restorePolicy", "favorite"},
                                          read_portable_profile);
    m.citizenfx = r.optional_record<PortableCitizenFx>(
        "citizenfx", {"objectHash", "entryCount", "archivePath"}, read_portable_citizenfx);
    // The only check of the fields read above: before it, m may hold values from a failed read.
    if (!r.ok()) return fail(AppError::serialization("ArchiveManifest: " + r.error()));
    return m;
}

Status validate_archive_manifest(const ArchiveManifest& manifest) {
    // Judged only after a full read, so a version 2 manifest with the same keys is reported as
    // incompatible, while one lacking a required key has already failed as Serialization.
    if (manifest.schema_version != kArchiveSchemaVersion || manifest.product != kArchiveProduct) {
        return fail(AppError::import(kArchiveIncompatible));
    }
    // The length counts the name as written, white space included; only the blank test
    // trims. The reader accepted valid UTF-8 only.
    const std::string& name = manifest.profile.name;
    // Sixty-two letters and three trailing spaces make 65 code points and are refused, though 62
    // would remain after trimming. An "é" stored as one code point counts once despite its two
    // bytes.
    if (is_all_white_space(name) || code_point_count(name) > 64) {
        return fail(AppError::import(kArchiveProfileNameInvalid));
    }
    if (manifest.citizenfx) {
        const PortableCitizenFx& c = *manifest.citizenfx;
        // The loop can only turn this false, so an empty hash, for which it never runs, is already
        // refused by its size.
        bool hex = c.object_hash.size() == 64;
        for (char ch : c.object_hash) hex = hex && is_ascii_hex(ch);
        // The comparison is exact: a hash in capitals with a path in small letters fails. Past the
        // prefix, an accepted path holds only hexadecimal digits, so it cannot name another
        // folder.
        if (!hex || c.archive_path != archive_path_of(c.object_hash)) {
            return fail(AppError::import(kArchiveCitizenFxInvalid));
        }
    }
    return {};
}

}  // namespace tarvels::archives
