/*
 * Follows a resolution change through its whole life as a trial: capture and save the old mode,
 * apply the new one, then wait for a confirmation or roll back. TrialFixture swaps the display
 * operations for lambdas that change a pretend screen and log their order in events. The trials
 * map and the display list belong to the test and are changed through the host, so the tests can
 * look at them directly. Time is passed in as an argument, which lets a test step to either side
 * of the 90 second deadline without waiting. The last fixture runs the same path through the real
 * operations against a fake xrandr.
 */
#include "display/display_trials.h"

#include <gtest/gtest.h>

#include "display/display_fixtures.h"

#include "base/seams.h"
#include "display/fake_xrandr_env.h"
#include "display/modes.h"

namespace velkor {
namespace {
using testing_support::region;

using namespace std::chrono_literals;

// Held here as full text because reports are compared word for word; the 90 seconds match the
// deadline of 90000 ms checked below.
const std::string kCheck = "Check the physical screen, then choose Keep resolution within 90 seconds.";
const std::string kExpired = "resolution test expired or changed";

DisplaySettings mode(int64_t w, int64_t h, double refresh) {
    DisplaySettings s;
    s.kind = "mode";
    s.width = w;
    s.height = h;
    s.refresh = refresh;
    return s;
}

// One screen whose mode the replaced operations change, and the controller's share of state.
struct TrialFixture : ::testing::Test {
    // The pretend screen. The apply and restore operations write these, screen() reads them, and
    // currentName has to agree with the size because the captured mode is built from it.
    int width = 1280, height = 720;
    std::string currentName = "1280x720";
    std::optional<std::pair<int, int>> driverSize;  // a driver that settles on another size
    // An empty string means the operation succeeds; any other text becomes its error.
    std::string applyError, restoreError, captureError;
    bool persistFails = false;
    int saves = 0;
    bool checkIn = false;
    std::vector<std::string> events;

    std::map<std::string, DisplayTrial> trials;
    std::vector<Display> listed;
    // Shares the trials and the listing with the test. The first callback stands for saving and
    // can be made to fail, the second only notes that a check-in was requested.
    displayTrialHost host{trials, listed, [this]() -> Status {
                              ++saves;
                              if (persistFails) return fail("disk full");
                              return ok();
                          },
                          [this] { checkIn = true; }};
    // A fixed start, so deadlines come out the same on each run.
    TimePoint t0 = fromUnixMillis(1'800'000'000'000);

    Display screen() const {
        Display d;
        d.ID = "x11-port-HDMI-1";
        d.Name = "HDMI-1";
        d.Width = width;
        d.Height = height;
        return d;
    }

    // Replaces the four operations before each test. Each one logs itself before it looks at its
    // error text, so failed calls show up in events as well.
    void SetUp() override {
        auto& ops = displayOps();
        ops.query = [this]() -> Result<std::vector<Display>> {
            events.push_back("query");
            return std::vector<Display>{screen()};
        };
        ops.capture = [this](const Display&) -> Result<std::string> {
            events.push_back("capture");
            if (!captureError.empty()) return fail(captureError);
            // The saved mode is JSON text, and restore below parses the same form back. Rate,
            // rotation and position stay fixed because the pretend screen varies only in size.
            return encodeCompact(toJSON(xMode{currentName, "60.00", "normal", 0, 0}));
        };
        ops.apply = [this](const DisplaySettings& s, const Display&) -> Status {
            events.push_back("apply");
            // Returns before the size is touched, so a refused mode leaves the screen as it was.
            if (!applyError.empty()) return fail(applyError);
            width = int(s.width);
            height = int(s.height);
            // Reports success yet ends up on another size, which the caller can notice only by
            // querying again.
            if (driverSize) std::tie(width, height) = *driverSize;
            currentName = std::to_string(width) + "x" + std::to_string(height);
            return ok();
        };
        ops.restore = [this](std::string_view saved, const Display&) -> Status {
            events.push_back("restore " + std::string(saved));
            if (!restoreError.empty()) return fail(restoreError);
            xMode m;
            if (auto st = fromJSON(json::parse(saved), m); !st) return st;
            currentName = m.Name;
            // stoi stops at the first character that is not a digit, so "1280x720" gives 1280
            // here, and the part after the x gives 720 on the next line.
            width = std::stoi(m.Name);
            height = std::stoi(m.Name.substr(m.Name.find('x') + 1));
            return ok();
        };
        listed = {screen()};
    }
    // The replaced operations hold a pointer to this fixture, so they have to go before the next
    // test runs.
    void TearDown() override { seams().displayOps.reset(); }

