// Command actions performed on a controller with no backend behind it (the origin refuses
// connections): what each quick action changes and how it completes. The lifecycle against
// the test backend is in tests/core/commands_lifecycle_test.cpp.
#include "commands/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file_store.h"
#include "base/seams.h"
#include "commands/command_test_support.h"
#include "core/controller.h"
#include "test_dir.h"
#include "tv/cec.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Each test gets its own directory and controller, so nothing carries over through `c` or the
// state on disk. What does live outside the fixture (the command result queue, the seams, the CEC
// state, environment variables) has to be reset by the code that touches it.
class Actions : public ::testing::Test {
protected:
    void SetUp() override {
        // The result queue does not belong to the fixture, so a background result from an earlier
        // test could still be waiting in it.
        drainCommandResults();
        ASSERT_TRUE(makeDirs(dir.path + "/data"));
        // Starts false so that a later true can only come from the action under test.
        c.wantSync = false;
    }
    void TearDown() override { quiesce(c); }

    // Records a claimed command as started (what flushCommands does before perform) and
    // performs it.
    const Execution& run(const std::string& action, Payload payload = {}) {
        // A unique id per run gives repeated runs of one action separate entries in
        // `c.state.commands`.
        Command cmd = makeCommand(uniqueId(action), action, nowMillis() + 60000, std::move(payload));
        c.state.commands[cmd.id] = Execution{kStarted, "", action, false, nowMillis()};
        c.perform(cmd);
        last = cmd.id;
        // The reference points at the live entry, not a snapshot. For a background action it still
        // reads kStarted, because the outcome waits in the queue until settleCommand is called.
        return c.state.commands[cmd.id];
    }

    // Reads the state back from disk, which shows that an action persisted its change and did not
    // only alter memory. A failed read is recorded as a test failure, but the test goes on with a
    // default State.
    State saved() {
        State s;
        EXPECT_TRUE(readJSON(statePath(dir.path), s));
        return s;
    }

    // Both severity and message must match exactly. The search covers all incidents of the test so
    // far, not just the latest one.
    bool hasIncident(const std::string& severity, const std::string& message) const {
        for (const auto& i : c.state.incidents)
            if (i.severity == severity && i.message == message) return true;
        return false;
    }

    // Declared before `c`, whose initializer uses dir.path. Members are destroyed in reverse, so
    // the directory also outlives the controller.
    TestDir dir;
    controller c = newController(dir.path, Config{"https://127.0.0.1:9", "tok", "dev", "name"});
    // Id of the latest run, used to pick its result from the queue. The next run overwrites it.
    std::string last;
};

TEST_F(Actions, MaintenanceAcceptsZeroTo1440Minutes) {
    int64_t before = nowMillis();
    const Execution& e = run("maintenance", Payload{.minutes = 1440});
    EXPECT_EQ(e.state, kSucceeded);
    EXPECT_EQ(e.result, "Completed");
    // 1440 minutes are 86,400,000 ms. The exact start is unknown, so the end is bracketed by clock
    // readings taken before and after the run.
    EXPECT_GE(c.state.maintenanceUntil, before + 86400000);
    EXPECT_LE(c.state.maintenanceUntil, nowMillis() + 86400000);
    EXPECT_EQ(saved().maintenanceUntil, c.state.maintenanceUntil);
    EXPECT_TRUE(hasIncident("info", "maintenance: Completed"));

    // One step beyond each end of the range. The window set above must survive the refusal
    // unchanged.
    for (int64_t bad : {int64_t(1441), int64_t(-1)}) {
        int64_t kept = c.state.maintenanceUntil;
        const Execution& f = run("maintenance", Payload{.minutes = bad});
        EXPECT_EQ(f.state, kFailed) << bad;
        EXPECT_EQ(f.result, "invalid maintenance duration") << bad;
        EXPECT_EQ(c.state.maintenanceUntil, kept) << bad;
    }
    EXPECT_TRUE(hasIncident("warning", "maintenance: invalid maintenance duration"));

    // The earlier window still ends almost a day ahead, so the upper bound below holds only if 0
    // minutes really replaces it.
    before = nowMillis();
    const Execution& zero = run("maintenance", Payload{.minutes = 0});
    EXPECT_EQ(zero.state, kSucceeded);
    EXPECT_GE(c.state.maintenanceUntil, before);
    EXPECT_LE(c.state.maintenanceUntil, nowMillis());
    // The end may equal the current millisecond; adding 1 puts the tested moment strictly after
    // it.
    EXPECT_FALSE(inMaintenance(c.state, nowMillis() + 1)) << "0 minutes ends the window at once";
    EXPECT_EQ(saved().maintenanceUntil, c.state.maintenanceUntil);
}

