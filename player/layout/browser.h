// The kiosk browser that shows layout outputs.
#pragma once

#include <string>
#include <vector>

namespace velkor {

// The first of chromium, chromium-browser and google-chrome on the search path, or empty.
std::string compositionBrowser();

// The browser's arguments for one output: its profile, quiet start-up, autoplay, no throttling,
// a kiosk window at the display's place and size, and the page's address.
std::vector<std::string> layoutBrowserArgs(const std::string& profileDir, int x, int y, int width, int height,
                                           const std::string& url);

// Kills the browsers (with their process groups) that an earlier run of the player left behind
// with a layout profile under this root: a browser still holding a profile would take over the
// next one's start and keep showing a page whose server is gone.
void killOrphanBrowsers(const std::string& root);

}  // namespace velkor
