// The command lifecycle and the actions that talk to the backend, driven
// through execute and flushCommands against the test backend: claims, reports, retries, the
// restart across processes (simulated by a second controller reading data/state.json), quit
// with its immediate report, and screenshots captured by the (fake) mpv and uploaded.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/file_store.h"
#include "base/seams.h"
#include "commands/lifecycle.h"
#include "commands/upload.h"
#include "commands/command_test_support.h"
#include "core/controller.h"
#include "test_backend.h"
#include "test_dir.h"
#include "tv/cec.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using devbackend::RecordedRequest;

// The test of a refused claim expects this one text in three places: the record's result, the
// report to the backend and the incident.
const std::string kClaimFailed = "command claim could not be confirmed; not executed";

// The controller runs on the test's thread, while the backend answers on server threads through a
// function that a test can swap. A command first goes through execute, which records it and starts
// the claim in the background. Repeated flushCommands calls then take results in, perform the
// action and start the report, so after execute nothing is performed until a test flushes.
class CommandsLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // The result queue is shared by the whole process, not owned by a controller, so leftovers
        // of an earlier test would be counted or taken in here.
        drainCommandResults();
        ASSERT_TRUE(makeDirs(dir.path + "/data"));
        // Cleared so that a true value later shows that a sync command was carried out.
        c.wantSync = false;
        backend.onPrefix("POST", "/api/device/commands/", [this](const httplib::Request& req, httplib::Response& res) {
            json body = json::parse(req.body, nullptr, false);
            // A body that is not JSON, or has no state text, gives an empty state instead of an
            // exception on the server thread.
            std::string state = body.is_object() && body["state"].is_string() ? body["state"].get<std::string>() : "";
            std::function<int(const std::string&, const std::string&)> f;
            {
                // The function is copied under the lock and called after it is released. An answer
                // that sleeps would otherwise hold up other requests and answerWith.
                std::lock_guard lock(mu);
                f = answer;
            }
            res.status = f(req.path.substr(std::string("/api/device/commands/").size()), state);
            res.set_content("{}", "application/json");
        });
    }

    void TearDown() override {
        // The controller comes to rest before the clock seam is reset, because its background work
        // may still read the clock.
        quiesce(c);
        seams().clock = nullptr;
    }

    // How the backend answers command requests: id, state → HTTP status.
    void answerWith(std::function<int(const std::string&, const std::string&)> f) {
        std::lock_guard lock(mu);
        answer = std::move(f);
    }

    // The command requests the backend received for `id`: claims (state "started") or final-state
    // reports (anything else), as their parsed bodies.
    std::vector<json> sent(const std::string& id, bool claims) const {
        std::vector<json> out;
        for (const auto& r : backend.requests()) {
            if (r.method != "POST" || r.path != "/api/device/commands/" + id) continue;
            json body = json::parse(r.body, nullptr, false);
            // Comparing the two booleans lets one loop serve both lists: with claims true it keeps
            // the started bodies, with false all the others.
            if ((body["state"] == "started") == claims) out.push_back(body);
        }
        return out;
    }
    std::vector<json> claimsOf(const std::string& id) const { return sent(id, true); }
    std::vector<json> reportsOf(const std::string& id) const { return sent(id, false); }

    std::vector<RecordedRequest> uploads(const std::string& outputId) const {
        std::vector<RecordedRequest> out;
        for (const auto& r : backend.requests())
            if (r.method == "PUT" && r.path == "/api/device/screenshots/" + outputId) out.push_back(r);
        return out;
    }

    // Flushes as the tick would until `cond` holds (every 20 ms, at most 15 seconds).
    template <class F>
    bool flushUntil(controller& ctl, F cond) {
        // Each round flushes before it checks, so cond sees what that same flush took in.
        return waitFor([&] {
            ctl.flushCommands();
            return cond();
        });
    }

    bool finalAndReported(controller& ctl, const std::string& id) {
        // Uses find because operator[] would add an empty record for an unknown id and change the
        // map the tests inspect.
        auto it = ctl.state.commands.find(id);
        return it != ctl.state.commands.end() && it->second.reported;
    }

    // Runs one command through claim, perform and report.
    const Execution& runToReport(const Command& cmd) {
        c.execute(cmd);
        EXPECT_TRUE(flushUntil(c, [&] { return finalAndReported(c, cmd.id); })) << cmd.action;
        // Returns the live record, not a copy, so later changes to it show through the reference.
        // After a timeout the test goes on with whatever the record holds then.
        return c.state.commands[cmd.id];
    }

    // Every call makes a new id, so delivering a command twice means keeping one Command and
    // executing it again. The minute until expiry is longer than the 15 seconds flushUntil may
    // take.
    Command cmd(const std::string& action, Payload payload = {}) {
        return makeCommand(uniqueId(action), action, nowMillis() + 60000, std::move(payload));
    }

    int incidentsWith(const std::string& message) const {
        int n = 0;
        for (const auto& i : c.state.incidents) n += i.message == message;
        return n;
    }

    // Reads the file and not the memory of c, so it shows what the next process would find.
    State saved() const {
        State s;
        EXPECT_TRUE(readJSON(statePath(dir.path), s));
        return s;
    }

    devbackend::TestBackend backend;
    TestDir dir;
    // Must stay below backend and dir: members are initialised in the order of declaration, and
    // this one uses the origin of the first and the path of the second.
    controller c = newController(dir.path, Config{backend.origin(), "tok", "dev", "name"});
    std::mutex mu;
    // Accepts every claim and report until a test calls answerWith.
    std::function<int(const std::string&, const std::string&)> answer = [](const std::string&, const std::string&) { return 200; };
};

