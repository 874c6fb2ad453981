// The layout page in the real Chromium: the layout server runs in this program with media in
// its cache, and the test wrapper browser opens it with the player's own argument list on an
// Xvfb screen larger than the window. What the page draws is read off the screen, its video
// elements through tests/browser/cdp.mjs and its health from the server, as the player reads it.
#include <signal.h>

#include <gtest/gtest.h>

#include <cmath>

#include "runtime_page.h"

namespace velkor {
namespace {

using namespace e2e;
using namespace browser;

// The colours a screen pixel shows over `span`: the first one and each change, with the
// seconds since the watch began. Unreadable and in-between samples are passed over.
struct Change {
    double at;
    std::string colour;
};
std::vector<Change> watchColour(const std::string& display, int x, int y, std::chrono::seconds span) {
    std::vector<Change> seen;
    auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < span) {
        std::string colour = colourName(screenPixel(display, x, y));
        double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (colour != "other" && colour != "unreadable" && (seen.empty() || seen.back().colour != colour)) seen.push_back({at, colour});
        std::this_thread::sleep_for(100ms);
    }
    return seen;
}

std::string describe(const std::vector<Change>& changes) {
    std::string out;
    for (const auto& c : changes) out += c.colour + "@" + std::to_string(c.at).substr(0, 5) + "s ";
    return out;
}

// Colours alternate between `a` and `b`, and every change after the first one seen comes
// `seconds` after the one before, give or take `tolerance`.
void expectAlternation(const std::vector<Change>& seen, const std::string& a, const std::string& b, double seconds,
                       size_t atLeast, double tolerance = 1.0) {
    SCOPED_TRACE(describe(seen));
    ASSERT_GE(seen.size(), atLeast);
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_TRUE(seen[i].colour == a || seen[i].colour == b) << seen[i].colour;
        if (i == 0) continue;
        EXPECT_NE(seen[i].colour, seen[i - 1].colour);
        if (i >= 2) {
            EXPECT_NEAR(seen[i].at - seen[i - 1].at, seconds, tolerance) << "change " << i;
        }
    }
}

// A document of two empty pages, red then blue, `seconds` each.
json redThenBlue(int width, int height, int seconds) {
    return {{"version", 1},
            {"width", width},
            {"height", height},
            {"pageSeconds", seconds},
            {"background", {{"colour", "#d02020"}}},
            {"nodes", json::array()},
            {"pages", {{{"pageSeconds", seconds}, {"background", {{"colour", "#2040d0"}}}, {"nodes", json::array()}}}}};
}

TEST(LayoutRuntime, RotatedDocumentFillsItsWindowAndItsPagesTakeTurnsOnTime) {
    std::string missing = missingForBrowser();
    ASSERT_EQ(missing, "") << "missing; scripts/bootstrap and npm install provide them";

    // A 1920x1080 document turned a quarter on a portrait window: contained, it fills it exactly.
    json document = redThenBlue(1920, 1080, 4);
    Output output;
    output.rotation = 90;
    output.fit = "contain";
    RuntimePage page;
    std::string why = page.open("2000x2000", output, document, 300, 40, 1080, 1920);
    ASSERT_EQ(why, "");
    ASSERT_TRUE(page.readyHealth(60s)) << page.log();

    // Each page's colour reaches every corner of the window in one frame; around it the bare root.
    const int l = page.left, t = page.top, w = page.width, h = page.height;
    struct Probe {
        int x, y;
        bool inside;
    };
    const Probe probes[] = {{l + 2, t + 2, true},         {l + w - 3, t + 2, true},         {l + 2, t + h - 3, true},
                            {l + w - 3, t + h - 3, true}, {l + w / 2, t + h / 2, true},     {l - 1, t + h / 2, false},
                            {l + w, t + h / 2, false},    {l + w / 2, t + h, false},        {l + w / 2, t - 1, false}};
    for (auto [r, g, b] : {std::tuple{208, 32, 32}, std::tuple{32, 64, 208}}) {
        SCOPED_TRACE(std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b));
        std::string last;
        bool filled = waitUntil(
            [&] {
                Capture c = capture(page.x.display, l - 1, t - 1, w + 2, h + 2);
                last.clear();
                bool all = !c.rgb.empty();
                for (const auto& p : probes) {
                    Pixel px = c.at(p.x, p.y);
                    bool good = p.inside ? near(px, r, g, b) : near(px, 0, 0, 0);
                    if (!good) last += std::to_string(p.x) + "," + std::to_string(p.y) + " " + browser::describe(px) + "; ";
                    all = all && good;
                }
                return all;
            },
            15s, 100ms);
        EXPECT_TRUE(filled) << last;
    }

    // Red, blue, red, blue: four seconds each.
    auto seen = watchColour(page.x.display, l + w / 2, t + h / 2, 14s);
    expectAlternation(seen, "red", "blue", 4.0, 4);
    EXPECT_EQ(page.server->health().first.errors, std::vector<std::string>{});
}

