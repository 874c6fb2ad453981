#include "layout/browser.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace velkor {

std::string compositionBrowser() {
    const char* path = std::getenv("PATH");
    if (!path) return "";
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
        std::string_view rest(path);
        while (true) {
            size_t end = rest.find(':');
            std::string_view dir = rest.substr(0, end);
            std::filesystem::path candidate = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
            candidate /= name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return "";
}

}  // namespace velkor

namespace velkor {

std::vector<std::string> layoutBrowserArgs(const std::string& profileDir, int x, int y, int width, int height,
                                           const std::string& url) {
    return {
        "--user-data-dir=" + profileDir,
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-translate",
        "--disable-session-crashed-bubble",
        "--autoplay-policy=no-user-gesture-required",
        "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding",
        "--window-position=" + std::to_string(x) + "," + std::to_string(y),
        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
        "--kiosk",
        url,
    };
}

}  // namespace velkor
