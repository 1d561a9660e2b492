// The launch preview: the exact command that starts FiveM for a profile, built without
// starting anything. The checked FiveM.exe, the switches for the pure mode and the game
// build, the normalised server target, the fivem://connect/ address that joins it and the
// console command a player can type instead. The launch starts FiveM from this preview;
// the `preview_launch` command only shows it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/error.h"
#include "server_targets/server_target.h"

namespace tarvels {

inline constexpr const char* kLaunchPureModeInvalid = "Le pure mode doit être 0, 1 ou 2.";
inline constexpr const char* kLaunchGameBuildInvalid = "Le build FiveM doit être un nombre valide.";

inline constexpr std::string_view kProtocolPrefix = "fivem://connect/";
inline constexpr std::uint32_t kMinGameBuild = 1000;
inline constexpr std::uint32_t kMaxGameBuild = 99999;

struct LaunchPreview {
    // The canonical FiveM.exe as the check returned it, not the setting's text.
    std::filesystem::path executable;
    // "-pure_N" then "-bN", each only when the profile sets it.
    std::vector<std::string> arguments;
    // Present exactly when the profile has a usable target; the other two follow it.
    std::optional<ServerTarget> server;
    std::optional<std::string> protocol_uri;
    std::optional<std::string> fallback_command;

    bool operator==(const LaunchPreview&) const = default;
};

// {"executable", "arguments", "server", "protocolUri", "fallbackCommand"} in that order. The
// path's bytes are copied as they are: writing fails for a path that is not valid UTF-8.
nlohmann::ordered_json launch_preview_json(const LaunchPreview& preview);
inline nlohmann::ordered_json to_reply_json(const LaunchPreview& preview) {
    return launch_preview_json(preview);
}

// Every byte but an ASCII letter or digit as "%" and two uppercase hexadecimal digits.
std::string percent_encode_target(std::string_view normalized);
// "connect " + the target; in double quotes, its own double quotes removed, when it holds
// Unicode white space or a double quote.
std::string console_connect_command(std::string_view normalized);

// Checks the configured FiveM.exe (check_fivem_executable), then the pure mode (0..2), the
// game build (1000..99999) and the target (normalize_server_target; blank or kind none means
// no server). The first failure is returned.
Result<LaunchPreview> build_launch_preview(const std::filesystem::path& configured_executable,
                                           const std::optional<std::string>& server_target,
                                           std::optional<std::uint8_t> pure_mode,
                                           std::optional<std::uint32_t> game_build);

// FiveM's command line after the program: the switches in order, then the protocol address
// as the last argument when there is one. The fallback command is never passed.
std::vector<std::string> fivem_command_arguments(const LaunchPreview& preview);

}  // namespace tarvels
