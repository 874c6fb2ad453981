// The seams: everything a test may replace, in one record. Each field left empty means the real
// thing. Tests set fields before they start the work that reads them and call resetSeams()
// when they end; production code never writes here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"

namespace velkor {

// The mode operations and display query of display/ (defined there): named here only so the
// record can hold a replacement.
struct displayOperations;

struct Seams {
    std::function<TimePoint()> clock;                                  // the wall clock
    std::function<std::chrono::steady_clock::time_point()> steady;     // the monotonic clock
    std::function<Result<uint64_t>(const std::string& path)> freeSpace;  // bytes free for downloads
    std::string mpvProgram;                                            // the media player started per output
    std::string xrandrPath;                                            // the display tool
    std::shared_ptr<displayOperations> displayOps;                     // made from the real ones on first use
    // The update applier: its pauses (the wait before a swap, the health checks), the player it
    // starts, and a call between any two steps of a swap or of a staging, where a test can cut
    // the power.
    std::function<void(std::chrono::milliseconds)> updatePause;
    std::function<std::optional<ChildProcess>(const std::string& root)> updateStartPlayer;
    std::function<void(std::string_view step)> updateStep;
    // Put before /sys, /proc, /run and /etc where the network diagnostics and the performance
    // sampling read them (fixture trees).
    std::string systemRoot;
    // The Wi-Fi switch's deadline and the pause between its checks; zero: the real 100 s and 3 s.
    std::chrono::milliseconds wifiDeadline{0};
    std::chrono::milliseconds wifiPoll{0};
    // The CEC client run in place of /usr/bin/cec-client, and its time limit (zero: the real 25 s).
    std::string cecClientPath;
    std::chrono::milliseconds cecLimit{0};
    // The terminal looked for in place of /usr/bin/xterm (a missing one cannot be bind-mounted).
    std::string xtermPath;
};

Seams& seams();

// Every seam back to the real thing.
void resetSeams();

}  // namespace velkor
