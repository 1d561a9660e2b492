// Time stamps: one UTC RFC 3339 formatter for the whole program, and an injectable clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tarvels {

using TimePoint = std::chrono::system_clock::time_point;
// Tests inject a clock where the time matters to the result.
using Clock = std::function<TimePoint()>;

TimePoint system_clock_now();

// "2026-12-14T08:05:03+00:00", "2026-12-14T08:05:03.500+00:00": the fraction of a second is
// left out when zero, else written with 3, 6 or 9 digits, the fewest that hold it exactly.
// With "+00:00" after the seconds, text order equals time order.
std::string format_rfc3339(TimePoint t);
std::string now_rfc3339(const Clock& clock = system_clock_now);
// The UTC date, "2026-12-14".
std::string utc_date(TimePoint t);

}  // namespace tarvels
