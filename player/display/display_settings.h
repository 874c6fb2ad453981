// DisplaySettings: the display handling of one manifest output, chosen on the dashboard
// (leave the mode alone, set a mode, or play inside a content area), and its validity rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"

namespace velkor {

struct DisplaySettings {
    std::optional<bool> follow;  // absent or true: may follow the only connected display
    std::string kind;            // "" or "auto", "mode", "region"
    int64_t width = 0;           // pixels
    int64_t height = 0;          // pixels
    int64_t x = 0;               // left edge of the content area ("region")
    int64_t y = 0;               // top edge of the content area ("region")
    double refresh = 0;          // hertz ("mode")

    bool operator==(const DisplaySettings&) const = default;
};

// Keys in this order: follow (left out when absent), kind, then width, height, x, y and refresh,
// each left out when 0.
ojson toJSON(const DisplaySettings& s);
Status fromJSON(const json& j, DisplaySettings& s);

// "" and "auto": always valid. "mode": 16..8192 for width and height, refresh 24..120.
// "region": 16..8192 for width and height, x >= 0, y >= 0, x + width <= 16384 and
// y + height <= 16384. Any other kind (including another letter case) is invalid.
bool validDisplaySettings(const DisplaySettings& s);

}  // namespace velkor