TEST_F(CommandsLifecycle, CommandDeliveredTwiceIsClaimedAndExecutedOnce) {
    Command sync = cmd("sync");
    c.execute(sync);
    ASSERT_TRUE(c.state.commands.contains(sync.id));
    // The record exists as soon as execute returns, and that lets the repeated delivery below be
    // recognised while the claim is still open.
    EXPECT_EQ(c.state.commands[sync.id].state, kClaiming);
    EXPECT_EQ(c.state.commands[sync.id].result, "");
    EXPECT_EQ(saved().commands[sync.id].state, kClaiming) << "recorded before the claim";
    c.execute(sync);  // the next check-in repeats it while the claim is under way

    ASSERT_TRUE(flushUntil(c, [&] { return finalAndReported(c, sync.id); }));
    EXPECT_TRUE(c.wantSync);
    const Execution& e = c.state.commands[sync.id];
    EXPECT_EQ(e.state, kSucceeded);
    EXPECT_EQ(e.result, "Completed");
    EXPECT_EQ(e.action, "sync");
    EXPECT_TRUE(saved().commands[sync.id].reported);

    // Delivered again after it finished: still nothing.
    c.wantSync = false;
    c.execute(sync);
    // Ten flushes 20 ms apart give a wrongly started second claim about 200 ms to reach the
    // backend before the requests are counted.
    for (int i = 0; i < 10; i++) {
        c.flushCommands();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(c.wantSync);
    EXPECT_EQ(incidentsWith("sync: Completed"), 1);

    auto claims = claimsOf(sync.id);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].dump(), R"({"state":"started"})");
    auto reports = reportsOf(sync.id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], json::parse(R"({"state":"succeeded","result":"Completed"})"));
    for (const auto& r : backend.requests()) {
        EXPECT_EQ(r.header("Authorization"), "Bearer tok");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
}

