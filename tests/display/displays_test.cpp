/*
 * Checks how xrandr's text becomes a list of displays, and how connected outputs without a picture
 * get switched on. The parser tests work on plain strings and fixture files, while the
 * DisplayQuery tests run a fake xrandr and inspect its log of calls and its state. Discovery keeps
 * state between calls, namely the last query's timing and the time of the last activation, so
 * several tests move the fixture's clock or reset that state. The last test lists a real virtual
 * screen when Xvfb is installed.
 */
#include "display/displays.h"

#include <gtest/gtest.h>

#include "display/display_fixtures.h"
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/process.h"
#include "base/seams.h"
#include "display/fake_xrandr_env.h"

namespace velkor {
namespace {
using testing_support::display;

using namespace std::chrono_literals;

// One header line per row. An output is listed only if it is connected and its header has a
// geometry; the word primary makes no difference, and an indented line is not a header. A rotated
// output already has its sides swapped in the geometry, so 1080x1920 is taken as it stands.
TEST(ParseDisplays, HeaderForms) {
    const std::string axes = " (normal left inverted right x axis y axis)";
    struct Case {
        std::string line;
        std::vector<Display> want;
    } cases[] = {
        {"HDMI-1 connected primary 1920x1080+0+0" + axes + " 527mm x 296mm", {display("x11-port-HDMI-1", "HDMI-1", 0, 0, 1920, 1080)}},
        {"HDMI-1 connected 1920x1080+0+0" + axes + " 527mm x 296mm", {display("x11-port-HDMI-1", "HDMI-1", 0, 0, 1920, 1080)}},
        {"DP-1 connected" + axes, {}},
        {"HDMI-2 disconnected" + axes, {}},
        {"DP-2 connected 1080x1920+0+0 left" + axes + " 527mm x 296mm", {display("x11-port-DP-2", "DP-2", 0, 0, 1080, 1920)}},
        {"VGA-1 connected 1280x1024-1280+0" + axes, {display("x11-port-VGA-1", "VGA-1", -1280, 0, 1280, 1024)}},
        {"VGA-1 connected 1280x1024+0-768" + axes, {display("x11-port-VGA-1", "VGA-1", 0, -768, 1280, 1024)}},
        // A number too large for the field converts to 0 instead of failing the whole listing.
        {"VGA-1 connected 99999999999x1024+0+0" + axes, {display("x11-port-VGA-1", "VGA-1", 0, 0, 0, 1024)}},
        {"   HDMI-1 connected 1920x1080+0+0", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDisplays(c.line + "\n"), c.want) << c.line;
}

TEST(ParseDisplays, ListingWithRotatedNegativeDarkAndDisconnectedOutputs) {
    // Only outputs that show a picture come back, in the order checked here, with a position left
    // of the origin kept as -1280.
    auto got = parseDisplays(readFixture("outputs.txt"));
    std::vector<Display> want = {
        display("x11-port-HDMI-1", "HDMI-1", 0, 0, 1920, 1080),
        display("x11-port-HDMI-2", "HDMI-2", -1280, 0, 1280, 1024),
        display("x11-port-DP-2", "DP-2", 1920, 0, 1080, 1920),
    };
    EXPECT_EQ(got, want);
}

TEST(ParseDisplays, EdidDecidesBetweenMonitorAndPortIds) {
    auto got = parseDisplays(readFixture("edid.txt"));
    // xrandr prints 16 bytes of EDID per line, so the eight lines of a full block make 128 bytes.
    ASSERT_EQ(got.size(), 4u);  // DP-3 is dark: its EDID block belongs to nobody
    // Eight lines: one full block, hashed with the connector name.
    EXPECT_EQ(got[0].ID, "x11-7b47709cf5d5d9846d556d624532b587386425b64e8ed746b0f618a2479c8910");
    // Seven lines are less than a block.
    EXPECT_EQ(got[1].ID, "x11-port-DP-1");
    // A non-hexadecimal line ends the block after four lines.
    EXPECT_EQ(got[2].ID, "x11-port-HDMI-2");
    // Two blocks (sixteen lines) are all part of the identity.
    EXPECT_EQ(got[3].Name, "HDMI-4");
    EXPECT_EQ(got[3].ID, "x11-8d2ad5f1f83a433dc0e6ff067e111ddf9c926813ef98df4af0f24d040fe6a769");
}

TEST(ParseDisplays, SameMonitorOnAnotherConnectorGetsAnotherId) {
    std::string text = readFixture("edid.txt");
    auto first = parseDisplays(text);
    // Swaps just the six characters of the connector name and leaves the EDID lines alone, so any
    // change in the id comes from the name.
    text.replace(text.find("HDMI-1 connected"), 6, "HDMI-9");
    auto moved = parseDisplays(text);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(moved[0].Name, "HDMI-9");
    EXPECT_TRUE(moved[0].ID.starts_with("x11-"));
    // A port id would also begin with "x11-"; the length of 4 + 64 shows that this one is a hash.
    EXPECT_EQ(moved[0].ID.size(), 4u + 64u);
    EXPECT_NE(moved[0].ID, first[0].ID);
}

// On linux a poll is due after 300 seconds, so 299 is too early. It is also due when there has
// been none yet, or when the clock now reads earlier than the last poll, which would otherwise
// hold polling back until the clock caught up. The other platform is due after a single second.
TEST(DisplayPollDue, Schedule) {
    const TimePoint last = fromUnixMillis(1'800'000'000'000);
    struct Case {
        std::string platform;
        TimePoint lastPoll;
        TimePoint now;
        bool due;
    } cases[] = {
        {"linux", zeroTime, last, true},
        {"linux", last, last + 299s, false},
        {"linux", last, last + 300s, true},
        {"linux", last, last - 1s, true},
        {"linux", last, last, false},
        {"other", last, last + 1s, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayPollDue(c.platform, c.lastPoll, c.now), c.due)
            << c.platform << " " << unixMillis(c.lastPoll) << " " << unixMillis(c.now);
    }
}

TEST(DisplayJSON, DeviceIsNeverWritten) {
    Display d = display("x11-port-HDMI-1", "HDMI-1", -1280, 0, 1280, 1024);
    d.Device = "card0";
    EXPECT_EQ(encodeCompact(toJSON(d)), R"({"id":"x11-port-HDMI-1","name":"HDMI-1","x":-1280,"y":0,"width":1280,"height":1024})");
    Display back;
    ASSERT_TRUE(fromJSON(json::parse(encodeCompact(toJSON(d))), back));
    // The decoded copy has no device, so the original must lose its own before the two can be
    // equal.
    d.Device.clear();
    EXPECT_EQ(back, d);
}

TEST(DisplayQueryObservation, LatestReplacesThePrevious) {
    // The observation lives outside the test and may be left over from an earlier one.
    resetDisplayDiscoveryForTest();
    EXPECT_EQ(lastDisplayQuery(), nullptr);
    recordDisplayQuery(fromUnixMillis(1000), 2500000ns);
    recordDisplayQuery(fromUnixMillis(5000), 1234567ns);
    auto obs = lastDisplayQuery();
    ASSERT_NE(obs, nullptr);
    EXPECT_EQ(obs->at, 5000);
    // Nanoseconds are turned into milliseconds with the fraction kept: 1234567 ns is 1.234567 ms.
    EXPECT_DOUBLE_EQ(obs->ms, 1.234567);
}

using DisplayQuery = FakeXrandrTest;

TEST_F(DisplayQuery, ListsOutputsWithPlainLocaleAndRecordsTiming) {
    auto got = displays();
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Name, "HDMI-1");
    EXPECT_EQ((*got)[0].Width, 1920);
    EXPECT_TRUE((*got)[0].ID.starts_with("x11-")) << (*got)[0].ID;
    // The fake's default output comes with a usable EDID, so the id is the hashed kind and not the
    // port kind.
    EXPECT_FALSE((*got)[0].ID.starts_with("x11-port-"));

    auto log = calls();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["args"], json({"--current", "--props"}));
    // A fixed locale keeps the tool's wording the same whatever the system language is.
    EXPECT_EQ(log[0]["LC_ALL"], "C");
    auto obs = lastDisplayQuery();
    ASSERT_NE(obs, nullptr);
    // The time stamp comes from the fixture's clock. Nothing here moves that clock, yet the
    // duration must still be above zero.
    EXPECT_EQ(obs->at, unixMillis(clock));
    EXPECT_GT(obs->ms, 0);
}

TEST_F(DisplayQuery, LightsADarkOutputRightOfTheDesktopAndQueriesAgain) {
    // An empty mode makes DP-1 connected but dark. It is placed at x = 1920, where HDMI-1 ends,
    // and the second listing is needed because the first was made before it had a picture.
    writeState({{"outputs", {output("HDMI-1", "1920x1080"), output("DP-1", "")}}});
    auto got = displays();
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::vector<std::string>> want = {
        {"--current", "--props"},
        {"--output", "DP-1", "--auto", "--pos", "1920x0"},
        {"--current", "--props"},
    };
    EXPECT_EQ(callArgs(), want);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[1].Name, "DP-1");
    EXPECT_EQ((*got)[1].X, 1920);
}

