// Pieces of the tests that run the real Chromium: the kiosk argument list the player uses, a
// static site on loopback, a look into the browser's page through tests/browser/cdp.mjs, and
// the browser processes left in this program's network namespace. main.cpp has moved the
// program into a namespace of its own with only loopback, so every browser process found in
// it is one that a test of this program started.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file_store.h"
#include "base/process.h"
#include "e2e/e2e_support.h"

namespace velkor::browser {

using namespace std::chrono_literals;

inline std::string sourcePath(const std::string& relative) { return std::string(VELKOR_SOURCE_DIR) + "/" + relative; }

// The test browser wrapper's folder, put first on PATH so that "chromium" is the wrapper.
inline std::string fakesDir() { return sourcePath("tests/fakes"); }

// What the browser tests need beyond the build; empty when all is there.
inline std::string missingForBrowser() {
    std::string missing = e2e::missingPrograms({"/usr/bin/Xvfb", "/usr/bin/chromium", "/usr/bin/node", "/usr/bin/python3",
                                                "/usr/bin/import"});
    if (::access(sourcePath("node_modules/playwright-core/package.json").c_str(), R_OK) != 0)
        missing += std::string(missing.empty() ? "" : ", ") + "node_modules/playwright-core (npm install)";
    return missing;
}

// The player's kiosk browser arguments for a window at (x, y) of width x height.
inline std::vector<std::string> kioskArguments(const std::string& profile, int x, int y, int width, int height,
                                               const std::string& url) {
    return {"--user-data-dir=" + profile,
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
            url};
}

// A random access prefix like the layout server's: "/" + 48 lowercase hex digits + "/".
inline std::string randomPrefix() {
    static const char* hex = "0123456789abcdef";
    std::string out = "/";
    unsigned char bytes[24];
    if (::getentropy(bytes, sizeof bytes) != 0) return "/" + std::string(48, '0') + "/";
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out + "/";
}

// `python3 -m http.server` on 127.0.0.1 and a port of its choice, serving `root`.
class StaticSite {
public:
    e2e::Spawned process;
    int port = 0;

    // Empty on success, otherwise why it did not start.
    std::string start(const std::string& root, const std::string& logPath) {
        if (!process.start({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root},
                           e2e::environmentWith({}, {}), logPath))
            return "cannot start /usr/bin/python3";
        // "Serving HTTP on 127.0.0.1 port 41235 (http://127.0.0.1:41235/) ..."
        e2e::waitUntil(
            [&] {
                auto log = readFile(logPath).value_or("");
                auto at = log.find(" port ");
                if (at != std::string::npos) port = std::atoi(log.c_str() + at + 6);
                return port > 0 || !process.running();
            },
            20s, 50ms);
        return port > 0 ? "" : "http.server did not start: " + readFile(logPath).value_or("");
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The argument lists the test wrapper recorded in `file` (VELKOR_BROWSER_ARGS), one per start.
inline std::vector<std::vector<std::string>> recordedStarts(const std::string& file) {
    std::vector<std::vector<std::string>> starts;
    std::string text = readFile(file).value_or("");
    size_t line = 0;
    while (line < text.size()) {
        size_t end = text.find('\n', line);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> args;
        for (size_t at = line; at < end;) {
            size_t tab = text.find('\t', at);
            if (tab == std::string::npos || tab > end) tab = end;
            args.push_back(text.substr(at, tab - at));
            at = tab + 1;
        }
        starts.push_back(std::move(args));
        line = end + 1;
    }
    return starts;
}

// Runs tests/browser/cdp.mjs on the browser of `profile` (eval EXPR, wait EXPR SECONDS, url).
// The output is the JSON value and a line feed; status fails with the script's message.
inline ProcessResult cdp(const std::string& profile, const std::vector<std::string>& command,
                         std::chrono::seconds limit = 90s) {
    ProcessSpec launch;
    launch.path = "/usr/bin/node";
    launch.args = {sourcePath("tests/browser/cdp.mjs"), profile};
    launch.args.insert(launch.args.end(), command.begin(), command.end());
    launch.timeout = limit;
    return runProcess(Context(), launch);
}

// Chromium's processes in this program's network namespace, crash handlers included (they run
// in sessions of their own). Processes that have ended but are not yet reaped are not counted.
inline std::vector<pid_t> browserProcesses() {
    std::error_code ec;
    auto own = std::filesystem::read_symlink("/proc/self/ns/net", ec);
    std::vector<pid_t> out;
    if (ec) return out;
    for (pid_t p : e2e::allProcesses()) {
        auto name = e2e::executableName(p);
        if (name != "chromium" && name != "chrome_crashpad_handler") continue;
        auto ns = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/ns/net", ec);
        if (!ec && ns == own) out.push_back(p);
    }
    return out;
}

// A pixel within `tolerance` of each channel of (r, g, b).
inline bool near(const e2e::Pixel& p, int r, int g, int b, int tolerance = 8) {
    return p.r >= 0 && std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

inline std::string describe(const e2e::Pixel& p) {
    return "(" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + ")";
}

}  // namespace velkor::browser
