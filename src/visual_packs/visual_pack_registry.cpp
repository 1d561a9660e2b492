// The visual-pack register: rows, checks, the native pack and the assignment to a profile.
#include "visual_packs/visual_pack_registry.h"

#include "components/configuration.h"
#include "platform/platform.h"
#include "support/path_text.h"
#include "support/time.h"
#include "support/unicode.h"
#include "support/uuid.h"

namespace tarvels {
namespace {

using Json = nlohmann::ordered_json;

// Keeps the list of visual packs in the database and ties a pack to a profile. Names and folders
// are checked in register_visual_pack before a row is inserted, and the stored row is then read
// back as the result. Lookups by id go through the full list from select_visual_packs, which
// read_pack turns into records and to_reply_json into replies. ensure_native_pack reuses an
// existing native row or registers one, and remove_visual_pack refuses to delete it. Removal and
// assignment touch database rows, not the pack's folder.
constexpr std::string_view kSelectPacks =
    "SELECT id, name, root_path, cover_asset_id, is_native, created_at, updated_at\n"
    "FROM visual_packs\n"
    "ORDER BY is_native DESC, name COLLATE NOCASE";

// ?5 is bound once and used twice, so a new row starts with created_at equal to updated_at. The
// cover starts as NULL.
constexpr std::string_view kInsertPack =
    "INSERT INTO visual_packs (id, name, root_path, cover_asset_id, is_native, created_at,\n"
    "                          updated_at)\n"
    "VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?5)";

constexpr std::string_view kDeletePack = "DELETE FROM visual_packs WHERE id = ?1";

constexpr std::size_t kPackNameMaxCharacters = 64;
constexpr std::string_view kForbiddenNameCharacters = "\\/*:?\"<>|";

// The column numbers follow the order of kSelectPacks, so a change to that list must be repeated
// here. The first column that cannot be read fails the whole record.
Result<VisualPackRecord> read_pack(Statement& s) {
    VisualPackRecord pack;
    auto id = s.column_text(0);
    if (!id) return fail(id.error());
    auto name = s.column_text(1);
    if (!name) return fail(name.error());
    auto root = s.column_text(2);
    if (!root) return fail(root.error());
    auto cover = s.column_optional_text(3);
    if (!cover) return fail(cover.error());
    auto native = s.column_int64(4);
    if (!native) return fail(native.error());
    auto created = s.column_text(5);
    if (!created) return fail(created.error());
    auto updated = s.column_text(6);
    if (!updated) return fail(updated.error());
    pack.id = std::move(*id);
    pack.name = std::move(*name);
    pack.root_path = std::move(*root);
    pack.cover_asset_id = std::move(*cover);
    pack.is_native = *native != 0;
    pack.created_at = std::move(*created);
    pack.updated_at = std::move(*updated);
    return pack;
}

// Text that is not valid UTF-8 is returned unchanged, so trim_white_space is called on valid text
// only.
std::string trimmed_name(std::string_view name) {
    return is_valid_utf8(name) ? trim_white_space(name) : std::string(name);
}

}  // namespace

// A pack without a cover still gets the coverAssetId key, with an explicit null.
Json to_reply_json(const VisualPackRecord& pack) {
    return Json{{"id", pack.id},
                {"name", pack.name},
                {"rootPath", pack.root_path},
                {"coverAssetId", pack.cover_asset_id ? Json(*pack.cover_asset_id) : Json(nullptr)},
                {"isNative", pack.is_native},
                {"createdAt", pack.created_at},
                {"updatedAt", pack.updated_at}};
}

Json to_reply_json(const std::vector<VisualPackRecord>& packs) {
    Json out = Json::array();
    for (const VisualPackRecord& pack : packs) out.push_back(to_reply_json(pack));
    return out;
}

Result<std::vector<VisualPackRecord>> select_visual_packs(const DatabaseFile& database) {
    auto c = database.connect();
    if (!c) return fail(c.error());
    return select_visual_packs(*c);
}

// One unreadable row fails the whole call; the packs read before it are not returned.
Result<std::vector<VisualPackRecord>> select_visual_packs(Connection& connection) {
    std::vector<VisualPackRecord> packs;
    Status read = connection.for_each_row(kSelectPacks, [&](Statement& s) -> Status {
        auto pack = read_pack(s);
        if (!pack) return fail(pack.error());
        packs.push_back(std::move(*pack));
        return {};
    });
    if (!read) return fail(read.error());
    return packs;
}

// Nothing is validated here: register_visual_pack does that before calling. The name is trimmed
// again because validate_pack_name checks a trimmed copy without handing it back.
Status insert_visual_pack_row(const DatabaseFile& database, std::string_view id,
                              std::string_view name, std::string_view root_text, bool is_native,
                              std::string_view timestamp) {
    auto c = database.connect();
    if (!c) return fail(c.error());
    auto done = c->execute(kInsertPack, id, trimmed_name(name), root_text, is_native, timestamp);
    if (!done) return fail(done.error());
    return {};
}

// The number of rows deleted is not looked at, so the caller has to check that the id exists, as
// remove_visual_pack does.
Status delete_visual_pack_row(const DatabaseFile& database, std::string_view pack_id) {
    auto c = database.connect();
    if (!c) return fail(c.error());
    auto done = c->execute(kDeletePack, pack_id);
    if (!done) return fail(done.error());
    return {};
}

Result<VisualPackRecord> get_visual_pack(const DatabaseFile& database, std::string_view pack_id) {
    auto packs = select_visual_packs(database);
    if (!packs) return fail(packs.error());
    for (VisualPackRecord& pack : *packs) {
        // `pack` is a reference into the local list, so the explicit move avoids copying its
        // strings.
        if (pack.id == pack_id) return std::move(pack);
    }
    return fail(AppError::validation(kPackNotFound));
}

// The checks run on the trimmed name, the form that gets stored, so blanks around a name do not
// count and a name made only of blanks has length 0 and is refused. Length is in code points, not
// bytes: 64 letters "é" take 128 bytes in UTF-8 and still pass.
Status validate_pack_name(std::string_view name) {
    if (!is_valid_utf8(name)) return fail(AppError::validation(kPackNameInvalid));
    const std::string trimmed = trim_white_space(name);
    const std::size_t length = code_point_count(trimmed);
    if (length < 1 || length > kPackNameMaxCharacters || has_control_character(trimmed) ||
        trimmed.find_first_of(kForbiddenNameCharacters) != std::string::npos) {
        return fail(AppError::validation(kPackNameInvalid));
    }
    return {};
}

// The folder is followed, so a link that leads to a directory is accepted. A relative path, a
// failed probe and anything other than a directory share one validation error; a path that is not
// local gets a path error instead, tested last.
Status validate_pack_folder(const std::filesystem::path& folder) {
    auto& os = platform::os();
    auto kind = os.follow_kind(folder);
    if (!os.is_absolute(folder) || !kind || *kind != platform::EntryKind::Directory) {
        return fail(AppError::validation(kPackFolderMissing));
    }
    if (os.path_form(folder) != platform::PathForm::Local) {
        return fail(AppError::path(kPackFolderNotLocal));
    }
    return {};
}

Result<VisualPackRecord> register_visual_pack(const DatabaseFile& database, std::string_view name,
                                              const std::filesystem::path& folder, bool is_native) {
    if (Status s = validate_pack_name(name); !s) return fail(s.error());
    if (Status s = validate_pack_folder(folder); !s) return fail(s.error());
    // The canonical path is what gets stored, so the row may hold a different spelling from the
    // one the caller gave. This comes after validation because it needs an existing folder.
    auto canonical = platform::os().canonical(folder);
    if (!canonical) return fail(io_error(canonical.error()));
    const std::string id = new_uuid_v7();
    if (Status s = insert_visual_pack_row(database, id, name, path_text_lossy(*canonical),
                                          is_native, now_rfc3339());
        !s) {
        return fail(s.error());
    }
    // Read back rather than built here, so the caller gets the name and timestamps exactly as
    // stored.
    return get_visual_pack(database, id);
}

// When a native row exists it is returned as it stands, even if its root differs from
// `native_root`; the stored path is not updated. `native_root` must still pass the folder check
// first, so a missing folder fails the call even when the pack is already registered.
Result<VisualPackRecord> ensure_native_pack(const DatabaseFile& database,
                                            const std::filesystem::path& native_root) {
    if (Status s = validate_pack_folder(native_root); !s) return fail(s.error());
    auto packs = select_visual_packs(database);
    if (!packs) return fail(packs.error());
    for (VisualPackRecord& pack : *packs) {
        if (pack.is_native) return std::move(pack);
    }
    return register_visual_pack(database, kNativePackName, native_root, true);
}

// The lookup comes first because it supplies both answers needed before deleting: an unknown id
// fails with kPackNotFound, and the native flag blocks the removal.
Status remove_visual_pack(const DatabaseFile& database, std::string_view pack_id) {
    auto pack = get_visual_pack(database, pack_id);
    if (!pack) return fail(pack.error());
    if (pack->is_native) return fail(AppError::validation(kNativePackProtected));
    return delete_visual_pack_row(database, pack_id);
}

// Both ids are checked before the write, the profile first, so when both are unknown the caller
// gets kPackProfileNotFound. This stores the choice as a ready component; no link in FiveM's
// folder is changed here.
Result<ProfileComponent> set_profile_visual_pack(const DatabaseFile& database,
                                                 std::string_view profile_id,
                                                 std::string_view pack_id) {
    auto profile = profile_exists(database, profile_id);
    if (!profile) return fail(profile.error());
    if (!*profile) return fail(AppError::validation(kPackProfileNotFound));
    auto pack = visual_pack_exists(database, pack_id);
    if (!pack) return fail(pack.error());
    if (!*pack) return fail(AppError::validation(kPackNotFound));
    ComponentConfiguration configuration{VisualPackConfiguration{std::string(pack_id)}};
    return upsert_component(database, profile_id, kComponentKindVisualPack, kComponentStatusReady,
                            configuration);
}

}  // namespace tarvels
