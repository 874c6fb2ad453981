// TV control as the dashboard sees it: the built player, with a fake cec-client bound over
// /usr/bin/cec-client (one adapter, a TV on), reports CEC in its check-ins and carries out the
// three CEC commands, a hanging client among them, one at a time on the bus.
#include <gtest/gtest.h>

#include <mutex>

#include "e2e_support.h"

namespace velkor {
namespace {

using namespace e2e;

const std::string kPort = "/dev/ttyACM0";
const std::string kAdapter = "0b57b8d7de6a8da2";  // first 16 hex digits of sha256("/dev/ttyACM0")

struct CECFlow : ::testing::Test {
    devbackend::TestBackend backend;
    PlayerRun run;
    std::string cecDir;
    std::mutex mu;
    std::vector<json> checkIns;             // the cec value of every check-in body
    std::map<std::string, json> reports;    // command id -> final-state report
    json commands = json::array();
    bool delivered = false;

    void SetUp() override {
        cecDir = run.dir.path + "/cec";
        ASSERT_TRUE(makeDirs(cecDir));
        json scenario = {{"fixtures", std::string(VELKOR_SOURCE_DIR) + "/tests/fixtures/cec"},
                         {"adapters", json::array({kPort})},
                         {"tv", "standby"},
                         {"hang", "standby 0"}};
        ASSERT_TRUE(atomicWrite(cecDir + "/state.json", scenario.dump()));
        backend.on("POST", "/api/device/check-in", [this](const httplib::Request& req, httplib::Response& res) {
            json body = json::parse(req.body, nullptr, false);
            std::lock_guard lock(mu);
            checkIns.push_back(body.is_object() ? body["cec"] : json());
            json list = delivered ? json::array() : commands;
            delivered = true;
            devbackend::replyJSON(res, 200, {{"commands", list}, {"acceptedIncidentIds", json::array()}, {"desiredRevision", ""}});
        });
        backend.onPrefix("POST", "/api/device/commands/", [this](const httplib::Request& req, httplib::Response& res) {
            json body = json::parse(req.body, nullptr, false);
            const std::string id = req.path.substr(std::string("/api/device/commands/").size());
            std::lock_guard lock(mu);
            if (body.value("state", "") != "started" && !reports.count(id)) reports[id] = body;
            devbackend::replyJSON(res, 200, json::object());
        });
    }

    void command(const std::string& id, const std::string& action, const std::string& adapter) {
        int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        commands.push_back({{"id", id}, {"action", action}, {"payload", {{"adapterId", adapter}}}, {"expiresAt", nowMs + 600000}});
    }
    std::vector<json> fakeRuns() {
        std::vector<json> out;
        std::ifstream f(cecDir + "/calls.log");
        for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
        return out;
    }
};

TEST_F(CECFlow, CheckInsCarryTheReportAndCommandsTakeTurnsOnTheBus) {
    command("cec-1", "cec_scan", "");
    command("cec-2", "cec_wake", kAdapter);
    command("cec-3", "cec_standby", kAdapter);  // the fake never answers this one
    run.writeConfig(backend.origin(), "dev-cec");
    const auto started = std::chrono::steady_clock::now();
    run.start({"--bind", std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/fake_cec_client=/usr/bin/cec-client", "--trust",
               devbackend::testCA().caFile},
              {"VELKOR_FAKE_CEC_DIR=" + cecDir});

    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(mu);
            return reports.size() == 3;
        },
        90s, 250ms))
        << run.output();
    const auto reported = std::chrono::steady_clock::now() - started;
    size_t checkInsBefore = 0;
    {
        std::lock_guard lock(mu);
        checkInsBefore = checkIns.size();
        // The first check-in of the run goes out before any scan has ended.
        ASSERT_FALSE(checkIns.empty());
        EXPECT_EQ(checkIns[0].dump(), R"({"adapters":[],"capturedAt":0,"message":"","state":"","version":0})");
        EXPECT_EQ(reports["cec-1"]["state"], "succeeded");
        EXPECT_EQ(reports["cec-1"]["result"], "CEC interface found. Choose Check TV to query a connection.");
        EXPECT_EQ(reports["cec-2"]["state"], "succeeded");
        EXPECT_EQ(reports["cec-2"]["result"], "CEC request sent. The physical TV power change is unconfirmed.");
        EXPECT_EQ(reports["cec-3"]["state"], "failed");
        EXPECT_EQ(reports["cec-3"]["result"], "CEC request timed out; TV power is unconfirmed");
    }
    // The hanging client was ended at the 25 s limit, and nothing of it is left.
    EXPECT_GE(reported, 25s);
    for (pid_t child : childrenOf(run.process.pid()))
        for (const auto& arg : commandLine(child)) EXPECT_EQ(arg.find("cec-client"), std::string::npos) << arg;

    // Every run of cec-client had the bus to itself: none began before the one before it ended.
    auto runs = fakeRuns();
    ASSERT_GE(runs.size(), 4u);  // listings, and the wake; the hanging standby left no line
    std::sort(runs.begin(), runs.end(), [](const json& a, const json& b) { return a["start"] < b["start"]; });
    for (size_t i = 1; i < runs.size(); i++) EXPECT_GE(runs[i]["start"].get<double>(), runs[i - 1]["end"].get<double>());
    for (const auto& r : runs) EXPECT_EQ(r["LC_ALL"], "C");

    // The next check-in carries the scanned adapter with the outcome of the last request on it.
    json cec;
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(mu);
            if (checkIns.size() <= checkInsBefore) return false;
            cec = checkIns.back();
            return true;
        },
        45s, 250ms))
        << cec.dump();
    EXPECT_EQ(cec["state"], "ready");
    EXPECT_EQ(cec["message"], "CEC interface found. Choose Check TV to query a connection.");
    const json& adapter = cec["adapters"][0];
    EXPECT_EQ(adapter["id"], kAdapter);
    EXPECT_EQ(adapter["port"], kPort);
    EXPECT_EQ(adapter["tv"], false);
    EXPECT_EQ(adapter["power"], "unknown");
    // Which request on the adapter came last: the hanging standby shows in the fake's log as a
    // gap of 25 s between two runs (or at the end), the wake as its "on 0" run.
    size_t wake = runs.size(), gap = runs.size();
    for (size_t i = 0; i < runs.size(); i++) {
        if (runs[i]["input"] == "on 0\n") wake = i;
        if (i > 0 && runs[i]["start"].get<double>() - runs[i - 1]["end"].get<double>() > 20) gap = i;
    }
    ASSERT_LT(wake, runs.size());
    EXPECT_EQ(adapter["message"], wake < gap ? "CEC request timed out; TV power is unconfirmed"
                                             : "Power request sent. Check the TV to confirm its reported state.");
}

}  // namespace
}  // namespace velkor
