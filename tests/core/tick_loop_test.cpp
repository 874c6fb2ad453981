/*
 * Drives runTickLoop with a fake clock, so beats of two seconds are tested without real waiting.
 * The loop reads the time and sleeps through TickClock, and the tests move the time forward in the
 * sleep function or in the tick itself. Each test records when ticks start or how often the loop
 * sleeps, and the exit condition ends the loop after a known number of ticks.
 */
#include "core/tick_loop.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkor {
namespace {

using namespace std::chrono;

TEST(TickLoop, FirstTickAtOnceThenTwoSecondBeatsWithoutCatchingUp) {
    steady_clock::time_point fake{};
    // Jumps straight to the requested time. False means that the sleep ran its full length, true
    // that it was cut short.
    TickClock clock{[&] { return fake; }, [&](steady_clock::time_point t) {
                        fake = t;
                        return false;
                    }};
    // How long each tick takes: the third overruns by 5 seconds.
    std::vector<milliseconds> costs = {100ms, 100ms, 7000ms, 100ms, 100ms};
    std::vector<milliseconds> startedAt;
    size_t i = 0;
    runTickLoop(
        [&] {
            startedAt.push_back(duration_cast<milliseconds>(fake.time_since_epoch()));
            // Moves the time within the tick, as slow work would.
            fake += costs[i++];
        },
        [&] { return i == costs.size(); }, clock);
    // 0, 2s, 4s; the overrun ends at 11s and the next tick starts at once; then 13s.
    EXPECT_EQ(startedAt, (std::vector<milliseconds>{0ms, 2000ms, 4000ms, 11000ms, 13000ms}));
}

TEST(TickLoop, ExitAfterTheTickThatAskedForIt) {
    steady_clock::time_point fake{};
    int sleeps = 0, ticks = 0;
    TickClock clock{[&] { return fake; }, [&](steady_clock::time_point t) {
                        sleeps++;
                        fake = t;
                        return false;
                    }};
    bool exit = false;
    // The first tick leaves exit false and is followed by one sleep. The second sets it, and the
    // loop must look before it sleeps again.
    runTickLoop([&] { exit = ++ticks == 2; }, [&] { return exit; }, clock);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(sleeps, 1) << "no wait after the last tick";
}

TEST(TickLoop, AWakeUpRunsAnExtraTickAndKeepsTheBeat) {
    steady_clock::time_point fake{};
    int sleeps = 0;
    // The second sleep is cut short at 2.5 s by a finished result.
    TickClock clock{[&] { return fake; }, [&](steady_clock::time_point t) {
                        if (++sleeps == 2) {
                            fake = steady_clock::time_point{} + 2500ms;
                            return true;
                        }
                        fake = t;
                        return false;
                    }};
    std::vector<milliseconds> startedAt;
    runTickLoop([&] { startedAt.push_back(duration_cast<milliseconds>(fake.time_since_epoch())); },
                [&] { return startedAt.size() == 4; }, clock);
    // The extra tick at 2.5 s does not shift the beat: the next one comes at 4 s, not at 4.5 s.
    EXPECT_EQ(startedAt, (std::vector<milliseconds>{0ms, 2000ms, 2500ms, 4000ms}));
}

}  // namespace
}  // namespace velkor
