/*
 * Checks how display modes are chosen, captured, applied and restored through xrandr. The first
 * tests feed text and JSON straight to the parsing and choosing functions. The DisplayModes tests
 * write a state for the fake tool, call the display code, then compare the exact argument lists it
 * ran with the state the fake was left in. Applying starts with a query, takes a listed size if
 * one fits, turned if necessary, and otherwise defines a custom mode before switching to it.
 */
#include "display/modes.h"

#include <gtest/gtest.h>

#include "display/cvt.h"
#include "display/fake_xrandr_env.h"

namespace velkor {
namespace {

// The kind has to be "mode" for the settings to be accepted: ApplyFailures changes just that field
// and gets "invalid resolution".
DisplaySettings mode(int64_t w, int64_t h, double refresh) {
    DisplaySettings s;
    s.kind = "mode";
    s.width = w;
    s.height = h;
    s.refresh = refresh;
    return s;
}

// Width and height stay unset because the tests here rely on the name and position alone. Captures
// take the position from this argument's values in their expected text.
Display hdmi1(int x = 0, int y = 0) {
    Display d;
    d.ID = "x11-port-HDMI-1";
    d.Name = "HDMI-1";
    d.X = x;
    d.Y = y;
    return d;
}

// HDMI-10 stands first, so matching by prefix would pick the wrong section for HDMI-1. Mode lines
// come back unchanged, with tabs, trailing spaces and the blank line, and the next output's header
// ends the section. A disconnected output gives an empty header and no modes, even though a mode
// line follows it.
TEST(OutputModes, TakesOnlyTheNamedOutputsLines) {
    std::string query =
        "Screen 0: minimum 320 x 200, current 3840 x 1080, maximum 16384 x 16384\n"
        "HDMI-10 connected 1920x1080+1920+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
        "   1920x1080     60.00*+\n"
        "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
        "   1920x1080     60.00*+  50.00    59.94  \n"
        "\n"
        "\t1280x720      60.00  \n"
        "DP-1 disconnected (normal left inverted right x axis y axis)\n"
        "   1024x768      60.00  \n";
    auto got = outputModes(query, "HDMI-1");
    EXPECT_EQ(got.header, "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm");
    std::vector<std::string> want = {"   1920x1080     60.00*+  50.00    59.94  ", "", "\t1280x720      60.00  "};
    EXPECT_EQ(got.modes, want);

    EXPECT_EQ(outputModes(query, "HDMI-10").modes, std::vector<std::string>{"   1920x1080     60.00*+"});
    auto absent = outputModes(query, "DP-1");
    EXPECT_EQ(absent.header, "");
    EXPECT_TRUE(absent.modes.empty());
}

// The custom 1280x720 line comes first, yet the plain 1280x720 must win. An interlaced name is
// taken when no plain one has that size, as with 1366x768i, while 1920x1080 prefers the plain
// entry.
TEST(ChooseXMode, SizeFirstThenRotatedAndNeverOurCustomModes) {
    std::vector<std::string> lines = {
        "   velkor-1280x720-60  59.86  ",
        "   1920x1080     60.00*+  50.00  ",
        "   1920x1080i    60.00    50.00  ",
        "   1280x720      60.00  ",
        "   1024x768",  // a name without rates does not count
        "   1366x768i     59.79  ",
    };
    struct Case {
        int64_t w, h;
        std::string name, rotation;
    } cases[] = {
        {1920, 1080, "1920x1080", "normal"},
        {1280, 720, "1280x720", "normal"},
        {1080, 1920, "1920x1080", "left"},
        {720, 1280, "1280x720", "left"},
        {1366, 768, "1366x768i", "normal"},
        {1024, 768, "", "normal"},
        {2560, 1440, "", "normal"},
    };
    for (const auto& c : cases) {
        // The rate of 30 matches none of the listed rates, which shows that the size alone
        // decides. For 1080x1920 no line fits directly, so the sides are swapped, 1920x1080 is
        // found and the rotation becomes left. When neither way fits, the name is empty and the
        // rotation stays normal.
        auto [name, rotation] = chooseXMode(lines, mode(c.w, c.h, 30));
        EXPECT_EQ(name, c.name) << c.w << "x" << c.h;
        EXPECT_EQ(rotation, c.rotation) << c.w << "x" << c.h;
    }
}

// Writing uses the exact field names, but reading accepts them in any letter case. The input has
// no Y, and the result still equals m because a missing field leaves 0.
TEST(XModeJSON, KeysAreTheFieldNames) {
    xMode m{"1920x1080", "60.00", "left", -1280, 0};
    EXPECT_EQ(encodeCompact(toJSON(m)), R"({"Name":"1920x1080","Rate":"60.00","Rotation":"left","X":-1280,"Y":0})");
    xMode back;
    ASSERT_TRUE(fromJSON(json::parse(R"({"name":"1920x1080","RATE":"60.00","Rotation":"left","X":-1280})"), back));
    EXPECT_EQ(back, m);
}

using DisplayModes = FakeXrandrTest;

TEST_F(DisplayModes, CaptureReadsTheMarkedModeRotationAndGivenPosition) {
    EXPECT_EQ(captureDisplayMode(hdmi1(0, 0)).value_or("error"), R"({"Name":"1920x1080","Rate":"60.00","Rotation":"normal","X":0,"Y":0})");

    // The preferred rate belongs to the 1920x1080 entry, which is also listed first, while
    // 1280x720 is active at 50.00. A capture that took the first or the preferred mode would fail
    // here.
    json out = output("HDMI-1", "1280x720", 1920, "left");
    out["modes"][1]["rates"] = {"50.00", "60.00"};
    out["rate"] = "50.00";
    writeState({{"outputs", {out}}});
    EXPECT_EQ(captureDisplayMode(hdmi1(1920, 0)).value_or("error"), R"({"Name":"1280x720","Rate":"50.00","Rotation":"left","X":1920,"Y":0})");
    EXPECT_EQ(calls().back()["args"], json({"--query"}));
    // The C locale keeps the tool's text untranslated, which the parsing depends on.
    EXPECT_EQ(calls().back()["LC_ALL"], "C");
}

TEST_F(DisplayModes, CaptureFailures) {
    writeState({{"outputs", {output("HDMI-1", "")}}});
    auto got = captureDisplayMode(hdmi1());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "active display mode is missing");

