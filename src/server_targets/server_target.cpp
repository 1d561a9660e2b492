// Server-target normalisation. The readings are tried in a fixed order, so that a text that
// could be read two ways (a 9-letter host name is also a valid join code) always gets the
// same reading.
#include "server_targets/server_target.h"

#include <cstdint>

#include "support/unicode.h"
#include "support/url.h"

namespace tarvels {
namespace {

// The join host: the host of the server-listing service's join links, which users paste as
// "https://cfx.re/join/abc123". We chose "cfx.re", the service's own domain; it is fixed in
// the program and compared in lower case.
constexpr std::string_view kJoinHost = "cfx.re";

constexpr std::size_t kMaxTargetBytes = 512;
constexpr std::uint16_t kDefaultPort = 30120;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_join_code(std::string_view text) {
    if (text.size() < 6 || text.size() > 16) return false;
    for (char c : text) {
        if (!is_ascii_alnum(c)) return false;
    }
    return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

Result<ServerTarget> parse_web_address(std::string_view original, std::string_view rest) {
    const std::optional<Url> url = parse_url(rest);
    if (!url) return fail(AppError::validation(kUrlInvalid));
    if (url->includes_credentials()) return fail(AppError::validation(kUrlCredentials));
    std::string href = url->href();
    // The stored text is normalised again by the launch, a duplicate and an import. A web
    // address that serialises to a join link (a default port, extra slashes, a dot segment)
    // is read as that link now, so that it neither changes kind then nor gets refused then.
    const std::string low = ascii_lower(href);
    const std::string join_path = std::string(kJoinHost) + "/join/";
    for (const std::string& prefix : {"https://" + join_path, "http://" + join_path}) {
        if (starts_with(low, prefix)) {
            return parse_join_code(original, std::string_view(href).substr(prefix.size()));
        }
    }
    return ServerTarget{
        .original = std::string(original),
        .normalized = std::move(href),
        .kind = url->scheme == "https" ? ServerTargetKind::HttpsUrl : ServerTargetKind::HttpUrl,
    };
}

}  // namespace

std::string_view server_target_kind_text(ServerTargetKind kind) {
    switch (kind) {
        case ServerTargetKind::CfxJoinCode:
            return "cfx_join_code";
        case ServerTargetKind::HostPort:
            return "host_port";
        case ServerTargetKind::HttpUrl:
            return "http_url";
        case ServerTargetKind::HttpsUrl:
            return "https_url";
        case ServerTargetKind::None:
            return "none";
    }
    return "none";
}

nlohmann::ordered_json server_target_json(const ServerTarget& target) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["kind"] = server_target_kind_text(target.kind);
    json["original"] = target.original;
    json["normalized"] = target.normalized;
    return json;
}

namespace {

Result<ServerTarget> classify_target(const std::string& t);

}  // namespace

Result<ServerTarget> normalize_server_target(std::string_view text) {
    // Text that is not UTF-8 cannot come through JSON; refuse it rather than guess.
    if (!is_valid_utf8(text)) return fail(AppError::validation(kTargetForbiddenCharacters));
    const std::string t = trim_white_space(text);
    if (t.empty()) return ServerTarget{};
    if (has_control_character(t) || t.size() > kMaxTargetBytes) {
        return fail(AppError::validation(kTargetForbiddenCharacters));
    }
    Result<ServerTarget> target = classify_target(t);
    if (!target) return target;
    // The normalised text is what is stored, and what a duplicate or an exported copy
    // enters again: it must pass the same limit, or a profile could be created that can
    // never be copied. Percent-encoding can make it three times as long as the entry.
    if (target->normalized.size() > kMaxTargetBytes) {
        return fail(AppError::validation(kTargetForbiddenCharacters));
    }
    return target;
}

namespace {

Result<ServerTarget> classify_target(const std::string& t) {
    std::string rest = t;
    if (ascii_lower(std::string_view(t).substr(0, 8)) == "connect ") {
        // Only an ASCII space ends the prefix, so the cut falls between two characters.
        rest = trim_white_space(std::string_view(t).substr(8));
    }
    const std::string low = ascii_lower(rest);

    // A fivem://connect/ link is always read as a join code, whatever follows it.
    const std::string join_path = std::string(kJoinHost) + "/join/";
    for (const std::string& prefix : {std::string("fivem://connect/"), "https://" + join_path,
                                      "http://" + join_path, join_path}) {
        if (starts_with(low, prefix)) {
            return parse_join_code(t, std::string_view(rest).substr(prefix.size()));
        }
    }
    if (is_join_code(rest)) return parse_join_code(t, rest);
    if (!starts_with(low, "http://") && !starts_with(low, "https://")) {
        return parse_host_port(t, rest);
    }
    return parse_web_address(t, rest);
}

}  // namespace

Result<ServerTarget> parse_join_code(std::string_view original, std::string_view candidate) {
    while (!candidate.empty() && candidate.front() == '/') candidate.remove_prefix(1);
    while (!candidate.empty() && candidate.back() == '/') candidate.remove_suffix(1);
    if (!is_join_code(candidate)) return fail(AppError::validation(kJoinCodeInvalid));
    return ServerTarget{
        .original = std::string(original),
        .normalized = ascii_lower(candidate),
        .kind = ServerTargetKind::CfxJoinCode,
    };
}

Result<ServerTarget> parse_host_port(std::string_view original, std::string_view candidate) {
    const std::optional<Url> url = parse_url("tcp://" + std::string(candidate));
    if (!url) return fail(AppError::validation(kHostPortInvalid));
    // An empty host (possible only for an empty candidate) counts as no host.
    if (!url->host || url->host->empty() || !url->path.empty() || url->has_opaque_path ||
        url->query || url->fragment || url->includes_credentials()) {
        return fail(AppError::validation(kHostPortOnly));
    }
    const std::uint16_t port = url->port.value_or(kDefaultPort);
    return ServerTarget{
        .original = std::string(original),
        .normalized = ascii_lower(*url->host) + ":" + std::to_string(port),
        .kind = ServerTargetKind::HostPort,
    };
}

}  // namespace tarvels