    displayOutput output(DisplaySettings s) {
        return displayOutput{"out-1", {"x11-port-HDMI-1"}, std::move(s), "", 0};
    }

    // One controller pass for the single output. The screen is read afresh for each call, and the
    // stop callback logs "stop" so its place among the operations can be checked.
    Display configure(const DisplaySettings& s, TimePoint now, DisplayReport& report) {
        return configureDisplay(host, output(s), now, screen(), [this] { events.push_back("stop"); }, report);
    }
};

TEST_F(TrialFixture, NewRequestOpensATrialThatWaitsForConfirmation) {
    DisplayReport report;
    Display d = configure(mode(1920, 1080, 60), t0, report);

    ASSERT_EQ(trials.count("out-1"), 1u);
    const DisplayTrial& trial = trials["out-1"];
    EXPECT_EQ(trial.Key, displaySettingKey("x11-port-HDMI-1", mode(1920, 1080, 60)));
    EXPECT_EQ(trial.ID.size(), 64u);
    EXPECT_EQ(trial.DisplayID, "x11-port-HDMI-1");
    EXPECT_EQ(trial.Previous, json::parse(R"({"Name":"1280x720","Rate":"60.00","Rotation":"normal","X":0,"Y":0})"));
    // 90 seconds after the pass that opened the trial, in milliseconds since the epoch.
    EXPECT_EQ(trial.Deadline, unixMillis(t0) + 90000);
    EXPECT_TRUE(trial.pending());
    EXPECT_GE(saves, 1);
    EXPECT_TRUE(checkIn);
    // Captured and saved before the player stops and the mode changes.
    std::vector<std::string> order = {"capture", "stop", "apply", "query"};
    EXPECT_EQ(events, order);

    EXPECT_EQ(d.Width, 1920);
    DisplayReport want{"x11-port-HDMI-1", 1920, 1080, "mode 1920 \u00d7 1080", kCheck, trial.ID, trial.Deadline};
    EXPECT_EQ(report, want);
    // The encoded report is checked as text too, which fixes the key names and their order.
    EXPECT_EQ(encodeCompact(toJSON(report)),
              R"({"id":"x11-port-HDMI-1","width":1920,"height":1080,"requested":"mode 1920 × 1080","message":")" + kCheck +
                  R"(","trialId":")" + trial.ID + R"(","confirmBy":)" + std::to_string(trial.Deadline) + "}");

    // The next pass changes nothing while the trial is pending.
    events.clear();
    configure(mode(1920, 1080, 60), t0 + 2s, report);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(report.TrialID, trial.ID);
}

TEST_F(TrialFixture, UnconfirmedTrialIsRolledBackAfterTheDeadline) {
    DisplayReport report;
    configure(mode(1920, 1080, 60), t0, report);
    // SetUp filled the list with the 1280x720 screen; this brings it up to date with the size the
    // trial has set.
    listed = {screen()};

    // One millisecond early nothing happens; at exactly 90 seconds the trial expires.
    restoreExpiredDisplays(host, t0 + 89999ms);
    EXPECT_TRUE(trials["out-1"].pending());
    EXPECT_EQ(width, 1920);

    restoreExpiredDisplays(host, t0 + 90s);
    const DisplayTrial& trial = trials["out-1"];
    EXPECT_TRUE(trial.Failed);
    EXPECT_TRUE(trial.Restored);
    EXPECT_EQ(trial.Message, "Resolution was not confirmed; reverting to the previous output mode.");
    EXPECT_EQ(width, 1280);

    // The same request comes again after the rollback. The failed trial stays on record and blocks
    // a new attempt, so the screen keeps 1280 and the report explains why without offering a trial
    // to confirm.
    Display d = configure(mode(1920, 1080, 60), t0 + 92s, report);
    EXPECT_EQ(d.Width, 1280);
    EXPECT_EQ(report.Message, "Resolution was not confirmed; reverting to the previous output mode. Previous output mode restored.");
    EXPECT_EQ(report.TrialID, "");
    EXPECT_EQ(report.Width, 1280);
}

