/*
 * Interval time rests on one shared pair of wall and steady readings, taken on the first now() and
 * guarded by a mutex; later calls add only the steady time elapsed, while nowMillis() bypasses the
 * pair.
 */
#include "base/clock.h"

#include <mutex>

#include "base/seams.h"

namespace velkor {

namespace {

struct clockAnchor {
    bool set = false;
    TimePoint wall;
    std::chrono::steady_clock::time_point steady;
};

std::mutex anchorMu;
clockAnchor anchor;

TimePoint wallNow() {
    const auto& c = seams().clock;
    return c ? c() : Clock::now();
}

}  // namespace

TimePoint now() {
    const auto& steady = seams().steady;
    if (seams().clock && !steady) return seams().clock();
    const auto s = steady ? steady() : std::chrono::steady_clock::now();
    std::lock_guard lock(anchorMu);
    if (!anchor.set) anchor = clockAnchor{true, wallNow(), s};
    // Anchored at wall 1000 s and steady 50 s, a steady reading of 53 s gives 1003 s, even if the
    // wall clock was stepped meanwhile.
    return anchor.wall + std::chrono::duration_cast<Clock::duration>(s - anchor.steady);
}

int64_t nowMillis() { return unixMillis(wallNow()); }

void resetClockAnchor() {
    std::lock_guard lock(anchorMu);
    anchor = clockAnchor{};
}

int64_t unixMillis(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint fromUnixMillis(int64_t ms) {
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace velkor
