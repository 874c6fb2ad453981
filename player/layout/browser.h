// The kiosk browser that shows layout outputs.
#pragma once

#include <string>

namespace velkor {

// The first of chromium, chromium-browser and google-chrome on the search path, or empty.
std::string compositionBrowser();

}  // namespace velkor
