// A layout output of the built player, shown by the real Chromium (the test wrapper first on
// the player's PATH) on an Xvfb screen larger than the output's display: the browser's
// arguments, the page on the screen, the check-ins that report it (a region whose video cannot
// play among them), the restarts after a new revision, a silent page and a browser killed from
// outside (whose successor keeps the origin, so a feed ticker shows its stored value while the
// backend refuses the feed), and no browser left once the player has stopped.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "layout_player.h"

namespace velkor {
namespace {

using namespace e2e;
using namespace browser;

// The argument list of a start and its address, split into the port and the access prefix.
struct Start {
    std::vector<std::string> args;
    int port = 0;
    std::string prefix;
};

Start parseStart(const std::vector<std::string>& args) {
    Start s{args};
    static const std::regex url(R"(http://127\.0\.0\.1:([0-9]+)(/[0-9a-f]{48}/))");
    std::smatch m;
    if (!args.empty() && std::regex_match(args.back(), m, url)) {
        s.port = std::stoi(m[1]);
        s.prefix = m[2];
    }
    return s;
}

// Probes of the screen inside the output's window (in from each edge by `inset`) and just
// outside it, where the bare black root shows.
struct Probe {
    int x, y;
    bool inside;
};
std::vector<Probe> windowProbes(int inset) {
    return {{kLeft + inset, kTop + inset, true},
            {kLeft + kWidth - 1 - inset, kTop + kHeight - 1 - inset, true},
            {kLeft + kWidth / 2, kTop + kHeight / 2, true},
            {kLeft - 1, kTop + 10, false},
            {kLeft + 10, kTop - 1, false},
            {kLeft + kWidth, kTop + kHeight / 2, false},
            {kLeft + kWidth / 2, kTop + kHeight, false}};
}

void expectWindowColour(const std::string& display, int inset, int r, int g, int b) {
    for (const auto& p : windowProbes(inset)) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        Pixel px;
        bool ok = waitUntil(
            [&] {
                px = screenPixel(display, p.x, p.y);
                return p.inside ? near(px, r, g, b) : near(px, 0, 0, 0);
            },
            15s, 250ms);
        EXPECT_TRUE(ok) << describe(px);
    }
}

TEST(LayoutOutput, OpensOnItsDisplayAndGetsANewBrowserForANewRevisionAndAfterItsPageFallsSilent) {
    std::string missing = missingForBrowser();
    ASSERT_EQ(missing, "") << "missing; scripts/bootstrap and npm install provide them";

    LayoutPlayer f;
    std::string why = f.start(layoutManifest("rev-1", 1280, 720, "#c81e78"));
    ASSERT_EQ(why, "");

    // The kiosk browser opens at the display's place and size on the output's own server.
    auto opened = f.checkInWhere(
        [](const CheckIn& c) { return c.body.value("appliedRevision", "") == "rev-1" && reportOf(c).value("state", "") == "Playing"; }, 90s);
    ASSERT_TRUE(opened) << f.diagnostics();
    // The standby picture of the start-up hold is never reported as missing content, and the
    // page's first ready report is checked in at once, not at the next regular check-in 30 s
    // after the one that confirmed the revision.
    auto earliest = f.checkInWhere([](const CheckIn& c) { return !reportOf(c).empty(); }, 1s);
    ASSERT_TRUE(earliest);
    EXPECT_LT(secondsBetween(earliest->at, opened->at), 25.0) << f.diagnostics();
    for (const auto& c : f.received()) EXPECT_NE(reportOf(c).value("state", ""), "Degraded") << f.diagnostics();
    EXPECT_EQ(reportOf(*opened)["decoder"], "browser");
    EXPECT_EQ(reportOf(*opened)["message"], "");
    EXPECT_EQ(reportOf(*opened)["restarts"], 0);
    auto starts = f.starts();
    ASSERT_EQ(starts.size(), 1u);
    Start first = parseStart(starts[0]);
    ASSERT_GT(first.port, 0) << starts[0].back();
    EXPECT_EQ(first.args, kioskArguments(f.profile(), kLeft, kTop, kWidth, kHeight, starts[0].back()));
    expectWindowColour(f.x.display, 0, 200, 30, 120);

    // A new revision: a new browser on a new server, showing the new document (scaled to fit).
    pid_t firstPid = f.browserPid();
    EXPECT_NE(firstPid, 0);
    f.offer(layoutManifest("rev-2", 1920, 1080, "#1e8cc8"));
    ASSERT_TRUE(waitUntil([&] { return f.starts().size() >= 2; }, 60s)) << f.diagnostics();
    Start second = parseStart(f.starts()[1]);
    EXPECT_NE(second.prefix, first.prefix) << "a new server has a prefix of its own";
    EXPECT_EQ(second.args, kioskArguments(f.profile(), kLeft, kTop, kWidth, kHeight, second.args.back()));
    EXPECT_TRUE(waitUntil([&] { return ::kill(firstPid, 0) != 0; }, 5s)) << "the first browser still runs";
    auto renewed = f.checkInWhere(
        [](const CheckIn& c) { return c.body.value("appliedRevision", "") == "rev-2" && reportOf(c).value("state", "") == "Playing"; }, 60s);
    ASSERT_TRUE(renewed) << f.diagnostics();
    EXPECT_EQ(reportOf(*renewed)["restarts"], 0) << "a new revision is no failure";
    expectWindowColour(f.x.display, 2, 30, 140, 200);

    // The page's next health post goes out; every request after it hangs.
    auto stalled = cdp(f.profile(), {"eval", R"(new Promise((resolve) => {
        const pass = window.fetch;
        window.fetch = (url, init) => {
          if (url !== "health") return pass(url, init);
          window.fetch = () => new Promise(() => {});
          const sent = Date.now();
          return pass(url, init).finally(() => resolve([sent, Date.now()]));
        };
      }))"});
    ASSERT_TRUE(stalled.status) << stalled.err;
    auto [sent, answered] = json::parse(stalled.out).get<std::pair<int64_t, int64_t>>();

