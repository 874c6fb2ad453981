/*
 * Tests the check-in body that a controller builds, what taking an answer in does to that
 * controller, the wait between check-ins, and an HTTP round trip. Most tests need no tick and no
 * server: checkInBody reads the controller's state, and takeCheckResult applies a checkResult
 * filled in by hand. The last test calls runCheckIn against a local test backend. Building a body
 * also starts a CEC scan and a network report in the background, so tests that change PATH or look
 * at the cec key clear that work themselves.
 */
#include "core/checkin.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file_store.h"
#include "core/controller.h"
#include "network/diagnostics.h"
#include "tv/cec.h"
#include "test_backend.h"
#include "no_system_bus.h"
#include "test_dir.h"

namespace velkor {
namespace {

// The ids follow the order of insertion, so id0 is the oldest and the ids alone tell which part of
// the queue a body carried. A count of 0 gives a controller without added incidents.
controller withIncidents(const std::string& root, int count) {
    controller c = newController(root, Config{"https://127.0.0.1:9", "tok", "dev", "n"});
    for (int i = 0; i < count; i++) appendIncident(c.state, Incident{"id" + std::to_string(i), "", "info", "m", i});
    return c;
}

// Keeps the order of the body, so comparing two of these lists checks the order of the incidents
// as well as which ones were sent.
std::vector<std::string> incidentIds(const ojson& body) {
    std::vector<std::string> ids;
    for (const auto& i : body["incidents"]) ids.push_back(i["id"]);
    return ids;
}

TEST(CheckIn, BodyHasEveryKeyInAlphabeticalOrderWithFixedAnnouncements) {
    TestDir t;
    controller c = withIncidents(t.path, 0);
    c.download = "Downloading content";
    c.state.maintenanceUntil = 42;
    ojson body = checkInBody(c);
    // ojson keeps keys in the order they were written (the cec text below is not alphabetical), so
    // this comparison covers the order and not just the names.
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"appliedRevision", "canQuit", "cec", "diskFree", "displaySettingsVersion", "displays",
                                              "downloadState", "incidents", "layoutVersion", "maintenanceUntil", "networkDiagnostics",
                                              "outputs", "performanceDiagnostics", "platform", "playlistShuffle", "uptime", "version"}));
    EXPECT_EQ(body["canQuit"], true);
    EXPECT_EQ(body["displaySettingsVersion"], 1);
    EXPECT_EQ(body["playlistShuffle"], 1);
    EXPECT_EQ(body["platform"], "linux/amd64");
    EXPECT_EQ(body["version"], "0.7.16");
    EXPECT_TRUE(body["displays"].is_null()) << "no displays: null";
    EXPECT_EQ(body["downloadState"], "Downloading content");
    EXPECT_EQ(body["maintenanceUntil"], 42);
    EXPECT_GT(body["diskFree"].get<int64_t>(), 0);
    EXPECT_EQ(encodeCompact(body["cec"]), R"({"version":0,"state":"","message":"","adapters":[],"capturedAt":0})");
    clearCEC();  // the scan that the body started
}

// Layout support is announced when a browser is found on the search path; performance capture
// always. (The network and CEC reports' own tests are in tests/network and tests/tv.)
TEST(CheckIn, AnnouncesLayoutsWithABrowserAndPerformanceCapture) {
    TestDir t;
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    clearNetworkDiagnostics();  // no collection of an earlier test reads PATH while it changes
    // The only directory on PATH is one inside the test directory, so a browser installed on the
    // machine cannot be found and the first body must announce 0.
    setenv("PATH", (t.path + "/bin").c_str(), 1);
    controller c = withIncidents(t.path, 0);
    EXPECT_EQ(checkInBody(c)["layoutVersion"], 0) << "no browser";
    // Only found on PATH, never started: an empty script stands in for the browser.
    ASSERT_TRUE(atomicWrite(t.path + "/bin/chromium", "#!/bin/sh\n"));
    ASSERT_EQ(chmod((t.path + "/bin/chromium").c_str(), 0755), 0);
    ojson body = checkInBody(c);
    // The body started the network report's collection, which reads PATH on its own thread.
    clearNetworkDiagnostics();
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(body["layoutVersion"], 9);
    EXPECT_EQ(body["performanceDiagnostics"], 1);
    EXPECT_EQ(body["cec"]["version"], 0) << "the first body never waits for a CEC scan";
    EXPECT_EQ(body["cec"]["state"], "");
    clearCEC();
}

// A body carries at most 100 incidents from the front of the queue, and building it removes
// nothing. With 250 stored, the bodies hold id0 to id99, the same again, and after the
// acknowledgement id100 to id199.
TEST(CheckIn, IncidentsDrainOldestFirstAsTheyAreAcknowledged) {
    TestDir t;
    controller c = withIncidents(t.path, 250);
    auto first = incidentIds(checkInBody(c));
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first.front(), "id0");
    EXPECT_EQ(first.back(), "id99");

    // No acknowledgement: the same 100 again.
    c.checking = true;
    takeCheckResult(c, checkResult{});
    EXPECT_FALSE(c.checking);
    EXPECT_EQ(incidentIds(checkInBody(c)), first);

    checkResult r;
    r.Accepted = first;
    // An accepted id that is not in the queue is ignored: the 100 real ones leave and 250 - 100 =
    // 150 stay.
    r.Accepted.push_back("not-stored");
    takeCheckResult(c, r);
    auto next = incidentIds(checkInBody(c));
    EXPECT_EQ(next.front(), "id100");
    EXPECT_EQ(next.back(), "id199");
    EXPECT_EQ(c.state.incidents.size(), 150u);
    // The shorter queue must be on disk too, or a restart would send acknowledged incidents again.
    State saved;
    ASSERT_TRUE(readJSON(statePath(t.path), saved));
    EXPECT_EQ(saved.incidents.size(), 150u);
}

