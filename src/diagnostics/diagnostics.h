// The diagnostics behind the settings screen: the four configured paths re-checked, the
// unfinished transactions counted, whether FiveM runs, and the short French messages on
// what must be done before the program can change anything. Reads only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/app_state.h"
#include "lib/error.h"

namespace tarvels {

inline constexpr const char* kDiagnosticFivemExecutable = "FiveM.exe doit être confirmé.";
inline constexpr const char* kDiagnosticFivemData =
    "Le dossier de données FiveM doit être confirmé.";
inline constexpr const char* kDiagnosticRecovery =
    "Une récupération est requise avant toute mutation.";

struct Diagnostics {
    bool platform_supported = true;
    bool fivem_executable_valid = false;
    bool fivem_data_valid = false;
    bool gta_directory_valid = false;
    bool visual_pack_root_valid = false;
    std::uint64_t pending_recovery = 0;
    bool fivem_running = false;
    // Zero to three of the texts above, in that order.
    std::vector<std::string> messages;

    bool operator==(const Diagnostics&) const = default;
};

// {"platformSupported", "fivemExecutableValid", "fivemDataValid", "gtaDirectoryValid",
// "visualPackRootValid", "pendingRecovery", "fivemRunning", "messages"} in that order.
nlohmann::ordered_json diagnostics_json(const Diagnostics& report);
inline nlohmann::ordered_json to_reply_json(const Diagnostics& report) {
    return diagnostics_json(report);
}

// The command body. A path that is not set or fails its check is a false flag, never an
// error; only unreadable settings and an unreadable transaction list fail the call.
Result<Diagnostics> collect_diagnostics(const AppState& state);

}  // namespace tarvels
