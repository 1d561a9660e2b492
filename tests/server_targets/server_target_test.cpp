// Server-target normalisation over one table of entered texts: the kind, the normalised
// text (for web addresses, the serialisation Node's URL gives, recorded once by hand) or
// the refusal, and the property that a normalised text normalises to itself.
#include "server_targets/server_target.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvels {
namespace {

using K = ServerTargetKind;

struct TargetCase {
    std::string input;
    // Either the kind and the normalised text, or the refusal.
    std::optional<K> kind;
    std::string normalized_or_error;
    // The expected `original` when it is not the input itself.
    std::optional<std::string> original = std::nullopt;
};

TargetCase ok(std::string input, K kind, std::string normalized,
              std::optional<std::string> original = std::nullopt) {
    return {std::move(input), kind, std::move(normalized), std::move(original)};
}
TargetCase refused(std::string input, std::string error) {
    return {std::move(input), std::nullopt, std::move(error)};
}

// "%60" `count` times: backticks as a URL path writes them.
std::string percent_backticks(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "%60";
    return out;
}

const std::vector<TargetCase>& target_cases() {
    static const std::vector<TargetCase> cases = {
        // nothing
        ok("", K::None, "", ""),
        ok("   ", K::None, "", ""),
        ok("\t\u00a0\u3000\n", K::None, "", ""),

        // join codes, bare and behind every prefix
        ok("abc123", K::CfxJoinCode, "abc123"),
        ok("ABC123", K::CfxJoinCode, "abc123"),
        ok("  abc123\t", K::CfxJoinCode, "abc123", "abc123"),
        ok("\u0085abc123\u0085", K::CfxJoinCode, "abc123", "abc123"),
        ok("connect abc123", K::CfxJoinCode, "abc123"),
        ok("CONNECT   abc123", K::CfxJoinCode, "abc123"),
        ok("fivem://connect/abc123/", K::CfxJoinCode, "abc123"),
        ok("FIVEM://CONNECT/ABC123", K::CfxJoinCode, "abc123"),
        ok("fivem://connect///abc123//", K::CfxJoinCode, "abc123"),
        ok("https://cfx.re/join/abc123", K::CfxJoinCode, "abc123"),
        ok("http://cfx.re/join/abc123", K::CfxJoinCode, "abc123"),
        ok("cfx.re/join/abc123", K::CfxJoinCode, "abc123"),
        ok("HTTPS://CFX.RE/JOIN/AbC123", K::CfxJoinCode, "abc123"),
        ok("connect https://cfx.re/join/abc123", K::CfxJoinCode, "abc123"),
        ok("connect fivem://connect/abc123", K::CfxJoinCode, "abc123"),
        ok("abcdefghijklmnop", K::CfxJoinCode, "abcdefghijklmnop"),
        ok("localhost", K::CfxJoinCode, "localhost"),
        ok("connect", K::CfxJoinCode, "connect"),
        refused("https://cfx.re/join/abc123?x=1", kJoinCodeInvalid),
        refused("https://cfx.re/join/", kJoinCodeInvalid),
        refused("cfx.re/join/abc", kJoinCodeInvalid),
        refused("fivem://connect/127.0.0.1:30120", kJoinCodeInvalid),
        refused("fivem://connect/abcdefghijklmnopq", kJoinCodeInvalid),

        // hosts and ports (30120 when none is given)
        ok("abcde", K::HostPort, "abcde:30120"),
        ok("abcdefghijklmnopq", K::HostPort, "abcdefghijklmnopq:30120"),
        ok("127.0.0.1", K::HostPort, "127.0.0.1:30120"),
        ok("connect 127.0.0.1", K::HostPort, "127.0.0.1:30120"),
        ok("MyHost:30121", K::HostPort, "myhost:30121"),
        ok("1.2.3.4:80", K::HostPort, "1.2.3.4:80"),
        ok("h:0", K::HostPort, "h:0"),
        ok("h:65535", K::HostPort, "h:65535"),
        ok("h:", K::HostPort, "h:30120"),
        ok("h:000443", K::HostPort, "h:443"),
        ok("play.example.org:30120", K::HostPort, "play.example.org:30120"),
        ok("[::1]:30120", K::HostPort, "[::1]:30120"),
        ok("[0:0:0:0:0:0:0:1]:1", K::HostPort, "[::1]:1"),
        ok("[::FFFF:1.2.3.4]", K::HostPort, "[::ffff:102:304]:30120"),
        ok("[2001:DB8::1]:30120", K::HostPort, "[2001:db8::1]:30120"),
        // a host that is not ASCII stays as written, percent-encoded
        ok("b\u00fccher.de", K::HostPort, "b%c3%bccher.de:30120"),
        ok("a\u00a0b", K::HostPort, "a%c2%a0b:30120"),
        ok("%41:1", K::HostPort, "%41:1"),
        refused("127.0.0.1:30120/", kHostPortOnly),
        refused("10.0.0.5?x", kHostPortOnly),
        refused("10.0.0.5#x", kHostPortOnly),
        refused("user@10.0.0.5", kHostPortOnly),
        refused("user:pw@10.0.0.5:1", kHostPortOnly),
        refused("host/path", kHostPortOnly),
        refused("10.0.0.5:99999", kHostPortInvalid),
        refused("10.0.0.5:port", kHostPortInvalid),
        refused("my server", kHostPortInvalid),
        refused("a|b", kHostPortInvalid),
        refused("a\\b:1", kHostPortInvalid),
        refused("::1", kHostPortInvalid),
        refused("[::1", kHostPortInvalid),
        refused("[::1]x", kHostPortInvalid),
        refused(":30120", kHostPortInvalid),
        // without "//" after the scheme it is not a web address
        refused("https:\\\\h\\x", kHostPortInvalid),

        // web addresses, normalised as Node's URL writes them
        ok("https://1.2.3.4", K::HttpsUrl, "https://1.2.3.4/"),
        ok("http://1.2.3.4:80/x", K::HttpUrl, "http://1.2.3.4/x"),
        ok("HTTPS://Example.COM:443/A/./b/../c?q=1#f", K::HttpsUrl,
           "https://example.com/A/c?q=1#f"),
        ok("https://example.com:8443", K::HttpsUrl, "https://example.com:8443/"),
        ok("https://[::1]:30120/", K::HttpsUrl, "https://[::1]:30120/"),
        ok("HTTP://[0:0::1]:80", K::HttpUrl, "http://[::1]/"),
        ok("http://0x7f.1/", K::HttpUrl, "http://127.0.0.1/"),
        ok("https://h/a b?c d#e f", K::HttpsUrl, "https://h/a%20b?c%20d#e%20f"),
        ok("https://h/\u00e9", K::HttpsUrl, "https://h/%C3%A9"),
        ok("http://h/%7e%20?%27", K::HttpUrl, "http://h/%7e%20?%27"),
        ok("https://h/a/../../b/%2e/c", K::HttpsUrl, "https://h/b/c"),
        ok("https://b\u00fccher.de", K::HttpsUrl, "https://xn--bcher-kva.de/"),
        ok("https://\uff22\uff35\uff23\uff28\uff25\uff32.de/x", K::HttpsUrl, "https://bucher.de/x"),
        ok("https://xn--bcher-kva.de/", K::HttpsUrl, "https://xn--bcher-kva.de/"),
        ok("https://:@h/", K::HttpsUrl, "https://h/"),
        ok("https://cfx.re/other", K::HttpsUrl, "https://cfx.re/other"),
        ok("connect https://h", K::HttpsUrl, "https://h/"),
        refused("https://", kUrlInvalid),
        refused("http://a b/", kUrlInvalid),
        refused("https://h:99999", kUrlInvalid),
        refused("https://[::1/", kUrlInvalid),
        refused("https://xn--a.de/", kUrlInvalid),
        refused("https://user@h/", kUrlCredentials),
        refused("https://:pw@h/", kUrlCredentials),
        refused("http://u:p@1.2.3.4/", kUrlCredentials),

        // control characters and length
        refused("a\tb", kTargetForbiddenCharacters),
        refused("a\u0085b", kTargetForbiddenCharacters),
        refused("a\u007fb", kTargetForbiddenCharacters),
        refused("a\u009fb", kTargetForbiddenCharacters),
        refused("connect a\nb", kTargetForbiddenCharacters),
        ok("https://h/" + std::string(502, 'a'), K::HttpsUrl, "https://h/" + std::string(502, 'a')),
        refused("https://h/" + std::string(503, 'a'), kTargetForbiddenCharacters),
        // The normalised text has the same limit: percent-encoding can triple the entry,
        // and the default port lengthens a host.
        ok("http://a/" + std::string(167, '`'), K::HttpUrl, "http://a/" + percent_backticks(167)),
        refused("http://a/" + std::string(168, '`'), kTargetForbiddenCharacters),
        refused("http://a/" + std::string(170, '`'), kTargetForbiddenCharacters),
        ok(std::string(506, 'h'), K::HostPort, std::string(506, 'h') + ":30120"),
        refused(std::string(507, 'h'), kTargetForbiddenCharacters),
        // bytes count, not characters: 257 characters of two bytes each
        refused(
            [] {
                std::string s;
                for (int i = 0; i < 257; ++i) s += "\u00e9";
                return s;
            }(),
            kTargetForbiddenCharacters),
    };
    return cases;
}

TEST(NormalizeServerTarget, Table) {
    for (const auto& c : target_cases()) {
        SCOPED_TRACE(c.input);
        Result<ServerTarget> target = normalize_server_target(c.input);
        if (!c.kind) {
            ASSERT_FALSE(target.has_value()) << target->normalized;
            EXPECT_EQ(target.error(), AppError::validation(c.normalized_or_error));
            continue;
        }
        ASSERT_TRUE(target.has_value()) << debug_text(target.error());
        EXPECT_EQ(server_target_kind_text(target->kind), server_target_kind_text(*c.kind));
        EXPECT_EQ(target->normalized, c.normalized_or_error);
        EXPECT_EQ(target->original, c.original.value_or(c.input));
    }
}

TEST(NormalizeServerTarget, NormalisedTextIsAFixedPoint) {
    for (const auto& c : target_cases()) {
        if (!c.kind) continue;
        SCOPED_TRACE(c.input);
        Result<ServerTarget> once = normalize_server_target(c.input);
        ASSERT_TRUE(once.has_value());
        Result<ServerTarget> twice = normalize_server_target(once->normalized);
        ASSERT_TRUE(twice.has_value()) << debug_text(twice.error());
        EXPECT_EQ(twice->normalized, once->normalized);
        EXPECT_EQ(twice->kind, once->kind);
        EXPECT_EQ(twice->original, once->normalized);
    }
}

// A web address whose serialisation is a join link (an explicit default port, extra
// slashes, a dot segment) is read as that link, as its normalised text would be read when
// the launch, a duplicate or an import normalises it again: it must neither change kind
// then nor be refused then.
TEST(NormalizeServerTarget, WebAddressThatSerialisesToAJoinLinkIsReadAsTheLink) {
    const std::vector<TargetCase> cases = {
        ok("http://cfx.re:80/join/abc123", K::CfxJoinCode, "abc123"),
        ok("https://cfx.re:443/./join/ABC123/", K::CfxJoinCode, "abc123"),
        ok("https:///cfx.re/join//BC323A", K::CfxJoinCode, "bc323a"),
        refused("https:////cfx.re/join/C123/", kJoinCodeInvalid),
        refused("https://cfx.re:443/join/abc123?x=1", kJoinCodeInvalid),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Result<ServerTarget> target = normalize_server_target(c.input);
        if (!c.kind) {
            ASSERT_FALSE(target.has_value()) << target->normalized;
            EXPECT_EQ(target.error(), AppError::validation(c.normalized_or_error));
            continue;
        }
        ASSERT_TRUE(target.has_value()) << debug_text(target.error());
        EXPECT_EQ(target->kind, *c.kind);
        EXPECT_EQ(target->normalized, c.normalized_or_error);
        EXPECT_EQ(target->original, c.input);
        EXPECT_EQ(normalize_server_target(target->normalized)->normalized, target->normalized);
    }
}

TEST(NormalizeServerTarget, StepsAndJson) {
    // The steps on their own: slashes around a code go, the default port is added.
    EXPECT_EQ(parse_join_code("t", "//AbCdEf//")->normalized, "abcdef");
    EXPECT_EQ(parse_join_code("t", "abc/def").error(), AppError::validation(kJoinCodeInvalid));
    EXPECT_EQ(parse_host_port("t", "H")->normalized, "h:30120");
    EXPECT_EQ(parse_host_port("t", "h/").error(), AppError::validation(kHostPortOnly));
    EXPECT_EQ(normalize_server_target("a\xFF").error(),
              AppError::validation(kTargetForbiddenCharacters));

    EXPECT_EQ(server_target_json(*normalize_server_target(" connect My.Host ")).dump(),
              R"({"kind":"host_port","original":"connect My.Host","normalized":"my.host:30120"})");
    EXPECT_EQ(server_target_json(ServerTarget{}).dump(),
              R"({"kind":"none","original":"","normalized":""})");
}

}  // namespace
}  // namespace tarvels
