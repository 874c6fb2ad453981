// Command lifecycle steps that need no backend: housekeeping, completion records, the intake
// of background results (staged updates, screenshots) and a failing persist at recording.
// The claim and report exchanges are tested against the test backend in
// tests/core/commands_lifecycle_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file_store.h"
#include "commands/lifecycle.h"
#include "commands/upload.h"
#include "commands/command_test_support.h"
#include "core/controller.h"
#include "test_dir.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Exercises the controller's command records by seeding them directly in its state, then driving
// it through flushCommands, completeMessage or execute and checking records, incidents and the
// state file. Background work is imitated by sending hand-made results into the process-wide
// queue, which flushCommands takes in and turns into final states. Because that queue outlives a
// test, the fixture drains it first and settles open reports last, and tests that send or await
// results use unique ids. Where persisting must fail, a non-empty directory is put at the state
// file's path.
constexpr int64_t kWeek = 604800000;

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        drainCommandResults();
        ASSERT_TRUE(makeDirs(dir.path + "/data"));
        c.wantSync = false;
    }
    void TearDown() override { quiesce(c); }

    // n reported records, updated an hour ago.
    void fill(int n) {
        // An hour is far below the week that housekeeping waits, so these records count towards
        // the total but are never candidates for removal, although they are reported.
        for (int i = 0; i < n; i++)
            c.state.commands["rec-" + std::to_string(i)] = Execution{kSucceeded, "Completed", "sync", true, nowMillis() - 3600000};
    }

    // Both texts must match exactly; a message that merely contains the wanted one does not count.
    bool hasIncident(const std::string& severity, const std::string& message) const {
        for (const auto& i : c.state.incidents)
            if (i.severity == severity && i.message == message) return true;
        return false;
    }

    // Must stay declared before the controller: members are constructed in this order, and the
    // controller is built from this directory's path.
    TestDir dir;
    controller c = newController(dir.path, Config{"https://127.0.0.1:9", "tok", "dev", "name"});
};

// Housekeeping removes only as many records as exceed 1000, and only reported ones older than a
// week. Here 998 recent and 5 old records make 1003, so three old ones go and two stay, although
// those two are just as old.
TEST_F(Lifecycle, HousekeepingTrimsReportedOldRecordsDownTo1000) {
    fill(998);
    int64_t old = nowMillis() - kWeek - 60000;
    for (int i = 0; i < 5; i++) c.state.commands["old-" + std::to_string(i)] = Execution{kFailed, "x", "sync", true, old};
    ASSERT_EQ(c.state.commands.size(), 1003u);
    c.flushCommands();
    EXPECT_EQ(c.state.commands.size(), 1000u);
    int oldLeft = 0;
    for (const auto& [id, e] : c.state.commands) oldLeft += id.starts_with("old-");
    EXPECT_EQ(oldLeft, 2) << "three of the five old records go";
    EXPECT_TRUE(c.reporting.empty()) << "everything was reported already";

    // The removal reaches the file with the next persist.
    ASSERT_TRUE(c.persist());
    // Read into a fresh State, so the count comes from the file and not from the controller's
    // memory.
    State s;
    ASSERT_TRUE(readJSON(statePath(dir.path), s));
    EXPECT_EQ(s.commands.size(), 1000u);

    // The two remaining old records would still qualify by age, so this shows that the count alone
    // holds them back.
    c.flushCommands();
    EXPECT_EQ(c.state.commands.size(), 1000u) << "with 1000 records none are removed";
}

// With 1002 records housekeeping has two to remove but finds no candidate. One is old enough but
// unreported; the other is reported but, despite its id, a minute short of a week. The total
// therefore stays above 1000 rather than losing a record that does not qualify.
TEST_F(Lifecycle, HousekeepingKeepsUnreportedAndRecentRecords) {
    fill(1000);
    int64_t old = nowMillis() - kWeek - 60000;
    c.state.commands["old-unreported"] = Execution{kClaiming, "", "sync", false, old};
    c.state.commands["exactly-a-week"] = Execution{kSucceeded, "Completed", "sync", true, nowMillis() - kWeek + 60000};
    c.flushCommands();
    EXPECT_EQ(c.state.commands.size(), 1002u);
}

