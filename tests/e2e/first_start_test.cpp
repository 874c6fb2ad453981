// The start of a player that is not playing yet, run as the built executable: a pairing request
// that fails says why on the screens and in data/pairing-failure.json, and a stop ends the
// start-up update check at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "base/clock.h"
#include "e2e_support.h"

namespace velkor {
namespace {

using namespace e2e;

// The player with the fake mpv and xrandr over the real ones.
void startWithFakes(PlayerRun& run) {
    std::string xrandrDir = run.dir.path + "/xrandr";
    ASSERT_TRUE(makeDirs(xrandrDir));
    run.start({"--bind", fakeTool("fake_mpv") + "=/usr/bin/mpv", "--bind", fakeTool("fake_xrandr") + "=/usr/bin/xrandr", "--trust",
               devbackend::testCA().caFile},
              {"DISPLAY=" + unusedDisplay(), "VELKOR_FAKE_XRANDR_DIR=" + xrandrDir});
}

bool exitedWithZero(int waitStatus) { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }

TEST(FirstStart, AFailedPairingRequestIsShownAndRecordedUntilALaterPairing) {
    PlayerRun run;
    // The setup application lets every start go on.
    ASSERT_TRUE(atomicWrite(run.root + "/app/onboard.py", "import sys\nsys.exit(0)\n"));
    const std::string origin = "https://127.0.0.1:" + std::to_string(e2e::freeLoopbackPort());
    ASSERT_TRUE(atomicWrite(run.root + "/data/config.json", json{{"backend", origin}, {"name", "lobby"}}.dump()));
    startWithFakes(run);

    // The pairing window's mpv shows the reason, the address and the next step.
    const std::string record = run.socketOf("pairing-0") + ".record";
    json window;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto& r : jsonLines(record))
                if (r.value("kind", "") == "start") window = r;
            return !window.is_null();
        },
        30s))
        << run.output();
    auto argv = window["argv"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(argv.begin(), argv.end(),
                        "--osd-msg1=Cannot reach the dashboard at " + origin +
                            ": the connection was refused\nThe setup window opens in 30 s, then the player tries again · Press a key there to change the address"),
              argv.end())
        << window.dump();
    EXPECT_EQ(argv.back(), run.root + "/data/neutral.png");

    auto failure = readJSONValue(run.root + "/data/pairing-failure.json");
    ASSERT_TRUE(failure) << run.output();
    ASSERT_TRUE(failure->is_object());
    EXPECT_EQ(failure->size(), 3u) << failure->dump();
    EXPECT_EQ((*failure)["backend"], origin);
    const std::string error = failure->value("error", "");
    EXPECT_TRUE(error.starts_with("backend connection failed: ")) << error;
    EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
    EXPECT_TRUE(std::regex_match(failure->value("at", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << failure->dump();

    // A stop during the 30-second hold ends the run at once, its window closed.
    ASSERT_TRUE(run.process.running()) << "the screen is held";
    auto stopped = e2e::Clock::now();
    ::kill(run.process.pid(), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return !run.process.running(); }, 5s, 20ms)) << run.output();
    EXPECT_LT(e2e::Clock::now() - stopped, 2s);
    EXPECT_TRUE(exitedWithZero(run.process.waitStatus())) << run.process.waitStatus();
    pid_t windowPid = window["pid"];
    EXPECT_NE(::kill(windowPid, 0), 0) << "the failure screen is gone";
    EXPECT_NE(readFile(run.root + "/data/player.log").value_or("").find(error), std::string::npos) << "the raw detail is logged";

    // A later start that reaches a dashboard gets a code, and the record goes.
    devbackend::TestBackend backend;
    backend.on("POST", "/api/pairing", [](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 200, {{"id", "pair-1"}, {"code", "K4P2Q"}, {"expiresAt", nowMillis() + 600'000}});
    });
    backend.onPrefix("GET", "/api/pairing/", [](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 200, {{"state", "approved"}, {"deviceId", "dev-1"}, {"token", "tok-1"}});
    });
    ASSERT_TRUE(atomicWrite(run.root + "/data/config.json", json{{"backend", backend.origin()}, {"name", "lobby"}}.dump()));
    startWithFakes(run);
    EXPECT_TRUE(waitUntil([&] { return readJSONValue(run.root + "/data/config.json").value_or(json())["token"] == "tok-1"; }, 30s))
        << run.output();
    EXPECT_FALSE(readFile(run.root + "/data/pairing-failure.json")) << "removed once a code was had";
}

// The start-up update check gives up as soon as the player is asked to stop, even while the
// backend holds the release check open, and the run ends the normal way without a tick.
TEST(FirstStart, AStopEndsTheStartupUpdateCheckAtOnce) {
    std::atomic<bool> asked{false}, release{false};
    devbackend::TestBackend backend;
    backend.on("GET", "/api/device/update", [&](const httplib::Request&, httplib::Response& res) {
        asked = true;
        waitUntil([&] { return release.load(); }, 40s, 20ms);
        devbackend::replyJSON(res, 200, {{"version", ""}});
    });
    PlayerRun run;
    run.writeConfig(backend.origin(), "dev-1");
    startWithFakes(run);
    ASSERT_TRUE(waitUntil([&] { return asked.load(); }, 20s)) << run.output();

    auto stopped = e2e::Clock::now();
    ::kill(run.process.pid(), SIGTERM);
    bool ended = waitUntil([&] { return !run.process.running(); }, 10s, 20ms);
    auto took = e2e::Clock::now() - stopped;
    release = true;
    ASSERT_TRUE(ended) << run.output();
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(exitedWithZero(run.process.waitStatus())) << run.process.waitStatus();

    auto progress = readJSONValue(run.root + "/data/update-progress.json").value_or(json());
    EXPECT_EQ(progress.value("phase", ""), "Starting playback") << progress.dump();
    EXPECT_EQ(progress.value("finished", false), true);
    auto state = readFile(run.root + "/data/state.json").value_or("");
    EXPECT_EQ(state.find("Startup update check postponed"), std::string::npos) << "a stop is no network trouble";
    for (const auto& r : backend.requests()) EXPECT_NE(r.path, "/api/device/check-in") << "no tick ran";
}

}  // namespace
}  // namespace velkor
