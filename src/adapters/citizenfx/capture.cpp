// The capture of CitizenFX.ini and the body of the command that starts it.
#include "adapters/citizenfx/capture.h"

#include <string>

#include "adapters/citizenfx/citizenfx_ini.h"
#include "lib/path_safety.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "snapshots/object_store.h"
#include "support/unicode.h"

namespace tarvels {

// A capture is handed out whole again (export, attach): the store must read what it keeps.
static_assert(kCitizenFxMaxBytes <= kObjectReadLimit);

namespace {

constexpr std::string_view kCitizenFxName = "citizenfx.ini";

// The last component of the path text as entered, trailing separators ignored.
std::string_view last_component(const std::string& text) {
    std::string_view s = text;
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    const std::size_t slash = s.rfind('/');
    return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// The path as entered must name a regular file (a link to one counts), and so must the
// resolved path, which holds no link any more and is what gets read.
bool names_regular_file(const std::filesystem::path& entered,
                        const std::filesystem::path& resolved) {
    auto entered_kind = platform::os().follow_kind(entered);
    auto resolved_kind = platform::os().entry_kind(resolved);
    return entered_kind && *entered_kind == platform::EntryKind::RegularFile && resolved_kind &&
           *resolved_kind == platform::EntryKind::RegularFile;
}

}  // namespace

bool is_citizenfx_file_name(std::string_view name) {
    if (name.size() != kCitizenFxName.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kCitizenFxName[i]) return false;
    }
    return true;
}

Result<ProfileComponent> capture_citizenfx_ini(const AppState& state, std::string_view profile_id,
                                               const std::filesystem::path& approved_root,
                                               const std::filesystem::path& candidate) {
    auto exists = profile_exists(state.database, profile_id);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(AppError::validation(kComponentProfileNotFound));

    auto approved = resolve_within_root(approved_root, candidate);
    if (!approved) return fail(approved.error());
    if (Status still = revalidate_approved_path(*approved); !still) return fail(still.error());

    // The name is judged as the user gave it, not on its resolved form.
    if (!is_citizenfx_file_name(last_component(candidate.native())) ||
        !names_regular_file(candidate, approved->path)) {
        return fail(AppError::validation(kCitizenFxNotAFile));
    }

    // The platform reads at most one byte past the limit, and refuses anything that is not
    // a regular file when it opens it.
    auto bytes = platform::os().read_regular_file(approved->path, kCitizenFxMaxBytes, true);
    if (!bytes) return fail(io_error(bytes.error()));
    if (bytes->size() > kCitizenFxMaxBytes) return fail(AppError::validation(kCitizenFxTooLarge));
    if (!is_valid_utf8(*bytes)) return fail(AppError::validation(kCitizenFxNotUtf8));

    auto document = normalize_citizenfx_text(*bytes);
    if (!document) return fail(document.error());
    const std::uint64_t entry_count = citizenfx_key_map(document->lines).size();

    // Stored as read: line ends, a byte-order mark and comments are kept.
    const SnapshotStore store{clone_app_paths(state.paths), state.database.path()};
    auto hash = store_object_from_bytes(store, *bytes);
    if (!hash) return fail(hash.error());

    auto relative = approved_relative_path(*approved);
    if (!relative) return fail(relative.error());

    ComponentConfiguration configuration{ComponentConfiguration::CitizenFx{
        approved->root, std::move(*relative), std::move(*hash), entry_count}};
    return upsert_component(state.database, profile_id, kComponentKindCitizenFx,
                            kComponentStatusReady, configuration);
}

Result<ProfileComponent> capture_citizenfx(const AppState& state, std::string_view profile_id,
                                           const std::filesystem::path& path) {
    auto settings = load_settings(state.database);
    if (!settings) return fail(settings.error());
    if (!settings->fivem_data_directory) {
        return fail(AppError::validation(kCitizenFxNoDataFolder));
    }
    return capture_citizenfx_ini(state, profile_id, *settings->fivem_data_directory, path);
}

}  // namespace tarvels
