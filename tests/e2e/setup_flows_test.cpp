// The setup flows the setup application starts: -enroll-stdin and -pair-connect /
// -repair-connect, run as the built executable against the test backend.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_store.h"
#include "base/json_record.h"
#include "base/process.h"
#include "test_backend.h"
#include "test_dir.h"
#include "base64url.h"

namespace velkor {
namespace {

// Runs the built executable as a child process and judges it by its exit status, its output, the
// JSON files it leaves under a temporary root and the number of requests the test backend
// received. Handlers are registered before the first launch, and later launches in a test mostly
// reuse the root that the first one paired. The issued tokens differ from the one in the setup
// code, so the stored config shows which token was kept.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kIssued = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kReissued = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// The test backend's CA reaches the child through SSL_CERT_FILE, which it inherits.
ProcessResult velkor(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    ProcessSpec launch;
    launch.path = VELKOR_EXE;
    launch.args = std::move(args);
    launch.input = std::move(input);
    launch.timeout = std::chrono::seconds(30);
    return runProcess(Context(), launch);
}

TEST(SetupFlows, EnrollmentFromStandardInput) {
    TestDir t;
    devbackend::TestBackend backend;
    backend.on("POST", "/api/enroll", [](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 200, {{"deviceId", "dev-9"}, {"token", kIssued}, {"name", "Lobby"}});
    });
    std::string code = "velkor1." + base64URL(json{{"backend", backend.origin()}, {"token", kToken}}.dump());

    // The newlines around the code check that surrounding whitespace is tolerated. The reply says
    // "Lobby" where the argument says "lobby", so the config check below shows that the backend's
    // spelling wins.
    auto r = velkor({"-root", t.path, "-enroll-stdin", "-name", "lobby"}, "\n" + code + "\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Player connected. You can manage it from the dashboard.\n");
    auto config = readJSONValue(t.path + "/data/config.json");
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, (json{{"backend", backend.origin()}, {"token", kIssued}, {"deviceId", "dev-9"}, {"name", "Lobby"}}));

    r = velkor({"-root", t.path, "-enroll-stdin"}, code);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "this player is already connected; manage it from the dashboard\n");
    EXPECT_EQ(r.out, "");

    TestDir fresh;
    r = velkor({"-root", fresh.path, "-enroll-stdin"}, "velkor1.not-a-code");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "invalid setup code\n");
    // Only the first of the three runs may reach the backend: the paired root and the malformed
    // code are both refused locally.
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(SetupFlows, PairConnectThenRepairConnect) {
    TestDir t;
    devbackend::TestBackend backend;
    std::mutex mu;
    // Read by the handler on a server thread and changed by the test between launches, hence the
    // lock around each use after registration.
    std::string issued = kIssued;
    backend.on("POST", "/api/pairing", [](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 200, {{"id", "pair-1"}, {"code", "K4P2Q"}, {"expiresAt", nowMillis() + 600'000}});
    });
    backend.onPrefix("GET", "/api/pairing/", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mu);
        devbackend::replyJSON(res, 200, {{"state", "approved"}, {"deviceId", "dev-1"}, {"token", issued}});
    });
    ASSERT_TRUE(atomicWrite(t.path + "/data/state.json", R"({"quarantine":{"a1":5},"maintenanceUntil":7,"incidents":[]})"));

    // The origin is passed with a trailing slash but expected in the config without one.
    auto r = velkor({"-root", t.path, "-pair-connect", "-backend", backend.origin() + "/", "-name", "Hall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto config = readJSONValue(t.path + "/data/config.json");
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, (json{{"backend", backend.origin()}, {"token", kIssued}, {"deviceId", "dev-1"}, {"name", "Hall"}}));
    EXPECT_EQ(readJSONValue(t.path + "/data/state.json").value_or(json())["maintenanceUntil"], 7) << "plain pairing keeps the history";

    // Paired already: -pair-connect does nothing, -repair-connect pairs again.
    EXPECT_EQ(velkor({"-root", t.path, "-pair-connect"}).exitCode, 0);
    // One POST to open the pairing and one GET that finds it approved; a third request would mean
    // the second -pair-connect had contacted the backend.
    EXPECT_EQ(backend.requests().size(), 2u);
    {
        std::lock_guard lock(mu);
        issued = kReissued;
    }
    r = velkor({"-root", t.path, "-repair-connect", "-name", "Hall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readJSONValue(t.path + "/data/config.json").value_or(json())["token"], kReissued);
    // Compares the whole file: pairing again keeps the quarantine entry but drops maintenanceUntil
    // and incidents.
    EXPECT_EQ(readJSONValue(t.path + "/data/state.json").value_or(json()), (json{{"quarantine", {{"a1", 5}}}}));
}

}  // namespace
}  // namespace velkor
