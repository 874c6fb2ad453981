// What the console carries inside the executable (made by CMakeLists.txt, VELKOR_CONSOLE_EMBEDDED).
#pragma once

#include <string_view>

namespace velkor {

// The text of the key-capture script (player/console/key_capture.py).
std::string_view keyCaptureScript();

// The terminal payload: a ZIP of xterm, libutempter.so.0 and their two copyright files, made at
// build time from the build machine's Debian packages.
std::string_view terminalPayload();

}  // namespace velkor
