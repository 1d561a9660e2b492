// Applying a profile: make FiveM's files match one profile. The profile's captured
// CitizenFX.ini goes in as one file transaction, then FiveM's `mods` and `plugins` are
// switched to the profile's visual pack as one junction transaction. Gates come first
// (an open FiveM session of any profile, the profile's own status, then any unfinished
// transaction of any profile); when the
// visual-pack step fails, this call's file transaction is rolled back. A successful apply
// leaves its transactions "applied": they block every further apply until kept or
// restored, or a launch moves them into its session.
//
// Threads: the command thread (apply_profile, or launch_profile through it). No lock of its
// own: the engines take mutation.lock for the time of each transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/components.h"
#include "db/app_state.h"
#include "lib/error.h"

namespace tarvels {

inline constexpr const char* kApplyProfileBusy =
    "Une opération active doit être résolue avant ce profil.";
inline constexpr const char* kApplyPreviousTransaction =
    "Une transaction précédente doit être résolue.";

struct ApplyResult {
    // The transactions this call applied, in order: the file transaction, then the
    // junction transaction.
    std::vector<std::string> transaction_ids;
    bool changed = false;
    bool operator==(const ApplyResult&) const = default;
};

// {"transactionIds", "changed"} in that order.
nlohmann::ordered_json apply_result_json(const ApplyResult& result);
inline nlohmann::ordered_json to_reply_json(const ApplyResult& result) {
    return apply_result_json(result);
}

// The pack id of the first component (in the given order) that is enabled, whose status is
// exactly "ready" and whose configuration is a visual pack.
std::optional<std::string> find_ready_visual_pack(const std::vector<ProfileComponent>& components);

// The command body. Errors, first one wins: the profile's read ("Profil introuvable.");
// the open session's read, or Process kSessionAlreadyTracked while any session row is open
// (whichever profile it launched, whether or not that launch applied anything);
// Recovery kApplyProfileBusy while it is applying, in session or awaiting recovery;
// the unfinished list's error, or Recovery kApplyPreviousTransaction when it is not empty;
// the plan's path errors; the file engine's error; the components' read (the file
// transaction then stays applied); the visual-pack step's error, after this call's file
// transaction was recovered (a failed recovery is dropped); recording the use (nothing
// rolled back).
Result<ApplyResult> apply_profile(const AppState& state, std::string_view profile_id);

}  // namespace tarvels