// A PC whose clock is set an hour back (or the network sets it) while the page runs: its
// pages keep taking turns on time.
TEST(LayoutRuntime, PagesTakeTurnsOnTimeAcrossAWallClockStep) {
    std::string missing = missingForBrowser();
    ASSERT_EQ(missing, "") << "missing; scripts/bootstrap and npm install provide them";

    json document = redThenBlue(1280, 720, 3);
    RuntimePage page;
    std::string why = page.open("1600x1000", Output{}, document, 100, 60, 1280, 720);
    ASSERT_EQ(why, "");
    ASSERT_TRUE(page.readyHealth(60s)) << page.log();

    // The page's wall clock goes back an hour: Date and Date.now alike.
    auto stepped = cdp(page.profile(), {"eval", R"((() => {
        const Real = Date, shift = -3600000;
        function Stepped(...a) { return a.length ? new Real(...a) : new Real(Real.now() + shift); }
        Stepped.now = () => Real.now() + shift;
        Stepped.UTC = Real.UTC;
        Stepped.parse = Real.parse;
        Stepped.prototype = Real.prototype;
        window.Date = Stepped;
        return true;
      })())"});
    ASSERT_TRUE(stepped.status) << stepped.err;

    auto seen = watchColour(page.x.display, page.left + page.width / 2, page.top + page.height / 2, 11s);
    expectAlternation(seen, "red", "blue", 3.0, 3);
}

TEST(LayoutRuntime, PlaysAVideoCyclesAPictureListAndReportsAVideoThatCannotPlay) {
    std::string missing = missingForBrowser();
    ASSERT_EQ(missing, "") << "missing; scripts/bootstrap and npm install provide them";
    ASSERT_EQ(missingPrograms({"/usr/bin/ffmpeg", "/usr/bin/convert"}), "");

    RuntimePage page;
    std::string made = page.dir.path + "/made";
    ASSERT_TRUE(makeDirs(made));
    ASSERT_EQ(run("/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "10", "-c:v",
                                      "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", made + "/clip.mp4"}),
              "");
    ASSERT_EQ(run("/usr/bin/convert", {"-size", "64x64", "xc:#e01010", made + "/red.png"}), "");
    ASSERT_EQ(run("/usr/bin/convert", {"-size", "64x64", "xc:#10c010", made + "/green.png"}), "");
    ASSERT_TRUE(page.cache("clip", "video/mp4", readFile(made + "/clip.mp4").value_or("")));
    ASSERT_TRUE(page.cache("red", "image/png", readFile(made + "/red.png").value_or("")));
    ASSERT_TRUE(page.cache("green", "image/png", readFile(made + "/green.png").value_or("")));
    std::string garbage;
    for (int i = 0; i < 50000; i++) garbage += char((i * 7919) % 253);
    ASSERT_TRUE(page.cache("broken", "video/mp4", garbage));
    page.manifest.playlists = {Playlist{false, "pictures", "Pictures", {Item{"red", 3}, Item{"green", 3}}}};

    json document = {{"version", 1},
                     {"width", 1280},
                     {"height", 720},
                     {"background", {{"colour", "#102030"}}},
                     {"nodes",
                      {contentNode("clip", "Clip", "video", "clip", 0, 33), contentNode("pics", "Pictures", "playlist", "pictures", 33.5, 33),
                       contentNode("broken", "Broken clip", "video", "broken", 67, 33)}}};
    Output output;
    output.fit = "contain";
    output.volume = 0;
    std::string why = page.open("1600x1000", output, document, 100, 100, 1280, 720);
    ASSERT_EQ(why, "");

    // Ready once every region is: the video by playing, the pictures by loading, the broken
    // video by failing, which is the page's only problem, and the one the player would show.
    auto health = page.readyHealth(60s);
    ASSERT_TRUE(health) << page.log();
    const std::vector<std::string> onlyBroken{"broken: Broken clip: media unavailable"};
    EXPECT_EQ(health->errors, onlyBroken);

    auto shown = cdp(page.profile(), {"wait", R"(document.querySelector('[data-id="broken"]').innerText === "Content unavailable" &&
                                                 !document.querySelector('[data-id="broken"] video'))", "20"});
    EXPECT_TRUE(shown.status) << shown.err;

    const std::string position = R"(document.querySelector('[data-id="clip"] video').currentTime)";
    auto before = cdp(page.profile(), {"eval", position});
    ASSERT_TRUE(before.status) << before.err;
    std::this_thread::sleep_for(2s);
    auto after = cdp(page.profile(), {"eval", position});
    ASSERT_TRUE(after.status) << after.err;
    double t0 = json::parse(before.out).get<double>(), t1 = json::parse(after.out).get<double>();
    // 2 seconds apart; a looping 10-second clip may have wrapped in between.
    double moved = std::fmod(t1 - t0 + 10.0, 10.0);
    EXPECT_GT(moved, 1.0) << t0 << " then " << t1;
    EXPECT_LT(moved, 4.0) << t0 << " then " << t1;

    // The picture region: red and green, three seconds each.
    auto seen = watchColour(page.x.display, page.left + int(page.width * 0.50), page.top + page.height / 2, 11s);
    expectAlternation(seen, "red", "green", 3.0, 4);

    EXPECT_EQ(page.server->health().first.errors, onlyBroken) << "the video and the pictures went on without a problem";
}

}  // namespace
}  // namespace velkor