TEST_F(Actions, SyncAndRetryMediaAskForSync) {
    EXPECT_EQ(run("sync").result, "Completed");
    EXPECT_TRUE(c.wantSync);

    // The sync command left this true, which would hide a retry_media that fails to set it.
    c.wantSync = false;
    c.state.quarantine["bad"] = "Video progress stalled";
    // A second entry shows that only the named media is released, not the whole quarantine.
    c.state.quarantine["other"] = "x";
    EXPECT_EQ(run("retry_media", Payload{.mediaId = "bad"}).state, kSucceeded);
    EXPECT_TRUE(c.wantSync);
    EXPECT_FALSE(c.state.quarantine.contains("bad"));
    EXPECT_TRUE(c.state.quarantine.contains("other"));
    EXPECT_FALSE(saved().quarantine.contains("bad"));
}

TEST_F(Actions, RestartOutputNeedsAPlayer) {
    const Execution& e = run("restart_output", Payload{.outputId = "nowhere"});
    EXPECT_EQ(e.state, kFailed);
    EXPECT_EQ(e.result, "output not active");

    // A player with a socket path counts as running, so tests can have one without starting a
    // process.
    c.players["o1"].socket = dir.path + "/o1.sock";
    // A wait of 60 s and a used-up retry stand for a player that failed before. The restart has to
    // clear both, or the fresh start would be held back.
    c.players["o1"].nextRetry = now() + std::chrono::seconds(60);
    c.players["o1"].media.retried = true;
    const Execution& ok = run("restart_output", Payload{.outputId = "o1"});
    EXPECT_EQ(ok.state, kSucceeded);
    EXPECT_EQ(ok.result, "Completed");
    EXPECT_TRUE(c.players.contains("o1")) << "the player stays and starts afresh on the next tick";
    EXPECT_FALSE(playerRunning(c.players["o1"]));
    EXPECT_EQ(c.players["o1"].nextRetry, zeroTime);
    EXPECT_FALSE(c.players["o1"].media.retried);
}

TEST_F(Actions, UpdateGuardLetsOnlySyncAndScreenshotThrough) {
    // Set by hand, so the guard is tested without any staging going on.
    c.updating = true;
    for (const char* action : {"reboot", "restart_application", "quit_application", "identify", "maintenance", "retry_media",
                               "restart_output", "confirm_display", "configure_wifi", "cec_scan", "cec_wake", "cec_standby",
                               "performance_diagnostics", "update_application"}) {
        // With 5 minutes the maintenance request is valid in itself, so only the guard can explain
        // its refusal.
        const Execution& e = run(action, Payload{.minutes = 5});
        EXPECT_EQ(e.state, kFailed) << action;
        EXPECT_EQ(e.result, "a player update is already in progress") << action;
    }
    // A refused action must have no side effects: no maintenance window opened and no exit
    // requested.
    EXPECT_EQ(c.state.maintenanceUntil, 0);
    EXPECT_FALSE(c.exit);

    EXPECT_EQ(run("sync").state, kSucceeded);
    // The screenshot goes to the background and answers through the queue.
    const Execution& shot = run("screenshot");
    EXPECT_EQ(shot.state, kStarted);
    auto r = receiveResultFor(last, 10s);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->err);
    EXPECT_EQ(r->err->message, "no active output to capture");
}

