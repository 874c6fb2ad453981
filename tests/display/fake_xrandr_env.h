// Runs the display code against tests/fakes/fake_xrandr with a private state directory, and a
// clock the test drives.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_store.h"
#include "base/json_record.h"
#include "base/seams.h"
#include "display/displays.h"
#include "test_dir.h"

namespace velkor {

// A file that cannot be opened gives an empty string, so a mistyped fixture name shows up as a
// failed comparison in the test, not as an error here.
inline std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(VELKOR_SOURCE_DIR) + "/tests/fixtures/xrandr/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class FakeXrandrTest : public ::testing::Test {
protected:
    TestDir dir;
    TimePoint clock = fromUnixMillis(1'800'000'000'000);

    // The variable must be set before the fake is first started, because a child process inherits
    // the environment as it stands at launch. The clock seam reads the member on each call, so a
    // test moves time by assigning to clock.
    void SetUp() override {
        setenv("VELKOR_FAKE_XRANDR_DIR", dir.path.c_str(), 1);
        seams().xrandrPath = std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/fake_xrandr";
        resetDisplayDiscoveryForTest();
        seams().clock = [this] { return clock; };
    }
    // The clock seam holds a lambda that captured this fixture, so it has to go before the fixture
    // is destroyed.
    void TearDown() override {
        seams().clock = nullptr;
        seams().xrandrPath = "";
        resetDisplayDiscoveryForTest();
        unsetenv("VELKOR_FAKE_XRANDR_DIR");
    }

    // An output entry of the fake's state.
    static json output(const std::string& name, const std::string& mode, int x = 0, const std::string& rotation = "normal") {
        json modes = json::array({
            {{"name", "1920x1080"}, {"width", 1920}, {"height", 1080}, {"rates", {"60.00", "50.00"}}, {"preferred", "60.00"}},
            {{"name", "1280x720"}, {"width", 1280}, {"height", 720}, {"rates", {"60.00", "50.00"}}},
        });
        json o = {{"name", name}, {"connected", true}, {"modes", modes}, {"rotation", rotation}, {"x", x}, {"y", 0}};
        // An empty mode name becomes JSON null, which describes an output that is connected but
        // shows nothing.
        o["mode"] = mode.empty() ? json(nullptr) : json(mode);
        o["rate"] = "60.00";
        return o;
    }

    void writeState(const json& state) { ASSERT_TRUE(atomicWrite(dir.path + "/state.json", state.dump())); }
    json state() { return readJSONValue(dir.path + "/state.json").value_or(json()); }

    // Every run of the fake: its arguments and the LC_ALL it saw.
    std::vector<json> calls() {
        // The log grows through the whole test and writeState does not clear it, so tests that run
        // the tool several times look at the last entries. Without a log the list is empty.
        std::vector<json> out;
        std::ifstream in(dir.path + "/calls.log");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    std::vector<std::vector<std::string>> callArgs() {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : calls()) out.push_back(c["args"].get<std::vector<std::string>>());
        return out;
    }
};

}  // namespace velkor