    // Each key under "fail" is an argument that makes the fake fail, and its value is the error
    // text, which the display code puts in parentheses after its own message.
    writeState({{"fail", {{"--query", "Can't open display"}}}});
    got = captureDisplayMode(hdmi1());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "xrandr rejected this mode (Can't open display)");
}

// A negative X must reach --pos with its sign, since a display may lie to the left of the origin.
// The left rotation swaps the sides in the listing, so the 1280x720 mode reads back as 720 wide
// and 1280 high.
TEST_F(DisplayModes, RestorePutsBackModeRateRotationAndPosition) {
    writeState({{"outputs", {output("HDMI-1", "1920x1080")}}});
    ASSERT_TRUE(restoreDisplayMode(R"({"Name":"1280x720","Rate":"50.00","Rotation":"left","X":-1280,"Y":0})", hdmi1()));
    std::vector<std::string> want = {"--output", "HDMI-1", "--mode", "1280x720", "--rate", "50.00", "--rotate", "left", "--pos", "-1280x0"};
    EXPECT_EQ(callArgs().back(), want);
    auto listed = displays();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].Width, 720);
    EXPECT_EQ((*listed)[0].Height, 1280);
    EXPECT_EQ((*listed)[0].X, -1280);
}

// An absent name decodes to an empty one, so {} and an empty Name give the same error. The last
// record is well formed and fails only when the tool finds no such mode. Prefixes are compared
// because the JSON errors may carry further detail.
TEST_F(DisplayModes, RestoreFailures) {
    struct Case {
        std::string saved;
        std::string wantPrefix;
    } cases[] = {
        {R"({"Name":"","Rate":"60.00"})", "saved mode is missing"},
        {"{}", "saved mode is missing"},
        {"not json", "invalid JSON"},
        {R"({"Name":5})", "json: cannot decode number"},
        {R"({"Name":"800x600","Rate":"60.00","Rotation":"normal"})", "xrandr rejected this mode (xrandr: cannot find mode 800x600)"},
    };
    for (const auto& c : cases) {
        auto st = restoreDisplayMode(c.saved, hdmi1());
        ASSERT_FALSE(st) << c.saved;
        EXPECT_TRUE(st.error().text().starts_with(c.wantPrefix)) << st.error().text();
    }
}

// The rate is passed on as requested, without being matched to the listed 60.00 and 50.00. No
// --pos is given although the display sits at 1920, so applying a mode leaves placement out of the
// command.
TEST_F(DisplayModes, ListedSizeIsAppliedWithTheRequestedRate) {
    writeState({{"outputs", {output("HDMI-1", "1280x720")}}});
    ASSERT_TRUE(applyDisplayMode(mode(1920, 1080, 59.94), hdmi1(1920, 0)));
    std::vector<std::vector<std::string>> want = {
        {"--query"},
        {"--output", "HDMI-1", "--mode", "1920x1080", "--rate", "59.94", "--rotate", "normal"},
    };
    EXPECT_EQ(callArgs(), want);
    EXPECT_EQ(state()["outputs"][0]["mode"], "1920x1080");
    EXPECT_EQ(state()["outputs"][0]["rate"], "60.00");  // the tool picks its nearest rate
}

TEST_F(DisplayModes, PortraitRequestTurnsALandscapeMode) {
    writeState({{"outputs", {output("HDMI-1", "1280x720")}}});
    ASSERT_TRUE(applyDisplayMode(mode(1080, 1920, 60), hdmi1()));
    // A whole refresh value is written without decimals, 60 and not 60.00, whereas 59.94 keeps its
    // digits.
    EXPECT_EQ(callArgs().back(), (std::vector<std::string>{"--output", "HDMI-1", "--mode", "1920x1080", "--rate", "60", "--rotate", "left"}));
    auto listed = displays();
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0].Width, 1080);
    EXPECT_EQ((*listed)[0].Height, 1920);
}

