// Report: one output's status as the check-in sends it.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_record.h"
#include "display/display_trials.h"

namespace velkor {

struct Report {
    std::string Performance;  // raw JSON of the last performance capture; left out when empty
    DisplayReport Display;
    std::string ID;
    std::string State;  // Recovering, Playing, Degraded, Maintenance, Needs attention
    std::string MediaID;
    double Progress = 0;
    double Duration = 0;
    std::string Decoder;  // unknown, hardware, software, browser
    int64_t Restarts = 0;
    std::string Message;
    int64_t ScreenshotAt = 0;  // left out when 0
};

ojson toJSON(const Report& r);

}  // namespace velkor
