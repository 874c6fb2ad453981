#include "base/clock.h"

#include "base/seams.h"

namespace velkor {

TimePoint now() {
    auto& c = seams().clock;
    return c ? c() : Clock::now();
}

int64_t unixMillis(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint fromUnixMillis(int64_t ms) {
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace velkor
