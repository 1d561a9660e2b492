// UUID version 7 ids and the UUID text forms.
#include "support/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace tarvels {
namespace {

// Takes the first six bytes as one big-endian 48-bit number, byte 0 highest. The bytes 01 a2 73 95
// 70 13 of the fixed-time test below give 1797235503123.
std::uint64_t millis_of(const UuidBytes& b) {
    std::uint64_t ms = 0;
    // The shift binds tighter than the or, so each round makes room for eight bits and then fills
    // them.
    for (int i = 0; i < 6; ++i) ms = ms << 8 | b[i];
    return ms;
}

// Floors to the whole millisecond that contains t, so the result can be compared directly with the
// time read back from an id.
std::uint64_t unix_millis(TimePoint t) {
    return static_cast<std::uint64_t>(
        std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count());
}

TEST(UuidV7, LayoutTimePrefixAndUniqueness) {
    std::set<std::string> seen;
    std::uint64_t previous = 0;
    for (int i = 0; i < 20000; ++i) {
        // The clock is read on both sides of the call, so the id's time has to lie between the two
        // readings. All three may be equal when the call fits in one millisecond. The bounds hold
        // as long as the system clock is not set back during the loop.
        const std::uint64_t before = unix_millis(system_clock_now());
        const std::string id = new_uuid_v7();
        const std::uint64_t after = unix_millis(system_clock_now());

        ASSERT_EQ(id.size(), 36u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        const auto bytes = parse_uuid(id);
        // An assertion that stops the test, because the lines after it dereference the optional.
        ASSERT_TRUE(bytes.has_value()) << id;
        EXPECT_EQ(format_uuid(*bytes), id);
        EXPECT_EQ((*bytes)[6] >> 4, 7) << id;     // version
        EXPECT_EQ((*bytes)[8] >> 6, 0b10) << id;  // variant
        const std::uint64_t ms = millis_of(*bytes);
        EXPECT_GE(ms, before);
        EXPECT_LE(ms, after);
        // Equal times are allowed, since many ids can share a millisecond; what may not happen is
        // a step back.
        EXPECT_GE(ms, previous);
        previous = ms;
        EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
    }
}

TEST(UuidV7, UniqueAcrossThreadsAndExactTimeBits) {
    // The outer vector gets its full size before a thread starts and is not resized later, so the
    // captured references stay valid. Each thread appends to its own inner vector, which is why no
    // lock is needed.
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& out : made) {
        threads.emplace_back([&out] {
            for (int i = 0; i < 5000; ++i) out.push_back(new_uuid_v7());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (const auto& out : made) all.insert(out.begin(), out.end());
    // Four threads of 5000 ids each; a repeated id would collapse in the set and leave fewer than
    // 20000.
    EXPECT_EQ(all.size(), 20000u);

    // 2026-12-14T08:05:03.123Z = 1797235503123 ms = 0x01a2_7395_7013.
    const TimePoint t =
        TimePoint{} + std::chrono::milliseconds(1797235503123) + std::chrono::microseconds(999);
    // The extra 999 microseconds must be cut off: rounding to the nearest millisecond would give
    // 1797235503124.
    const UuidBytes b = uuid_v7_at(t);
    EXPECT_EQ(millis_of(b), 1797235503123u);
    // Fifteen characters cover the twelve time digits, two hyphens and the version digit. What
    // follows is left out of the comparison.
    EXPECT_EQ(format_uuid(b).substr(0, 15), "01a27395-7013-7");
}

TEST(Uuid, ParsesTheStandardFormsOnly) {
    const UuidBytes expected{0x01, 0x93, 0xb6, 0xf4, 0x8c, 0x2a, 0x7d, 0x3e,
                             0x9f, 0x10, 0x4a, 0x5b, 0x6c, 0x7d, 0x8e, 0x9f};
    // Six spellings of the same sixteen bytes: letter case, braces and the urn prefix must not
    // change the result.
    const char* accepted[] = {
        "0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f",
        "0193B6F4-8C2A-7D3E-9F10-4A5B6C7D8E9F",
        "0193b6f48c2a7d3e9f104a5b6c7d8e9f",
        "{0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f}",
        "urn:uuid:0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f",
        "URN:UUID:0193b6f4-8c2a-7D3E-9f10-4a5b6c7d8e9f",
    };
    for (const char* text : accepted) {
        const auto parsed = parse_uuid(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, expected) << text;
    }
    EXPECT_EQ(format_uuid(expected), "0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f");

    // The last entry ends in a two-byte UTF-8 letter: it has 36 characters but 37 bytes, and
    // neither of those two bytes is a hex digit.
    const char* refused[] = {
        "",
        "0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9",    // one digit short
        "0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f0",  // one digit long
        "0193b6f48c2a7d3e9f104a5b6c7d8e9",        // 31 digits
        "0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9g",   // not hex
        "0193b6f4-8c2a-7d3e-9f10+4a5b6c7d8e9f",   // wrong separator
        "0193b6f48-c2a-7d3e-9f10-4a5b6c7d8e9f",   // hyphen misplaced
        "{0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f",  // brace unclosed
        "{0193b6f48c2a7d3e9f104a5b6c7d8e9f}",     // braces around the simple form
        "urn:uuid:0193b6f48c2a7d3e9f104a5b6c7d8e9f",
        "urn:uid:0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f",
        " 0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f",
        "0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9\xC3\xA9",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_uuid(text).has_value()) << text;
}

}  // namespace
}  // namespace tarvels
