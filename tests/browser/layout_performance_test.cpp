// A performance capture as the dashboard starts it: the built player shows a layout in the real
// Chromium, the performance_diagnostics command starts a 60-second capture, the page's readout
// is on the screen, every check-in carries the report while it runs and after, and a second
// command during the capture starts a new session in its place.
#include <gtest/gtest.h>

#include "layout_player.h"

namespace velkor {
namespace {

using namespace e2e;
using namespace browser;

json performanceOf(const CheckIn& c) {
    json p = reportOf(c).value("performance", json::object());
    return p.is_object() ? p : json::object();
}

TEST(LayoutPerformance, ACaptureIsShownReportedAndReplacedByTheNextOne) {
    LayoutPlayer f;
    std::string why = f.start(layoutManifest("rev-1", 1280, 720, "#c81e78"));
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(f.checkInWhere([](const CheckIn& c) { return reportOf(c).value("state", "") == "Playing"; }, 90s))
        << f.diagnostics();

    f.command("perf-nowhere", "performance_diagnostics", {{"outputId", "nowhere"}});
    f.command("perf-1", "performance_diagnostics", {{"outputId", kOutput}});
    auto refused = f.commandReport("perf-nowhere", 60s);
    ASSERT_TRUE(refused) << f.diagnostics();
    EXPECT_EQ((*refused)["state"], "failed");
    EXPECT_EQ((*refused)["result"], "no active browser layout available for performance capture");
    auto started = f.commandReport("perf-1", 60s);
    ASSERT_TRUE(started) << f.diagnostics();
    EXPECT_EQ((*started)["state"], "succeeded");

    // The start is checked in at once, collecting.
    auto collecting = f.checkInWhere([](const CheckIn& c) { return performanceOf(c).value("state", "") == "collecting"; }, 20s);
    ASSERT_TRUE(collecting) << f.diagnostics();
    const json first = performanceOf(*collecting);
    const std::string session = first["sessionId"];
    EXPECT_EQ(session.size(), 64u);
    EXPECT_EQ(first["endsAt"].get<int64_t>() - first["startedAt"].get<int64_t>(), 60000);
    EXPECT_EQ(first["system"]["platform"], "linux/amd64");

    // The readout: a dark box 18 px in from the window's top left corner, with its orange edge.
    Pixel edge, box;
    bool shown = waitUntil(
        [&] {
            edge = screenPixel(f.x.display, kLeft + 20, kTop + 60);
            box = screenPixel(f.x.display, kLeft + 120, kTop + 150);
            return near(edge, 240, 100, 44, 24) && near(box, 42, 39, 39, 24);
        },
        20s, 250ms);
    EXPECT_TRUE(shown) << describe(edge) << " " << describe(box);
    ProcessSpec shot{.path = "/usr/bin/import", .args = {"-display", f.x.display, "-window", "root", f.run.dir.path + "/readout.png"}};
    (void)runProcess(Context::withTimeout(10s), shot);
    if (const char* keep = ::getenv("VELKOR_KEEP_SCREENSHOT")) std::filesystem::copy_file(f.run.dir.path + "/readout.png", keep, std::filesystem::copy_options::overwrite_existing);

    // A second command while the first capture runs: a new session takes its place.
    f.command("perf-2", "performance_diagnostics", {{"outputId", kOutput}});
    auto again = f.commandReport("perf-2", 60s);
    ASSERT_TRUE(again) << f.diagnostics();
    EXPECT_EQ((*again)["state"], "succeeded");
    auto replaced = f.checkInWhere(
        [&](const CheckIn& c) {
            json p = performanceOf(c);
            return p.value("state", "") == "collecting" && p.value("sessionId", "") != session;
        },
        40s);
    ASSERT_TRUE(replaced) << f.diagnostics();
    const std::string second = performanceOf(*replaced)["sessionId"];

    // The page's own measurements arrive while it runs; the capture completes with about 61
    // readings, and later check-ins still carry it.
    auto measured = f.checkInWhere(
        [&](const CheckIn& c) {
            json p = performanceOf(c);
            return p.value("sessionId", "") == second && p.contains("browser");
        },
        60s);
    ASSERT_TRUE(measured) << f.diagnostics();
    const json browser = performanceOf(*measured)["browser"];
    EXPECT_GT(browser["layout"]["fps"].get<double>(), 5.0) << browser.dump();
    EXPECT_FALSE(browser["layout"]["timeline"].empty());
    EXPECT_EQ(browser["layout"]["metadata"]["gpuScope"], "WebGL context renderer; page acceleration unconfirmed");
    EXPECT_EQ(browser["iframeCount"], 0);

    auto completed = f.checkInWhere(
        [&](const CheckIn& c) {
            json p = performanceOf(c);
            return p.value("sessionId", "") == second && p.value("state", "") == "completed";
        },
        130s);
    ASSERT_TRUE(completed) << f.diagnostics();
    json done = performanceOf(*completed);
    EXPECT_GE(done["systemSamples"].size(), 58u);
    EXPECT_LE(done["systemSamples"].size(), 61u);
    EXPECT_GE(done["completedAt"].get<int64_t>(), done["endsAt"].get<int64_t>());
    EXPECT_TRUE(done["system"].contains("cpuPercent")) << done["system"].dump();
    EXPECT_TRUE(done["system"]["network"].is_object());
    // The readout is gone: the layout's own colour is back where the box was.
    Pixel after;
    EXPECT_TRUE(waitUntil(
        [&] {
            after = screenPixel(f.x.display, kLeft + 120, kTop + 150);
            return near(after, 200, 30, 120);
        },
        10s, 250ms))
        << describe(after);
}

}  // namespace
}  // namespace velkor
