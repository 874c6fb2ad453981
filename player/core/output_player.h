// outputPlayer: the playback state of one output of the active manifest, owned by the tick.
#pragma once

#include <string>

#include "base/clock.h"
#include "core/report.h"

namespace velkor {

struct outputPlayer {
    Report report;          // what the check-in says about this output
    std::string revision;   // the manifest revision this output has confirmed on screen
    TimePoint holdUntil{};  // start-up hold: the standby picture until then
    std::string socket;     // the mpv IPC socket while mpv runs; empty otherwise
};

// Ends the output's playback: its mpv (or browser) is killed and reaped.
void stop(outputPlayer& p);

}  // namespace velkor