TEST_F(CommandsLifecycle, ExpiredUnknownOrBadIdLeaveNoRecordAndSendNothing) {
    // One command for each ground of refusal: an expiry in the past, an expiry of 0 (which does
    // not mean unlimited), an unknown action, an id of 65 characters, an empty id, and an id with
    // dots and slashes, which would otherwise become part of the request path.
    std::vector<Command> ignored = {
        makeCommand(uniqueId("expired"), "sync", nowMillis() - 1),
        makeCommand(uniqueId("expired"), "sync", 0),
        makeCommand(uniqueId("unknown"), "format_disk", nowMillis() + 60000),
        makeCommand(std::string(65, 'a'), "sync", nowMillis() + 60000),
        makeCommand("", "sync", nowMillis() + 60000),
        makeCommand("../../etc", "sync", nowMillis() + 60000),
    };
    for (const auto& command : ignored) c.execute(command);
    for (int i = 0; i < 10; i++) {
        c.flushCommands();
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(c.state.commands.empty());
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_FALSE(fs::exists(statePath(dir.path))) << "nothing was even persisted";
    EXPECT_FALSE(c.wantSync);

    // A 64-character id is fine.
    Command longest = makeCommand(std::string(64, 'Z'), "sync", nowMillis() + 60000);
    runToReport(longest);
    EXPECT_EQ(c.state.commands.size(), 1u);
    EXPECT_EQ(claimsOf(longest.id).size(), 1u);
}

TEST_F(CommandsLifecycle, ClaimAnsweredWithAnHttpErrorFailsAndIsNotExecuted) {
    // Only the claim is refused. Reports are accepted, so the failure itself can reach the backend
    // and the record can end as reported.
    answerWith([](const std::string&, const std::string& state) { return state == "started" ? 500 : 200; });
    Command m = cmd("maintenance", Payload{.minutes = 30});
    const Execution& e = runToReport(m);
    EXPECT_EQ(e.state, kFailed);
    EXPECT_EQ(e.result, kClaimFailed);
    EXPECT_EQ(c.state.maintenanceUntil, 0) << "the action was not carried out";
    auto reports = reportsOf(m.id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], json({{"state", "failed"}, {"result", kClaimFailed}}));
    EXPECT_EQ(incidentsWith("maintenance: " + kClaimFailed), 1);
}

TEST_F(CommandsLifecycle, ClaimConfirmedAfterExpiryFails) {
    // Static because TearDown resets the clock only after the test body has returned, and
    // background work may call the clock until then.
    static std::atomic<int64_t> fakeMs;
    fakeMs = nowMillis();
    seams().clock = [] { return fromUnixMillis(fakeMs.load()); };
    Command m = makeCommand(uniqueId("late"), "maintenance", fakeMs + 1000, Payload{.minutes = 30});
    c.execute(m);
    // The clock now equals expiresAt exactly, and that already counts as expired. The claim went
    // out before, so the backend still sees one.
    fakeMs += 1000;  // at expiresAt when the claim answer is taken in
    ASSERT_TRUE(flushUntil(c, [&] { return finalAndReported(c, m.id); }));
    EXPECT_EQ(c.state.commands[m.id].state, kFailed);
    EXPECT_EQ(c.state.commands[m.id].result, "command expired before execution");
    EXPECT_EQ(c.state.maintenanceUntil, 0);
    EXPECT_EQ(claimsOf(m.id).size(), 1u);
}

TEST_F(CommandsLifecycle, FailingReportIsSentAgainOnEveryFlushUntilAccepted) {
    // Slow answers: a second report started while one is in flight would overlap it.
    std::atomic<int> refused{0}, inFlight{0}, mostInFlight{0};
    answerWith([&](const std::string&, const std::string& state) {
        if (state == "started") return 200;
        int n = ++inFlight;
        // Keeps the highest number of overlapping reports. When another thread changed the value
        // first, compare_exchange_weak loads it into m, and the loop ends once n is no longer
        // above it.
        for (int m = mostInFlight; n > m && !mostInFlight.compare_exchange_weak(m, n);) {
        }
        std::this_thread::sleep_for(100ms);
        inFlight--;
        // The counter is read before it is raised: 0, 1 and 2 give 503 and 3 gives 200, so four
        // reports arrive in all.
        return refused++ < 3 ? 503 : 200;
    });
    Command sync = cmd("sync");
    c.execute(sync);
    ASSERT_TRUE(flushUntil(c, [&] { return finalAndReported(c, sync.id); }));
    EXPECT_EQ(reportsOf(sync.id).size(), 4u) << "three refused, the fourth accepted, no more";
    EXPECT_EQ(mostInFlight, 1) << "one report in flight at a time";
    for (const auto& r : reportsOf(sync.id)) EXPECT_EQ(r, json::parse(R"({"state":"succeeded","result":"Completed"})"));
    EXPECT_TRUE(saved().commands[sync.id].reported);

    // An answer taken in starts the next attempt in the same call.
    answerWith([](const std::string&, const std::string& state) { return state == "started" ? 200 : 503; });
    Command again = cmd("sync");
    c.execute(again);
    ASSERT_TRUE(flushUntil(c, [&] { return c.reporting.contains(again.id); }));
    // Waits until the refusal lies in the queue without taking it in, so the single flush below
    // has to do both: take the 503 and start the next report.
    ASSERT_TRUE(waitFor([&] { return commandResults().size() > 0; }));
    c.flushCommands();
    EXPECT_TRUE(c.reporting.contains(again.id));
    EXPECT_TRUE(waitFor([&] { return reportsOf(again.id).size() >= 2; }));
    EXPECT_FALSE(c.state.commands[again.id].reported);
}

