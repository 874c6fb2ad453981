// HDMI-CEC: the parsers against recorded cec-client output, and the report and the three
// actions against a fake cec-client (tests/fakes/fake_cec_client) that replays those outputs.
#include "tv/cec.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/seams.h"
#include "test_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

const std::string kFixtures = std::string(VELKOR_SOURCE_DIR) + "/tests/fixtures/cec";
const std::string kAdapterPort = "/dev/ttyACM0";
const std::string kAdapterID = "0b57b8d7de6a8da2";  // sha256("/dev/ttyACM0"), first 16 digits

std::string fixture(const std::string& name) {
    std::ifstream f(kFixtures + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Reduces adapters to their ports, in order, so a whole parse result can be compared with a plain
// list.
std::vector<std::string> ports(const std::vector<CECAdapter>& adapters) {
    std::vector<std::string> out;
    for (const auto& a : adapters) out.push_back(a.Port);
    return out;
}

// Builds a listing in the layout of the recorded ones for cases that have no recording, such as
// duplicates or over-long ports.
std::string listingOf(const std::vector<std::string>& ports) {
    std::string out = "Found devices: " + std::to_string(ports.size()) + "\n";
    for (const auto& p : ports) out += "\ndevice:              1\ncom port:            " + p + "\ntype:                Pulse-Eight\n";
    return out;
}

// A port counts only if "com port:" begins its line. It is trimmed, limited to 200 characters,
// kept once, and dropped if empty, if it holds a NUL or if it starts with a dash, because it later
// becomes an argument of cec-client. At most 8 adapters are kept.
TEST(CECParse, AdaptersOfAListing) {
    std::vector<std::string> ten;
    for (int i = 0; i < 10; i++) ten.push_back("/dev/ttyACM" + std::to_string(i));
    const std::string long200(200, 'p'), long201(201, 'p');
    // The NUL row gives its length explicitly: 16 characters, the NUL, "ec" and the line end make
    // 20. Built from the literal alone, the string would stop at the NUL and test something else.
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> want;
    } cases[] = {
        {"recorded: no adapter", fixture("list-none.txt"), {}},
        {"recorded: one adapter", fixture("list-one.txt"), {kAdapterPort}},
        {"recorded: two adapters", fixture("list-two.txt"), {kAdapterPort, "/dev/cec0"}},
        {"same port twice", listingOf({kAdapterPort, kAdapterPort}), {kAdapterPort}},
        {"port of 200 characters", listingOf({long200}), {long200}},
        {"port of 201 characters", listingOf({long201}), {}},
        {"port that looks like an option", listingOf({"-l"}), {}},
        {"ten ports: the first 8", listingOf(ten), {ten.begin(), ten.begin() + 8}},
        {"white space around the port", "com port: \t /dev/cec1 \t\r\n", {"/dev/cec1"}},
        {"NUL in the port", std::string("com port: /dev/c\0ec\n", 20), {}},
        {"not at the start of a line", "  com port: /dev/cec1\nxcom port: /dev/cec2\n", {}},
        {"only white space after the colon", "com port: \t \t", {}},
        {"a port named RPI", "com port: RPI\n", {"RPI"}},
        {"no output", "", {}},
    };
    for (const auto& c : cases) {
        auto adapters = parseCECAdapters(c.output);
        EXPECT_EQ(ports(adapters), c.want) << c.name;
        // A listing says nothing about the TV, so each parsed adapter has to start as unchecked,
        // with unknown power and a zero check time.
        for (const auto& a : adapters) {
            EXPECT_EQ(a.ID, cecAdapterID(a.Port)) << c.name;
            EXPECT_FALSE(a.TV) << c.name;
            EXPECT_EQ(a.Power, "unknown") << c.name;
            EXPECT_EQ(a.CheckedAt, 0) << c.name;
            EXPECT_EQ(a.Message, "") << c.name;
        }
    }
}

TEST(CECParse, AnAdapterIDIsStableAndSixteenHexDigits) {
    EXPECT_EQ(cecAdapterID(kAdapterPort), kAdapterID);
    // Ties the parser to the same ID function. Commands name an adapter by this ID, so a different
    // derivation in the parser would leave them without a match.
    EXPECT_EQ(cecAdapterID(kAdapterPort), parseCECAdapters(fixture("list-one.txt")).at(0).ID);
    EXPECT_NE(cecAdapterID("/dev/cec0"), kAdapterID);
}

// The TV counts as present only if a line starts with "device #0", and its power is looked for
// within that device's section, so the "on" of device #1 is not taken for the TV's. "In Transition
// From On To Standby" contains all three words and must still read as transitioning, whatever its
// case.
TEST(CECParse, TheTVOfAScan) {
    const std::string silent = "TV did not respond. Check CEC settings and the HDMI connection.";
    const std::string answered = "TV responded. Test wake and standby on this combination.";
    struct Case {
        const char* name;
        std::string output;
        bool tv;
        std::string power, message;
    } cases[] = {
        {"recorded: TV on", fixture("scan-tv-on.txt"), true, "on", answered},
        {"recorded: TV in standby", fixture("scan-tv-standby.txt"), true, "standby", answered},
        {"recorded: TV waking up", fixture("scan-tv-transition.txt"), true, "transitioning", answered},
        {"recorded: no TV on the bus", fixture("scan-no-tv.txt"), false, "unknown", silent},
        {"recorded: the adapter did not open", fixture("open-failed.txt"), false, "unknown", silent},
        {"going to standby, in capitals", "device #0: TV\npower status:  In Transition From On To Standby\n", true,
         "transitioning", answered},
        {"a state CEC does not name", "device #0: TV\npower status:  unknown\n", true, "unknown", answered},
        {"TV without a power line; the next device has one",
         "device #0: TV\nvendor: LG\n\ndevice #1: Recorder 1\npower status:  on\n", true, "unknown", answered},
        {"device #0 not at the start of a line", "  xdevice #0: TV\npower status: on\n", false, "unknown", silent},
        {"TV last in the output, no line end", "device #0: TV\npower status:  standby", true, "standby", answered},
    };
    // Every field the parser must set starts with a stale value (TV present, power on, time 1, an
    // old message), so a field left untouched shows up. ID and Port must come through unchanged.
    CECAdapter given{.ID = kAdapterID, .Port = kAdapterPort, .TV = true, .Power = "on", .CheckedAt = 1, .Message = "old"};
    for (const auto& c : cases) {
        // Taken before the parse as a lower bound, because the parser stamps CheckedAt from the
        // clock itself.
        const int64_t before = nowMillis();
        CECAdapter a = parseCECTV(c.output, given);
        EXPECT_EQ(a.TV, c.tv) << c.name;
        EXPECT_EQ(a.Power, c.power) << c.name;
        EXPECT_EQ(a.Message, c.message) << c.name;
        EXPECT_GE(a.CheckedAt, before) << c.name;
        EXPECT_EQ(a.ID, kAdapterID) << c.name;
        EXPECT_EQ(a.Port, kAdapterPort) << c.name;
    }
}

// An adapter's checkedAt and message are left out while zero or empty, whereas tv is written even
// when false and adapters even when empty.
TEST(CECReportJSON, KeysAndOmittedFields) {
    CECReport r{.Version = 1, .State = "ready", .Message = "m", .Adapters = {{.ID = "a", .Port = "p", .Power = "unknown"}},
                .CapturedAt = 5};
    EXPECT_EQ(encodeCompact(toJSON(r)),
              R"({"version":1,"state":"ready","message":"m","adapters":[{"id":"a","port":"p","tv":false,"power":"unknown"}],"capturedAt":5})");
    EXPECT_EQ(encodeCompact(toJSON(CECReport{})), R"({"version":0,"state":"","message":"","adapters":[],"capturedAt":0})");
    // With both optional fields filled in, the round trip shows that they are written and read
    // back under matching keys.
    r.Adapters[0].CheckedAt = 7;
    r.Adapters[0].Message = "x";
    CECReport back;
    ASSERT_TRUE(fromJSON(json::parse(encodeCompact(toJSON(r))), back));
    EXPECT_EQ(back.Adapters.at(0).CheckedAt, 7);
    EXPECT_EQ(back.Adapters.at(0).Message, "x");
    EXPECT_EQ(back.CapturedAt, 5);
}

// One run of the fake as its calls.log records it.
struct fakeCall {
    std::vector<std::string> args;
    std::string input, lcAll;
    // Start and end of the run as the fake logged them, which lets a test prove that two runs did
    // not overlap.
    double start = 0, end = 0;
};

// The fake cec-client in place of the real one, with its scenario in a directory of the test.
class CECTest : public ::testing::Test {
public:
    TestDir dir;
    // The default scenario is one adapter and a TV that is on. A test that changes it has to call
    // write() before the next run, since the fake sees only the file.
    json scenario = {{"adapters", json::array({kAdapterPort})}, {"tv", "on"}};

    void SetUp() override {
        // The cached report outlives a single test, so it is cleared on both sides of each one; a
        // leftover would show up as a scan already made.
        clearCEC();
        seams().cecClientPath = std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/fake_cec_client";
        // Short enough that a scenario that hangs ends in 1.5 s, yet longer than the sleeps of 0.2
        // s and 0.6 s used below.
        seams().cecLimit = 1500ms;
        // The fake runs as a child process and learns its directory from the inherited
        // environment.
        setenv("VELKOR_FAKE_CEC_DIR", dir.path.c_str(), 1);
        write();
    }
    void TearDown() override {
        clearCEC();
        // One test installs a clock that refers to a local variable of its body, so the seams must
        // not carry over into the next test.
        resetSeams();
        unsetenv("VELKOR_FAKE_CEC_DIR");
    }
    void write() {
        scenario["fixtures"] = kFixtures;
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a run can start.
        std::ofstream(dir.path + "/state.json") << scenario.dump();
    }
    // Reads one JSON object per finished run, in the order the lines were logged. If no run has
    // finished there is no log, and the result is empty.
    std::vector<fakeCall> calls() {
        std::vector<fakeCall> out;
        std::ifstream f(dir.path + "/calls.log");
        for (std::string line; std::getline(f, line);) {
            json j = json::parse(line);
            out.push_back({j["args"].get<std::vector<std::string>>(), j["input"], j["LC_ALL"].is_null() ? "" : j["LC_ALL"],
                           j["start"], j["end"]});
        }
        return out;
    }
    Command command(const std::string& action, const std::string& adapterId = kAdapterID) {
        // Expiry lies a minute ahead, so that a slow machine does not turn an ordinary case into
        // an expired one.
        return Command{.id = "c1", .action = action, .payload = {.adapterId = adapterId}, .expiresAt = nowMillis() + 60000};
    }
    CECAdapter cachedAdapter() {
        // Goes through the cached report rather than an action's return value, so the tests see
        // what the action stored for later readers.
        auto report = cecDiagnostics(dir.path);
        for (const auto& a : report.Adapters)
            if (a.ID == kAdapterID) return a;
        ADD_FAILURE() << "adapter not in the cached report";
        return {};
    }
    // Waits for the background scan that cecDiagnostics started (the report's version turns 1).
    CECReport awaitScan() {
        // Polls up to 200 times at 25 ms, about 5 s in all, because the scan runs in the
        // background. Version 0 is the report from before the first scan.
        for (int i = 0; i < 200; i++) {
            auto r = cecDiagnostics(dir.path);
            if (r.Version == 1) return r;
            std::this_thread::sleep_for(25ms);
        }
        ADD_FAILURE() << "no scan ended";
        return {};
    }
};

TEST_F(CECTest, TheReportBeforeAndAfterTheFirstScanAndEveryFiveMinutes) {
    TimePoint t = now();
    // The test moves this clock by hand, so the five-minute interval passes without waiting.
    seams().clock = [&] { return t; };
    const CECReport first = cecDiagnostics(dir.path);
    // The first call returns at once with the empty report and leaves the listing to the
    // background.
    EXPECT_EQ(encodeCompact(toJSON(first)), R"({"version":0,"state":"","message":"","adapters":[],"capturedAt":0})");

    const CECReport scanned = awaitScan();
    EXPECT_EQ(scanned.State, "ready");
    EXPECT_EQ(scanned.Message, "CEC interface found. Choose Check TV to query a connection.");
    ASSERT_EQ(scanned.Adapters.size(), 1u);
    EXPECT_EQ(scanned.Adapters[0].ID, kAdapterID);
    EXPECT_EQ(scanned.CapturedAt, unixMillis(t));
    auto runs = calls();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, std::vector<std::string>{"-l"});
    EXPECT_EQ(runs[0].lcAll, "C");

    t += 299s;  // not yet: the last scan ended less than 300 s ago
    (void)cecDiagnostics(dir.path);
    // A scan that should not happen can only be waited for: 300 ms gives a wrongly started one
    // time to reach the log.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls().size(), 1u);
    // 299 s + 1 s makes exactly 300 s, so the interval itself already counts as elapsed.
    t += 1s;
    (void)cecDiagnostics(dir.path);
    for (int i = 0; i < 100 && calls().size() < 2; i++) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(CECTest, ReportStates) {
    struct Case {
        const char* name;
        std::function<void(CECTest&)> arrange;
        std::string state, message;
        size_t adapters;
    } cases[] = {
        {"one adapter", [](CECTest&) {}, "ready", "CEC interface found. Choose Check TV to query a connection.", 1},
        {"no adapter",
         [](CECTest& t) { t.scenario["adapters"] = json::array(); },
         "unavailable", "No CEC adapter found. HDMI video alone does not establish CEC support.", 0},
        {"cec-client not installed",
         [](CECTest& t) { seams().cecClientPath = t.dir.path + "/no-cec-client"; },
         "unavailable", "CEC tools are not installed. Install the current player package with CEC support.", 0},
        {"listing hangs",
         [](CECTest& t) { t.scenario["hang"] = true; },
         "error", "CEC request timed out; TV power is unconfirmed", 0},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty cache, the default scenario and the fake's path, because
        // the rows before it may have changed all three.
        clearCEC();
        scenario = {{"adapters", json::array({kAdapterPort})}, {"tv", "on"}};
        seams().cecClientPath = std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/fake_cec_client";
        // Runs before write(), since some rows edit the scenario, and after the defaults are set,
        // since one row replaces the client's path.
        c.arrange(*this);
        write();
        CECReport r = refreshCEC(dir.path, Context());
        // Version is 1 even when the scan failed: it says that a scan has ended, not that it found
        // anything.
        EXPECT_EQ(r.Version, 1) << c.name;
        EXPECT_EQ(r.State, c.state) << c.name;
        EXPECT_EQ(r.Message, c.message) << c.name;
        EXPECT_EQ(r.Adapters.size(), c.adapters) << c.name;
        // The report returned and the one cached must be the same, failures included.
        EXPECT_EQ(encodeCompact(toJSON(cecDiagnostics(dir.path))), encodeCompact(toJSON(r))) << c.name;
    }
}

TEST_F(CECTest, EachActionForEachTVState) {
    const std::string sent = "CEC request sent. The physical TV power change is unconfirmed.";
    const std::string powerSent = "Power request sent. Check the TV to confirm its reported state.";
    const std::string answered = "TV responded. Test wake and standby on this combination.";
    const std::string silent = "TV did not respond. Check CEC settings and the HDMI connection.";
    struct Case {
        std::string tv, action, input;
        std::string text;  // the command's success text
        bool adapterTV;
        std::string power, message;
    } cases[] = {
        {"on", "cec_scan", "scan\n", answered, true, "on", answered},
        {"standby", "cec_scan", "scan\n", answered, true, "standby", answered},
        {"transition", "cec_scan", "scan\n", answered, true, "transitioning", answered},
        {"absent", "cec_scan", "scan\n", silent, false, "unknown", silent},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Adds 4 x 2 = 8 cases to the 4 scans. Wake and standby expect the same outcome for each TV
    // state, even absent, because sending a request proves nothing about the TV; power therefore
    // stays unknown.
    for (std::string tv : {"on", "standby", "transition", "absent"}) {
        all.push_back({tv, "cec_wake", "on 0\n", sent, false, "unknown", powerSent});
        all.push_back({tv, "cec_standby", "standby 0\n", sent, false, "unknown", powerSent});
    }
    for (const auto& c : all) {
        const std::string name = c.action + " with the TV " + c.tv;
        clearCEC();
        // Dropping the log makes the run count below belong to this case alone.
        std::filesystem::remove(dir.path + "/calls.log");
        scenario["tv"] = c.tv;
        write();
        auto text = performCEC(dir.path, command(c.action), Context());
        ASSERT_TRUE(text) << name << ": " << text.error().message;
        EXPECT_EQ(*text, c.text) << name;
        CECAdapter a = cachedAdapter();
        EXPECT_EQ(a.TV, c.adapterTV) << name;
        EXPECT_EQ(a.Power, c.power) << name;
        EXPECT_EQ(a.Message, c.message) << name;
        EXPECT_GT(a.CheckedAt, 0) << name;
        auto runs = calls();
        ASSERT_EQ(runs.size(), 2u) << name;  // a fresh listing, then the request
        EXPECT_EQ(runs[0].args, std::vector<std::string>{"-l"}) << name;
        // Wake, standby and scan share one argument list. What differs is the request, which
        // reaches the client on its standard input.
        EXPECT_EQ(runs[1].args, (std::vector<std::string>{"-s", "-d", "1", "-t", "p", "-o", "velkor", kAdapterPort})) << name;
        EXPECT_EQ(runs[1].input, c.input) << name;
    }
}

// The run counts show how far each command got: 0 means it was refused, or its listing killed,
// before a run finished; 1 means the listing finished but no request did; 2 means the request ran
// and the client reported an error.
TEST_F(CECTest, ActionFailures) {
    struct Case {
        const char* name;
        std::function<void(CECTest&, Command&)> arrange;
        std::string error;
        size_t runs;         // cec-client runs made
        std::string stored;  // the cached adapter's message afterwards ("-": no adapter checked)
    } cases[] = {
        {"expired before it began", [](CECTest&, Command& c) { c.expiresAt = nowMillis(); },
         "CEC command expired before execution", 0, "-"},
        {"expired during the scan",
         [](CECTest& t, Command& c) {
             // The listing takes 0.6 s and the command expires after 0.3 s, so it is still valid
             // at the start and expired once the adapter is known. Expiry must be checked again
             // there, or a late request would reach the TV.
             t.scenario["sleep"] = 0.6;
             c.expiresAt = nowMillis() + 300;
         },
         "CEC command expired before execution", 1, "-"},
        {"adapter unplugged", [](CECTest& t, Command&) { t.scenario["adapters"] = json::array({"/dev/cec0"}); },
         "CEC adapter is no longer available; check the connection again", 1, "-"},
        {"unknown action", [](CECTest&, Command& c) { c.action = "cec_mute"; }, "unsupported CEC action", 1, "-"},
        {"request hangs", [](CECTest& t, Command&) { t.scenario["hang"] = "on 0"; },
         "CEC request timed out; TV power is unconfirmed", 1, "CEC request timed out; TV power is unconfirmed"},
        {"adapter reports an error", [](CECTest& t, Command&) { t.scenario["transmitError"] = true; },
         "CEC reported an error; the TV may not have received the request", 2,
         "CEC reported an error; the TV may not have received the request"},
        {"listing fails: scan of the bus fails too", [](CECTest& t, Command& c) {
             // Here the listing itself hangs, whereas "on 0" above stalls only the wake request.
             // An empty adapter ID makes the scan cover the bus, so no adapter is left to store
             // the message on.
             t.scenario["hang"] = true;
             c.payload.adapterId = "";
             c.action = "cec_scan";
         },
         "CEC request timed out; TV power is unconfirmed", 0, "-"},
    };
    for (const auto& c : cases) {
        clearCEC();
        std::filesystem::remove(dir.path + "/calls.log");
        scenario = {{"adapters", json::array({kAdapterPort})}, {"tv", "on"}};
        Command cmd = command("cec_wake");
        // The row adjusts a valid wake command, so it needs to spell out only what makes it fail.
        c.arrange(*this, cmd);
        write();
        const auto started = std::chrono::steady_clock::now();
        auto text = performCEC(dir.path, cmd, Context());
        // The text after << is evaluated only if the assertion fails, which is when text does hold
        // a value to print.
        ASSERT_FALSE(text) << c.name << " succeeded with " << *text;
        EXPECT_EQ(text.error().message, c.error) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;  // a hang ends at the 1.5 s limit
        EXPECT_EQ(calls().size(), c.runs) << c.name;  // a killed run writes no line
        // The lookup is skipped for "-" rows because cachedAdapter() itself fails the test when
        // the adapter is not in the report, as after it was unplugged.
        if (c.stored != "-") {
            EXPECT_EQ(cachedAdapter().Message, c.stored) << c.name;
        }
    }
}

TEST_F(CECTest, AScanOfTheBusAnswersWithTheReportMessage) {
    // With no adapter ID, cec_scan refreshes the listing and answers with the report's message
    // instead of querying a TV.
    auto text = performCEC(dir.path, command("cec_scan", ""), Context());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "CEC interface found. Choose Check TV to query a connection.");
    scenario["adapters"] = json::array();
    write();
    text = performCEC(dir.path, command("cec_scan", ""), Context());
    // Finding no adapter is still a successful scan; the command fails only when the listing does,
    // as in the table above.
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "No CEC adapter found. HDMI video alone does not establish CEC support.");
    EXPECT_EQ(cecDiagnostics(dir.path).State, "unavailable");
}

