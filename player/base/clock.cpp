#include "base/clock.h"

namespace velkor {

namespace {
std::function<TimePoint()>& testClock() {
    static std::function<TimePoint()> clock;
    return clock;
}
}  // namespace

TimePoint now() {
    auto& c = testClock();
    return c ? c() : Clock::now();
}

void setClockForTest(std::function<TimePoint()> clock) { testClock() = std::move(clock); }

int64_t unixMillis(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint fromUnixMillis(int64_t ms) {
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace velkor