TEST(CheckIn, FailedCheckInChangesNothing) {
    TestDir t;
    controller c = withIncidents(t.path, 3);
    c.wantSync = false;
    c.checking = true;
    checkResult r;
    r.err = Error{"backend HTTP 500: "};
    // Accepted and Desired are filled in although err is set: the error must win, so id0 stays
    // stored and rev-2 asks for no sync.
    r.Accepted = {"id0"};
    r.Desired = "rev-2";
    takeCheckResult(c, r);
    EXPECT_FALSE(c.checking);
    EXPECT_EQ(c.state.incidents.size(), 3u);
    EXPECT_FALSE(c.wantSync);
}

TEST(CheckIn, DesiredRevisionAsksForSyncOnlyWhenItDiffers) {
    struct Case {
        std::string active, desired;
        // An empty desired revision asks for nothing although it differs from rev-1, while an
        // empty active revision counts as different from any named one.
        bool want;
    } cases[] = {{"rev-1", "rev-2", true}, {"rev-1", "rev-1", false}, {"rev-1", "", false}, {"", "rev-1", true}};
    for (const auto& k : cases) {
        TestDir t;
        controller c = withIncidents(t.path, 0);
        // Cleared first, so a true value afterwards can only come from takeCheckResult.
        c.wantSync = false;
        c.active.revision = k.active;
        checkResult r;
        r.Desired = k.desired;
        takeCheckResult(c, r);
        EXPECT_EQ(c.wantSync, k.want) << k.active << " -> " << k.desired;
    }
}

TEST(CheckIn, AppliedRevisionWaitsForEveryOutput) {
    TestDir t;
    controller c = withIncidents(t.path, 0);
    c.active.revision = "rev-2";
    EXPECT_EQ(checkInBody(c)["appliedRevision"], "rev-2") << "no output players";
    // With a on rev-2 and b still on rev-1 the body reports an empty revision, not the active one.
    // Once b has rev-2 as well, it is reported.
    c.players["a"].revision = "rev-2";
    c.players["b"].revision = "rev-1";
    EXPECT_EQ(checkInBody(c)["appliedRevision"], "");
    c.players["b"].revision = "rev-2";
    EXPECT_EQ(checkInBody(c)["appliedRevision"], "rev-2");
    EXPECT_EQ(checkInBody(c)["outputs"].size(), 2u);
}

TEST(CheckIn, IntervalShortensWhileATrialWaits) {
    TestDir t;
    controller c = withIncidents(t.path, 0);
    EXPECT_EQ(checkInInterval(c), std::chrono::seconds(30));
    c.state.displayTrials["o"] = DisplayTrial{.ID = "t"};
    EXPECT_EQ(checkInInterval(c), std::chrono::seconds(5));
    // The confirmed trial is still in the map, so the short interval depends on an unconfirmed
    // trial and not on the map having entries.
    c.state.displayTrials["o"].Confirmed = true;
    EXPECT_EQ(checkInInterval(c), std::chrono::seconds(30));
}

TEST(CheckIn, TaskPostsTheBodyAndDecodesTheAnswer) {
    devbackend::TestBackend backend;
    backend.on("POST", "/api/device/check-in", [](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 200,
                              {{"commands", {{{"id", "c1"}, {"action", "identify"}, {"expiresAt", 99}}}},
                               {"acceptedIncidentIds", {"i1"}},
                               {"desiredRevision", "rev-9"},
                               {"somethingNew", true}});
    });
    Config cfg{backend.origin(), "secret-token", "dev-1", "lobby"};
    ojson body = ObjectWriter().field("version", std::string("0.7.16")).done();
    checkResult r = runCheckIn(cfg, body);
    ASSERT_FALSE(r.err) << r.err->message;
    ASSERT_EQ(r.Commands.size(), 1u);
    EXPECT_EQ(r.Commands[0].id, "c1");
    EXPECT_EQ(r.Commands[0].expiresAt, 99);
    EXPECT_EQ(r.Accepted, std::vector<std::string>{"i1"});
    EXPECT_EQ(r.Desired, "rev-9");
    auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(reqs[0].body, R"({"version":"0.7.16"})");

    // Registering the same route again replaces the first answer. The error text joins the HTTP
    // status and the error field of the reply.
    backend.on("POST", "/api/device/check-in",
               [](const httplib::Request&, httplib::Response& res) { devbackend::replyJSON(res, 503, {{"error", "busy"}}); });
    r = runCheckIn(cfg, body);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message, "backend HTTP 503: busy");
}

}  // namespace
}  // namespace velkor