TEST_F(Actions, ScreenshotOfAnOutputThatDoesNotRunHasNothingToCapture) {
    c.players["o1"];  // a player whose process is not running
    // This one counts as running, so the test also checks that a request naming o1 does not fall
    // back to another output.
    c.players["o2"].socket = dir.path + "/o2.sock";
    run("screenshot", Payload{.outputId = "o1"});
    auto r = receiveResultFor(last, 10s);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->err);
    EXPECT_EQ(r->err->message, "no active output to capture");
    EXPECT_TRUE(r->screenshots.empty());
}

// The CEC actions run in the background against the fake cec-client (one adapter, a TV on):
// the payload's adapter id picks the adapter, and the success text comes back as the message.
TEST_F(Actions, CECRequestsRunInTheBackgroundOnThePayloadsAdapter) {
    // CEC state is shared across tests, so it is cleared before the first scan and again at the
    // end.
    clearCEC();
    seams().cecClientPath = std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/fake_cec_client";
    setenv("VELKOR_FAKE_CEC_DIR", dir.path.c_str(), 1);
    json scenario = {{"fixtures", std::string(VELKOR_SOURCE_DIR) + "/tests/fixtures/cec"},
                     {"adapters", json::array({"/dev/ttyACM0"})},
                     {"tv", "on"}};
    ASSERT_TRUE(atomicWrite(dir.path + "/state.json", scenario.dump()));
    // Each case expects either a message or an error, with the other left empty. Without an
    // adapter id the scan only reports the interface; with one it queries the TV. The id "a1"
    // matches no adapter.
    struct Case {
        const char* action;
        std::string adapterId, message, error;
    } cases[] = {
        {"cec_scan", "", "CEC interface found. Choose Check TV to query a connection.", ""},
        {"cec_scan", cecAdapterID("/dev/ttyACM0"), "TV responded. Test wake and standby on this combination.", ""},
        {"cec_standby", cecAdapterID("/dev/ttyACM0"), "CEC request sent. The physical TV power change is unconfirmed.", ""},
        {"cec_wake", "a1", "", "CEC adapter is no longer available; check the connection again"},
    };
    for (const auto& k : cases) {
        // Even the case with the unknown adapter reads kStarted here, since its error only arrives
        // with the background result.
        EXPECT_EQ(run(k.action, Payload{.adapterId = k.adapterId}).state, kStarted) << k.action;
        auto r = receiveResultFor(last, 10s);
        ASSERT_TRUE(r) << k.action;
        EXPECT_EQ(r->message, k.message) << k.action;
        EXPECT_EQ(r->err ? r->err->message : "", k.error) << k.action;
    }
    clearCEC();
    resetSeams();
    unsetenv("VELKOR_FAKE_CEC_DIR");
}

// A capture needs a layout whose browser runs (the capture itself is tested with the real
// browser in tests/browser).
TEST_F(Actions, PerformanceCaptureNeedsABrowserLayout) {
    EXPECT_EQ(run("performance_diagnostics").result, "no active browser layout available for performance capture");
    EXPECT_EQ(run("performance_diagnostics", Payload{.outputId = "nowhere"}).result,
              "no active browser layout available for performance capture");
    // Naming this running output gives a different error from naming none. Without an id it is
    // passed over, and the first message returns.
    c.players["media"].socket = dir.path + "/media.sock";  // an output that plays media
    EXPECT_EQ(run("performance_diagnostics", Payload{.outputId = "media"}).result,
              "performance capture requires an active browser layout");
    EXPECT_EQ(run("performance_diagnostics").result, "no active browser layout available for performance capture");
}