TEST_F(CommandsLifecycle, UnreportedRecordIsReportedAgainAfterARestart) {
    answerWith([](const std::string&, const std::string& state) { return state == "started" ? 200 : 503; });
    Command sync = cmd("sync");
    c.execute(sync);
    ASSERT_TRUE(flushUntil(c, [&] { return reportsOf(sync.id).size() >= 2; }));

    // The process ends here; the next one reads data/state.json.
    State s = saved();
    ASSERT_EQ(s.commands[sync.id].state, kSucceeded);
    ASSERT_FALSE(s.commands[sync.id].reported);
    // Comes before the count, so a report the first controller still had under way is not mistaken
    // for one from the next controller.
    quiesce(c);
    size_t before = reportsOf(sync.id).size();

    answerWith([](const std::string&, const std::string&) { return 200; });
    controller next = newController(dir.path, c.cfg);
    next.state = s;
    // A record that already succeeded keeps its result here and only lacks its report, so the next
    // controller sends one report and no claim.
    restoreExecutions(next.state.commands, {});
    ASSERT_TRUE(flushUntil(next, [&] { return finalAndReported(next, sync.id); }));
    EXPECT_EQ(reportsOf(sync.id).size(), before + 1);
    EXPECT_EQ(claimsOf(sync.id).size(), 1u) << "never claimed again";
    quiesce(next);
}

TEST_F(CommandsLifecycle, RestartEndsTheRunAndTheNextProcessReportsIt) {
    Command restart = cmd("restart_application");
    Command sync = cmd("sync");
    c.execute(restart);
    // Waiting for each claim answer fixes the order in the queue, restart before sync. The other
    // way round, the flush would perform the sync before it reached the restart.
    ASSERT_TRUE(waitFor([] { return commandResults().size() == 1; }));
    c.execute(sync);
    ASSERT_TRUE(waitFor([] { return commandResults().size() == 2; }));

    c.flushCommands();
    EXPECT_TRUE(c.exit);
    EXPECT_EQ(commandResults().size(), 1u) << "the rest waits for a call that does not come";
    EXPECT_EQ(c.state.commands[sync.id].state, kClaiming);
    EXPECT_FALSE(c.wantSync);
    EXPECT_TRUE(c.reporting.empty()) << "no report phase after the exit";
    State s = saved();
    // This state has to be on disk before the process ends, because it is how the next one knows
    // that the restart was carried out.
    EXPECT_EQ(s.commands[restart.id].state, kStarted);
    EXPECT_EQ(s.commands[restart.id].result, "awaiting restart");

    // The next process. The old claim answer still in the queue belongs to no claiming record.
    controller next = newController(dir.path, c.cfg);
    next.wantSync = false;
    next.state = s;
    // Settles what the first process left open: the restart was started and becomes a success,
    // while the sync was still claiming and becomes a failure, since it must not run late.
    restoreExecutions(next.state.commands, {});
    ASSERT_TRUE(flushUntil(next, [&] { return finalAndReported(next, restart.id) && finalAndReported(next, sync.id); }));
    EXPECT_EQ(next.state.commands[restart.id].result, "Controller started in a new session");
    EXPECT_EQ(next.state.commands[sync.id].state, kFailed);
    EXPECT_EQ(next.state.commands[sync.id].result, "Interrupted; not replayed");
    EXPECT_FALSE(next.wantSync) << "the interrupted sync was not performed";
    EXPECT_EQ(reportsOf(restart.id), std::vector<json>{json::parse(R"({"state":"succeeded","result":"Controller started in a new session"})")});
    EXPECT_EQ(reportsOf(sync.id), std::vector<json>{json::parse(R"({"state":"failed","result":"Interrupted; not replayed"})")});
    quiesce(next);
}

