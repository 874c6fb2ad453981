// Custom mode timings from the VESA Coordinated Video Timings formula (without reduced
// blanking), for monitors that do not list the requested mode.
#pragma once

#include <array>
#include <string>

#include "base/error.h"
#include "display/display_settings.h"

namespace velkor {

// The eleven xrandr --newmode values: pixel clock (MHz, two decimals), width, horizontal sync
// start, sync end, total, height, vertical sync start, sync end, total, "-hsync", "+vsync".
using cvtModeLine = std::array<std::string, 11>;

// Errors: "invalid resolution" for settings that are not a valid "mode", and a request for a
// width that is not a multiple of 8 (the formula's character cell).
Result<cvtModeLine> cvtTiming(const DisplaySettings& s);

}  // namespace velkor
