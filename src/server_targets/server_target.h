// Server targets: the many shapes in which users paste the FiveM server to join (a join
// code, a join link, a fivem://connect/ link, the console's "connect …" command, a host
// with or without a port, a web address) reduced to one kind and one normalised text that
// the launch puts after "fivem://connect/". Pure functions: no disk, no database.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/error.h"

namespace tarvels {

enum class ServerTargetKind { CfxJoinCode, HostPort, HttpUrl, HttpsUrl, None };

// "cfx_join_code", "host_port", "http_url", "https_url", "none" (also the texts of the
// `server_targets`.`target_kind` column).
std::string_view server_target_kind_text(ServerTargetKind kind);

struct ServerTarget {
    // The entered text after trimming (empty for None).
    std::string original;
    // The normalised target (empty for None).
    std::string normalized;
    ServerTargetKind kind = ServerTargetKind::None;

    bool operator==(const ServerTarget&) const = default;
};

// {"kind", "original", "normalized"} in that order.
nlohmann::ordered_json server_target_json(const ServerTarget& target);

// The French refusals, each a Validation error.
inline constexpr const char* kTargetForbiddenCharacters =
    "La cible serveur contient des caractères interdits.";
inline constexpr const char* kJoinCodeInvalid = "Le code de connexion Cfx.re est invalide.";
inline constexpr const char* kHostPortInvalid = "Adresse serveur invalide.";
inline constexpr const char* kHostPortOnly =
    "Utilisez un hôte et un port, par exemple 127.0.0.1:30120.";
inline constexpr const char* kUrlInvalid = "URL serveur invalide.";
inline constexpr const char* kUrlCredentials =
    "L\u2019URL serveur ne doit contenir ni identifiant ni mot de passe.";

// Classifies and normalises `text`. White space alone gives kind None. Both the trimmed
// text and its normalised form are at most 512 bytes (kTargetForbiddenCharacters
// otherwise), so that every stored target is accepted again when it is entered anew.
Result<ServerTarget> normalize_server_target(std::string_view text);

// `original` is the trimmed text as entered; `candidate` the part that should be the code
// (slashes around it are dropped). The code is 6 to 16 ASCII letters or digits, lowered.
Result<ServerTarget> parse_join_code(std::string_view original, std::string_view candidate);

// `candidate` is read as the authority of a "tcp://" URL: a host (an IPv6 address in
// brackets) and an optional port, 30120 when absent. Normalised as "host:port" with the
// host's ASCII letters lowered.
Result<ServerTarget> parse_host_port(std::string_view original, std::string_view candidate);

}  // namespace tarvels
