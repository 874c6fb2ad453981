// The mpv options that place an output: its window on the display, and the per-file
// content-area margins and aspect override.
#include "playback/mpv_options.h"

#include <gtest/gtest.h>

#include "display/display_fixtures.h"

namespace velkor {
namespace {
using testing_support::display;
using testing_support::region;

// The geometry is the size followed by x and y, each with an explicit sign. x = 1920 gives "+1920"
// and 0 gives "+0", while x = -1920 brings its own minus and gives "-1920".
TEST(ScreenOptions, PlaceTheWindowOnTheDisplay) {
    struct Case {
        Display d;
        std::string geometry;
    } cases[] = {
        {display("a", "HDMI-1", 0, 0, 1920, 1080), "--geometry=1920x1080+0+0"},
        {display("b", "DP-1", 1920, 0, 1280, 1024), "--geometry=1280x1024+1920+0"},
        {display("c", "DP-2", -1920, 0, 1920, 1080), "--geometry=1920x1080-1920+0"},
        {display("d", "VGA-1", -1280, 0, 1280, 1024), "--geometry=1280x1024-1280+0"},
    };
    for (const auto& c : cases) {
        // Vectors compare element by element, so the order of the three options is part of what is
        // expected.
        std::vector<std::string> want = {"--screen-name=" + c.d.Name, "--fs-screen-name=" + c.d.Name, c.geometry};
        EXPECT_EQ(screenOptions(c.d), want);
    }
}

// Margins are shares of the display's size: a 960 wide area at x = 0 leaves (1920 - 960) / 1920 =
// 0.5 on the right. The second region ends at 800 + 1280 = 2080, past 1920, and is then ignored as
// a whole, with four margins of 0.
TEST(DisplayFileOptions, MarginsAndAspect) {
    Display d;
    d.ID = "x11-port-HDMI-1";
    d.Width = 1920;
    d.Height = 1080;
    auto out = [&](DisplaySettings s, std::string fit = "", int64_t rotation = 0) {
        return displayOutput{"out-1", {d.ID}, std::move(s), std::move(fit), rotation};
    };
    using Options = std::map<std::string, std::string>;
    auto margins = [](std::string l, std::string r, std::string t, std::string b) {
        return Options{{"video-margin-ratio-left", l}, {"video-margin-ratio-right", r}, {"video-margin-ratio-top", t}, {"video-margin-ratio-bottom", b}};
    };
    // 320/1920 and 180/1080 are both one sixth, so the centred region has equal margins. Options
    // are compared as text, so the last digit counts too.
    const std::string sixth = "0.16666666666666666";
    struct Case {
        displayOutput o;
        Options want;
    } cases[] = {
        {out(region(320, 180, 1280, 720)), margins(sixth, sixth, sixth, sixth)},
        {out(region(800, 400, 1280, 720)), margins("0", "0", "0", "0")},
        {out(region(0, 0, 960, 1080)), margins("0", "0.5", "0", "0")},
        {out(DisplaySettings{}, "stretch", 90), [&] {
             auto o = margins("0", "0", "0", "0");
             // A quarter turn swaps the two sides, so 1920x1080 becomes 1080:1920.
             o["video-aspect-override"] = "1080:1920";
             return o;
         }()},
        {out(region(320, 180, 1280, 720), "stretch", 180), [&] {
             auto o = margins(sixth, sixth, sixth, sixth);
             // A half turn leaves the sides as they are, and the aspect is that of the 1280x720
             // region, not of the display.
             o["video-aspect-override"] = "1280:720";
             return o;
         }()},
    };
    for (const auto& c : cases) {
        auto got = displayFileOptions({}, c.o, d);
        EXPECT_EQ(got, c.want) << c.o.settings.kind << " " << c.o.settings.x;
    }

    // Playback options are kept; an output bound to another display plays on the whole screen.
    auto other = out(region(320, 180, 1280, 720));
    other.displayIds = {"x11-port-DP-1"};
    Options want = margins("0", "0", "0", "0");
    want["hwdec"] = "no";
    EXPECT_EQ(displayFileOptions({{"hwdec", "no"}}, other, d), want);
}

}  // namespace
}  // namespace velkor