    const std::string silent = "Layout stopped responding; restarting";
    auto restarted = f.checkInWhere([&](const CheckIn& c) { return reportOf(c).value("message", "") == silent; }, 60s);
    ASSERT_TRUE(restarted) << f.diagnostics();
    EXPECT_EQ(reportOf(*restarted)["state"], "Recovering");
    EXPECT_EQ(reportOf(*restarted)["restarts"], 1);
    EXPECT_TRUE(hasIncident(restarted->body, "warning", silent)) << restarted->body["incidents"].dump();
    EXPECT_GE(secondsBetween(fromUnixMs(sent), restarted->at), 20.0) << "not before 20 seconds of silence";
    EXPECT_LE(secondsBetween(fromUnixMs(answered), restarted->at), 35.0);
    ASSERT_TRUE(waitUntil([&] { return f.starts().size() >= 3; }, 30s)) << f.diagnostics();
    Start third = parseStart(f.starts()[2]);
    EXPECT_NE(third.prefix, second.prefix);
    EXPECT_EQ(third.args, kioskArguments(f.profile(), kLeft, kTop, kWidth, kHeight, third.args.back()));
}

// True when a file under `dir` whose name begins with `name` holds `text`.
bool someFileHolds(const std::string& dir, const std::string& name, const std::string& text) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && it->path().filename().string().starts_with(name) &&
            readFile(it->path().string()).value_or("").find(text) != std::string::npos)
            return true;
    return false;
}