TEST_F(TrialFixture, RollbackIsRetriedUntilItWorks) {
    DisplayReport report;
    configure(mode(1920, 1080, 60), t0, report);
    listed = {screen()};
    // With the rollback failing, the trial stays unrestored and carries the error. The next pass
    // two seconds later tries again, this time with success.
    restoreError = "xrandr rejected this mode (BadMatch)";
    restoreExpiredDisplays(host, t0 + 91s);
    EXPECT_FALSE(trials["out-1"].Restored);
    EXPECT_EQ(trials["out-1"].Message, "Could not restore the previous output mode: xrandr rejected this mode (BadMatch)");

    restoreError.clear();
    restoreExpiredDisplays(host, t0 + 93s);
    EXPECT_TRUE(trials["out-1"].Restored);
    EXPECT_EQ(width, 1280);
}

TEST_F(TrialFixture, ConfirmationRules) {
    DisplayReport report;
    configure(mode(1920, 1080, 60), t0, report);
    const std::string id = trials["out-1"].ID;

    // Each row has one thing wrong: the trial id, the time, which already counts as too late at
    // exactly 90 seconds, or the output.
    struct Case {
        std::string output, trial;
        TimePoint at;
    } refused[] = {
        {"out-1", "0000", t0 + 1s},
        {"out-1", id, t0 + 90s},
        {"out-2", id, t0 + 1s},
    };
    for (const auto& c : refused) {
        auto st = confirmDisplay(host, c.output, c.trial, c.at);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), kExpired);
    }
    // A refusal leaves the trial untouched, so the correct confirmation below still goes through.
    EXPECT_FALSE(trials["out-1"].Confirmed);

    // Opening the trial already set this flag; clearing it shows that confirming asks for a
    // check-in of its own.
    checkIn = false;
    ASSERT_TRUE(confirmDisplay(host, "out-1", id, t0 + 89s));
    EXPECT_TRUE(trials["out-1"].Confirmed);
    EXPECT_TRUE(checkIn);
    EXPECT_TRUE(confirmDisplay(host, "out-1", id, t0 + 89s));  // again, within the deadline

    // A confirmed trial stays and is neither expired nor reported as pending.
    restoreExpiredDisplays(host, t0 + 200s);
    EXPECT_FALSE(trials["out-1"].Failed);
    // The same request on a confirmed trial gives a plain report, with neither a prompt nor a
    // trial id, although the old deadline has long passed.
    configure(mode(1920, 1080, 60), t0 + 200s, report);
    EXPECT_EQ(report.Message, "");
    EXPECT_EQ(report.TrialID, "");
}

TEST_F(TrialFixture, ConfirmationOfAFailedTrialOrWithAFailedSaveIsRefused) {
    DisplayReport report;
    applyError = "xrandr rejected this mode (Configure crtc 0 failed)";
    configure(mode(1920, 1080, 60), t0, report);
    // A trial that failed while applying still has an id. Knowing that id, and being well before
    // the deadline, is not enough to confirm it.
    const std::string id = trials["out-1"].ID;
    auto st = confirmDisplay(host, "out-1", id, t0 + 1s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kExpired);

    // The failed trial has to be removed first, since it would keep the same request from opening
    // a new one.
    trials.clear();
    applyError.clear();
    width = 1280, height = 720;
    configure(mode(1920, 1080, 60), t0, report);
    // Switched on only now, because opening the trial needs a save that works. When the save
    // fails, the confirmation must not stick in memory either.
    persistFails = true;
    st = confirmDisplay(host, "out-1", trials["out-1"].ID, t0 + 1s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "disk full");
    EXPECT_FALSE(trials["out-1"].Confirmed);
}

TEST_F(TrialFixture, FailedChangesAreRolledBackAndReported) {
    struct Case {
        // First row: apply reports success but the query still reads 1280 x 720. Second row: apply
        // is refused and the rollback works. Third row: both fail, and the message carries both
        // errors.
        std::optional<std::pair<int, int>> driverSize;
        std::string applyError, restoreError, message;
    } cases[] = {
        {std::pair{1280, 720}, "", "",
         "Requested resolution could not be applied: driver reported 1280 \u00d7 720 after the change Previous output mode restored."},
        {std::nullopt, "xrandr rejected this mode (BadMatch)", "",
         "Requested resolution could not be applied: xrandr rejected this mode (BadMatch) Previous output mode restored."},
        {std::nullopt, "xrandr rejected this mode (BadMatch)", "xrandr rejected this mode (BadValue)",
         "Requested resolution could not be applied: xrandr rejected this mode (BadMatch); rollback failed: xrandr rejected "
         "this mode (BadValue)"},
    };
    for (const auto& c : cases) {
        trials.clear();
        width = 1280, height = 720, currentName = "1280x720";
        driverSize = c.driverSize;
        applyError = c.applyError;
        restoreError = c.restoreError;
        DisplayReport report;
        configure(mode(1920, 1080, 60), t0, report);
        EXPECT_EQ(report.Message, c.message);
        EXPECT_EQ(report.TrialID, "");
        EXPECT_TRUE(trials["out-1"].Failed);
        EXPECT_EQ(trials["out-1"].Restored, c.restoreError.empty());
        // Holds in the third row too, because the refused apply never changed the size.
        EXPECT_EQ(report.Width, 1280);
        EXPECT_TRUE(checkIn);
    }
}

