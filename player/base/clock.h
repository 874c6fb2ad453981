// The one clock every "now" reading goes through, so tests can drive time without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace velkor {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Wall-clock now; replaced in tests through seams().clock.
TimePoint now();

// Signed 64-bit Unix milliseconds, the time unit of every JSON file and message.
int64_t unixMillis(TimePoint t);
TimePoint fromUnixMillis(int64_t ms);
inline int64_t nowMillis() { return unixMillis(now()); }

// The zero time: "never", e.g. lastCheck before the first check-in.
inline constexpr TimePoint zeroTime{};

}  // namespace velkor
