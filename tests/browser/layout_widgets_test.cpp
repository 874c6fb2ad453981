// Widgets in the real Chromium: a QR code, a clock in another zone, a moving ticker and an html
// snippet, read off the screen and out of the page; the snippet runs in its sandbox and cannot
// reach the page's origin, its storage or its document.
#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include <regex>

#include "runtime_page.h"

namespace velkor {
namespace {

using namespace e2e;
using namespace browser;

json box(const std::string& id, const std::string& type, double x, double y, double width, double height) {
    return {{"id", id}, {"type", type}, {"name", id}, {"visible", true}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// What the snippet finds out about its own reach, posted to the page until someone listens.
const char* kProbe = R"(<!DOCTYPE html><html><body style="margin:0;background:#e01010"><script>
const out = {};
try { out.parent = String(parent.document.title); } catch (e) { out.parent = "blocked"; }
try { out.storage = String(localStorage.length); } catch (e) { out.storage = "blocked"; }
try { out.cookie = document.cookie; } catch (e) { out.cookie = "blocked"; }
out.origin = String(self.origin);
fetch("../state").then((r) => "reached " + r.status, () => "blocked").then((v) => {
  out.state = v;
  setInterval(() => parent.postMessage({ probe: out }, "*"), 200);
});
</script></body></html>)";

TEST(LayoutWidgets, QrClockTickerAndASandboxedSnippetAreDrawn) {
    std::string missing = missingForBrowser();
    ASSERT_EQ(missing, "") << "missing; scripts/bootstrap and npm install provide them";

    json qr = box("qr", "qrcode", 2, 5, 20, 35.5);
    qr["qrUrl"] = "https://example.com/menu";
    qr["background"] = "#ffffff";
    json clock = box("clock", "clock", 25, 5, 30, 30);
    clock.update({{"timezone", "Europe/Berlin"}, {"clockShowSeconds", true}, {"clockShowDate", false}, {"background", "#20c020"},
                  {"colour", "#000000"}, {"fontSize", 48}});
    json ticker = box("ticker", "ticker", 0, 85, 100, 15);
    ticker.update({{"feedType", "list"}, {"text", "The ticker moves along\nEvery line in turn"}, {"speed", 120},
                   {"background", "#1040e0"}, {"colour", "#ffffff"}, {"fontSize", 40}});
    json snippet = box("snippet", "html", 60, 5, 38, 50);
    snippet["text"] = kProbe;
    json document = {{"version", 1}, {"width", 1280}, {"height", 720}, {"background", {{"colour", "#101820"}}},
                     {"nodes", {qr, clock, ticker, snippet}}};

    RuntimePage page;
    Output output;
    output.fit = "contain";
    std::string why = page.open("1600x1000", output, document, 100, 100, 1280, 720);
    ASSERT_EQ(why, "");
    auto health = page.readyHealth(60s);
    ASSERT_TRUE(health) << page.log();
    EXPECT_EQ(health->errors, std::vector<std::string>{});
    // Design pixels are screen pixels here: the window is the document's size.
    auto at = [&](double px, double py) { return std::pair{page.left + int(px * 12.8), page.top + int(py * 7.2)}; };

    // The snippet: sandboxed to scripts, with an opaque origin that reaches nothing of the page.
    auto sandbox = cdp(page.profile(), {"wait", R"(document.querySelector('[data-id="snippet"] iframe')?.getAttribute("sandbox"))", "20"});
    ASSERT_TRUE(sandbox.status) << sandbox.err;
    EXPECT_EQ(json::parse(sandbox.out), "allow-scripts");
    auto probe = cdp(page.profile(), {"eval", R"(new Promise((done) => addEventListener("message", (e) => e.data && e.data.probe && done(e.data.probe))))"});
    ASSERT_TRUE(probe.status) << probe.err;
    EXPECT_EQ(json::parse(probe.out),
              json({{"parent", "blocked"}, {"storage", "blocked"}, {"cookie", "blocked"}, {"origin", "null"}, {"state", "blocked"}}));

    // The QR code: a vector image of the destination, dark modules on a white square.
    auto label = cdp(page.profile(), {"eval", R"(document.querySelector('[data-id="qr"] svg')?.getAttribute("aria-label"))"});
    ASSERT_TRUE(label.status) << label.err;
    EXPECT_EQ(json::parse(label.out), "QR code for https://example.com/menu");
    auto [qx, qy] = at(2, 5);
    Capture code = capture(page.x.display, qx, qy, 256, 256);
    ASSERT_FALSE(code.rgb.empty());
    int dark = 0, light = 0;
    for (int y = 0; y < 256; y++)
        for (int x = 0; x < 256; x++) {
            Pixel p = code.at(qx + x, qy + y);
            dark += near(p, 0, 0, 0, 40);
            light += near(p, 255, 255, 255, 40);
        }
    EXPECT_GT(dark, 256 * 256 / 6) << "dark modules";
    EXPECT_GT(light, 256 * 256 / 4) << "light modules and the quiet zone";
    EXPECT_GT(dark + light, 256 * 256 * 9 / 10) << "nothing but the two colours";

    // The clock: Berlin's time, in its green box.
    auto text = cdp(page.profile(), {"wait", R"(document.querySelector('[data-id="clock"]').innerText.trim())", "10"});
    ASSERT_TRUE(text.status) << text.err;
    absl::TimeZone berlin;
    ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
    std::string shown = json::parse(text.out);
    std::smatch hm;
    ASSERT_TRUE(std::regex_search(shown, hm, std::regex(R"((\d\d):(\d\d):(\d\d))"))) << shown;
    absl::Time t = absl::Now();
    std::string minute = hm[1].str() + ":" + hm[2].str();
    EXPECT_TRUE(minute == absl::FormatTime("%H:%M", t, berlin) || minute == absl::FormatTime("%H:%M", t - absl::Minutes(1), berlin))
        << shown;
    auto [cx, cy] = at(25.5, 6);
    EXPECT_TRUE(near(screenPixel(page.x.display, cx, cy), 32, 192, 32, 24)) << describe(screenPixel(page.x.display, cx, cy));
    auto snippetCentre = at(79, 30);
    EXPECT_TRUE(near(screenPixel(page.x.display, snippetCentre.first, snippetCentre.second), 224, 16, 16, 24)) << "the snippet draws";

    // The ticker: white text on blue that moves.
    auto [tx, ty] = at(0, 85);
    Capture before = capture(page.x.display, tx, ty, 1280, 100);
    std::this_thread::sleep_for(700ms);
    Capture after = capture(page.x.display, tx, ty, 1280, 100);
    ASSERT_FALSE(before.rgb.empty());
    ASSERT_FALSE(after.rgb.empty());
    EXPECT_NE(before.rgb, after.rgb) << "the ticker stands still";
    // ... in whole-pixel steps, at most 15 a second (120 px a second: 8 pixels a step).
    auto steps = cdp(page.profile(), {"eval", R"(new Promise((done) => {
        const track = document.querySelector('[data-id="ticker"] .vk-ticker-track');
        const seen = [track.style.transform];
        const watch = new MutationObserver(() => seen.push(track.style.transform));
        watch.observe(track, { attributes: true, attributeFilter: ["style"] });
        setTimeout(() => { watch.disconnect(); done({ seen, animations: track.getAnimations().length }); }, 2000);
    }))"});
    ASSERT_TRUE(steps.status) << steps.err;
    json moves = json::parse(steps.out);
    EXPECT_EQ(moves["animations"], 0) << "a compositor animation draws at the display's rate";
    std::vector<long> xs;
    for (const auto& t : moves["seen"]) {
        std::smatch m;
        std::string text = t.get<std::string>();
        ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(translateX\((-?\d+)px\))"))) << text;
        xs.push_back(std::stol(m[1].str()));
    }
    EXPECT_GE(xs.size(), 10u) << steps.out;
    EXPECT_LE(xs.size(), 32u) << "more than 15 steps a second: " << steps.out;
    int white = 0;
    for (int x = 0; x < 1280; x += 2)
        for (int y = 0; y < 100; y += 2) white += near(after.at(tx + x, ty + y), 255, 255, 255, 60);
    EXPECT_GT(white, 100) << "no text in the ticker";
    EXPECT_TRUE(near(after.at(tx + 2, ty + 2), 16, 64, 224, 24)) << describe(after.at(tx + 2, ty + 2));
}

}  // namespace
}  // namespace velkor
