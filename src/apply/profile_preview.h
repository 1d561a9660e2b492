// The launch preview of a stored profile: what `preview_launch` shows and what the launch
// starts.
#pragma once

#include <string_view>

#include "db/app_state.h"
#include "launch/launch_preview.h"
#include "lib/error.h"

namespace tarvels {

inline constexpr const char* kFivemExecutableNotConfigured =
    "Le chemin FiveM.exe n\u2019est pas configuré.";

// The command body: the profile ("Profil introuvable."), the settings, a configured
// FiveM.exe, then build_launch_preview. Reads only.
Result<LaunchPreview> preview_launch(const AppState& state, std::string_view profile_id);

}  // namespace tarvels
