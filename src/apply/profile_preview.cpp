// Building the launch preview from the settings and a stored profile.
#include "apply/profile_preview.h"

#include "profiles/profile.h"
#include "settings/settings.h"

namespace tarvels {

// Loads the settings anew rather than taking the copy launch_profile read before its apply, so the
// preview names the executable stored now.
Result<LaunchPreview> preview_launch(const AppState& state, std::string_view profile_id) {
    Result<Profile> profile = find_profile(state.database, profile_id);
    if (!profile) return fail(profile.error());
    Result<AppSettings> settings = load_settings(state.database);
    if (!settings) return fail(settings.error());
    // launch_profile has no test of its own for an unset path: it stops here, before start_fivem,
    // and the dereference below relies on it.
    if (!settings->fivem_executable) {
        return fail(AppError::validation(kFivemExecutableNotConfigured));
    }
    return build_launch_preview(*settings->fivem_executable, profile->server_target,
                                profile->pure_mode, profile->game_build);
}

}  // namespace tarvels
