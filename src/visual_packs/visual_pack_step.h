// The visual-pack step of an apply: after the apply's file transaction, point FiveM's
// `mods` and `plugins` folders (in FiveM's application folder, whichever form of the FiveM
// folder the settings hold) at the profile's pack. Takes its two folders from the
// settings, makes sure the native pack exists, moves FiveM's own folders into it the first
// time they are found (a migration kept at once, never part of the apply), then switches
// the junctions as one junction transaction and returns that transaction's id.
//
// Threads: the command thread, inside apply_profile (or launch_profile through it). The
// migration and the switch each take mutation.lock for their own duration; the caller must
// not hold it.
#pragma once

#include <string>
#include <string_view>

#include "db/app_state.h"
#include "lib/error.h"

namespace tarvels {

inline constexpr const char* kFiveMDataNotConfigured =
    "Le dossier de données FiveM n’est pas configuré.";
inline constexpr const char* kPackRootNotConfigured =
    "Le dossier des packs visuels n’est pas configuré.";

// The folder name the step joins to the visual-pack root.
inline constexpr const char* kNativeFolderName = "native";

// Switches FiveM's links to the pack `pack_id` for `profile_id` and returns the id of the
// switch's junction transaction (left "applied", to be kept, restored or taken into a
// session like the apply's file transaction). An error ends the step where it occurs and
// nothing done before it is undone: the native root folder and the native pack row stay,
// and so does a completed migration; a migration that could not be completed stays
// "applied" in the recovery list. The caller recovers its own file transaction.
Result<std::string> apply_visual_pack_step(const AppState& state, std::string_view profile_id,
                                           std::string_view pack_id);

}  // namespace tarvels
