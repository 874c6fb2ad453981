// Check-ins as the tick runs them, against the test backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/file_store.h"
#include "base/seams.h"
#include "core/controller.h"
#include "network/diagnostics.h"
#include "test_backend.h"
#include "test_dir.h"
#include "tv/cec.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

struct TickRig {
    TestDir dir;
    devbackend::TestBackend backend;
    controller c;
    std::atomic<TimePoint> fake{now()};  // the tasks' threads read it through the clock seam
    TickRig() {
        seams().clock = [this] { return fake.load(); };
        c = newController(dir.path, Config{backend.origin(), "tok", "device-1", "lobby"});
    }
    ~TickRig() {
        stopBackground();
        seams().clock = nullptr;
    }
    void advance(TimePoint::duration d) { fake = fake.load() + d; }
    // Waits for every thread the ticks started that reads the clocks: the controller's tasks,
    // and the CEC scan and network report of the check-in, which outlive the controller.
    void stopBackground() {
        c.tasks->join();
        clearCEC();
        clearNetworkDiagnostics();
    }
    std::vector<devbackend::RecordedRequest> checkIns() const {
        std::vector<devbackend::RecordedRequest> out;
        for (auto& r : backend.requests())
            if (r.path == "/api/device/check-in") out.push_back(r);
        return out;
    }
    bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (cond()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return cond();
    }
};

TEST(CheckInTick, FirstCheckInReportsTheDownloadAndTheStart) {
    TickRig r;
    r.backend.on("POST", "/api/device/check-in",
                 [](const httplib::Request&, httplib::Response& res) { devbackend::replyJSON(res, 200, json::object()); });
    r.c.incident("", "info", "Player started · version 0.7.16");
    r.c.tick();
    EXPECT_TRUE(r.c.syncing) << "the first tick starts a sync";
    EXPECT_TRUE(r.c.checking);
    ASSERT_TRUE(r.waitFor([&] { return !r.checkIns().empty(); }, 10s));
    auto body = parseJSON(r.checkIns()[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["downloadState"], "Downloading content");
    ASSERT_EQ((*body)["incidents"].size(), 1u);
    EXPECT_EQ((*body)["incidents"][0]["message"], "Player started · version 0.7.16");
}

// A backend that keeps asking for a revision whose manifest the player refuses (it names
// another device): 95 seconds of ticks make a handful of requests, not one per tick, and the
// refusal is what every later check-in reports as the download state.
TEST(CheckInTick, RefusedRevisionIsRetriedWithBackoffAndItsErrorIsReported) {
    TickRig r;
    r.backend.on("POST", "/api/device/check-in", [](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 200, json{{"desiredRevision", "rev-9"}});
    });
    Manifest foreign;
    foreign.schemaVersion = 1;
    foreign.revision = "rev-9";
    foreign.deviceId = "another-device";
    foreign.mode = "independent";
    const std::string text = encodeCompact(toJSON(foreign));
    r.backend.on("GET", "/api/device/manifest", [text](const httplib::Request&, httplib::Response& res) {
        res.set_content(text, "application/json");
    });
    auto count = [&](const std::string& path) {
        size_t n = 0;
        for (const auto& q : r.backend.requests())
            if (q.path == path) n++;
        return n;
    };

    for (int i = 0; i < 48; i++) {  // one tick every 2 seconds for 95 seconds
        r.c.tick();
        ASSERT_TRUE(r.waitFor([&] { return r.c.tasks->running() == 0; }, 30s));
        r.advance(2s);
    }
    r.c.tick();  // takes the last results in
    // The first sync at once, then waits of 30 s and 60 s (each spread by up to a quarter).
    EXPECT_GE(count("/api/device/manifest"), 2u);
    EXPECT_LE(count("/api/device/manifest"), 3u);
    EXPECT_LE(count("/api/device/check-in"), 12u);
    size_t warnings = 0;
    std::string refusal;
    for (const auto& i : r.c.state.incidents)
        if (i.severity == "warning") {
            warnings++;
            refusal = i.message;
        }
    EXPECT_EQ(warnings + (r.c.syncing ? 1 : 0), count("/api/device/manifest"));
    ASSERT_FALSE(refusal.empty());
    auto checkIns = r.checkIns();
    ASSERT_FALSE(checkIns.empty());
    auto last = parseJSON(checkIns.back().body);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["downloadState"], refusal);

    // A sync command does not wait. (First the sync the last tick may have started ends.)
    ASSERT_TRUE(r.waitFor([&] { return r.c.tasks->running() == 0; }, 30s));
    r.c.tick();
    ASSERT_FALSE(r.c.syncing);
    const size_t before = count("/api/device/manifest");
    r.c.perform(Command{"cmd-1", "sync", {}, nowMillis() + 60000});
    r.c.tick();
    EXPECT_TRUE(r.c.syncing);
    ASSERT_TRUE(r.waitFor([&] { return count("/api/device/manifest") == before + 1; }, 10s));
}

