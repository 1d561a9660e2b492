// The dispatcher arms of the cover commands. `import_cover` stores the cover file first and
// only then gives it to the profile, so an unknown profile leaves the new file behind (it
// is content-addressed and harmless) and fails with "Profil introuvable.".
#include "commands/cover_commands.h"

#include <array>

#include "covers/cover_store.h"

namespace tarvels::commands {

InvokeReply invoke_import_cover(const InvokeCall& call) {
    return run_command(
        call, "import_cover",
        [](const AppState& state, std::string profile_id, std::filesystem::path source) {
            auto asset = import_cover_image(state.paths, source);
            if (!asset) return map_command_error(Result<CoverAsset>(fail(asset.error())));
            if (auto profile = set_profile_cover(state.database, profile_id, asset->id); !profile) {
                return map_command_error(Result<CoverAsset>(fail(profile.error())));
            }
            return map_command_error(std::move(asset));
        },
        text("profileId"), commands::path("source"));
}

InvokeReply invoke_resolve_cover(const InvokeCall& call) {
    return run_command(
        call, "resolve_cover",
        [](const AppState& state, std::string asset_id) {
            auto path = resolve_cover_path(state.paths, asset_id);
            if (!path) return map_command_error(Result<Json>(fail(path.error())));
            // The page loads the file through the asset scheme, so the text must be the
            // path exactly; a path that is not UTF-8 cannot be sent and refuses the call.
            return map_command_error(Result<Json>(Json(path->native())));
        },
        text("assetId"));
}

CommandTable cover_commands() {
    static constexpr std::array<CommandEntry, 2> kEntries = {{
        {"import_cover", invoke_import_cover},
        {"resolve_cover", invoke_resolve_cover},
    }};
    return kEntries;
}

}  // namespace tarvels::commands
