// The URL state machine, host parsers (domain, IPv4, IPv6, opaque) and serialiser. The
// steps follow the WHATWG URL Standard closely, state by state, so that a difference from
// a browser can be traced to one place; Node's URL (which follows the same standard) is
// the oracle of the tests.
#include "support/url.h"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "support/unicode.h"

namespace tarvels {
namespace {

// Marks the end of input in the parsers; decoded text holds nothing above U+10FFFF, so no real
// character can equal it.
constexpr char32_t kEof = 0xFFFFFFFF;
// About 268 million bytes, an eighth of the 32-bit maximum, so that the buffer of four times the
// size plus 64 in domain_to_ascii still fits ICU's 32-bit capacity argument.
constexpr std::size_t kMaxInputBytes = std::numeric_limits<std::int32_t>::max() / 8;

struct SchemeInfo {
    std::string_view name;
    // -1: a special scheme without a default port.
    int default_port;
};

constexpr std::array<SchemeInfo, 6> kSpecialSchemes = {{
    {"ftp", 21},
    {"file", -1},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// Returns a pointer into the static table, or null for a scheme that is not special. The match is
// exact, so the scheme must already be lower case, as parse_url stores it.
const SchemeInfo* special_scheme(std::string_view scheme) {
    for (const auto& s : kSpecialSchemes) {
        if (s.name == scheme) return &s;
    }
    return nullptr;
}

bool is_ascii_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
// REQUIRES: a hex digit. Other characters give a meaningless number, so callers test is_ascii_hex
// first.
int hex_value(char32_t c) {
    if (is_ascii_digit(c)) return static_cast<int>(c - '0');
    return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

// The text as Unicode scalar values; ill-formed sequences become U+FFFD.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    // The cast relies on the size fitting 32 bits: parse_url checks it before decoding, and the
    // result of domain_to_ascii has a 32-bit length from ICU.
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    std::uint8_t buffer[4];
    std::int32_t length = 0;
    [[maybe_unused]] UBool error = false;
    U8_APPEND(buffer, length, 4, static_cast<UChar32>(c), error);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::string encode(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

// ---- percent-encoding ----

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so escapes already present in the input pass through unchanged
// instead of turning %20 into %2520.
bool in_encode_set(char32_t c, EncodeSet set) {
    // Despite its name this also covers DEL and everything outside ASCII, which every set
    // therefore escapes.
    const bool c0 = c <= 0x1F || c > 0x7E;
    const bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
    switch (set) {
        case EncodeSet::C0Control:
            return c0;
        case EncodeSet::Fragment:
            return c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return query;
        case EncodeSet::SpecialQuery:
            return query || c == '\'';
        case EncodeSet::Path:
            return path;
        case EncodeSet::Userinfo:
            return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// Escapes are written per UTF-8 byte, not per code point: U+00E9 becomes the bytes C3 A9 and is
// written "%C3%A9".
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        append_utf8(out, c);
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
}

// Decodes in one pass and never looks at its own output again, so %2541 gives %41 and not A. A
// percent sign without two hex digits after it is copied as it stands.
std::string percent_decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '%' && i + 2 < bytes.size() &&
            is_ascii_hex(static_cast<unsigned char>(bytes[i + 1])) &&
            is_ascii_hex(static_cast<unsigned char>(bytes[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(bytes[i + 2])));
            i += 2;
        } else {
            out += bytes[i];
        }
    }
    return out;
}

// ---- hosts ----

bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// '%' is forbidden here but not in an opaque host: a domain has been percent-decoded before this
// check, while an opaque host keeps its escapes.
bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns views into `text`, which must outlive them. There is always at least one part, so
// callers may use back(): empty text gives one empty part, and "a." gives "a" and an empty one.
std::vector<std::u32string_view> split_dots(std::u32string_view text) {
    std::vector<std::u32string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find(U'.', start);
        if (dot == std::u32string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

struct Ipv4Number {
    // Saturated above 2^32: every such value fails the range checks alike.
    std::uint64_t value;
};

// One part of a legacy IPv4 address: decimal, octal with a leading 0, or hex after 0x.
std::optional<Ipv4Number> parse_ipv4_number(std::u32string_view input) {
    // An empty part is no number, which rejects "1..2". Missing digits after a prefix are another
    // matter: "0x" alone counts as 0 below.
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty()) return Ipv4Number{0};
    // One more than the largest limit in parse_ipv4, so a saturated value still fails there.
    // Clamping after every digit keeps the next multiplication, by 16 at most, far inside 64 bits.
    constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
    std::uint64_t value = 0;
    for (char32_t c : input) {
        unsigned digit;
        if (radix == 16) {
            if (!is_ascii_hex(c)) return std::nullopt;
            digit = static_cast<unsigned>(hex_value(c));
        } else {
            if (!is_ascii_digit(c)) return std::nullopt;
            digit = static_cast<unsigned>(c - '0');
            if (digit >= radix) return std::nullopt;
        }
        value = value * radix + digit;
        if (value > kCap) value = kCap;
    }
    return Ipv4Number{value};
}

// Decides from the last part alone whether parse_host reads a domain as IPv4. One trailing dot is
// ignored, so "1.2." is judged by its "2".
bool ends_in_a_number(std::u32string_view input) {
    std::vector<std::u32string_view> parts = split_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::u32string_view last = parts.back();
    if (!last.empty()) {
        // All digits is enough even where the number is invalid: "1.09" must reach parse_ipv4 and
        // be refused there, not pass as a domain name.
        bool digits = true;
        for (char32_t c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::u32string_view input) {
    std::vector<std::u32string_view> parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(n->value);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last part fills every byte the earlier ones leave. For "1.2.3" the limit is 2^16 = 65536
    // and the 3 fills two bytes, giving 1.2.0.3.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    // Earlier parts take one byte each from the top, shifted by 24, 16 and 8 bits. The range
    // checks above keep them from overlapping, so the sum fits 32 bits.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out += '.';
    }
    return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. `piece` is the index of the next 16-bit piece to fill and
// `compress` the index just after a "::", or -1 while none was seen; `at` yields kEof past the
// end, so looking ahead needs no bounds check.
std::optional<Ipv6> parse_ipv6(std::u32string_view input) {
    Ipv6 address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // "::" stands for at least one zero piece, so it takes a slot of its own, which the
        // initialiser has already zeroed.
        ++piece;
        compress = piece;
    }
    while (at(p) != kEof) {
        // Comes before anything is stored, since a ninth piece would be written past the end of
        // the array.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex begin a dotted decimal tail, so step back and read them
            // again as decimal.
            p -= length;
            // The tail fills two pieces, so index 6 is the last place where it can start.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    const int number = static_cast<int>(at(p) - '0');
                    // -1 means no digit yet. A 0 followed by another digit is refused, so "01" is
                    // never accepted, whether as octal or decimal.
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two numbers share a piece, the first in the high byte: 1 and then 2 give 1 * 256
                // + 2 = 0x0102. The index moves on only after the second and the fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            // The inner loop has read to the end of the input. Leaving here also skips the store
            // below, where `value` holds the hex reading of the tail's first number.
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon needs something after it, so "1:" fails. In "1::" the second colon is
            // left for the next round, which reads it as the compression.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For
        // "1::2" `piece` is 3 and `compress` 2, so a single swap takes the 2 from index 2 to index
        // 7.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is written as "::".
    int compress = -1;
    // Starting at 1 leaves a lone zero piece written as "0", and the strict comparison below keeps
    // the first of two equally long runs.
    int best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // The piece before the run has already written its own colon, so one more completes
            // "::"; at index 0 both are needed. The pieces 1,0,0,0,0,0,0,2 give "1:", ":" and "2".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        unsigned v = address[i];
        // The body runs at least once, so a zero piece outside the run still gets its "0".
        do {
            hex.insert(hex.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += hex;
        if (i != 7) out += ':';
    }
    return out;
}

// There is no percent-decoding, IDNA mapping or IPv4 detection here. Empty input gives an empty
// host, which parse_url lets through only for schemes that are not special.
std::optional<std::string> parse_opaque_host(std::u32string_view input) {
    std::string out;
    for (char32_t c : input) {
        if (is_forbidden_host_code_point(c)) return std::nullopt;
        append_percent_encoded(out, c, EncodeSet::C0Control);
    }
    return out;
}

// The host parser: returns the serialised host.
std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque) {
    // Brackets are tested first, so an IPv6 address is read the same way for special and other
    // schemes.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return "[" + serialize_ipv6(*address) + "]";
    }
    if (is_opaque) return parse_opaque_host(input);
    // Percent-decoding precedes IDNA, so "ex%61mple" and "example" give the same host. The decoded
    // bytes need not be UTF-8, so they are repaired before ICU sees them.
    const std::string domain = to_valid_utf8_lossy(percent_decode(encode(input)));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    const std::u32string ascii32 = decode(*ascii);
    // Checked after decoding and mapping because decoding can produce such characters: "%2F"
    // becomes '/', which would end the host early if the result of href() were parsed again.
    for (char32_t c : ascii32) {
        if (is_forbidden_domain_code_point(c)) return std::nullopt;
    }
    // Once the last part looks numeric there is no way back to a domain name: a failed IPv4 parse
    // rejects the host. "0x1.2" becomes 1.0.0.2.
    if (ends_in_a_number(ascii32)) {
        auto ipv4 = parse_ipv4(ascii32);
        if (!ipv4) return std::nullopt;
        return serialize_ipv4(*ipv4);
    }
    return ascii;
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

// The path keeps its escapes, so escaped dots must be recognised here: "%2E%2e" climbs one level
// just as ".." does.
bool is_double_dot(std::string_view s) {
    std::string lower(s);
    for (char& c : lower) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The loop in parse_url only ever moves to a later state in this list, and each step back in the
// input comes with such a move. Together these guarantee that it ends.
enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

bool is_tab_or_newline(char32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D;
}

}  // namespace

bool Url::is_special() const {
    return special_scheme(scheme) != nullptr;
}

// Joins the parts as they stand, so they must already be encoded, as parse_url leaves them. An
// optional part that is present but empty still writes its mark: "//" for the host, "?" for the
// query, "#" for the fragment.
std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (includes_credentials()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    if (has_opaque_path) {
        out += opaque_path;
    } else {
        if (!host && path.size() > 1 && path[0].empty()) out += "/.";
        for (const auto& segment : path) out += "/" + segment;
    }
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // Opened on the first call and kept for the life of the program; C++ makes this initialisation
    // thread-safe. If opening fails the pointer stays null and every call returns nullopt.
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        // Nontransitional processing keeps letters such as ß distinct instead of mapping ß to
        // "ss".
        UIDNA* made =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    if (idna == nullptr || domain.size() > kMaxInputBytes) return std::nullopt;
    // CheckHyphens and VerifyDnsLength are off for URLs; ICU always checks them, so those
    // findings are dropped.
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t length = uidna_nameToASCII_UTF8(
            idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
            static_cast<std::int32_t>(out.size()), &info, &status);
        // Must precede the U_FAILURE test, since an overflow also counts as a failure. ICU reports
        // the full length needed, so one retry with room for a closing NUL is enough.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.resize(static_cast<std::size_t>(length) + 1);
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        // ICU reports problems with the name itself in info.errors while status stays a success,
        // so both have to be checked.
        if ((info.errors & ~kIgnored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        // Mapping can remove everything, as with a lone soft hyphen, and a special URL must not
        // end up with an empty host.
        if (out.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::optional<Url> parse_url(std::string_view text) {
    // ICU's UTF-8 macros count in 32-bit integers.
    if (text.size() > kMaxInputBytes) return std::nullopt;
    // From here on positions and sizes count code points, not bytes.
    std::u32string input = decode(text);
    // Leading and trailing C0 controls and spaces go, then every tab and line break.
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && input[begin] <= 0x20) ++begin;
    while (end > begin && input[end - 1] <= 0x20) --end;
    std::u32string cleaned;
    cleaned.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (!is_tab_or_newline(input[i])) cleaned.push_back(input[i]);
    }
    input = std::move(cleaned);

    Url url;
    State state = State::SchemeStart;
    // Holds the scheme, user info, host, port or query until its end is known. Each state clears
    // it before handing over, since the next one expects it empty.
    std::u32string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    std::string segment;  // the path segment being built, already percent-encoded

    // Positions are signed because states step back by subtracting from `p`.
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    const auto at = [&](std::ptrdiff_t i) {
        return (i >= 0 && i < size) ? input[static_cast<std::size_t>(i)] : kEof;
    };
    const auto remaining_starts_with = [&](std::ptrdiff_t p, char32_t c) { return at(p + 1) == c; };

    // The increment runs after every state, so `--p` makes the next state read the same character
    // again, and `++p` inside a state skips one more.
    for (std::ptrdiff_t p = 0;; ++p) {
        const char32_t c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer.push_back(ascii_lower(c));
                    state = State::Scheme;
                } else {
                    return std::nullopt;  // no scheme, and there is never a base URL
                }
                break;

            case State::Scheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(ascii_lower(c));
                } else if (c == ':') {
                    url.scheme = encode(buffer);
                    buffer.clear();
                    // Refused although the table lists it as special, so the later states need no
                    // rules for file URLs.
                    if (url.scheme == "file") return std::nullopt;
                    if (url.is_special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with(p, '/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.has_opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    return std::nullopt;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining_starts_with(p, '/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // The last '@' ends the user info, so an earlier one is put back in escaped
                    // form: "a@b@h" gives the username "a%40b" and the host "h".
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t cp : buffer) {
                        // Only the first colon separates the password; later ones belong to it, so
                        // "u:p:q" gives the password "p%3Aq".
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_percent_encoded(password_token_seen ? url.password : url.username,
                                               cp, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (url.is_special() && c == '\\')) {
                    // Credentials with nothing after them leave no host to use.
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::Host:
                // Inside brackets a colon belongs to the IPv6 address; outside them it ends the
                // host.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !url.is_special());
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (url.is_special() && c == '\\')) {
                    --p;
                    if (url.is_special() && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !url.is_special());
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(c);
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer.push_back(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (url.is_special() && c == '\\')) {
                    // A colon without digits is accepted and leaves the port unset.
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            // Testing after each digit keeps the value at or below 655,359, so
                            // even a very long run of digits cannot overflow.
                            if (port > 65535) return std::nullopt;
                        }
                        const SchemeInfo* special = special_scheme(url.scheme);
                        if (special != nullptr && special->default_port == static_cast<int>(port)) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;

            case State::PathStart:
                if (url.is_special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path: {
                const bool slash = c == '/' || (url.is_special() && c == '\\');
                if (c == kEof || slash || c == '?' || c == '#') {
                    if (is_double_dot(segment)) {
                        // At the root there is nothing to remove, so extra ".." segments have no
                        // effect.
                        if (!url.path.empty()) url.path.pop_back();
                        // A final ".." or "." leaves an empty last segment, which keeps the
                        // closing slash: "/a/b/.." becomes "/a/".
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(segment) && !slash) {
                        url.path.emplace_back();
                    } else if (!is_single_dot(segment)) {
                        url.path.push_back(segment);
                    }
                    segment.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    append_percent_encoded(segment, c, EncodeSet::Path);
                }
                break;
            }

            case State::OpaquePath:
                // No segments are split here and dots have no special meaning; the text is only
                // escaped.
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    append_percent_encoded(url.opaque_path, c, EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#' || c == kEof) {
                    // Special schemes also escape the apostrophe in a query.
                    const EncodeSet set =
                        url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
                    for (char32_t q : buffer) append_percent_encoded(*url.query, q, set);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::Fragment:
                // Nothing ends a fragment but the end of the input, so a further '#' is kept as an
                // ordinary character.
                if (c != kEof) append_percent_encoded(*url.fragment, c, EncodeSet::Fragment);
                break;
        }
        // Tested after the switch so that the current state sees kEof and can finish its part. A
        // state that steps back at the end leaves `p` below `size`, which gives the next state its
        // own turn with kEof.
        if (p >= size) break;
    }
    return url;
}

}  // namespace tarvels