// Staging runs in the background; while it does, other commands wait their turn, and its
// failure comes back through the queue to complete the command.
TEST_F(Actions, AnUpdateStagesInTheBackgroundAndHoldsOtherCommandsBack) {
    // The digest has the 64 hex digits of a SHA-256, so the refusal concerns the URL.
    EXPECT_EQ(run("update_application", Payload{.url = "http://example.com/r.zip", .sha256 = std::string(64, 'a')}).state, kStarted);
    // Copied because the identify run below overwrites `last`.
    const std::string updateId = last;
    EXPECT_TRUE(c.updating);
    EXPECT_EQ(run("identify").result, "a player update is already in progress");
    auto staged = receiveResultFor(updateId, 10s);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->err);
    EXPECT_EQ(staged->err->message, "invalid update source");
    EXPECT_FALSE(staged->staged);
    // Receiving only takes the result off the queue. The controller learns of the failure here,
    // and the flag must be down afterwards or later commands would stay refused.
    EXPECT_FALSE(c.settleCommand(*staged));
    EXPECT_FALSE(c.updating);
}

TEST_F(Actions, ConfirmDisplayPassesTheTrialErrorOn) {
    const Execution& e = run("confirm_display", Payload{.outputId = "o1", .trialId = "t1"});
    EXPECT_EQ(e.state, kFailed);
    EXPECT_EQ(e.result, "resolution test expired or changed");

    DisplayTrial trial;
    trial.ID = "t1";
    trial.Deadline = nowMillis() + 60000;
    c.state.displayTrials["o1"] = trial;
    // A non-zero time first, so that zeroTime below proves a reset by the action.
    c.lastCheck = now();
    const Execution& ok = run("confirm_display", Payload{.outputId = "o1", .trialId = "t1"});
    EXPECT_EQ(ok.state, kSucceeded);
    EXPECT_TRUE(c.state.displayTrials["o1"].Confirmed);
    EXPECT_TRUE(saved().displayTrials["o1"].Confirmed);
    EXPECT_EQ(c.lastCheck, zeroTime);
}

TEST_F(Actions, RestartApplicationIsPersistedAsAwaitingRestartThenExits) {
    const Execution& e = run("restart_application");
    EXPECT_EQ(e.state, kStarted);
    EXPECT_EQ(e.result, "awaiting restart");
    EXPECT_TRUE(c.exit);
    // The copy on disk is all the next process has, so the waiting mark must be there before the
    // exit.
    State s = saved();
    EXPECT_EQ(s.commands[last].state, kStarted);
    EXPECT_EQ(s.commands[last].result, "awaiting restart");

    // The next process settles it.
    restoreExecutions(s.commands, {});
    // Works on the loaded copy, not on `c`. The entry becomes a success but stays unreported, so
    // the outcome still has to be sent.
    EXPECT_EQ(s.commands[last].state, kSucceeded);
    EXPECT_EQ(s.commands[last].result, "Controller started in a new session");
    EXPECT_FALSE(s.commands[last].reported);
}

TEST_F(Actions, RestartThatCannotBePersistedFailsWithThatError) {
    // A directory in place of the file makes the write fail whatever the user's permissions, and
    // its child keeps it from being removed as an empty one.
    fs::create_directories(statePath(dir.path) + "/blocked");  // state.json is a directory now
    const Execution& e = run("restart_application");
    EXPECT_EQ(e.state, kFailed);
    EXPECT_FALSE(e.result.empty());
    // Exiting without the saved mark would leave the next process nothing to settle.
    EXPECT_FALSE(c.exit);
    EXPECT_TRUE(hasIncident("error", "Could not persist command completion"));
}

