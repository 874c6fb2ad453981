// A performance capture as its layout server keeps it: the route the page polls and posts to,
// the readings the sampler adds, and an interruption.
#include "layout/performance.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/clock.h"
#include "base/seams.h"
#include "content/manifest.h"
#include "layout/layout_server.h"
#include "test_dir.h"

namespace velkor {
namespace {

// Runs a real layout server on a loopback port over a temporary directory, with a clock that moves
// only when a test moves it. Tests begin a capture on the server object, then feed it readings
// under the returned session id and cancel context. They check the result two ways: over HTTP as
// the page sees it, and through the server's own snapshot, which also holds the samples. The clock
// hook is process-wide, so it is installed before the server starts and reset after it closes.
struct Capture {
    TestDir dir;
    std::shared_ptr<layoutServer> server;
    TimePoint clock = fromUnixMillis(1797318544000);

    Capture() {
        // The lambda reads this object's clock through a captured pointer, so a Capture must stay
        // where it was built. Adding to the clock later changes the time the hook returns from
        // then on.
        seams().clock = [this] { return clock; };
        Manifest m;
        m.revision = "rev-1";
        Output o;
        o.id = "lobby";
        o.layout = OutputLayout{"lay-1", 1, R"({"version":1,"width":1920,"height":1080,"nodes":[]})", ""};
        m.outputs = {o};
        auto s = layoutServer::start(dir.path, m, o, Config{"https://127.0.0.1:9", "tok", "dev", "n"}, clock);
        EXPECT_TRUE(s);
        server = *s;
    }
    ~Capture() {
        // Close comes first, while the clock hook still points at a live object; the reset then
        // drops the lambda before the clock member is destroyed.
        server->close();
        resetSeams();
    }
    // Each call opens its own client. An empty origin stands for the server's own address, so a
    // test passes one only to act as a foreign page. The result tests false when no response came
    // back.
    httplib::Result send(const std::string& method, const std::string& body = "", std::string origin = "") {
        httplib::Client c("127.0.0.1", server->port());
        httplib::Request req;
        req.method = method;
        req.path = server->prefix() + "performance";
        req.headers = {{"Origin", origin.empty() ? "http://" + server->address() : origin}};
        req.body = body;
        return c.send(req);
    }
    // The sample time comes from the argument and not from the clock, so a whole minute of
    // readings can be added without moving time.
    PerformanceSystem reading(int64_t at) {
        PerformanceSystem r = initialPerformanceSystem(fromUnixMillis(at));
        r.SampledAt = at;
        return r;
    }
};

TEST(PerformanceRoute, IdleThenACaptureWithoutItsSamples) {
    Capture c;
    auto idle = c.send("GET");
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->status, 200);
    EXPECT_EQ(idle->body, R"({"sessionId":""})");
    EXPECT_EQ(idle->get_header_value("Content-Type"), "application/json");
    // Before the first capture the snapshot is an empty string, not JSON, whereas the route
    // answers with an object holding an empty session id.
    EXPECT_EQ(c.server->performanceSnapshot(), "");

    auto [cancel, report] = c.server->beginPerformance(c.clock);
    EXPECT_EQ(report.SessionID.size(), 64u);
    EXPECT_EQ(report.EndsAt - report.StartedAt, 60000);
    ASSERT_TRUE(c.server->addPerformanceSample(report.SessionID, cancel, c.reading(report.StartedAt)));
    auto polled = c.send("GET");
    ASSERT_TRUE(polled);
    ASSERT_TRUE(polled->body.ends_with("}\n"));
    json j = json::parse(polled->body);
    EXPECT_EQ(j["sessionId"], report.SessionID);
    EXPECT_EQ(j["state"], "collecting");
    // The poll drops the samples; the snapshot below shows that the one reading was in fact
    // stored.
    EXPECT_FALSE(j.contains("systemSamples"));
    EXPECT_FALSE(j.contains("completedAt"));
    EXPECT_EQ(j["system"]["platform"], "linux/amd64");
    EXPECT_EQ(json::parse(c.server->performanceSnapshot())["systemSamples"].size(), 1u);
}

TEST(PerformanceRoute, PostedReports) {
    Capture c;
    auto [cancel, report] = c.server->beginPerformance(c.clock);
    const std::string sid = report.SessionID;
    // Spaces and key order as the page wrote them: kept byte for byte.
    const std::string browser = R"({"layout": {"fps": 59.9, "frames": 3590}, "frames": [], "iframeCount": 0})";
    // Cases run in order against one capture, so the accepted one comes last and also shows that
    // the refusals before it left the capture open. The 129-character id gets 400 and not the 409
    // of an unknown session, so its length is judged before it is matched. The 33000-character
    // value passes the limit of 32768 bytes by itself.
    struct Case {
        const char* name;
        std::string body, origin;
        int status;
        std::string reply;
    } cases[] = {
        {"other origin", R"({"sessionId":")" + sid + R"(","browser":{}})", "http://127.0.0.1:1", 403, "Forbidden\n"},
        {"an extra key", R"({"sessionId":")" + sid + R"(","browser":{},"x":1})", "", 400, "Invalid performance report\n"},
        {"a second value", R"({"sessionId":")" + sid + R"(","browser":{}} {})", "", 400, "Invalid performance report\n"},
        {"no browser", R"({"sessionId":")" + sid + R"("})", "", 400, "Invalid performance report\n"},
        {"long session id", R"({"sessionId":")" + std::string(129, 'a') + R"(","browser":{}})", "", 400,
         "Invalid performance report\n"},
        {"over 32 KiB", R"({"sessionId":")" + sid + R"(","browser":{"x":")" + std::string(33000, 'x') + R"("}})", "", 400,
         "Invalid performance report\n"},
        {"browser is a list", R"({"sessionId":")" + sid + R"(","browser":[]})", "", 400, "Invalid browser report\n"},
        {"another session", R"({"sessionId":"other","browser":{}})", "", 409, "Performance session expired\n"},
        {"accepted", R"({"sessionId": ")" + sid + R"(", "browser": )" + browser + "}", "", 204, ""},
    };
    for (const auto& k : cases) {
        auto r = c.send("POST", k.body, k.origin);
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name;
        EXPECT_EQ(r->body, k.reply) << k.name;
    }
    // Searches the raw text, because parsing and printing again would lose the spacing and could
    // reorder the keys.
    EXPECT_NE(c.server->performanceSnapshot().find(R"("browser":)" + browser), std::string::npos) << c.server->performanceSnapshot();

    auto other = c.send("PUT", "{}");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 405);
    EXPECT_EQ(other->body, "Method not allowed\n");
    EXPECT_EQ(other->get_header_value("Allow"), "GET, POST");

