/*
 * Turns an output's display settings into mpv options: screen and window geometry for the start,
 * and margins and aspect for each file.
 */
#include "playback/mpv_options.h"

#include <cstdio>

#include "display/display_settings.h"
#include "display/modes.h"

namespace velkor {

std::map<std::string, std::string> displayFileOptions(std::map<std::string, std::string> options, const displayOutput& out,
                                                      const Display& d) {
    // Written for all sides even without a region, replacing any margins among the given options.
    for (const char* side : {"left", "right", "top", "bottom"}) options[std::string("video-margin-ratio-") + side] = "0";
    const DisplaySettings& s = out.settings;
    int64_t refW = d.Width;
    int64_t refH = d.Height;
    if (s.kind == "region" && boundTo(out, d) && regionFits(s, d) && validDisplaySettings(s)) {
        const double w = d.Width;
        const double h = d.Height;
        // Margins are fractions of the full display: with width 1920, x 480 and region width 960,
        // left is 480/1920 = 0.25 and right is (1920-480-960)/1920 = 0.25.
        options["video-margin-ratio-left"] = shortest(double(s.x) / w);
        options["video-margin-ratio-right"] = shortest(double(d.Width - s.x - s.width) / w);
        options["video-margin-ratio-top"] = shortest(double(s.y) / h);
        options["video-margin-ratio-bottom"] = shortest(double(d.Height - s.y - s.height) / h);
        refW = s.width;
        refH = s.height;
    }
    if (out.fit == "stretch" && refW > 0 && refH > 0) {
        // At 90 or 270 degrees the sides trade places, so 1920x1080 gives 1080:1920.
        if (out.rotation % 180 != 0) std::swap(refW, refH);
        options["video-aspect-override"] = std::to_string(refW) + ":" + std::to_string(refH);
    }
    return options;
}

std::vector<std::string> screenOptions(const Display& d) {
    char geometry[64];
    // %+d prints the sign the offsets need, as in 1920x1080+0+0 or 1920x1080-1280+0.
    std::snprintf(geometry, sizeof geometry, "%dx%d%+d%+d", d.Width, d.Height, d.X, d.Y);
    return {"--screen-name=" + d.Name, "--fs-screen-name=" + d.Name, std::string("--geometry=") + geometry};
}

}  // namespace velkor
