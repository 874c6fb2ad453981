/*
 * Calls tick() on a fixed beat, with next holding the time the coming beat is due.
 */
#include "core/tick_loop.h"

#include "base/bell.h"

namespace velkor {

TickClock realTickClock() {
    return TickClock{[] { return std::chrono::steady_clock::now(); },
                     [](std::chrono::steady_clock::time_point t) { return tickBell().waitUntil(t); }};
}

void runTickLoop(const std::function<void()>& tick, const std::function<bool()>& done, const TickClock& clock,
                 std::chrono::milliseconds period) {
    auto next = clock.now();
    bool early = false;
    while (!done()) {
        tick();
        if (done()) break;
        // After an early wake-up next stays put: with beats at 2 s and 4 s, a wake at 2.7 s ticks
        // and then sleeps until 4 s again.
        if (!early) {
            next += period;
            auto t = clock.now();
            if (next <= t) {
                next = t;  // overran: the beat restarts from now instead of catching up
                continue;
            }
        }
        early = clock.sleepUntil(next);
    }
}

}  // namespace velkor
