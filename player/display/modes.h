// Video mode changes of one X11 output through xrandr: saving the current mode, applying a
// requested size and rate (a listed mode, or a custom CVT mode), and putting a saved mode back.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "display/display_settings.h"
#include "display/displays.h"

namespace velkor {

// A saved output mode (the previous mode of a resolution trial). Persisted inside the trial
// record, so its JSON keys are the field names themselves.
struct xMode {
    std::string Name;                  // mode name as listed, e.g. 1920x1080
    std::string Rate;                  // rate exactly as listed, without the * and + marks
    std::string Rotation = "normal";   // normal, left, right or inverted
    int X = 0;
    int Y = 0;

    bool operator==(const xMode&) const = default;
};

ojson toJSON(const xMode& m);
Status fromJSON(const json& j, xMode& m);

// Shortest decimal form that reads back as the same number: 60, 59.94.
std::string shortest(double v);

// The header line and mode lines of one output in an "xrandr --query" listing; both empty
// when the output is not listed as connected.
struct outputListing {
    std::string header;
    std::vector<std::string> modes;
};
outputListing outputModes(std::string_view query, std::string_view output);

// The mode marked "*" in a listing (the last one when several are), its rotation from the
// header (before the first "(") and the display's position; an empty name when none is marked.
xMode currentXMode(const outputListing& listing, const Display& d);

// Reads the output's current mode; the JSON text of an xMode.
Result<std::string> captureDisplayMode(const Display& d);

// Puts back a mode saved by captureDisplayMode, with its rotation and position.
Status restoreDisplayMode(std::string_view saved, const Display& d);

// The first listed mode of the requested size ("normal"), else the first of the swapped size
// ("left"); an empty name when none fits. The refresh rate plays no part.
std::pair<std::string, std::string> chooseXMode(const std::vector<std::string>& modeLines, const DisplaySettings& s);

// Switches the output to the requested mode, adding a custom CVT mode when none is listed.
Status applyDisplayMode(const DisplaySettings& s, const Display& d);

}  // namespace velkor
