// RFC 3339 time stamps: the fewest-digits fraction and the UTC date.
#include "support/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tarvels {
namespace {

using namespace std::chrono;

// 2026-12-14T08:05:03 UTC.
const TimePoint kBase = sys_days(year(2026) / December / 14) + hours(8) + minutes(5) + seconds(3);

// A zero fraction is left out; otherwise it takes the shortest of the three lengths that loses
// nothing. 500 ms gives .500, but 123450 µs needs six digits and keeps its last zero: .123450.
TEST(Rfc3339, FractionUsesTheFewestOfThreeSixOrNineDigits) {
    const struct {
        nanoseconds fraction;
        const char* text;
    } cases[] = {
        {nanoseconds(0), "2026-12-14T08:05:03+00:00"},
        {milliseconds(500), "2026-12-14T08:05:03.500+00:00"},
        {milliseconds(1), "2026-12-14T08:05:03.001+00:00"},
        {microseconds(1), "2026-12-14T08:05:03.000001+00:00"},
        {microseconds(123450), "2026-12-14T08:05:03.123450+00:00"},
        {nanoseconds(1), "2026-12-14T08:05:03.000000001+00:00"},
        {nanoseconds(123456789), "2026-12-14T08:05:03.123456789+00:00"},
        {nanoseconds(999999999), "2026-12-14T08:05:03.999999999+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(kBase + c.fraction), c.text);
    }
    EXPECT_EQ(format_rfc3339(TimePoint{}), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(format_rfc3339(sys_days(year(2024) / February / 29) + hours(23) + minutes(59) +
                             seconds(59) + microseconds(10)),
              "2024-02-29T23:59:59.000010+00:00");
}

// Stamps can be sorted as plain text because `+` comes before `.` and before the digits in ASCII:
// 03+00:00 sorts before 03.000000001+00:00.
TEST(Rfc3339, TextOrderIsTimeOrderAcrossFractionLengths) {
    std::vector<TimePoint> times;
    for (auto f : {nanoseconds(0), nanoseconds(1), nanoseconds(999), nanoseconds(1000),
                   nanoseconds(1001), nanoseconds(100000000), nanoseconds(100000001),
                   nanoseconds(5000000), nanoseconds(999999999)}) {
        times.push_back(kBase + f);
        // The same fractions one second later test the order across a change of second.
        times.push_back(kBase + seconds(1) + f);
    }
    std::sort(times.begin(), times.end());
    for (std::size_t i = 1; i < times.size(); ++i) {
        // Strictly less, so two different times with the same text would fail too.
        EXPECT_LT(format_rfc3339(times[i - 1]), format_rfc3339(times[i]));
    }
}

TEST(Rfc3339, UtcDateAndInjectedClock) {
    EXPECT_EQ(utc_date(kBase), "2026-12-14");
    EXPECT_EQ(utc_date(sys_days(year(2026) / December / 15) - nanoseconds(1)), "2026-12-14");
    // Times before 1970 are negative and must round down to the day; rounding towards zero would
    // give 1970-01-01.
    EXPECT_EQ(utc_date(TimePoint{} - nanoseconds(1)), "1969-12-31");
    EXPECT_EQ(now_rfc3339([] { return kBase; }), "2026-12-14T08:05:03+00:00");
}

}  // namespace
}  // namespace tarvels
