// UTC RFC 3339 time stamps.
#include "support/time.h"

#include <cstdio>

namespace tarvels {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// "YYYY-MM-DD" of the UTC day holding `t` (floor, so times before 1970 land right too).
std::string date_text(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd(day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

}  // namespace

TimePoint system_clock_now() {
    return std::chrono::system_clock::now();
}

std::string format_rfc3339(TimePoint t) {
    const auto ns = std::chrono::time_point_cast<nanoseconds>(t);
    const auto day = floor<days>(ns);
    // Flooring, not truncating, keeps the time of day and the fraction non-negative before 1970:
    // half a second before the epoch gives second -1 and fraction 500,000,000, written as
    // 23:59:59.500 on 1969-12-31.
    const auto second = floor<seconds>(ns);
    const std::chrono::hh_mm_ss hms(second - day);
    long long fraction = (ns - second).count();  // 0 .. 999,999,999

    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "T%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                          static_cast<int>(hms.minutes().count()),
                          static_cast<int>(hms.seconds().count()));
    if (fraction != 0) {
        int digits = 9;
        // Drop groups of three trailing zeros: 500,000,000 ns -> ".500".
        while (digits > 3 && fraction % 1000 == 0) {
            fraction /= 1000;
            digits -= 3;
        }
        // Padding to the digits that are left keeps leading zeros: 123,000 ns is divided once to
        // 123 with 6 digits, giving ".000123".
        n += std::snprintf(buf + n, sizeof buf - n, ".%0*lld", digits, fraction);
    }
    return date_text(day) + buf + "+00:00";
}

// The clock is read once, so the date and the time of day come from the same instant even around
// midnight. An empty Clock throws std::bad_function_call.
std::string now_rfc3339(const Clock& clock) {
    return format_rfc3339(clock());
}

std::string utc_date(TimePoint t) {
    return date_text(floor<days>(t));
}

}  // namespace tarvels