TEST_F(DisplayQuery, ActivationsAreTenSecondsApart) {
    writeState({{"outputs", {output("HDMI-1", "1920x1080"), output("DP-1", ""), output("DP-2", "")}}});
    // A single call lights one output at most, so DP-2 stays dark even though it was in the same
    // listing.
    ASSERT_TRUE(displays());
    EXPECT_EQ(state()["outputs"][1]["mode"], "1920x1080");
    EXPECT_TRUE(state()["outputs"][2]["mode"].is_null());

    clock += 9s;
    auto got = displays();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 2u);
    EXPECT_TRUE(state()["outputs"][2]["mode"].is_null());

    // 9 + 1 seconds since the first activation, which is just enough.
    clock += 1s;
    got = displays();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[2].Name, "DP-2");
    // Right of both lit outputs: 1920 + 1920.
    EXPECT_EQ((*got)[2].X, 3840);
    EXPECT_EQ(callArgs().back(), (std::vector<std::string>{"--current", "--props"}));
}

TEST_F(DisplayQuery, ClockSetBackDoesNotHoldActivationBack) {
    writeState({{"outputs", {output("HDMI-1", "1920x1080"), output("DP-1", ""), output("DP-2", "")}}});
    ASSERT_TRUE(displays());
    // Measured against the last activation, the elapsed time is now negative. That must not count
    // as too soon, or DP-2 would stay dark for an hour.
    clock -= 1h;
    auto got = displays();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 3u);
}

