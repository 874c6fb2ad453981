/*
 * Checks how controller state is kept in memory, written to disk and read back, and what a new
 * process makes of what the last one left. Tests that touch the disk take a fresh TestDir and
 * place or read the files themselves, so the code under test is compared with real file contents.
 * The rules that need no disk, such as key order, the restart window and the settling of
 * executions, run on values in memory.
 */
#include "state/state.h"

#include <gtest/gtest.h>

#include <set>

#include "base/file_store.h"
#include "core/controller.h"
#include "test_dir.h"

namespace velkor {
namespace {

TEST(State, IncidentCapDropsOldestAndOmitsEmptyOutput) {
    TestDir t;
    controller c = newController(t.path, Config{});
    // 1,000 already kept (in memory, as earlier ticks left them), then the 1,001st arrives.
    for (int i = 1; i <= 1000; i++) appendIncident(c.state, Incident{randomID(), "", "info", "event " + std::to_string(i), i});
    // This one call both trims and persists: the 1,001st entry pushes out event 1, event 2 becomes
    // the front, and the file read back below holds the same 1,000.
    c.incident("lobby", "info", "event 1001");
    ASSERT_EQ(c.state.incidents.size(), 1000u);
    EXPECT_EQ(c.state.incidents.front().message, "event 2");
    EXPECT_EQ(c.state.incidents.back().message, "event 1001");

    auto stored = readJSONValue(statePath(t.path));
    ASSERT_TRUE(stored);
    const auto& list = (*stored)["incidents"];
    ASSERT_EQ(list.size(), 1000u);
    // The seeded incidents have an empty output, so their key is absent from the file rather than
    // an empty string. Readers have to treat it as optional.
    EXPECT_FALSE(list[0].contains("outputId"));
    EXPECT_EQ(list[999]["outputId"], "lobby");
    EXPECT_EQ(list[999]["id"].get<std::string>().size(), 64u);
}

TEST(State, IncidentAsksForCheckInAndSurvivesFailedPersist) {
    TestDir t;
    // data/ is a file: every persist fails, the incident stays in memory.
    ASSERT_TRUE(atomicWrite(t.path + "/data", "not a directory"));
    controller c = newController(t.path, Config{});
    // A non-zero start value makes the zeroTime expected below proof that incident() reset it,
    // even though its persist failed.
    c.lastCheck = now();
    c.incident("", "warning", "Cached media needs another download");
    EXPECT_EQ(c.lastCheck, zeroTime);
    ASSERT_EQ(c.state.incidents.size(), 1u);
}

TEST(State, FileKeysInOrderWithMapsAlwaysPresent) {
    State s;
    s.maintenanceUntil = kManualQuitMark;
    std::string text = encodeCompact(toJSON(s));
    // Compared as text because key order is part of the check. The empty maps and the empty list
    // are written, while displayTrials stays out until it has an entry.
    EXPECT_EQ(text, R"({"quarantine":{},"restarts":{},"commands":{},"incidents":[],"maintenanceUntil":253402300799000,"lastReboot":0,"rebootReason":""})");
    s.displayTrials["out1"] = DisplayTrial{.Key = "k", .ID = "i", .Deadline = 5};
    text = encodeCompact(toJSON(s));
    // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
    // keys after Deadline open.
    EXPECT_EQ(text.rfind(R"({"displayTrials":{"out1":{"Key":"k","ID":"i","DisplayID":"","Previous":null,"Deadline":5,)", 0), 0u) << text;
}

TEST(State, ResumeRecoveryClearsOnlyTheQuitMark) {
    TestDir t;
    EXPECT_TRUE(resumeRecovery(t.path)) << "a missing state file is fine";

    State s;
    s.maintenanceUntil = kManualQuitMark;
    ASSERT_TRUE(atomicJSON(statePath(t.path), s));
    ASSERT_TRUE(resumeRecovery(t.path));
    State back;
    ASSERT_TRUE(readJSON(statePath(t.path), back));
    EXPECT_EQ(back.maintenanceUntil, 0);

    // An ordinary window is not touched, and the file is not rewritten.
    ASSERT_TRUE(atomicWrite(statePath(t.path), R"({"maintenanceUntil": 1234})"));
    ASSERT_TRUE(resumeRecovery(t.path));
    // Comparing the raw text catches a rewrite that keeps the number: a State written back would
    // gain the maps that are always present.
    EXPECT_EQ(*readFile(statePath(t.path)), R"({"maintenanceUntil": 1234})");

    ASSERT_TRUE(atomicWrite(statePath(t.path), "{broken"));
    // A state file that does not parse is reported as a failure and left byte for byte, so its
    // contents are not replaced by defaults.
    EXPECT_FALSE(resumeRecovery(t.path));
    EXPECT_EQ(*readFile(statePath(t.path)), "{broken");
}

// Autostart needs autoRun to be the boolean true; the string "yes" does not count. The quit mark
// overrides it, an ordinary maintenanceUntil such as 5 does not, and an unparsable state file
// means no, whereas a missing one is no obstacle.
TEST(State, AutostartEnabled) {
    struct Case {
        const char* state;    // nullptr: no file
        const char* startup;  // nullptr: no file
        bool want;
    } cases[] = {
        {nullptr, nullptr, false},
        {nullptr, R"({"autoRun": true})", true},
        {nullptr, R"({"autoRun": false})", false},
        {nullptr, R"({"autoRun": "yes"})", false},
        {nullptr, "{broken", false},
        {R"({"maintenanceUntil": 253402300799000})", R"({"autoRun": true})", false},
        {R"({"maintenanceUntil": 5})", R"({"autoRun": true})", true},
        {"{broken", R"({"autoRun": true})", false},
    };
    for (const auto& c : cases) {
        TestDir t;
        if (c.state) {
            ASSERT_TRUE(atomicWrite(statePath(t.path), c.state));
        }
        if (c.startup) {
            ASSERT_TRUE(atomicWrite(t.path + "/data/startup.json", c.startup));
        }
        EXPECT_EQ(autostartEnabled(t.path), c.want) << (c.state ? c.state : "-") << " / " << (c.startup ? c.startup : "-");
    }
}

TEST(State, RestartRecordsKeepTheLastTenMinutes) {
    State s;
    // At 1000000 ms the cutoff is 1000000 - 600000 = 400000. The middle entry sits exactly on it
    // to pin the boundary as dropped, and the returned 2 includes the restart just recorded.
    s.restarts["o"] = {0, 400000, 700000};
    EXPECT_EQ(recordRestart(s, "o", 1000000), 2u);  // 0 and 400000 are 10 minutes old or older
    EXPECT_EQ(s.restarts["o"], (std::vector<int64_t>{700000, 1000000}));
}

// Being named as in flight keeps an execution open only if it is an update_application that had
// reached "started"; a "claiming" update or a screenshot with the same ID still fails. Without
// that, "awaiting restart" counts as success, since the new process is the restart, and finished
// executions stay as they are.
TEST(Executions, RestoreSettlesWhatTheLastProcessLeft) {
    // An update is in flight while data/update-pending.json or data/update-result.json names
    // it; one that neither names was cut off while staging.
    const std::set<std::string> inFlight{"id"}, none;
    struct Case {
        Execution before;
        const std::set<std::string>& updates;
        std::string state, result;
    } cases[] = {
        {{"started", "awaiting restart", "reboot", true, 7}, none, "succeeded", "Controller started in a new session"},
        {{"started", "awaiting restart", "restart_application", false, 7}, none, "succeeded", "Controller started in a new session"},
        {{"started", "awaiting restart", "update_application", false, 7}, inFlight, "started", "awaiting restart"},
        {{"started", "", "update_application", false, 7}, inFlight, "started", ""},
        {{"started", "", "update_application", true, 7}, none, "failed", kUpdateInterrupted},
        {{"claiming", "", "update_application", false, 7}, inFlight, "failed", "Interrupted; not replayed"},
        {{"succeeded", "Completed", "update_application", true, 7}, none, "succeeded", "Completed"},
        {{"claiming", "", "sync", false, 7}, none, "failed", "Interrupted; not replayed"},
        {{"started", "", "screenshot", false, 7}, inFlight, "failed", "Interrupted; not replayed"},
        {{"succeeded", "Completed", "sync", true, 7}, none, "succeeded", "Completed"},
        {{"failed", "nope", "sync", false, 7}, none, "failed", "nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before.state + "/" + c.before.action + (c.updates.empty() ? "" : " in flight"));
        std::map<std::string, Execution> m{{"id", c.before}};
        restoreExecutions(m, c.updates);
        EXPECT_EQ(m["id"].state, c.state);
        EXPECT_EQ(m["id"].result, c.result);
        EXPECT_EQ(m["id"].updatedAt, 7) << "restore never changes updatedAt";
        // A state settled here is news, so an earlier reported mark must go: the reboot row starts
        // with true and has to end with false.
        if (c.state != c.before.state) {
            EXPECT_FALSE(m["id"].reported);
        }
    }
}

}  // namespace
}  // namespace velkor
