// Discovery of the connected X11 outputs through xrandr: stable display ids, lighting dark
// outputs, the poll schedule, the last query's timing, and window placement for mpv.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_record.h"

namespace velkor {

// One connected output with an active mode, in xrandr's listing order.
struct Display {
    std::string Device;  // platform device name; never serialised, empty for X11
    std::string ID;      // "x11-" + SHA-256 of name and EDID, or "x11-port-" + name
    std::string Name;    // connector name, e.g. HDMI-1
    int X = 0;
    int Y = 0;
    int Width = 0;  // as the X server reports it, already swapped for rotated outputs
    int Height = 0;

    bool operator==(const Display&) const = default;
};

ojson toJSON(const Display& d);
Status fromJSON(const json& j, Display& d);

// The last display query: when it started (Unix ms) and how long it took (ms).
struct displayQueryObservation {
    int64_t at = 0;
    double ms = 0;
};

// Time limits of the tool runs.
inline constexpr std::chrono::milliseconds displayQueryTimeout{1500};
inline constexpr std::chrono::milliseconds xrandrTimeout{4000};
// Spacing between two attempts to light a dark output, and the healthy poll interval.
inline constexpr std::chrono::seconds displayActivationSpacing{10};
inline constexpr std::chrono::seconds displayPollInterval{300};
// The poll interval while an output's display is missing: a monitor switched off and on again
// would otherwise stay dark until the next healthy poll. The query reads the server's current
// state (--current) and probes nothing, so this costs one short xrandr run.
inline constexpr std::chrono::seconds displayMissingPollInterval{10};

// Queries the connected displays ("xrandr --current --props", 1.5 s), lighting one dark
// output on the way. The tick calls it when displayPollDue says so; on error it keeps no list.
Result<std::vector<Display>> displays();

// Parses the output of "xrandr --current --props".
std::vector<Display> parseDisplays(std::string_view text);

// Switches on at most one connected output without a mode, right of everything lit; true when
// it did. Attempts are at least 10 seconds apart.
bool activateConnectedDisplays(std::string_view text);

// Where activateConnectedDisplays puts a dark output: the right edge (x + width) of the
// rightmost lit output in the listing, 0 when none is lit. 64 bits wide: the X server's
// positions and sizes are ints, and their sum may not fit one.
int64_t lightingEdge(std::string_view text);

// The outputs listed as connected but without an active mode, in listing order.
std::vector<std::string> darkOutputs(std::string_view text);

// Whether the display list must be queried again. lastPoll == zeroTime means never polled.
bool displayPollDue(std::string_view platform, TimePoint lastPoll, TimePoint now);

// Stores the observation of a query; readers on other threads get it whole.
void recordDisplayQuery(TimePoint start, std::chrono::nanoseconds elapsed);
// The last observation, or nullptr before the first query.
std::shared_ptr<const displayQueryObservation> lastDisplayQuery();

// Runs xrandr with the arguments (4 s, LC_ALL=C, output and error together) and returns the
// output; every failure is "xrandr rejected this mode (<first 300 bytes of output>)".
Result<std::string> xrandr(const std::vector<std::string>& args);

// Forgets the last activation time and query observation (tests).
void resetDisplayDiscoveryForTest();

}  // namespace velkor