TEST_F(DisplayModes, UnlistedSizeGetsACustomCvtMode) {
    writeState({{"outputs", {output("HDMI-1", "1920x1080")}}});
    auto s = mode(1920, 1200, 59.94);
    ASSERT_TRUE(applyDisplayMode(s, hdmi1()));
    // The expected timing comes from cvtTiming itself, so this test fixes the order and form of
    // the commands and not the timing numbers. The mode has to be defined, then attached to the
    // output, before --output can select it.
    auto timing = cvtTiming(s);
    ASSERT_TRUE(timing);
    std::vector<std::string> newmode = {"--newmode", "velkor-1920x1200-59.94"};
    newmode.insert(newmode.end(), timing->begin(), timing->end());
    std::vector<std::vector<std::string>> want = {
        {"--query"},
        newmode,
        {"--addmode", "HDMI-1", "velkor-1920x1200-59.94"},
        {"--output", "HDMI-1", "--mode", "velkor-1920x1200-59.94", "--rate", "59.94", "--rotate", "normal"},
    };
    EXPECT_EQ(callArgs(), want);
    auto listed = displays();
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0].Width, 1920);
    EXPECT_EQ((*listed)[0].Height, 1200);

    // A second attempt passes over the refused --newmode (the mode exists) and goes on.
    ASSERT_TRUE(restoreDisplayMode(R"({"Name":"1920x1080","Rate":"60.00","Rotation":"normal"})", hdmi1()));
    ASSERT_TRUE(applyDisplayMode(s, hdmi1()));
    // Positions are counted from the end because the log still holds the first attempt and the
    // restore. The custom mode is now listed for the output, but choosing skips our own names, so
    // --newmode is run again.
    auto args = callArgs();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[args.size() - 3], newmode);
    EXPECT_EQ(args[args.size() - 2], (std::vector<std::string>{"--addmode", "HDMI-1", "velkor-1920x1200-59.94"}));
    EXPECT_EQ(state()["outputs"][0]["mode"], "velkor-1920x1200-59.94");
}

// 1366 is 170 times 8 with 6 left over, so no custom timing can be made. The refusal comes after
// the query and before any command that changes the display.
TEST_F(DisplayModes, WidthNotDivisibleByEightNeedsAListedMode) {
    writeState({{"outputs", {output("HDMI-1", "1920x1080")}}});
    auto st = applyDisplayMode(mode(1366, 768, 60), hdmi1());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "custom HDMI timing requires a width divisible by 8; use a content area for this width");
    EXPECT_EQ(callArgs(), (std::vector<std::vector<std::string>>{{"--query"}}));

    // Once the size is listed, no timing is computed and the rule on widths does not apply. The
    // request for 60 is accepted though the entry offers 59.79.
    json out = output("HDMI-1", "1920x1080");
    out["modes"].push_back({{"name", "1366x768"}, {"width", 1366}, {"height", 768}, {"rates", {"59.79"}}});
    writeState({{"outputs", {out}}});
    ASSERT_TRUE(applyDisplayMode(mode(1366, 768, 60), hdmi1()));
    EXPECT_EQ(state()["outputs"][0]["mode"], "1366x768");
}

// 1920x1080 is a listed size, so in the first case the refresh of 121 alone causes the refusal.
// 2560x1440 is unlisted and divisible by 8, which takes it to the custom path, where failing at
// --addmode adds the driver message in front of the tool's error.
TEST_F(DisplayModes, ApplyFailures) {
    struct Case {
        DisplaySettings s;
        json fail;
        std::string want;
    } cases[] = {
        {mode(1920, 1080, 121), json::object(), "invalid resolution"},
        {[] {
             auto s = mode(1920, 1080, 60);
             s.kind = "auto";
             return s;
         }(),
         json::object(), "invalid resolution"},
        {mode(2560, 1440, 60), {{"--addmode", "BadMatch"}}, "driver does not accept this custom timing: xrandr rejected this mode (BadMatch)"},
        {mode(1920, 1080, 60), {{"--output", "Configure crtc 0 failed"}}, "xrandr rejected this mode (Configure crtc 0 failed)"},
        {mode(1920, 1080, 60), {{"--query", "Can't open display"}}, "xrandr rejected this mode (Can't open display)"},
    };
    for (const auto& c : cases) {
        // The state is written anew for each case so that one case's failure does not carry into
        // the next. Every case must leave 1280x720 active.
        writeState({{"outputs", {output("HDMI-1", "1280x720")}}, {"fail", c.fail}});
        auto st = applyDisplayMode(c.s, hdmi1());
        ASSERT_FALSE(st) << c.want;
        EXPECT_EQ(st.error().text(), c.want);
        EXPECT_EQ(state()["outputs"][0]["mode"], "1280x720");
    }
}

}  // namespace
}  // namespace velkor