TEST_F(Lifecycle, CompletionReplacesTheRecordAndRecordsAnIncident) {
    Command cmd = makeCommand(uniqueId("c"), "identify", nowMillis() + 60000);
    // Starts as reported and with an update time of 1, so the checks below can tell that
    // completion resets the flag and stamps a new time.
    c.state.commands[cmd.id] = Execution{kStarted, "", "identify", true, 1};
    c.completeMessage(std::nullopt, "Shown", cmd);
    const Execution& e = c.state.commands[cmd.id];
    EXPECT_EQ(e.state, kSucceeded);
    EXPECT_EQ(e.result, "Shown");
    EXPECT_EQ(e.action, "identify");
    EXPECT_FALSE(e.reported);
    EXPECT_GT(e.updatedAt, 1);
    EXPECT_TRUE(hasIncident("info", "identify: Shown"));

    // When an error is given it becomes the result and the message passed beside it is dropped.
    c.completeMessage(Error{"mpv: property unavailable"}, "ignored", cmd);
    EXPECT_EQ(c.state.commands[cmd.id].state, kFailed);
    EXPECT_EQ(c.state.commands[cmd.id].result, "mpv: property unavailable");
    EXPECT_TRUE(hasIncident("warning", "identify: mpv: property unavailable"));

    State s;
    ASSERT_TRUE(readJSON(statePath(dir.path), s));
    EXPECT_EQ(s.commands[cmd.id].result, "mpv: property unavailable");

    fs::remove(statePath(dir.path));
    // The child entry keeps the directory from being empty, so a file cannot take its place and
    // the persist inside completeMessage fails.
    fs::create_directories(statePath(dir.path) + "/blocked");
    c.completeMessage(std::nullopt, "Completed", cmd);
    EXPECT_EQ(c.state.commands[cmd.id].state, kSucceeded) << "kept in memory and reported from there";
    EXPECT_TRUE(hasIncident("error", "Could not persist command completion"));
}

TEST_F(Lifecycle, RecordingThatCannotBePersistedClaimsNothing) {
    fs::create_directories(statePath(dir.path) + "/blocked");
    Command cmd = makeCommand(uniqueId("c"), "sync", nowMillis() + 60000);
    c.execute(cmd);
    ASSERT_TRUE(c.state.commands.contains(cmd.id));
    EXPECT_EQ(c.state.commands[cmd.id].state, kClaiming);
    EXPECT_FALSE(receiveResultFor(cmd.id, 500ms)) << "no claim was started";
    // The record left by the first call is still in the claiming state, and delivering the command
    // again must not start a claim from it either.
    c.execute(cmd);
    EXPECT_FALSE(receiveResultFor(cmd.id, 200ms)) << "nor on a second delivery";
}

TEST_F(Lifecycle, StagedUpdateOpensATenMinuteWindowAndExits) {
    Command cmd = makeCommand(uniqueId("u"), "update_application", nowMillis() + 60000);
    c.state.commands[cmd.id] = Execution{kStarted, "", cmd.action, false, nowMillis()};
    c.updating = true;
    commandResult r;
    r.command = cmd;
    r.staged = true;
    commandResults().send(r);
    // Taken before the flush so that the window's end is bracketed: it must lie between this time
    // plus 600000 ms and the time after the flush plus 600000 ms.
    int64_t before = nowMillis();
    c.flushCommands();
    EXPECT_TRUE(c.exit);
    EXPECT_GE(c.state.maintenanceUntil, before + 600000);
    EXPECT_LE(c.state.maintenanceUntil, nowMillis() + 600000);
    EXPECT_EQ(c.state.commands[cmd.id].state, kStarted) << "settled after the update";
    EXPECT_TRUE(c.reporting.empty());
    State s;
    ASSERT_TRUE(readJSON(statePath(dir.path), s));
    EXPECT_EQ(s.maintenanceUntil, c.state.maintenanceUntil);
}

// Exiting without a saved maintenance window would lose it, so the controller stays up, clears its
// updating flag and fails the command instead.
TEST_F(Lifecycle, StagedUpdateThatCannotBePersistedFails) {
    fs::create_directories(statePath(dir.path) + "/blocked");
    Command cmd = makeCommand(uniqueId("u"), "update_application", nowMillis() + 60000);
    c.state.commands[cmd.id] = Execution{kStarted, "", cmd.action, false, nowMillis()};
    c.updating = true;
    commandResult r;
    r.command = cmd;
    r.staged = true;
    commandResults().send(r);
    c.flushCommands();
    EXPECT_FALSE(c.exit);
    EXPECT_FALSE(c.updating);
    EXPECT_EQ(c.state.commands[cmd.id].state, kFailed);
    EXPECT_EQ(c.state.commands[cmd.id].result, "could not persist update state");
}

