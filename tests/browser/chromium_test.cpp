// The kiosk browser as the player starts it, on an Xvfb screen larger than its window: the
// tests' PATH makes "chromium" the test wrapper, the player's argument list opens the page in
// a window at the given place and size, and killing the browser's process group leaves no
// browser process behind.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "browser_support.h"
#include "layout/browser.h"

namespace velkor {
namespace {

using namespace e2e;
using namespace browser;

// The player looks the browser up on PATH; this puts a folder first on it for one test.
struct PathFirst {
    std::string old;
    explicit PathFirst(const std::string& dir) {
        const char* p = ::getenv("PATH");
        old = p ? p : "";
        ::setenv("PATH", (dir + ":" + old).c_str(), 1);
    }
    ~PathFirst() { ::setenv("PATH", old.c_str(), 1); }
};

TEST(Chromium, KioskWindowShowsThePageWhereThePlayerPutsItAndEndsWithItsProcessGroup) {
    std::string missing = missingForBrowser();
    ASSERT_EQ(missing, "") << "missing; scripts/bootstrap and npm install provide them";

    TestDir dir;
    XServer x;
    x.size = "1600x1000";  // a window as large as the screen comes out a pixel short
    std::string why = x.start(dir.path + "/xvfb.log");
    ASSERT_EQ(why, "") << readFile(dir.path + "/xvfb.log").value_or("");

    std::string prefix = randomPrefix();
    ASSERT_TRUE(makeDirs(dir.path + "/site" + prefix));
    ASSERT_TRUE(atomicWrite(dir.path + "/site" + prefix + "index.html",
                            "<!doctype html><html><head><title>velkor browser test</title>"
                            "<style>html,body{margin:0;height:100%;background:#c81e78}</style></head><body></body></html>"));
    StaticSite site;
    why = site.start(dir.path + "/site", dir.path + "/http.log");
    ASSERT_EQ(why, "");

    PathFirst path(fakesDir());
    std::string exe = compositionBrowser();
    ASSERT_EQ(exe, fakesDir() + "/chromium") << "the player would not find the test wrapper first";

    const int left = 200, top = 100, width = 1280, height = 720;
    std::string profile = dir.path + "/data/layout-browser-screen-1";
    std::string url = site.origin() + prefix;
    std::vector<std::string> argv{exe};
    for (auto& a : kioskArguments(profile, left, top, width, height, url)) argv.push_back(a);
    Spawned chromium;
    std::string record = dir.path + "/browser-args";
    ASSERT_TRUE(chromium.start(argv, environmentWith({"DISPLAY=" + x.display, "HOME=" + dir.path, "VELKOR_BROWSER_ARGS=" + record}, {}),
                               dir.path + "/chromium.log"));
    auto log = [&] { return readFile(dir.path + "/chromium.log").value_or("(no browser output)"); };

    auto title = cdp(profile, {"wait", "document.readyState === 'complete' && document.title", "60"});
    ASSERT_TRUE(title.status) << title.status.error().message << "\n" << title.err << "\n" << log();
    EXPECT_EQ(title.out, "\"velkor browser test\"\n");
    auto shown = cdp(profile, {"eval", "[location.href, screenX, screenY, innerWidth, innerHeight, document.visibilityState]"});
    ASSERT_TRUE(shown.status) << shown.err;
    EXPECT_EQ(json::parse(shown.out), json({url, left, top, width, height, "visible"}));

    // The arguments reach the wrapper as given and Chromium itself (in another order) with the
    // wrapper's own.
    auto kiosk = kioskArguments(profile, left, top, width, height, url);
    EXPECT_EQ(recordedStarts(record), std::vector<std::vector<std::string>>{kiosk});
    auto running = commandLine(chromium.pid());
    EXPECT_EQ(executableName(chromium.pid()), "chromium");
    for (const auto& a : kiosk) EXPECT_NE(std::find(running.begin(), running.end(), a), running.end()) << a;
    EXPECT_NE(std::find(running.begin(), running.end(), "--no-sandbox"), running.end());

    // The page's colour fills the window to its last pixel; the bare root shows around it.
    struct Probe {
        int x, y;
        bool inside;
    };
    const Probe probes[] = {
        {left, top, true},          {left + width - 1, top + height - 1, true}, {left + width / 2, top + height / 2, true},
        {left - 1, top + 10, false}, {left + 10, top - 1, false},               {left + width, top + height / 2, false},
        {left + width / 2, top + height, false},
    };
    for (const auto& p : probes) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        Pixel px;
        bool ok = waitUntil(
            [&] {
                px = screenPixel(x.display, p.x, p.y);
                return p.inside ? near(px, 200, 30, 120) : near(px, 0, 0, 0);
            },
            10s, 250ms);
        EXPECT_TRUE(ok) << describe(px);
    }

    // The player stops a browser by killing its process group; the crash handlers, in sessions
    // of their own, go with it.
    auto before = browserProcesses();
    EXPECT_GT(before.size(), 1u) << "the browser runs as several processes";
    ASSERT_EQ(::kill(-chromium.pid(), SIGKILL), 0);
    std::vector<pid_t> leftOver;
    bool gone = waitUntil(
        [&] {
            chromium.running();  // reaps our own child
            leftOver = browserProcesses();
            return leftOver.empty();
        },
        15s);
    EXPECT_TRUE(gone) << leftOver.size() << " browser processes left, first " << (leftOver.empty() ? 0 : leftOver[0]);
}

}  // namespace
}  // namespace velkor