TEST_F(TrialFixture, NothingChangesWhenTheModeCannotBeReadOrTheTrialNotSaved) {
    DisplayReport report;
    // Without a captured mode there would be nothing to go back to, so the pass ends before a
    // trial is recorded.
    captureError = "active display mode is missing";
    configure(mode(1920, 1080, 60), t0, report);
    EXPECT_EQ(report.Message, "Could not read the current output mode: active display mode is missing");
    EXPECT_TRUE(trials.empty());

    captureError.clear();
    persistFails = true;
    // The failed capture above was logged too, so the list has to start empty for the exact
    // comparison below.
    events.clear();
    configure(mode(1920, 1080, 60), t0, report);
    EXPECT_EQ(report.Message, "Could not save the resolution recovery settings.");
    EXPECT_TRUE(trials.empty());
    // Capture ran but stop and apply did not: a trial that cannot be saved must not interrupt the
    // player or touch the screen.
    EXPECT_EQ(events, std::vector<std::string>{"capture"});
    EXPECT_EQ(width, 1280);
}

TEST_F(TrialFixture, LeavingTheModeRestoresEvenAConfirmedTrial) {
    DisplayReport report;
    configure(mode(1920, 1080, 60), t0, report);
    ASSERT_TRUE(confirmDisplay(host, "out-1", trials["out-1"].ID, t0 + 10s));
    // Default settings have an empty kind, which no longer asks for a mode. The confirmed trial is
    // undone and dropped from the map.
    Display d = configure(DisplaySettings{}, t0 + 20s, report);
    EXPECT_TRUE(trials.empty());
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(d.Width, 1280);
    EXPECT_EQ(report.Requested, "Automatic");
    EXPECT_EQ(report.Message, "");

    // Another size is a new request: the previous trial goes back first, then a new one opens.
    configure(mode(1920, 1080, 60), t0 + 30s, report);
    // A copy, because the entry under this key is replaced by the next request.
    std::string first = trials["out-1"].ID;
    events.clear();
    configure(mode(1024, 768, 60), t0 + 40s, report);
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(events[0].starts_with("restore "));
    EXPECT_NE(trials["out-1"].ID, first);
    EXPECT_EQ(width, 1024);
    // Since the first trial is undone before the second captures, the way back leads to the
    // original 1280x720 and not to the 1920x1080 in between.
    EXPECT_EQ(trials["out-1"].Previous["Name"], "1280x720");
}

TEST_F(TrialFixture, FailedRestoreKeepsTheTrialForTheNextPass) {
    DisplayReport report;
    configure(mode(1920, 1080, 60), t0, report);
    restoreError = "xrandr rejected this mode (BadMatch)";
    // Dropping the trial here would lose the only record of the previous mode, so it stays until a
    // restore succeeds.
    configure(DisplaySettings{}, t0 + 5s, report);
    EXPECT_EQ(report.Message, "Could not restore previous mode: xrandr rejected this mode (BadMatch)");
    EXPECT_EQ(trials.count("out-1"), 1u);
}

