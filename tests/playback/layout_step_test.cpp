// Layout outputs driven tick by tick with a stand-in browser (tests/fakes/fake_browser) that
// posts health reports to the real layout server; the tick's time is the test's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/file_store.h"
#include "base/paths.h"
#include "base/seams.h"
#include "core/controller.h"
#include "playback/output_player.h"
#include "test_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

struct LayoutRig {
    TestDir dir;
    TestDir bin;  // the search path: a chromium that is the stand-in
    std::string oldPath;
    controller c;
    TimePoint t0 = fromUnixMillis(1797318544000);
    TimePoint t = t0;  // what now() says, for the server's report times too
    Display screen{"", "x11-port-HDMI-2", "HDMI-2", 1920, 0, 1920, 1080};

    explicit LayoutRig(std::string settings) {
        const char* p = std::getenv("PATH");
        oldPath = p ? p : "";
        std::filesystem::create_symlink(std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/fake_browser", bin.path + "/chromium");
        setenv("PATH", (bin.path + ":" + oldPath).c_str(), 1);
        // The argument file goes in right after the opening brace, so the text must start with "{"
        // and contain no padding. "{}" has two characters and gets no comma; {"posts":1} becomes
        // {"args_file":"...","posts":1}.
        settings.insert(1, "\"args_file\":\"" + dir.path + "/args\"" + (settings.size() > 2 ? "," : ""));
        setenv("FAKE_BROWSER_SETTINGS", settings.c_str(), 1);
        // Layout reports are stamped through this clock too, which is what lets waitForReport()
        // recognise a new one.
        seams().clock = [this] { return t; };
        displayOps().query = [this]() -> Result<std::vector<Display>> { return std::vector<Display>{screen}; };
        c = newController(dir.path, Config{"https://127.0.0.1:9", "t", "device-1", "n"});
        c.displays = {screen};
        Manifest& m = c.active;
        m.schemaVersion = 1;
        m.revision = "rev-1";
        m.deviceId = "device-1";
        Output o;
        o.id = "lobby";
        o.mode = "independent";
        o.displayIds = {screen.ID};
        o.layout = OutputLayout{"lay", 1, R"({"version":1,"width":1920,"height":1080,"background":{"colour":"#000"},"nodes":[]})", ""};
        m.outputs = {o};
        (void)neutralImage(dir.path);
    }
    ~LayoutRig() {
        // Players are stopped first, while the clock and display lambdas still point into a live
        // rig. The seams must then be reset, or the next test would call into a destroyed object.
        // The two directories are members and go after this body has run.
        c.stopAll();
        seams().displayOps.reset();
        resetSeams();
        setenv("PATH", oldPath.c_str(), 1);
        unsetenv("FAKE_BROWSER_SETTINGS");
    }
    outputPlayer& player() {
        // Created on first use, with `t0` as its start time. The reference is into the
        // controller's map, so it dangles once a test clears `players`; call player() again after
        // that.
        if (!c.players.count("lobby")) c.players["lobby"] = newOutputPlayer(c.active.outputs[0], c.state, t0);
        return c.players["lobby"];
    }
    void step(TimePoint at) {
        t = at;
        // The tick and the server's clock must agree, so `t` is set before the step runs.
        auto host = c.playbackDoor();
        stepOutput(host, player(), at, c.active.outputs[0]);
    }
    // Moves the clock on by a millisecond and waits (in real time) for the page's next report.
    void waitForReport() {
        // No report can carry this new time yet, so a report stamped exactly `t` must have arrived
        // after the call. The wait is at most 100 times 50 ms, five seconds. FAIL() leaves only
        // this helper; the calling test goes on.
        t += 1ms;
        for (int i = 0; i < 100; i++) {
            if (player().layout && player().layout->health().second == t) return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the stand-in browser never reported";
    }
    // Signal 0 delivers nothing and only asks whether the group exists. The negative number
    // addresses the whole process group, not just its leader.
    bool groupAlive(pid_t pgid) { return ::kill(-pgid, 0) == 0; }
};

TEST(LayoutOutput, OpensTheBrowserOnItsDisplayAndReportsThePage) {
    struct Case {
        const char* settings;
        std::string state, message;
    } cases[] = {
        {R"({})", "Playing", ""},
        {R"({"errors":["clip: media unavailable","poster: media unavailable"]})", "Degraded", "poster: media unavailable"},
        {R"({"ready":false})", "Recovering", "Opening layout"},
        {R"({"visible":false})", "Recovering", "Opening layout"},
    };
    for (const auto& k : cases) {
        LayoutRig r(k.settings);
        r.player().report.Duration = 10;  // as the standby picture of the hold left it
        r.step(r.t0 + 5s);                // after the start-up hold
        outputPlayer& p = r.player();
        ASSERT_TRUE(p.process) << p.report.Message;
        ASSERT_TRUE(p.layout);
        EXPECT_EQ(p.report.State, "Recovering");
        EXPECT_EQ(p.report.Message, "Opening layout");
        // The first step only opens the browser; the state can change only in a step that follows
        // a report.
        r.waitForReport();
        r.step(r.t0 + 6s);
        EXPECT_EQ(p.report.State, k.state) << k.settings;
        EXPECT_EQ(p.report.Message, k.message) << k.settings;
        EXPECT_EQ(p.report.Decoder, k.state == "Recovering" ? "unknown" : "browser") << k.settings;
        EXPECT_EQ(p.report.Duration, 0) << "nothing of the standby picture stays in the report";
        // A page that is not ready or not visible does not confirm the revision, while a degraded
        // one does.
        EXPECT_EQ(p.revision, k.state == "Recovering" ? "" : "rev-1") << k.settings;

        std::ifstream in(r.dir.path + "/args");
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        json args = json::parse(line);
        ASSERT_EQ(args.size(), 12u);
        EXPECT_EQ(args[0], "--user-data-dir=" + r.dir.path + "/data/layout-browser-lobby");
        // Position and size come from the rig's display, which starts at x 1920 and measures 1920
        // by 1080.
        EXPECT_EQ(args[8], "--window-position=1920,0");
        EXPECT_EQ(args[9], "--window-size=1920,1080");
        EXPECT_EQ(args[11], p.layout->url());
    }
}

// The standby picture of the hold has confirmed the revision already; the page's first ready
// report is still checked in at once, and so is the first one of every new browser.
TEST(LayoutOutput, ThePagesFirstReadyReportIsCheckedInAtOnce) {
    LayoutRig r("{}");
    outputPlayer& p = r.player();
    // Set by hand to stand for the confirmation by the standby picture, so the cleared `lastCheck`
    // below cannot come from a newly confirmed revision.
    p.revision = "rev-1";
    const TimePoint earlier = r.t0;
    r.c.lastCheck = earlier;
    r.step(r.t0 + 5s);
    ASSERT_TRUE(p.layout);
    r.waitForReport();
    r.step(r.t0 + 6s);
    EXPECT_EQ(p.report.State, "Playing");
    EXPECT_EQ(r.c.lastCheck, zeroTime);

    // Put back to a non-zero time, so that a second reset would show.
    r.c.lastCheck = earlier;
    r.waitForReport();
    r.step(r.t0 + 8s);
    EXPECT_EQ(r.c.lastCheck, earlier) << "later reports wait for the regular check-in";
}

TEST(LayoutOutput, ASilentPageIsRestarted20SecondsAfterItsLastReport) {
    LayoutRig r(R"({"posts":1})");
    r.step(r.t0 + 5s);
    outputPlayer& p = r.player();
    // The only report is stamped 5.001 s after `t0`. The step at 25.001 s is therefore exactly 20
    // seconds later and still passes; the one at 25.5 s is 20.499 seconds later and restarts the
    // browser.
    r.waitForReport();
    // Kept now because the player drops its process when it restarts.
    pid_t group = p.process->child.pid;
    r.step(r.t0 + 25001ms);
    EXPECT_EQ(p.report.State, "Playing") << "20 seconds exactly is not yet silence";
    r.step(r.t0 + 25500ms);
    EXPECT_EQ(p.report.State, "Recovering");
    EXPECT_EQ(p.report.Message, "Layout stopped responding; restarting");
    EXPECT_FALSE(p.process);
    EXPECT_FALSE(p.layout);
    EXPECT_EQ(p.report.Restarts, 1);
    ASSERT_FALSE(r.c.state.incidents.empty());
    EXPECT_EQ(r.c.state.incidents.back().severity, "warning");
    EXPECT_EQ(r.c.state.incidents.back().message, "Layout stopped responding; restarting");
    // The kill happens in real time, whatever the test's clock says, so the group gets up to two
    // real seconds to disappear.
    for (int i = 0; i < 40 && r.groupAlive(group); i++) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(r.groupAlive(group)) << "the whole browser group is killed";
    // Two seconds after the failure at 25.5 s, the delay after a first restart.
    r.step(r.t0 + 27500ms);
    EXPECT_TRUE(p.process) << "started again once the restart policy allows";
}

TEST(LayoutOutput, APageThatNeverGetsReadyIsRestartedAfter30Seconds) {
    LayoutRig r(R"({"ready":false})");
    r.step(r.t0 + 5s);
    outputPlayer& p = r.player();
    // The browser starts at 5 s, so 35 s is exactly 30 seconds later and still allowed; 35.5 s is
    // too late.
    for (auto at : {10s, 20s, 30s, 35s}) {
        r.t = r.t0 + at;
        // Fresh reports keep the 20-second silence rule out of play. It ends with the same
        // message, so without them the test could pass or fail for the wrong reason.
        std::this_thread::sleep_for(300ms);  // a report at the new time
        r.step(r.t0 + at);
        EXPECT_TRUE(p.process) << "at " << at.count();
    }
    r.t = r.t0 + 35500ms;
    std::this_thread::sleep_for(300ms);
    r.step(r.t0 + 35500ms);
    EXPECT_FALSE(p.process);
    EXPECT_EQ(p.report.Message, "Layout stopped responding; restarting");
}

TEST(LayoutOutput, AnEndedBrowserIsReportedAndStartedAgain) {
    LayoutRig r(R"({"exit":3,"exit_after_ms":100})");
    r.step(r.t0 + 5s);
    outputPlayer& p = r.player();
    ASSERT_TRUE(p.process);
    // Port and prefix are copied because the restart replaces the layout server they are read
    // from.
    int firstPort = p.layout->port();
    std::string firstPrefix = p.layout->prefix();
    for (int i = 0; i < 100 && !p.process->exited.load(); i++) std::this_thread::sleep_for(50ms);
    r.step(r.t0 + 6s);
    EXPECT_FALSE(p.process);
    EXPECT_EQ(p.report.State, "Recovering");
    EXPECT_EQ(p.report.Message, "Layout process exited: exit status 3");
    // The end is noticed in the step at 6 s and the first retry waits two seconds: the step at 7 s
    // must do nothing and the one at 8 s must start the browser.
    EXPECT_EQ(p.nextRetry, r.t0 + 8s);
    State saved;
    ASSERT_TRUE(readJSON(statePath(r.dir.path), saved));
    EXPECT_EQ(saved.restarts["lobby"].size(), 1u) << "the counted restart is saved";
    r.step(r.t0 + 7s);
    EXPECT_FALSE(p.process);
    r.step(r.t0 + 8s);
    ASSERT_TRUE(p.process);
    // Same origin for the page's local storage, a new secret path all the same.
    EXPECT_EQ(p.layout->port(), firstPort);
    EXPECT_NE(p.layout->prefix(), firstPrefix);
}

TEST(LayoutOutput, TheRememberedPortIsUsedWhenFreeAndReplacedWhenTaken) {
    LayoutRig r(R"({})");
    // A listener of someone else holds the port the output had last time.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one, which getsockname() then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int taken = ntohs(addr.sin_port);
    ASSERT_TRUE(makeDirs(layoutProfileDir(r.dir.path, "lobby")));
    // Written as if an earlier run had used this port, while the listener above keeps it occupied.
    ASSERT_TRUE(atomicWrite(layoutPortPath(r.dir.path, "lobby"), std::to_string(taken)));

    r.step(r.t0 + 5s);
    outputPlayer& p = r.player();
    ASSERT_TRUE(p.layout) << p.report.Message;
    int port = p.layout->port();
    EXPECT_NE(port, taken);
    EXPECT_EQ(readFile(layoutPortPath(r.dir.path, "lobby")).value_or(""), std::to_string(port));
    ::close(fd);

    // The next process (a new controller on the same root) comes back to it.
    stop(p);
    // This destroys the player `p` refers to, hence the stop before it and the calls to r.player()
    // after it.
    r.c.players.clear();
    r.step(r.t0 + 10s);
    ASSERT_TRUE(r.player().layout) << r.player().report.Message;
    EXPECT_EQ(r.player().layout->port(), port);
}

TEST(LayoutOutput, ANewRevisionBringsANewBrowserAndServer) {
    LayoutRig r(R"({})");
    r.step(r.t0 + 5s);
    outputPlayer& p = r.player();
    ASSERT_TRUE(p.layout);
    std::string firstUrl = p.layout->url();
    r.c.active.revision = "rev-2";
    r.step(r.t0 + 6s);
    ASSERT_TRUE(p.layout);
    EXPECT_NE(p.layout->url(), firstUrl);
    // Only pending, since the new page has not reported yet.
    EXPECT_EQ(p.pendingRevision, "rev-2");
    EXPECT_EQ(p.report.Restarts, 0) << "a new revision is no failure";
}

TEST(LayoutOutput, NoBrowserNeedsAttention) {
    LayoutRig r(R"({})");
    setenv("PATH", (r.dir.path + "/nothing").c_str(), 1);
    r.step(r.t0 + 5s);
    outputPlayer& p = r.player();
    EXPECT_FALSE(p.process);
    EXPECT_FALSE(p.layout);
    EXPECT_EQ(p.report.State, "Needs attention");
    EXPECT_EQ(p.report.Message, "layout playback needs Microsoft Edge or Chromium");
    EXPECT_EQ(p.nextRetry, r.t0 + 7s);
    ASSERT_FALSE(r.c.state.incidents.empty());
    EXPECT_EQ(r.c.state.incidents.back().severity, "error");
    EXPECT_EQ(r.c.state.incidents.back().message, "layout playback needs Microsoft Edge or Chromium");
}

}  // namespace
}  // namespace velkor