TEST_F(CECTest, ACheckOutlivesLaterScansUntilTheAdapterGoes) {
    // Stores a check result, power "on", which a plain listing cannot supply. Seeing it after the
    // refresh shows that a new listing takes over earlier results for adapters still present.
    ASSERT_TRUE(performCEC(dir.path, command("cec_scan"), Context()));
    (void)refreshCEC(dir.path, Context());
    EXPECT_EQ(cachedAdapter().Power, "on");
    EXPECT_TRUE(cachedAdapter().TV);

    // One listing without the adapter is enough to forget its result, so an adapter that returns
    // later is not shown with an old power state.
    scenario["adapters"] = json::array();
    write();
    (void)refreshCEC(dir.path, Context());
    scenario["adapters"] = json::array({kAdapterPort});
    write();
    (void)refreshCEC(dir.path, Context());
    EXPECT_EQ(cachedAdapter().Power, "unknown");  // back as a new adapter, never checked
    EXPECT_EQ(cachedAdapter().CheckedAt, 0);
}

TEST_F(CECTest, TwoActionsAndABackgroundScanTakeTurnsOnTheBus) {
    // Each run lasts 0.2 s, which makes an overlap likely to show if the runs were not serialized.
    scenario["sleep"] = 0.2;
    write();
    (void)cecDiagnostics(dir.path);  // the first background scan
    // Sized before the threads start, so each writes its own element and the vector does not
    // reallocate under them.
    std::vector<Result<std::string>> results(2, fail("not run"));
    std::jthread wake([&] { results[0] = performCEC(dir.path, command("cec_wake"), Context()); });
    std::jthread standby([&] { results[1] = performCEC(dir.path, command("cec_standby"), Context()); });
    // Both threads have to finish before results is read below.
    wake.join();
    standby.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, "CEC request sent. The physical TV power change is unconfirmed.");
    }
    // Joining covers only the two actions. The background listing may end later, so the log is
    // polled for up to about 5 s.
    for (int i = 0; i < 200 && calls().size() < 5; i++) std::this_thread::sleep_for(25ms);
    auto runs = calls();
    ASSERT_EQ(runs.size(), 5u);  // the background listing, and a listing plus a request per action
    // Sorted by start time because the log order need not be the start order. After that,
    // comparing neighbours is enough: each run must start no earlier than the one before it ended.
    std::sort(runs.begin(), runs.end(), [](const fakeCall& a, const fakeCall& b) { return a.start < b.start; });
    for (size_t i = 1; i < runs.size(); i++) EXPECT_GE(runs[i].start, runs[i - 1].end) << "run " << i << " overlapped";
}

