// A layout page in the real Chromium without the player: the layout server runs in the test
// program with media in its cache, and the test wrapper browser opens it with the player's own
// argument list on an Xvfb screen. What the page draws is read off the screen.
#pragma once

#include <signal.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/paths.h"
#include "browser_support.h"
#include "layout/browser.h"
#include "layout/layout_server.h"

namespace velkor::browser {

using namespace e2e;

inline Asset assetOf(const std::string& id, const std::string& mime, int64_t size) {
    Asset a;
    a.id = id;
    a.name = id + " name";
    a.mime = mime;
    a.size = size;
    a.path = "/api/device/media/" + id;
    return a;
}

// A content node covering x..x+width percent of the stage's width, full height.
inline json contentNode(const std::string& id, const std::string& name, const std::string& source, const std::string& sourceId,
                 double x, double width) {
    return {{"id", id},       {"type", "content"}, {"name", name}, {"visible", true}, {"source", source}, {"sourceId", sourceId},
            {"loop", true},   {"fit", "contain"},  {"x", x},       {"y", 0},          {"width", width},   {"height", 100}};
}

// An image of the X screen's rectangle, read in one go so that every probe sees the same frame.
struct Capture {
    int x = 0, y = 0, width = 0, height = 0;
    std::string rgb;  // width * height * 3 bytes; empty when the screen could not be read

    Pixel at(int sx, int sy) const {
        Pixel p;
        int cx = sx - x, cy = sy - y;
        if (rgb.empty() || cx < 0 || cy < 0 || cx >= width || cy >= height) return p;
        size_t i = (size_t(cy) * width + cx) * 3;
        p.r = (unsigned char)rgb[i];
        p.g = (unsigned char)rgb[i + 1];
        p.b = (unsigned char)rgb[i + 2];
        return p;
    }
};

inline Capture capture(const std::string& display, int x, int y, int width, int height) {
    ProcessSpec launch;
    launch.path = "/usr/bin/import";
    launch.args = {"-display", display, "-window", "root", "-crop",
                   std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y),
                   "-depth", "8", "ppm:-"};
    launch.timeout = 10s;
    launch.outputCap = size_t(width) * height * 3 + 1024;
    auto r = runProcess(Context(), launch);
    Capture c{x, y, width, height, {}};
    // "P6\n<width> <height>\n255\n" and the pixels.
    int w = 0, h = 0, max = 0, consumed = 0;
    if (!r.status || std::sscanf(r.out.c_str(), "P6 %d %d %d%n", &w, &h, &max, &consumed) != 3 || max != 255 || w != width ||
        h != height)
        return c;
    size_t start = size_t(consumed) + 1;  // one white-space byte after the maximum
    if (r.out.size() < start + size_t(w) * h * 3) return c;
    c.rgb = r.out.substr(start, size_t(w) * h * 3);
    return c;
}

// One layout output: its server in this program, its page in the wrapper browser.
struct RuntimePage {
    TestDir dir;
    XServer x;
    Manifest manifest;
    std::shared_ptr<layoutServer> server;
    Spawned chromium;
    int left = 0, top = 0, width = 0, height = 0;

    ~RuntimePage() {
        chromium.terminate();
        if (server) server->close();
        // Crash handlers live in sessions of their own; none may outlast the test.
        for (pid_t p : browserProcesses()) ::kill(p, SIGKILL);
    }

    std::string profile() const { return dir.path + "/data/layout-browser-runtime"; }
    std::string log() const { return readFile(dir.path + "/chromium.log").value_or("(no browser output)"); }

    // Writes the cache file of asset `id` and lists the asset in the manifest.
    bool cache(const std::string& id, const std::string& mime, const std::string& bytes) {
        manifest.assets.push_back(assetOf(id, mime, int64_t(bytes.size())));
        return makeDirs(cacheDir(dir.path)) && atomicWrite(cachePath(dir.path, id), bytes);
    }

    // Empty on success, otherwise why the page could not be opened.
    // `config` reaches the server (its backend serves widget data), `env` the browser, and
    // `port` is the server's preferred port.
    std::string open(const std::string& screen, Output output, const json& document, int x0, int y0, int w, int h,
                     const Config& config = {}, const std::vector<std::string>& env = {}, int port = 0) {
        left = x0, top = y0, width = w, height = h;
        x.size = screen;
        if (auto why = x.start(dir.path + "/xvfb.log"); !why.empty()) return why;
        output.id = "runtime";
        output.name = "runtime screen";
        output.mode = "independent";
        output.displayIds = {"x11-port-HDMI-1"};
        output.displaySettings.kind = "auto";
        output.layout = OutputLayout{"runtime-layout", 1, document.dump(), ""};
        manifest.revision = "rev-1";
        manifest.deviceId = "dev-runtime";
        manifest.schemaVersion = 1;
        manifest.mode = "independent";
        manifest.outputs = {output};
        auto started = layoutServer::start(dir.path, manifest, output, config, now(), port);
        if (!started) return "layout server: " + started.error().message;
        server = *started;

        std::vector<std::string> argv{fakesDir() + "/chromium"};
        for (auto& a : layoutBrowserArgs(profile(), left, top, width, height, server->url())) argv.push_back(a);
        std::vector<std::string> vars{"DISPLAY=" + x.display, "HOME=" + dir.path};
        vars.insert(vars.end(), env.begin(), env.end());
        if (!chromium.start(argv, e2e::environmentWith(vars, {}), dir.path + "/chromium.log"))
            return "cannot start the browser wrapper";
        return "";
    }

    // Waits for a health report that is ready and visible; returns it.
    std::optional<layoutHealth> readyHealth(std::chrono::seconds limit) {
        std::optional<layoutHealth> got;
        waitUntil(
            [&] {
                auto h = server->health().first;
                if (h.ready && h.visible) got = h;
                return got.has_value();
            },
            limit, 200ms);
        return got;
    }
};

inline std::string run(const std::string& program, const std::vector<std::string>& args) {
    ProcessSpec launch;
    launch.path = program;
    launch.args = args;
    launch.mergeOutput = true;
    launch.timeout = 120s;
    auto r = runProcess(Context(), launch);
    return r.status ? "" : program + ": " + r.status.error().message + "\n" + r.out;
}

}  // namespace velkor::browser
