// The URL parser against browser behaviour: every expected serialisation below was
// produced once by Node's URL, which follows the same standard; the table, not Node, is what
// runs here. Then the parts that callers read (credentials, host, port, path) and the
// property that parsing a serialisation gives it back.
#include "support/url.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvels {
namespace {

struct UrlCase {
    std::string input;
    std::optional<std::string> href;  // nullopt: not a valid absolute URL
};

const std::vector<UrlCase>& url_cases() {
    static const std::vector<UrlCase> cases = {
        // schemes, case and default ports
        {"HTTPS://Example.COM", "https://example.com/"},
        {"http://example.com:80/", "http://example.com/"},
        {"https://example.com:443/a", "https://example.com/a"},
        {"http://example.com:443/", "http://example.com:443/"},
        {"https://example.com:0443/", "https://example.com/"},
        {"http://h:65535/", "http://h:65535/"},
        {"http://h:65536/", std::nullopt},
        {"http://h:/x", "http://h/x"},
        {"ws://h:80/", "ws://h/"},
        {"wss://h:443", "wss://h/"},
        {"ftp://h:21/", "ftp://h/"},
        {"tcp://h", "tcp://h"},
        {"tcp://h/", "tcp://h/"},
        {"tcp://H:0", "tcp://H:0"},
        {"tcp://h:", "tcp://h"},
        {"tcp://h:99999", std::nullopt},
        {"tcp://h:3o", std::nullopt},
        {"tcp:///x", "tcp:///x"},
        {"tcp://", "tcp://"},
        {"TCP://MyHost:30121", "tcp://MyHost:30121"},
        // IPv4 hosts, legacy forms included; a non-special scheme keeps them as written
        {"http://127.0.0.1/", "http://127.0.0.1/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://256.0.0.1/", std::nullopt},
        {"http://1.2.3.4.5/", std::nullopt},
        {"http://0x100000000/", std::nullopt},
        {"http://4294967295/", "http://255.255.255.255/"},
        {"http://1.2.3.09/", std::nullopt},
        {"http://foo.09/", std::nullopt},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://1.2.3.4:80/", "http://1.2.3.4/"},
        {"tcp://127.0.0.1:30120", "tcp://127.0.0.1:30120"},
        {"tcp://0x7f.1:1", "tcp://0x7f.1:1"},
        // IPv6 hosts
        {"http://[::1]/", "http://[::1]/"},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[1:0::]/", "http://[1::]/"},
        {"http://[::FFFF:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http://[::1:2:3:4:5:6:7]/", "http://[0:1:2:3:4:5:6:7]/"},
        {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
        {"http://[::1]:/", "http://[::1]/"},
        {"http://[::1/", std::nullopt},
        {"http://[1::2::3]/", std::nullopt},
        {"http://[::1.2.3]/", std::nullopt},
        {"http://[::01.2.3.4]/", std::nullopt},
        {"http://[::1.2.3.256]/", std::nullopt},
        {"http://[fe80::1%25eth0]/", std::nullopt},
        {"tcp://[::1]:30120", "tcp://[::1]:30120"},
        {"tcp://[::ffff:1.2.3.4]", "tcp://[::ffff:102:304]"},
        {"tcp://[::1", std::nullopt},
        {"http://[0:1:0:0:1:0:0:0]/", "http://[0:1:0:0:1::]/"},
        // IDNA: mapping, punycode, joiners, bidi, percent-encoded domains, empty results
        {"https://bücher.de/", "https://xn--bcher-kva.de/"},
        {"https://BÜCHER.de", "https://xn--bcher-kva.de/"},
        {"https://xn--bcher-kva.de/", "https://xn--bcher-kva.de/"},
        {"https://xn--a.de/", std::nullopt},
        {"https://ｅｘａｍｐｌｅ。com/", "https://example.com/"},
        {"https://faß.de/", "https://xn--fa-hia.de/"},
        {"https://a\u200db.de/", std::nullopt},
        {"https://אב.com/", "https://xn--4dbc.com/"},
        {"https://a_b.com/", "https://a_b.com/"},
        {"https://-a-.com/", "https://-a-.com/"},
        {"https://ab--c.com/", "https://ab--c.com/"},
        {"https://%C3%BC.de/", "https://xn--tda.de/"},
        {"https://%C3.de/", std::nullopt},
        {"https://%25.de/", std::nullopt},
        {"https://a%2Eb/", "https://a.b/"},
        {"https://\u00ad/", std::nullopt},
        {"https://.example./", "https://.example./"},
        {"https://a..b/", "https://a..b/"},
        {"tcp://bücher.de:1", "tcp://b%C3%BCcher.de:1"},
        {"tcp://%C3%BC:1", "tcp://%C3%BC:1"},
        // forbidden host and domain code points
        {"http://a b/", std::nullopt},
        {"http://a<b/", std::nullopt},
        {"http://a^b/", std::nullopt},
        {"http://a|b/", std::nullopt},
        {"tcp://a|b", std::nullopt},
        {"tcp://a%b:1", "tcp://a%b:1"},
        {"http://a%b/", std::nullopt},
        {"tcp://a\\b", std::nullopt},
        // percent-encoding sets of path, query and fragment
        {"https://h/a b\"<>`{}^|?q ' \"<>`#f \"<>`{}",
         "https://h/a%20b%22%3C%3E%60%7B%7D^|?q%20%27%20%22%3C%3E`#f%20%22%3C%3E%60{}"},
        {"tcp://h?q ' \"", "tcp://h?q%20'%20%22"},
        {"https://h/é?é#é", "https://h/%C3%A9?%C3%A9#%C3%A9"},
        {"https://h/%zz%2F", "https://h/%zz%2F"},
        {"https://h/\001", "https://h/"},
        // dot segments
        {"https://h/a/./b/../c", "https://h/a/c"},
        {"https://h/a/..", "https://h/"},
        {"https://h/a/%2e%2E/b", "https://h/b"},
        {"https://h/.%2e/x", "https://h/x"},
        {"https://h/a/.", "https://h/a/"},
        {"https://h/..", "https://h/"},
        {"https://h/a/b/../../..", "https://h/"},
        {"tcp://h/a/../b", "tcp://h/b"},
        // backslashes and missing or extra slashes
        {"https:\\\\h\\a\\b", "https://h/a/b"},
        {"https:h/x", "https://h/x"},
        {"https:///h/x", "https://h/x"},
        {"tcp:\\\\h", "tcp:\\\\h"},
        // credentials
        {"https://user@h/", "https://user@h/"},
        {"https://:pw@h/", "https://:pw@h/"},
        {"https://u:p@h/", "https://u:p@h/"},
        {"https://:@h/", "https://h/"},
        {"https://@h/", "https://h/"},
        {"https://a@b@h/", "https://a%40b@h/"},
        {"https://u:p:q@h/", "https://u:p%3Aq@h/"},
        {"tcp://u@h:1", "tcp://u@h:1"},
        // white space
        {" https://h/ ", "https://h/"},
        {"https://h\t/a\nb", "https://h/ab"},
        // not absolute URLs
        {"h", std::nullopt},
        {"://h", std::nullopt},
        {"1http://h/", std::nullopt},
        {"https://", std::nullopt},
        {"https://?x", std::nullopt},
        {"mailto:x y", "mailto:x y"},
        {"http://h:8o/", std::nullopt},
    };
    return cases;
}

TEST(Url, SerialisesLikeABrowser) {
    for (const auto& c : url_cases()) {
        SCOPED_TRACE(c.input);
        const std::optional<Url> url = parse_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url.has_value()) << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->href(), *c.href);
    }
}

