// The mpv options that depend on where an output is shown: the window's place on its display,
// and the per-file content-area margins and aspect override.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "display/display_trials.h"
#include "display/displays.h"

namespace velkor {

// The three mpv options that put its window on the display.
std::vector<std::string> screenOptions(const Display& d);

// The per-file mpv options of an output: the playback options given, plus content-area
// margins and the "stretch" aspect override.
std::map<std::string, std::string> displayFileOptions(std::map<std::string, std::string> playbackOptions,
                                                      const displayOutput& out, const Display& d);

}  // namespace velkor