TEST_F(DisplayQuery, FailedActivationTriesTheNextDarkOutput) {
    // GHOST is listed but unknown to the tool, so switching it on fails.
    std::string text =
        "HDMI-1 connected 1920x1080+0+0 (normal left inverted right x axis y axis)\n"
        "GHOST connected (normal left inverted right x axis y axis)\n"
        "DP-1 connected (normal left inverted right x axis y axis)\n"
        "HDMI-2 disconnected (normal left inverted right x axis y axis)\n";
    writeState({{"outputs", {output("HDMI-1", "1920x1080"), output("DP-1", ""), output("HDMI-2", "")}}});
    // Passes the listing in directly, so only activation commands show up in the log.
    EXPECT_TRUE(activateConnectedDisplays(text));
    std::vector<std::vector<std::string>> want = {
        {"--output", "GHOST", "--auto", "--pos", "1920x0"},
        {"--output", "DP-1", "--auto", "--pos", "1920x0"},
    };
    EXPECT_EQ(callArgs(), want);
    EXPECT_EQ(calls()[0]["LC_ALL"], "C");
    // The failed attempt still counts for the spacing.
    EXPECT_FALSE(activateConnectedDisplays(text));
    EXPECT_EQ(calls().size(), 2u);
}

// Regression: the right edge was summed in int, so an output at the far end of the X server's
// range overflowed (undefined behaviour) and the dark one was placed at a negative x.
TEST_F(DisplayQuery, ADarkOutputGoesRightOfAnEdgePastTheIntRange) {
    std::string text =
        "HDMI-1 connected 2147483647x1080+2147483647+0 (normal left inverted right x axis y axis)\n"
        "DP-1 connected (normal left inverted right x axis y axis)\n";
    // 2147483647 + 2147483647, about twice what a 32-bit int can hold.
    EXPECT_EQ(lightingEdge(text), 4294967294);
    EXPECT_EQ(darkOutputs(text), std::vector<std::string>{"DP-1"});
    // The fake has to know DP-1 for the activation to succeed; its own HDMI-1 geometry plays no
    // part, because the position is worked out from the text.
    writeState({{"outputs", {output("HDMI-1", "1920x1080"), output("DP-1", "")}}});
    EXPECT_TRUE(activateConnectedDisplays(text));
    std::vector<std::vector<std::string>> want = {{"--output", "DP-1", "--auto", "--pos", "4294967294x0"}};
    EXPECT_EQ(callArgs(), want);
}