TEST_F(TrialFixture, ConfirmedModeIsAppliedAgainWhenTheScreenComesUpInAnotherSize) {
    DisplayReport report;
    configure(mode(1920, 1080, 60), t0, report);
    ASSERT_TRUE(confirmDisplay(host, "out-1", trials["out-1"].ID, t0 + 10s));
    width = 1280, height = 720, currentName = "1280x720";  // restarted in another mode
    // Long after the deadline the confirmed mode is simply set again; it keeps its confirmation
    // and needs no new one.
    Display d = configure(mode(1920, 1080, 60), t0 + 1h, report);
    EXPECT_EQ(d.Width, 1920);
    EXPECT_TRUE(trials["out-1"].Confirmed);

    // The same restart once more, but now the driver refuses the mode. The trial turns from
    // confirmed to failed, the previous mode is restored, and the message speaks of a saved
    // resolution.
    width = 1280, height = 720, currentName = "1280x720";
    applyError = "xrandr rejected this mode (BadMatch)";
    d = configure(mode(1920, 1080, 60), t0 + 2h, report);
    EXPECT_FALSE(trials["out-1"].Confirmed);
    EXPECT_TRUE(trials["out-1"].Failed);
    EXPECT_EQ(report.Message, "Saved resolution is unavailable: xrandr rejected this mode (BadMatch) Previous output mode restored.");
}

TEST_F(TrialFixture, AnotherScreenOnTheOutputKeepsItsOwnMode) {
    DisplayReport report;
    displayOutput out = output(mode(1920, 1080, 60));
    // The settings belong to a display id other than the one connected. The request is still
    // reported, but no operation runs and no trial opens.
    out.displayIds = {"x11-somewhere-else"};
    Display d = configureDisplay(host, out, t0, screen(), nullptr, report);
    EXPECT_EQ(d.Width, 1280);
    EXPECT_TRUE(trials.empty());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(report.Requested, "mode 1920 \u00d7 1080");
    EXPECT_EQ(report.Message,
              "Connected to a different screen. Using its detected resolution; saved custom settings remain with the original screen.");
}

TEST_F(TrialFixture, RegionOutsideTheScreenIsReported) {
    width = 1920, height = 1080;
    DisplayReport report;
    // Fits a 1920 x 1080 screen: 320 + 1280 = 1600 and 180 + 720 = 900. The second region ends at
    // 2080 and 1120, past both edges.
    configure(region(320, 180, 1280, 720), t0, report);
    EXPECT_EQ(report.Message, "");
    EXPECT_EQ(report.Requested, "region 1280 \u00d7 720");
    configure(region(800, 400, 1280, 720), t0, report);
    EXPECT_EQ(report.Message, "Content area is outside the current output. Using the whole screen; check its width, height and position.");
}

// The key is the same for equal requests and changes with the connector or with the refresh alone,
// so 60 and 59.94 count as different requests.
TEST(DisplaySettingKey, NamesOneRequestOnOneDisplay) {
    auto a = displaySettingKey("x11-port-HDMI-1", mode(1920, 1080, 60));
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a, displaySettingKey("x11-port-HDMI-1", mode(1920, 1080, 60)));
    EXPECT_NE(a, displaySettingKey("x11-port-HDMI-2", mode(1920, 1080, 60)));
    EXPECT_NE(a, displaySettingKey("x11-port-HDMI-1", mode(1920, 1080, 59.94)));
}

// The real operations against the fake tool: the saved mode travels through the trial record.
using TrialWithTool = FakeXrandrTest;

TEST_F(TrialWithTool, ExpiredTrialPutsTheToolsModeBack) {
    // Drops any replaced operations, so that capture, apply and restore really run the tool.
    seams().displayOps.reset();
    writeState({{"outputs", {output("HDMI-1", "1280x720")}}});
    std::map<std::string, DisplayTrial> trials;
    auto listed = displays();
    ASSERT_TRUE(listed);
    std::vector<Display> current = *listed;
    // Works on the local map and list, with a save that succeeds and no check-in callback. The
    // pass below gets no stop callback either, though it does change the mode.
    displayTrialHost host{trials, current, [] { return ok(); }, nullptr};
    displayOutput out{"out-1", {current[0].ID}, mode(1920, 1080, 60), "", 0};

    DisplayReport report;
    Display d = configureDisplay(host, out, clock, current[0], nullptr, report);
    EXPECT_EQ(d.Width, 1920);
    EXPECT_EQ(report.Message, "Check the physical screen, then choose Keep resolution within 90 seconds.");
    EXPECT_EQ(state()["outputs"][0]["mode"], "1920x1080");

    restoreExpiredDisplays(host, clock + 90s);
    EXPECT_TRUE(trials["out-1"].Restored);
    EXPECT_EQ(state()["outputs"][0]["mode"], "1280x720");
    // The rollback ends with a new listing, which also replaces the contents of current; the width
    // checked below comes from there.
    EXPECT_EQ(callArgs().back(), (std::vector<std::string>{"--current", "--props"}));
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].Width, 1280);
}

}  // namespace
}  // namespace velkor
