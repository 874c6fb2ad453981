// The clocks every "now" reading goes through, so tests can drive time without sleeping.
// Intervals (check-in due, holds, picture ends, mpv checks, retries) are measured with now(),
// which runs on the monotonic clock: a wall clock stepped by NTP moves none of them. Stamps that
// are stored or sent (nowMillis) read the wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace velkor {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Now for intervals: the wall time of the first reading plus the monotonic time elapsed since.
// Tests replace it through seams().clock (alone: that clock drives everything) or through
// seams().clock and seams().steady together (the wall and the monotonic clock apart).
TimePoint now();

// The wall clock in Unix milliseconds, for stamps that are stored or sent.
int64_t nowMillis();

// Forgets the first reading, so the next now() starts from the wall clock again (tests).
void resetClockAnchor();

// Signed 64-bit Unix milliseconds, the time unit of every JSON file and message.
int64_t unixMillis(TimePoint t);
TimePoint fromUnixMillis(int64_t ms);

// The zero time: "never", e.g. lastCheck before the first check-in.
inline constexpr TimePoint zeroTime{};

}  // namespace velkor