TEST(LayoutOutput, ReportsABrokenRegionKeepsItsProfileWhenKilledAndLeavesNoBrowserWhenThePlayerStops) {
    std::string missing = missingForBrowser();
    ASSERT_EQ(missing, "") << "missing; scripts/bootstrap and npm install provide them";

    LayoutPlayer f;
    // Two restarts of an earlier run in the last 10 minutes: the kill below is the third, so the
    // output waits 60 seconds before its next start, long enough for a check-in to report why.
    int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(atomicWrite(f.run.root + "/data/state.json", json{{"restarts", {{kOutput, {nowMs - 120000, nowMs - 60000}}}}}.dump()));
    // One region plays a "video" that is garbage: the page shows "Content unavailable" there and
    // the player reports the region's problem.
    // A feed ticker shows what the backend's layout data gives it, and keeps it in the page's
    // local storage.
    const std::string garbage(40000, '\x5a');
    json manifest = layoutManifest("rev-1", 1280, 720, "#c81e78");
    manifest["assets"] = {assetJSON("broken", "video/mp4", garbage, 10)};
    manifest["outputs"][0]["layout"]["document"]["nodes"] = {
        {{"id", "clip"}, {"type", "content"}, {"name", "Broken clip"}, {"visible", true}, {"x", 10}, {"y", 10}, {"width", 30},
         {"height", 30}, {"source", "video"}, {"sourceId", "broken"}},
        {{"id", "news"}, {"type", "ticker"}, {"name", "News"}, {"visible", true}, {"x", 0}, {"y", 85}, {"width", 100},
         {"height", 15}, {"feedType", "rss"}, {"feedUrl", "https://news.example.com/feed"}, {"text", "Lines of the layout itself"},
         {"maxAge", 86400}, {"speed", 60}}};
    f.backend.serveMedia("/api/device/media/broken", std::make_shared<const std::string>(garbage));
    std::string why = f.start(manifest);
    ASSERT_EQ(why, "");
    // (The start-up hold's standby picture is "Degraded" too, with a message of its own.)
    auto opened = f.checkInWhere(
        [](const CheckIn& c) { return reportOf(c).value("message", "") == "clip: Broken clip: media unavailable"; }, 150s);
    ASSERT_TRUE(opened) << f.diagnostics();
    EXPECT_EQ(reportOf(*opened)["state"], "Degraded");
    EXPECT_EQ(reportOf(*opened)["decoder"], "browser");
    EXPECT_EQ(reportOf(*opened)["restarts"], 2);
    auto shown = cdp(f.profile(), {"eval", "document.body.innerText"});
    ASSERT_TRUE(shown.status) << shown.err;
    EXPECT_NE(shown.out.find("Content unavailable"), std::string::npos) << shown.out;

    const std::string tickerText = R"(document.querySelector('[data-id="news"]').textContent)";
    auto fresh = cdp(f.profile(), {"wait", tickerText + R"(.includes("Fresh from the feed"))", "30"});
    ASSERT_TRUE(fresh.status) << fresh.err << f.diagnostics();

    // The next browser must find the profile as this one left it: a cookie, and the ticker's
    // value in local storage (kept only because the page comes back on the same port, and so
    // the same origin). Chromium writes both to disk within 30 seconds; a browser killed
    // before that would lose them.
    auto stored = cdp(f.profile(), {"eval", R"(document.cookie = "velkor_kept=kept-value; max-age=86400; path=/", document.cookie)"});
    ASSERT_TRUE(stored.status) << stored.err;
    ASSERT_TRUE(waitUntil([&] { return someFileHolds(f.profile(), "Cookies", "velkor_kept"); }, 60s, 500ms))
        << "the cookie never reached the profile on disk";
    ASSERT_TRUE(waitUntil([&] { return someFileHolds(f.profile() + "/Default/Local Storage", "", "Fresh from the feed"); }, 60s, 500ms))
        << "the ticker's value never reached the profile on disk";
    {
        std::lock_guard lock(f.mu);
        f.feedRefused = true;
    }

    pid_t main = f.browserPid();
    ASSERT_NE(main, 0) << f.diagnostics();
    auto killedAt = Clock::now();
    ASSERT_EQ(::kill(main, SIGKILL), 0);
    const std::string exited = "Layout process exited: signal: killed";
    auto reported = f.checkInWhere([&](const CheckIn& c) { return reportOf(c).value("message", "") == exited; }, 50s);
    ASSERT_TRUE(reported) << f.diagnostics();
    EXPECT_EQ(reportOf(*reported)["state"], "Recovering");
    EXPECT_EQ(reportOf(*reported)["restarts"], 3);

    ASSERT_TRUE(waitUntil([&] { return f.starts().size() >= 2; }, 100s, 250ms)) << f.diagnostics();
    double after = std::chrono::duration<double>(Clock::now() - killedAt).count();
    EXPECT_GE(after, 59.5) << "the third restart in 10 minutes waits 60 seconds";
    EXPECT_LE(after, 90.0);
    auto starts = f.starts();
    Start first = parseStart(starts[0]), second = parseStart(starts[1]);
    EXPECT_NE(second.prefix, first.prefix);
    EXPECT_EQ(second.args, kioskArguments(f.profile(), kLeft, kTop, kWidth, kHeight, second.args.back()));

    EXPECT_EQ(second.port, first.port) << "the page's origin changed";
    auto kept = cdp(f.profile(), {"wait", "window.velkorHealth && velkorHealth().ready && [document.cookie]", "60"});
    ASSERT_TRUE(kept.status) << kept.err << f.diagnostics();
    EXPECT_EQ(json::parse(kept.out), json({"velkor_kept=kept-value"}));
    // The backend refuses the feed now; the ticker shows the stored value all the same.
    ASSERT_TRUE(waitUntil([&] { std::lock_guard lock(f.mu); return f.feedsRefused > 0; }, 30s, 250ms)) << "the new page never asked";
    auto cached = cdp(f.profile(), {"eval", tickerText});
    ASSERT_TRUE(cached.status) << cached.err;
    EXPECT_NE(json::parse(cached.out).get<std::string>().find("Fresh from the feed"), std::string::npos) << cached.out;

    // The player's way out on SIGTERM stops the browser's whole process group.
    EXPECT_GT(browserProcesses().size(), 1u);
    ASSERT_EQ(::kill(f.run.process.pid(), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return !f.run.process.running(); }, 20s)) << f.diagnostics();
    int status = f.run.process.waitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    std::vector<pid_t> left;
    bool gone = waitUntil([&] { return (left = browserProcesses()).empty(); }, 3s);
    EXPECT_TRUE(gone) << left.size() << " browser processes left, first " << (left.empty() ? 0 : left[0]);
}

}  // namespace
}  // namespace velkor