TEST_F(CommandsLifecycle, QuitReportsTheClosingTextAtOnce) {
    c.players["o1"].socket = dir.path + "/o1.sock";
    Command quit = cmd("quit_application");
    c.execute(quit);
    ASSERT_TRUE(flushUntil(c, [&] { return c.exit; }));
    const Execution& e = c.state.commands[quit.id];
    EXPECT_EQ(e.state, kSucceeded);
    EXPECT_EQ(e.result, "Completed");
    // The report is already accepted when exit is seen. Unlike a restart, a quit cannot leave its
    // report to a next process that may not come soon.
    EXPECT_TRUE(e.reported);
    EXPECT_EQ(c.state.maintenanceUntil, 253402300799000);
    EXPECT_TRUE(c.players["o1"].socket.empty()) << "playback stopped";
    State s = saved();
    EXPECT_EQ(s.maintenanceUntil, 253402300799000);
    EXPECT_TRUE(s.commands[quit.id].reported);
    EXPECT_EQ(s.commands[quit.id].result, "Completed");
    auto reports = reportsOf(quit.id);
    ASSERT_EQ(reports.size(), 1u);
    // The two texts differ on purpose: the record keeps Completed, while the backend receives the
    // closing text.
    EXPECT_EQ(reports[0], json({{"state", "succeeded"},
                                {"result", "App closing. Open velkor on the device to reconnect and resume automatic recovery."}}));
}

TEST_F(CommandsLifecycle, QuickActionsThroughTheWholeLifecycle) {
    int64_t before = nowMillis();
    const Execution& m = runToReport(cmd("maintenance", Payload{.minutes = 1440}));
    EXPECT_EQ(m.result, "Completed");
    // 1440 minutes times 60000 ms is 86400000 ms. The start was read before the command ran, so
    // the end can only lie at or after this sum.
    EXPECT_GE(c.state.maintenanceUntil, before + 86400000);

    Command unknownOutput = cmd("restart_output", Payload{.outputId = "nowhere"});
    const Execution& r = runToReport(unknownOutput);
    EXPECT_EQ(r.state, kFailed);
    EXPECT_EQ(r.result, "output not active");
    EXPECT_EQ(reportsOf(unknownOutput.id), std::vector<json>{json({{"state", "failed"}, {"result", "output not active"}})});

    // One minute over the longest duration allowed, which the command above used.
    Command tooLong = cmd("maintenance", Payload{.minutes = 1441});
    EXPECT_EQ(runToReport(tooLong).result, "invalid maintenance duration");
    // A background action fails through the same road: without a CEC client no adapter is left.
    seams().cecClientPath = dir.path + "/no-cec-client";
    Command later = cmd("cec_wake", Payload{.adapterId = "a1"});
    EXPECT_EQ(runToReport(later).result, "CEC adapter is no longer available; check the connection again");
    clearCEC();
    seams().cecClientPath = "";
}

// ---- screenshots ----------------------------------------------------------------------------

class Screenshots : public CommandsLifecycle {
protected:
    void SetUp() override {
        // The override replaces the base version, so the command route and the clean queue exist
        // only because of this explicit call.
        CommandsLifecycle::SetUp();
        backend.on("PUT", "/api/device/screenshots/o1", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu);
            res.status = uploadStatus;
            res.set_content(std::string(10000, 'k'), "text/plain");  // more than is read
        });
    }
    // Atomic because the test's thread writes it while a server thread reads it.
    std::atomic<int> uploadStatus{200};
};

