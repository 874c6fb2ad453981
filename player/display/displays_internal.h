// Helpers shared by the display units; not for use outside player/display.
#pragma once

#include <string>
#include <string_view>

#include "base/digest.h"
#include "display/displays.h"

namespace velkor {

// Matches an xrandr header of a connected output with an active mode and fills name, size and
// position (other fields empty). False for every other line.
bool matchDisplayHeader(std::string_view line, Display& d);

void resetDisplayQueryObservation();

// 64 lowercase hexadecimal digits of the SHA-256 of the bytes.

}  // namespace velkor