    // Taken until 30 s after the end, not later.
    const std::string late = R"({"sessionId":")" + sid + R"(","browser":{"late":true}})";
    // The capture lasts 60 s, so 90 s after the start is exactly 30 s past the end and still
    // accepted; at 91 s the same body gets 409.
    c.clock += std::chrono::seconds(90);
    EXPECT_EQ(c.send("POST", late)->status, 204);
    c.clock += std::chrono::seconds(1);
    EXPECT_EQ(c.send("POST", late)->status, 409);
}

TEST(PerformanceCapture, CompletesAtItsEndWithAtMost61Samples) {
    Capture c;
    auto [cancel, report] = c.server->beginPerformance(c.clock);
    int taken = 0;
    // The call returns true while more readings are wanted. Those at 0 to 59 s make 60 true
    // results; the one at 60 s is stored too but returns false, which ends the loop before the
    // count goes up. Hence 60 taken but 61 samples.
    for (int64_t at = report.StartedAt; c.server->addPerformanceSample(report.SessionID, cancel, c.reading(at)); at += 1000) taken++;
    EXPECT_EQ(taken, 60);  // the 61st reading, at the end, completes it
    json j = json::parse(c.server->performanceSnapshot());
    EXPECT_EQ(j["state"], "completed");
    // The test clock still stands at the start, so completion follows the time in the reading.
    EXPECT_EQ(j["completedAt"], report.EndsAt);
    EXPECT_EQ(j["systemSamples"].size(), 61u);
    EXPECT_FALSE(j["systemSamples"][0].contains("platform")) << "samples carry the reading, not the machine";
}

TEST(PerformanceCapture, ANewCaptureReplacesTheOldAndAStopInterrupts) {
    Capture c;
    auto [first, one] = c.server->beginPerformance(c.clock);
    c.server->setPerformanceConsole(one.SessionID, "Keyboard: press D to open the local console.");
    auto [second, two] = c.server->beginPerformance(c.clock);
    EXPECT_TRUE(first.cancelled()) << "the old sampler is told to stop";
    EXPECT_NE(one.SessionID, two.SessionID);
    // A fresh context is passed instead of the cancelled one, so the refusal rests on the old
    // session id.
    EXPECT_FALSE(c.server->addPerformanceSample(one.SessionID, Context(), c.reading(one.StartedAt)));
    c.server->setPerformanceConsole(one.SessionID, "late notice of the old capture");
    // Covers two things: the new capture did not inherit the first notice, and the late one under
    // the old id was ignored.
    EXPECT_FALSE(json::parse(c.server->performanceSnapshot()).contains("localConsole"));
    c.server->setPerformanceConsole(two.SessionID, "Console open. Sign in locally; close the window to return to playback.");

    c.clock += std::chrono::seconds(5);
    c.server->stopPerformance(c.clock);
    EXPECT_TRUE(second.cancelled());
    json j = json::parse(c.server->performanceSnapshot());
    EXPECT_EQ(j["state"], "interrupted");
    // An interrupted capture ends at the time given to the stop, here 5 s in, and not at its
    // planned end.
    EXPECT_EQ(j["completedAt"], two.StartedAt + 5000);
    EXPECT_EQ(j["localConsole"], "Console open. Sign in locally; close the window to return to playback.");
    auto r = c.send("POST", R"({"sessionId":")" + two.SessionID + R"(","browser":{}})");
    EXPECT_EQ(r->status, 409) << "an interrupted capture takes no more reports";
}

}  // namespace
}  // namespace velkor
