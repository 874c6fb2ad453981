// Check-ins as the tick runs them, against the test backend.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/file_store.h"
#include "base/seams.h"
#include "core/controller.h"
#include "test_backend.h"
#include "test_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

struct TickRig {
    TestDir dir;
    devbackend::TestBackend backend;
    controller c;
    TimePoint fake = now();
    TickRig() {
        seams().clock = [this] { return fake; };
        c = newController(dir.path, Config{backend.origin(), "tok", "device-1", "lobby"});
    }
    ~TickRig() { seams().clock = nullptr; }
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
    r.fake += 31s;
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
    r.fake += 31s;
    r.c.tick();
    EXPECT_TRUE(r.waitFor([&] { return r.checkIns().size() == 2; }, 10s));
}

}  // namespace
}  // namespace velkor