TEST_F(Lifecycle, BackgroundResultsCompleteWithTheirTextAndStampScreenshots) {
    Command upd = makeCommand(uniqueId("u"), "update_application", nowMillis() + 60000);
    Command cec = makeCommand(uniqueId("cec"), "cec_scan", nowMillis() + 60000);
    Command shot = makeCommand(uniqueId("s"), "screenshot", nowMillis() + 60000);
    for (const auto* cmd : {&upd, &cec, &shot})
        c.state.commands[cmd->id] = Execution{kStarted, "", cmd->action, false, nowMillis()};
    // Indexing creates the two player entries; screenshot times are stamped only on players that
    // already exist.
    c.players["o1"];
    c.players["o2"];
    c.updating = true;

    commandResult u;
    u.command = upd;
    u.err = Error{"release digest mismatch"};
    commandResults().send(u);
    commandResult s;
    s.command = cec;
    s.message = "Found 1 adapter";
    commandResults().send(s);
    commandResult p;
    p.command = shot;
    p.err = Error{"screenshot upload HTTP 500"};
    // One id belongs to a player and one does not: the first gets its time, the second must not
    // bring a new player into being.
    p.screenshots = {{"o1", 1234}, {"gone", 99}};
    commandResults().send(p);
    commandResult stale;  // a background answer for a command this controller does not hold
    stale.command = makeCommand(uniqueId("x"), "screenshot", 0);
    commandResults().send(stale);

    c.flushCommands();
    EXPECT_FALSE(c.updating);
    EXPECT_EQ(c.state.commands[upd.id].state, kFailed);
    EXPECT_EQ(c.state.commands[upd.id].result, "release digest mismatch");
    EXPECT_EQ(c.state.commands[cec.id].state, kSucceeded);
    EXPECT_EQ(c.state.commands[cec.id].result, "Found 1 adapter");
    EXPECT_EQ(c.state.commands[shot.id].state, kFailed);
    EXPECT_EQ(c.players["o1"].report.ScreenshotAt, 1234) << "stamped although the command failed";
    EXPECT_EQ(c.players["o2"].report.ScreenshotAt, 0);
    EXPECT_FALSE(c.players.contains("gone"));
    // Asked with contains, because indexing the map would itself create the record whose absence
    // is being checked.
    EXPECT_FALSE(c.state.commands.contains(stale.command.id));
    // The three are the update, the scan and the screenshot; the stale answer has no record and so
    // adds no report.
    EXPECT_EQ(c.reporting.size(), 3u) << "each final state is being reported";
}

// Sending 32 results from this thread before anything is taken works only because the queue has
// room for them all; one more here would block the test, hence the separate sender.
TEST_F(Lifecycle, AtMost32ResultsAreTakenPerCall) {
    std::vector<Command> cmds;
    for (int i = 0; i < 32; i++) {
        cmds.push_back(makeCommand(uniqueId("b" + std::to_string(i)), "screenshot", nowMillis() + 60000));
        c.state.commands[cmds.back().id] = Execution{kStarted, "", "screenshot", false, nowMillis()};
        commandResult r;
        r.command = cmds.back();
        commandResults().send(r);
    }
    // A 33rd sender waits for room.
    Command late = makeCommand(uniqueId("late"), "screenshot", nowMillis() + 60000);
    c.state.commands[late.id] = Execution{kStarted, "", "screenshot", false, nowMillis()};
    std::thread sender([late] {
        commandResult r;
        r.command = late;
        commandResults().send(r);
    });
    ASSERT_TRUE(waitFor([] { return commandResults().size() == 32; }));
    c.flushCommands();
    // Joining must follow the flush: the sender can finish only once results have been taken out,
    // and nothing else here takes them.
    sender.join();
    for (const auto& cmd : cmds) EXPECT_EQ(c.state.commands[cmd.id].state, kSucceeded);
    // The late result may enter the queue while the flush is still running, and the limit of 32 is
    // what keeps it from being taken in that same call.
    EXPECT_EQ(c.state.commands[late.id].state, kStarted) << "taken by the next call";
    // Leave the report answers alone; drain until the late result is in.
    ASSERT_TRUE(waitFor([&] {
        c.flushCommands();
        return c.state.commands[late.id].state == kSucceeded;
    }));
}

}  // namespace
}  // namespace velkor
