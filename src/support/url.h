// Absolute URLs read and written the way browsers do (the WHATWG URL rules), for the server
// targets that users paste: web addresses (http, https) and host-and-port texts read as
// "tcp://" addresses. Our own code because the libraries at hand do not follow those rules
// (curl keeps host case, accepts `|` in hosts and cannot tell "tcp://h" from "tcp://h/").
//
// Covered: the special schemes http, https, ws, wss and ftp and every non-special scheme
// (hosts kept as written, percent-encoded); IPv4 hosts in all their legacy forms (0x7f.1)
// and bracketed IPv6 hosts; the percent-encoding sets; dot segments; default ports; IDNA
// through ICU's UTS 46. Not covered: relative references (there is never a base URL) and
// the "file" scheme, which is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvels {

struct Url {
    // Lower case, without the colon.
    std::string scheme;
    // Percent-encoded; empty when absent.
    std::string username;
    std::string password;
    // The serialised host: an ASCII domain, an IPv4 address in dotted decimal, an IPv6
    // address in brackets, or an opaque host of a non-special scheme (possibly empty).
    // nullopt when the URL has no authority at all.
    std::optional<std::string> host;
    // nullopt when absent or equal to the scheme's default port.
    std::optional<std::uint16_t> port;
    // A URL such as "mailto:x" has one opaque path text instead of segments.
    bool has_opaque_path = false;
    std::string opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const;
    bool includes_credentials() const { return !username.empty() || !password.empty(); }
    // The serialisation ("href"): "https://example.com/", "tcp://[::1]:30120".
    std::string href() const;

    bool operator==(const Url&) const = default;
};

// Parses `input` as an absolute URL. Invalid UTF-8 is read with replacement characters,
// as a browser reads it. nullopt when the text is not a valid absolute URL.
std::optional<Url> parse_url(std::string_view input);

// IDNA "domain to ASCII" with the URL rules (UTS 46 non-transitional, hyphen and length
// checks off, bidi and joiner checks on). nullopt on failure or an empty result.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace tarvels
