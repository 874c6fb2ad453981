// Small builders of displays and region settings shared by the display and playback tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "display/display_settings.h"
#include "display/displays.h"

namespace velkor::testing_support {

inline Display display(std::string id, std::string name, int x, int y, int w, int h) {
    Display d;
    d.ID = std::move(id);
    d.Name = std::move(name);
    d.X = x;
    d.Y = y;
    d.Width = w;
    d.Height = h;
    return d;
}

inline DisplaySettings region(int64_t x, int64_t y, int64_t w, int64_t h) {
    DisplaySettings s;
    s.kind = "region";
    s.x = x;
    s.y = y;
    s.width = w;
    s.height = h;
    return s;
}

}  // namespace velkor::testing_support
