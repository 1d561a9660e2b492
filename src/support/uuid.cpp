// UUID version 7 and the UUID text forms.
#include "support/uuid.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tarvels {
namespace {

// Fills `out` from the kernel's generator. getrandom blocks only until the pool is first
// seeded at boot; it keeps no state of ours, so calls from several threads are safe.
// Direct, the device included: randomness is no file of the user's or the program's.
void random_bytes(std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = getrandom(out + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (done == size) return;
    // Without getrandom (ENOSYS on an old kernel, a seccomp filter) fall back to the device.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    if (fd >= 0) ::close(fd);
    if (done != size) {
        // Ids without randomness would collide; there is no sound way to go on.
        std::fputs("tarvels: no random bytes from the operating system\n", stderr);
        std::abort();
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hex digits, with hyphens after digits 8, 12, 16 and 20 when `hyphenated`.
std::optional<UuidBytes> parse_hex(std::string_view s, bool hyphenated) {
    if (s.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
    UuidBytes bytes{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (s[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(s[i]);
        if (v < 0) return std::nullopt;
        bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] << 4 | v);
        ++digit;
    }
    return bytes;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

UuidBytes uuid_v7_at(TimePoint t) {
    const long long ms =
        std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
    const std::uint64_t stamp = ms < 0 ? 0 : static_cast<std::uint64_t>(ms) & 0xFFFF'FFFF'FFFFull;
    UuidBytes b;
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(stamp >> (40 - 8 * i));
    random_bytes(b.data() + 6, 10);
    b[6] = static_cast<std::uint8_t>(0x70 | (b[6] & 0x0F));  // version 7
    b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));  // variant 10
    return b;
}

std::string new_uuid_v7() {
    return format_uuid(uuid_v7_at(system_clock_now()));
}

std::optional<UuidBytes> parse_uuid(std::string_view text) {
    switch (text.size()) {
        case 32:
            return parse_hex(text, false);
        case 36:
            return parse_hex(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return parse_hex(text.substr(1, 36), true);
        case 45:
            if (!starts_with_ignoring_case(text, "urn:uuid:")) return std::nullopt;
            return parse_hex(text.substr(9), true);
        default:
            return std::nullopt;
    }
}

std::string format_uuid(const UuidBytes& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace tarvels