TEST_F(CECTest, OutputBeyond32KiBIsCutWithoutFailingTheRun) {
    // The 40,000 characters of noise exceed the limit of 32,768 and come before the answer, so the
    // cut removes the TV's reply.
    scenario["noise"] = 40000;
    scenario["tv"] = "standby";
    write();
    cecRun run = runCEC(dir.path, kAdapterPort, "scan\n", Context());
    // Reaching the limit must not count as a failure: the rest is dropped and the run still ends
    // with its own exit status.
    EXPECT_TRUE(run.status);
    EXPECT_EQ(run.output.size(), kCECOutputLimit);
    EXPECT_EQ(run.output.find("device #0"), std::string::npos);  // the answer came after the cut
}

// The real cec-client of cec-utils, on a machine without a CEC adapter.
TEST(CECRealClient, NoAdapterAndAPortThatDoesNotOpen) {
    ASSERT_EQ(access("/usr/bin/cec-client", X_OK), 0) << "scripts/bootstrap installs cec-utils";
    // This test does not use the fixture, so it clears the shared cache itself, here and at the
    // end.
    clearCEC();
    CECReport r = refreshCEC("/tmp", Context());
    EXPECT_EQ(r.State, "unavailable");
    EXPECT_EQ(r.Message, "No CEC adapter found. HDMI video alone does not establish CEC support.");
    // About 11 s of retries, then exit status 1 after "ERROR:" lines: the exit status decides.
    cecRun run = runCEC("/tmp", "/dev/velkor-no-such-adapter", "scan\n", Context());
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().message,
              "CEC client could not open the adapter; check its connection, driver and access permissions");
    // The output is returned along with the failed status, so the client's own words remain
    // available to the caller.
    EXPECT_NE(run.output.find("could not open a connection"), std::string::npos);
    clearCEC();
}

}  // namespace
}  // namespace velkor