TEST_F(Screenshots, UploadsTheJpegTheMediaPlayerWroteWithoutContentType) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the fake mpv needs python3";
    FakeMpv mpv(dir.path + "/o1.sock");
    ASSERT_TRUE(mpv.ready());
    // A player with a socket is an output that can be captured. The command below names no output,
    // so it applies to every such player.
    c.players["o1"].socket = mpv.socket();

    int64_t before = nowMillis();
    Command shot = cmd("screenshot");
    const Execution& e = runToReport(shot);
    EXPECT_EQ(e.state, kSucceeded);
    EXPECT_EQ(e.result, "Completed");
    EXPECT_GE(c.players["o1"].report.ScreenshotAt, before);
    EXPECT_LE(c.players["o1"].report.ScreenshotAt, nowMillis());

    std::string path = dir.path + "/data/capture-o1.jpg";
    auto reqs = mpv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The player process writes the file itself under the path it is given, and the controller
    // reads that file for the upload.
    EXPECT_EQ(reqs[0], json({"screenshot-to-file", path, "window"}));
    EXPECT_FALSE(fs::exists(path)) << "removed after the upload";

    auto ups = uploads("o1");
    ASSERT_EQ(ups.size(), 1u);
    const auto& up = ups[0];
    EXPECT_FALSE(up.has("Content-Type"));
    EXPECT_EQ(up.header("Authorization"), "Bearer tok");
    EXPECT_EQ(up.header("User-Agent"), "velkor/0.7.16");
    ASSERT_GT(up.body.size(), 4u);
    // A JPEG starts with FF D8 and ends with FF D9. Checking both ends shows that the file was not
    // sent half written.
    EXPECT_EQ(up.body.substr(0, 2), "\xFF\xD8") << "a JPEG";
    EXPECT_EQ(up.body.substr(up.body.size() - 2), "\xFF\xD9");
}

TEST_F(Screenshots, UploadAnsweredWith201Fails) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the fake mpv needs python3";
    // Only 200 counts as success, so even another 2xx status fails the command, leaves the output
    // without a stamp and is not tried again.
    uploadStatus = 201;
    FakeMpv mpv(dir.path + "/o1.sock");
    ASSERT_TRUE(mpv.ready());
    c.players["o1"].socket = mpv.socket();
    Command shot = cmd("screenshot", Payload{.outputId = "o1"});
    const Execution& e = runToReport(shot);
    EXPECT_EQ(e.state, kFailed);
    EXPECT_EQ(e.result, "screenshot upload HTTP 201");
    EXPECT_EQ(c.players["o1"].report.ScreenshotAt, 0);
    EXPECT_EQ(uploads("o1").size(), 1u);
    EXPECT_FALSE(fs::exists(dir.path + "/data/capture-o1.jpg"));
    EXPECT_EQ(reportsOf(shot.id), std::vector<json>{json({{"state", "failed"}, {"result", "screenshot upload HTTP 201"}})});
}

TEST_F(Screenshots, FileOneByteOverTwoMegabytesIsNotUploaded) {
    {
        // 2097153 is 2 * 1024 * 1024 + 1. The block ends this stub's life before the second one
        // opens the same socket path.
        ScreenshotStub stub(dir.path + "/o1.sock", 2097153);
        c.players["o1"].socket = stub.socket();
        const Execution& e = runToReport(cmd("screenshot"));
        // The capture itself worked, so the failure comes from the size check and not from a
        // missing file.
        EXPECT_EQ(stub.written(), 1);
        EXPECT_EQ(e.state, kFailed);
        EXPECT_EQ(e.result, "screenshot exceeds 2 MB");
        EXPECT_TRUE(uploads("o1").empty());
        EXPECT_FALSE(fs::exists(dir.path + "/data/capture-o1.jpg")) << "removed although not uploaded";
    }
    ScreenshotStub stub(dir.path + "/o1.sock", 2097152);
    c.players["o1"].socket = stub.socket();
    const Execution& e = runToReport(cmd("screenshot"));
    EXPECT_EQ(e.result, "Completed");
    auto ups = uploads("o1");
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].body.size(), 2097152u) << "exactly 2 MiB is allowed";
}

TEST_F(Screenshots, OneFailingOutputFailsTheCommandButTheOtherIsStamped) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the fake mpv needs python3";
    FakeMpv mpv(dir.path + "/o1.sock");
    ASSERT_TRUE(mpv.ready());
    c.players["o1"].socket = mpv.socket();
    c.players["o2"].socket = dir.path + "/o2.sock";  // nothing listens
    // Without an outputId both outputs are captured. The failure of o2 decides the command's
    // state, but it neither stops the upload of o1 nor takes back its stamp.
    const Execution& e = runToReport(cmd("screenshot"));
    EXPECT_EQ(e.state, kFailed);
    EXPECT_FALSE(e.result.empty());
    EXPECT_GT(c.players["o1"].report.ScreenshotAt, 0);
    EXPECT_EQ(c.players["o2"].report.ScreenshotAt, 0);
    EXPECT_EQ(uploads("o1").size(), 1u);
}

}  // namespace
}  // namespace velkor