// An mpv log tail cut inside a character, or a stray byte, must not stop check-ins for good:
// the incident still goes out, readable, and leaves once the backend has stored it.
TEST(CheckInTick, IncidentWithInvalidUTF8IsCheckedInAndAcknowledged) {
    TickRig r;
    r.backend.on("POST", "/api/device/check-in", [](const httplib::Request& req, httplib::Response& res) {
        auto body = parseJSON(req.body);
        if (!body) return devbackend::replyJSON(res, 400, {{"error", "body is not JSON"}});
        json ids = json::array();
        for (const auto& i : (*body)["incidents"]) ids.push_back(i["id"]);
        devbackend::replyJSON(res, 200, {{"acceptedIncidentIds", ids}});
    });
    // "é" cut after its first byte, then a byte that never starts a character.
    r.c.incident("screen-1", "error", "Playback process exited unexpectedly: exit status 1: caf\xC3");
    r.c.incident("screen-1", "warning", "mpv said \xFF\xFE");
    r.c.tick();
    ASSERT_TRUE(r.c.checking);
    auto result = r.c.checkCh->receiveFor(30s);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->err) << result->err->message;
    r.c.checkCh->send(std::move(*result));
    r.advance(2s);
    r.c.tick();

    for (const auto& i : r.c.state.incidents) EXPECT_EQ(i.message.find("exit status 1"), std::string::npos) << i.message;
    for (const auto& i : r.c.state.incidents) EXPECT_EQ(i.message.find("mpv said"), std::string::npos) << i.message;
    ASSERT_FALSE(r.checkIns().empty());
    auto body = parseJSON(r.checkIns()[0].body);
    ASSERT_TRUE(body);
    std::vector<std::string> messages;
    for (const auto& i : (*body)["incidents"]) messages.push_back(i["message"]);
    EXPECT_THAT(messages, ::testing::IsSupersetOf({"Playback process exited unexpectedly: exit status 1: caf\uFFFD",
                                                    "mpv said \uFFFD\uFFFD"}));
}

// NTP steps the wall clock back an hour: intervals run on the monotonic clock, so the check-in
// stays due every 30 seconds, while stamps that leave the player keep following the wall clock.
TEST(CheckInTick, WallClockSteppedBackAnHourChangesNoInterval) {
    TickRig r;
    std::atomic steady = std::chrono::steady_clock::time_point{} + 1000h;
    seams().steady = [&] { return steady.load(); };
    resetClockAnchor();
    r.backend.on("POST", "/api/device/check-in",
                 [](const httplib::Request&, httplib::Response& res) { devbackend::replyJSON(res, 200, json::object()); });
    Manifest pending;
    pending.pending = true;
    const std::string text = encodeCompact(toJSON(pending));
    r.backend.on("GET", "/api/device/manifest", [text](const httplib::Request&, httplib::Response& res) {
        res.set_content(text, "application/json");
    });
    auto tickFor = [&](std::chrono::seconds span) {
        for (auto t = 0s; t < span; t += 2s) {
            r.c.tick();
            ASSERT_TRUE(r.waitFor([&] { return r.c.tasks->running() == 0; }, 30s));
            steady = steady.load() + 2s;
            r.advance(2s);
        }
    };
    tickFor(10s);
    const size_t before = r.checkIns().size();
    ASSERT_GE(before, 1u);

    r.advance(-1h);  // the wall clock only
    tickFor(64s);
    EXPECT_GE(r.checkIns().size(), before + 2) << "check-ins go on every 30 s";
    EXPECT_LE(r.checkIns().size(), before + 3);
    EXPECT_EQ(nowMillis(), unixMillis(r.fake.load())) << "stamps follow the wall clock";
    r.stopBackground();
    seams().steady = nullptr;
    resetClockAnchor();
}

TEST(CheckInTick, SlowCheckInIsCancelledAtTwentySecondsAndBlocksTheNext) {
    TickRig r;
    std::atomic<bool> slow{true};
    r.backend.on("POST", "/api/device/check-in", [&](const httplib::Request&, httplib::Response& res) {
        if (slow) std::this_thread::sleep_for(25s);
        devbackend::replyJSON(res, 200, json::object());
    });
    auto begin = std::chrono::steady_clock::now();
    r.c.tick();
    ASSERT_TRUE(r.waitFor([&] { return r.checkIns().size() == 1; }, 10s));
    slow = false;
    r.advance(31s);
    r.c.tick();
    EXPECT_TRUE(r.c.checking);
    EXPECT_EQ(r.checkIns().size(), 1u) << "no second check-in while the first runs";

    // The task gives up at 20 seconds; the tick that takes the failure in may start the next.
    auto result = r.c.checkCh->receiveFor(30s);
    ASSERT_TRUE(result);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 19s);
    EXPECT_LT(took, 24s);
    ASSERT_TRUE(result->err);
    r.c.checkCh->send(std::move(*result));
    r.advance(31s);
    r.c.tick();
    EXPECT_TRUE(r.waitFor([&] { return r.checkIns().size() == 2; }, 10s));
}

}  // namespace
}  // namespace velkor
