// The 2-second beat that drives the controller.
#pragma once

#include <chrono>
#include <functional>

namespace velkor {

struct TickClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    // Sleeps until the time; true when woken earlier by a finished background result.
    std::function<bool(std::chrono::steady_clock::time_point)> sleepUntil;
};

// The real monotonic clock, sleeping on the tick bell (base/bell.h).
TickClock realTickClock();

// Calls tick() until done() is true after a tick. The first tick runs at once, the next ones
// every `period`; a tick that overruns its beat is followed at once by the next one, and missed
// beats are not made up. A wake-up before the beat runs an extra tick at once (a result is
// waiting) and keeps the beat where it was.
void runTickLoop(const std::function<void()>& tick, const std::function<bool()>& done, const TickClock& clock,
                 std::chrono::milliseconds period = std::chrono::seconds(2));

}  // namespace velkor