// Regression, found by the xrandr fuzzer: any line whose second word was "connected" counted
// as a dark output, so an indented mode or property line could be switched on by its first word.
TEST_F(DisplayQuery, OnlyOutputHeadersAreDarkOutputs) {
    // The second and third lines are indented, one with spaces and one with a tab, and both have
    // "connected" as their second word. Only DP-1 begins its line and lacks a geometry.
    std::string text =
        "HDMI-1 connected 1920x1080+0+0 (normal left inverted right x axis y axis)\n"
        "   1920x1080  connected 60.00*+\n"
        "\tlink-status connected\n"
        "DP-1 connected (normal left inverted right x axis y axis)\n";
    EXPECT_EQ(darkOutputs(text), std::vector<std::string>{"DP-1"});
}

TEST_F(DisplayQuery, NothingToLightRunsNothing) {
    std::string text =
        "HDMI-1 connected 1920x1080+0+0 (normal left inverted right x axis y axis)\n"
        "HDMI-2 disconnected (normal left inverted right x axis y axis)\n";
    EXPECT_FALSE(activateConnectedDisplays(text));
    EXPECT_TRUE(calls().empty());
}

TEST_F(DisplayQuery, FailuresAreReportedAndStillTimed) {
    // The inner braces make a JSON object that maps an argument to the error text the fake prints
    // when it is called with it.
    writeState({{"fail", {{"--current", "Can't open display"}}}});
    auto got = displays();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "cannot enumerate X11 displays: exit status 1");
    // The time is recorded on failure as well.
    EXPECT_NE(lastDisplayQuery(), nullptr);

    seams().xrandrPath = dir.path + "/missing-xrandr";
    got = displays();
    ASSERT_FALSE(got);
    // Only the start is compared, because the reason for a program that cannot be started is not
    // fixed here.
    EXPECT_TRUE(got.error().text().starts_with("cannot enumerate X11 displays: ")) << got.error().text();
}

TEST_F(DisplayQuery, SlowToolIsCutOffAfterOneAndAHalfSeconds) {
    // Longer than the 4 seconds allowed below, so the test also fails if displays waits for the
    // tool to finish by itself.
    writeState({{"sleep", 5}});
    // A real clock is needed to measure the cut-off, since the fixture's clock moves only when a
    // test moves it.
    auto began = std::chrono::steady_clock::now();
    auto got = displays();
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "cannot enumerate X11 displays: timed out after 1.5 seconds");
    EXPECT_LT(took, 4s);
    auto obs = lastDisplayQuery();
    ASSERT_NE(obs, nullptr);
    EXPECT_GE(obs->ms, 1500);
}

