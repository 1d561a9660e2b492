// Building the launch preview from the configured FiveM.exe and a profile's launch options.
#include "launch/launch_preview.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "settings/discovery.h"
#include "support/unicode.h"

namespace tarvels {
namespace {

// Turns the configured executable, the launch options and an optional server target into a
// preview, and the preview into command-line arguments. build_launch_preview checks its inputs in
// turn and stops at the first bad one. A server target is normalised once and then written in two
// forms: percent-encoded in a protocol link, and as a console command for fallback. Nothing is
// started here.
bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The same White_Space set as the trimming of the target.
bool holds_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT moves i past one whole character and makes c negative for malformed bytes, which
        // the next test skips. White space beyond ASCII is found too, such as U+00A0.
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) return true;
    }
    return false;
}

}  // namespace

nlohmann::ordered_json launch_preview_json(const LaunchPreview& preview) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["executable"] = preview.executable.native();
    out["arguments"] = preview.arguments;
    // Absent values are written as null, so the object has the same five keys for any preview.
    out["server"] =
        preview.server ? server_target_json(*preview.server) : nlohmann::ordered_json(nullptr);
    out["protocolUri"] =
        preview.protocol_uri ? nlohmann::ordered_json(*preview.protocol_uri) : nullptr;
    out["fallbackCommand"] =
        preview.fallback_command ? nlohmann::ordered_json(*preview.fallback_command) : nullptr;
    return out;
}

std::string percent_encode_target(std::string_view normalized) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The worst case is three characters for each byte.
    out.reserve(normalized.size() * 3);
    for (char ch : normalized) {
        // char may be signed: a byte such as 0xC3 would be negative, and the shift below would
        // index outside kHex.
        const auto b = static_cast<unsigned char>(ch);
        if (is_ascii_alnum(b)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
    return out;
}

std::string console_connect_command(std::string_view normalized) {
    std::string out = "connect ";
    if (!holds_white_space(normalized) && normalized.find('"') == std::string_view::npos) {
        out += normalized;
        return out;
    }
    out.push_back('"');
    for (char ch : normalized) {
        // An inner quote would end the quoted argument early, so it is dropped: my "big" server
        // gives connect "my big server".
        if (ch != '"') out.push_back(ch);
    }
    out.push_back('"');
    return out;
}

Result<LaunchPreview> build_launch_preview(const std::filesystem::path& configured_executable,
                                           const std::optional<std::string>& server_target,
                                           std::optional<std::uint8_t> pure_mode,
                                           std::optional<std::uint32_t> game_build) {
    LaunchPreview preview;
    Result<std::filesystem::path> executable = check_fivem_executable(configured_executable);
    if (!executable) return fail(executable.error());
    // The preview holds the path returned by the check, not the configured text.
    preview.executable = std::move(*executable);

    if (pure_mode) {
        // The type is unsigned, so only the upper bound needs a test; 0, 1 and 2 pass, and 1 gives
        // "-pure_1".
        if (*pure_mode > 2) return fail(AppError::validation(kLaunchPureModeInvalid));
        preview.arguments.push_back("-pure_" + std::to_string(*pure_mode));
    }
    if (game_build) {
        // Both limits are themselves accepted.
        if (*game_build < kMinGameBuild || *game_build > kMaxGameBuild) {
            return fail(AppError::validation(kLaunchGameBuildInvalid));
        }
        preview.arguments.push_back("-b" + std::to_string(*game_build));
    }

    // Without a target the preview is complete with the executable and options alone; the link,
    // command and server stay empty.
    if (!server_target) return preview;
    // A text that is not UTF-8 cannot be trimmed; the normalisation refuses it below.
    if (is_valid_utf8(*server_target) && is_all_white_space(*server_target)) return preview;
    Result<ServerTarget> target = normalize_server_target(*server_target);
    if (!target) return fail(target.error());
    if (target->kind == ServerTargetKind::None) return preview;
    preview.protocol_uri = std::string(kProtocolPrefix) + percent_encode_target(target->normalized);
    preview.fallback_command = console_connect_command(target->normalized);
    // Moved last, because the two lines above still read the normalised text.
    preview.server = std::move(*target);
    return preview;
}

std::vector<std::string> fivem_command_arguments(const LaunchPreview& preview) {
    std::vector<std::string> out = preview.arguments;
    // The link comes after the options. The executable and the fallback command are not part of
    // this list.
    if (preview.protocol_uri) out.push_back(*preview.protocol_uri);
    return out;
}

}  // namespace tarvels