TEST_F(Actions, QuitSetsTheManualQuitMarkStopsPlaybackAndExits) {
    c.players["o1"].socket = dir.path + "/o1.sock";
    c.state.maintenanceUntil = 5;
    const Execution& e = run("quit_application");
    EXPECT_EQ(e.state, kSucceeded);
    EXPECT_EQ(e.result, "Completed");
    EXPECT_FALSE(e.reported) << "the immediate report could not reach a backend";
    EXPECT_EQ(c.state.maintenanceUntil, kManualQuitMark);
    // The literal pins the value on disk, so a changed kManualQuitMark would show up here.
    EXPECT_EQ(saved().maintenanceUntil, 253402300799000);
    EXPECT_FALSE(playerRunning(c.players["o1"]));
    EXPECT_TRUE(c.exit);
}

TEST_F(Actions, QuitThatCannotBePersistedPutsTheWindowBack) {
    fs::create_directories(statePath(dir.path) + "/blocked");
    c.players["o1"].socket = dir.path + "/o1.sock";
    c.state.maintenanceUntil = 5;
    // Called directly to see the returned error; the run below shows the same failure as a command
    // result.
    auto st = c.quit();
    ASSERT_FALSE(st);
    EXPECT_EQ(c.state.maintenanceUntil, 5);
    // Playback still runs, so a quit that cannot be saved leaves the screen as it was.
    EXPECT_TRUE(playerRunning(c.players["o1"]));
    EXPECT_FALSE(c.exit);

    const Execution& e = run("quit_application");
    EXPECT_EQ(e.state, kFailed);
    EXPECT_TRUE(e.result.ends_with("state.json: is a directory")) << e.result;
    EXPECT_FALSE(c.exit);
}

TEST_F(Actions, IdentifyShowsEachRunningOutputsName) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the fake mpv needs python3";
    FakeMpv mpv(dir.path + "/o1.sock");
    ASSERT_TRUE(mpv.ready());
    // The text shown comes from the active outputs, which are matched to players by id.
    c.active.outputs.push_back(Output{.id = "o1", .name = "Lobby left"});
    c.active.outputs.push_back(Output{.id = "o2", .name = "Lobby right"});
    c.players["o1"].socket = mpv.socket();
    c.players["o2"];  // not running: skipped

    const Execution& e = run("identify");
    EXPECT_EQ(e.state, kSucceeded);
    EXPECT_EQ(e.result, "Completed");
    auto reqs = mpv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // mpv takes the duration in milliseconds, so the name stays up for 10 seconds.
    EXPECT_EQ(reqs[0], json::parse(R"(["show-text","Lobby left",10000])"));

    // A running output whose IPC endpoint does not answer: the last error is the result.
    c.active.outputs.push_back(Output{.id = "o3", .name = "Layout"});
    c.players["o3"].socket = dir.path + "/o3.sock";
    const Execution& f = run("identify");
    EXPECT_EQ(f.state, kFailed);
    EXPECT_FALSE(f.result.empty());
    // The count is cumulative: one request from the first identify and one from this run, both for
    // o1.
    EXPECT_EQ(mpv.requests().size(), 2u) << "the other outputs are still shown";
}

TEST_F(Actions, UploadRefusesAFileOneByteOverTwoMegabytes) {
    std::string path = capturePath(dir.path, "o1");
    EXPECT_EQ(path, dir.path + "/data/capture-o1.jpg");
    // The limit is 2 × 1024 × 1024 = 2,097,152 bytes, and this file has 2,097,153. The temporary
    // stream closes at the end of the statement, so the full size is on disk before the upload
    // looks at it.
    std::ofstream(path, std::ios::binary) << std::string(2097153, 'x');
    auto st = uploadScreenshot(c.cfg, "o1", path);
    ASSERT_FALSE(st);
    // The origin refuses connections, so getting this text shows the size is checked before
    // anything is sent.
    EXPECT_EQ(st.error().message, "screenshot exceeds 2 MB");

    fs::remove(path);
    st = uploadScreenshot(c.cfg, "o1", path);
    ASSERT_FALSE(st);
    // A missing capture stays recognisable as not found, distinct from a failed upload.
    EXPECT_TRUE(isNotFound(st.error())) << st.error().message;
}

}  // namespace
}  // namespace velkor