TEST_F(DisplayQuery, RunnerErrorCarriesTheToolsWordsCutTo300Bytes) {
    writeState({{"fail", {{"--newmode", "  BadName  \n"}}}});
    auto got = xrandr({"--newmode", "x"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "xrandr rejected this mode (BadName)");

    // The cut comes before the trim: 300 bytes hold the 295 letters and five of the spaces, and
    // then the spaces go. Trimming first would leave those five in the message.
    writeState({{"fail", {{"--newmode", std::string(295, 'a') + std::string(10, ' ') + std::string(100, 'b')}}}});
    got = xrandr({"--newmode", "x"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "xrandr rejected this mode (" + std::string(295, 'a') + ")");

    // The failure is tied to --newmode, so another command still succeeds and returns the tool's
    // output.
    auto listing = xrandr({"--query"});
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_NE(listing->find("HDMI-1 connected"), std::string::npos);
}

// Starts Xvfb on a free display number, which it reports through -displayfd.
struct Xvfb {
    ChildProcess child;
    std::string display;

    // Waits up to 15 seconds for the display number. Returns false if the server cannot be
    // started, closes its output early or stays silent.
    bool start() {
        ProcessSpec launch;
        launch.path = "/usr/bin/Xvfb";
        launch.args = {"-displayfd", "1", "-screen", "0", "1280x720x24", "+extension", "RANDR", "-nolisten", "tcp"};
        auto c = startProcess(launch, true);
        if (!c) return false;
        child = *c;
        std::string buf;
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{child.outputFd, POLLIN, 0};
            // Nothing to read within 200 ms, or an interrupted wait; going round again checks the
            // deadline.
            if (::poll(&p, 1, 200) <= 0) continue;
            char chunk[512];
            ssize_t n = ::read(child.outputFd, chunk, sizeof chunk);
            // End of output means the server has stopped or closed the pipe, so no number will
            // follow.
            if (n <= 0) return false;
            // Collected across reads, because a line may arrive in pieces and is complete only
            // with its newline.
            buf.append(chunk, size_t(n));
            size_t at = 0;
            for (size_t nl; (nl = buf.find('\n', at)) != std::string::npos; at = nl + 1) {
                std::string line = buf.substr(at, nl - at);
                // Takes the first line made up of digits alone and skips other output, so "99"
                // becomes ":99". The cast matters because isdigit is undefined for negative char
                // values.
                if (!line.empty() && std::all_of(line.begin(), line.end(), [](char ch) { return std::isdigit((unsigned char)ch); })) {
                    display = ":" + line;
                    return true;
                }
            }
        }
        return false;
    }
    ~Xvfb() {
        if (child.pid > 0) {
            // The server runs until told to stop, so the signal has to come before the wait, which
            // also keeps it from staying behind as a zombie.
            signalProcess(child, SIGTERM);
            (void)waitProcess(child.pid);
        }
        if (child.outputFd >= 0) ::close(child.outputFd);
    }
};

TEST(DisplayQueryXvfb, ListsTheVirtualScreen) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start";
    // Child processes inherit the environment, which is how xrandr finds this server.
    setenv("DISPLAY", x.display.c_str(), 1);
    resetDisplayDiscoveryForTest();
    auto got = displays();
    // Cleared before the first assertion, since a failing ASSERT returns at once and would leave
    // the variable set for later tests.
    unsetenv("DISPLAY");
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    const Display& d = (*got)[0];
    EXPECT_EQ(d.Width, 1280);
    EXPECT_EQ(d.Height, 720);
    EXPECT_EQ(d.X, 0);
    EXPECT_EQ(d.Y, 0);
    // The virtual screen offers no EDID, so its id falls back to the name of the port.
    EXPECT_EQ(d.ID, "x11-port-" + d.Name);
}

}  // namespace
}  // namespace velkor