TEST(Url, ParsingASerialisationGivesItBack) {
    for (const auto& c : url_cases()) {
        if (!c.href) continue;
        SCOPED_TRACE(*c.href);
        const std::optional<Url> again = parse_url(*c.href);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->href(), *c.href);
        EXPECT_EQ(*again, *parse_url(c.input));
    }
}

TEST(Url, ExposesTheParts) {
    auto tcp = parse_url("tcp://User:Pw@[::1]:30120");
    ASSERT_TRUE(tcp.has_value());
    EXPECT_FALSE(tcp->is_special());
    EXPECT_EQ(tcp->username, "User");
    EXPECT_EQ(tcp->password, "Pw");
    EXPECT_EQ(tcp->host, "[::1]");
    EXPECT_EQ(tcp->port, 30120);
    EXPECT_TRUE(tcp->path.empty());
    EXPECT_FALSE(tcp->query.has_value());
    EXPECT_FALSE(tcp->fragment.has_value());

    // "h" and "h/" differ by one empty segment; an empty query and fragment are present.
    auto slash = parse_url("tcp://h/?#");
    ASSERT_TRUE(slash.has_value());
    EXPECT_EQ(slash->path, std::vector<std::string>{""});
    EXPECT_EQ(slash->query, "");
    EXPECT_EQ(slash->fragment, "");
    EXPECT_FALSE(slash->port.has_value());

    // A default port is dropped; another scheme's default is kept.
    EXPECT_FALSE(parse_url("https://h:443")->port.has_value());
    EXPECT_EQ(parse_url("https://h:80")->port, 80);
    EXPECT_TRUE(parse_url("https://h")->is_special());
    EXPECT_FALSE(parse_url("https://:@h")->includes_credentials());
}

TEST(Url, RefusesTheFileSchemeAndBrokenUtf8Hosts) {
    // Not needed by the program, and its rules differ (drive letters, no default host).
    EXPECT_FALSE(parse_url("file:///x").has_value());
    // Invalid UTF-8 reads as U+FFFD, which no domain may hold, and which an opaque host
    // percent-encodes.
    EXPECT_FALSE(parse_url("https://a\xFF"
                           "b/")
                     .has_value());
    EXPECT_EQ(parse_url("tcp://a\xFF"
                        "b")
                  ->href(),
              "tcp://a%EF%BF%BDb");
}

TEST(Url, DomainToAscii) {
    EXPECT_EQ(domain_to_ascii("B\xC3\x9C"
                              "CHER.de"),
              "xn--bcher-kva.de");
    EXPECT_EQ(domain_to_ascii("-x-.com"), "-x-.com");  // no hyphen rules in URLs
    EXPECT_EQ(domain_to_ascii(std::string(300, 'a')), std::string(300, 'a'));  // no length rules
    EXPECT_FALSE(domain_to_ascii("").has_value());
    EXPECT_FALSE(domain_to_ascii("xn--a").has_value());
}

}  // namespace
}  // namespace tarvels
