/*
 * Runs pair with real child processes as its windows, started from a fake mpv that records its
 * arguments and environment in a file. The fixture replaces the display list, the picture maker
 * and the clock that decides expiry, while poll intervals and holds pass in real time. Tests
 * script the backend's answers, call pair, and read from the record which windows were shown and
 * under which process ids. Most then check that no window outlived the call. Backend and stopper
 * threads run beside pair, so what they share is either atomic or guarded by mu.
 */
#include "setup/pairing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_store.h"
#include "base/log.h"
#include "base/seams.h"
#include "playback/mpv_ipc.h"
#include "display/display_trials.h"
#include "test_backend.h"
#include "test_dir.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Found through a path set at build time, so the tests do not depend on the directory they are
// started from.
const std::string fakeMpv = std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/fake_mpv";
const std::string kExpired = "pairing expired; start the player again";
// The fake clock bears only on the expiry of the code; the spacing of the polls is measured with
// steady_clock.
constexpr int64_t kT0 = 1'800'000'000'000;
constexpr auto kInterval = 100ms;

Display screen(std::string name, int x, int y, int w, int h) {
    // The braces evaluate their parts from left to right, so the second field is built from name
    // before name is moved into the third. Swapping the two would build it from a moved-from
    // string.
    return Display{"", "x11-port-" + name, std::move(name), x, y, w, h};
}

// Our own child processes, running or not yet reaped.
std::set<pid_t> ourChildren() {
    std::set<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // Process directories in /proc have purely numeric names; everything else there is
        // skipped, which also lets std::stoi below parse the name.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read (the read then fails with ESRCH).
        auto read = readFile((entry.path() / "stat").string());
        if (!read) continue;
        const std::string& stat = *read;
        // The command name stands in parentheses and may itself hold spaces or brackets, so the
        // fields are counted from the last one. For "42 (a) b) S 7" the rest is " S 7", giving
        // state S and parent 7.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // A child that has ended but was not reaped still has its entry and parent here, so
        // zombies are found too.
        if (ppid == ::getpid()) out.insert(std::stoi(name));
    }
    return out;
}

// One scripted poll answer: an HTTP status and a body.
struct pollReply {
    int status;
    nlohmann::json body;
};

// Taken when the poll arrives, before the hook and the answer, so that a slow hook does not shift
// the time or the heartbeat recorded.
struct seenPoll {
    std::string path;
    std::string authorization;
    std::chrono::steady_clock::time_point at;
    std::optional<json> health;  // data/health.json as the poll found it
};

// The order of the members matters: root and record are built from dir, and config reads the
// origin of backend, so those two have to be declared first.
struct PairingTest : ::testing::Test {
    TestDir dir;
    std::string root = dir.path + "/root";
    std::string record = dir.path + "/mpv.record";
    devbackend::TestBackend backend;
    // Starts without a device id or token. pair takes it by reference and fills both in on
    // approval.
    Config config{backend.origin(), "", "", "Lobby"};

    // The second screen lies to the left of the first, so its negative x also tests how the window
    // geometry is written.
    std::vector<Display> shown = {screen("HDMI-1", 0, 0, 1920, 1080), screen("DP-2", -1280, 0, 1280, 1024)};
    // Set either of these to make the display query or the picture maker fail with that error.
    std::optional<Error> queryError;
    std::optional<Error> neutralError;
    std::atomic<int> neutralCalls{0};

    // The pairing answer and the scripted polls; the last reply repeats.
    nlohmann::json opened = {{"id", "pair-7"}, {"code", "K4P2Q"}, {"expiresAt", kT0 + 600'000}};
    std::vector<pollReply> replies = {{200, {{"state", "approved"}, {"deviceId", "dev-1"}, {"token", "tok-1"}}}};
    // Atomic because a hook may move it on a backend thread while pair reads it through the clock.
    std::atomic<int64_t> fakeNow{kT0};
    // Called with the poll's number (from 1) before it is answered.
    std::function<void(int)> onPoll;

    // Guards polls and openedAt, which backend threads write.
    std::mutex mu;
    std::vector<seenPoll> polls;
    std::chrono::steady_clock::time_point openedAt;

    // An empty optional means the variable was not set, so TearDown removes it instead of setting
    // it to an empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv;
    std::set<pid_t> childrenBefore;

    void SetUp() override {
        for (const char* name : {"XDG_RUNTIME_DIR", "FAKE_MPV_RECORD"}) {
            const char* v = ::getenv(name);
            // The value is copied, since the pointer from getenv may no longer hold it after the
            // setenv calls below.
            savedEnv.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
        ::setenv("FAKE_MPV_RECORD", record.c_str(), 1);
        ASSERT_TRUE(makeDirs(root + "/data"));
        ASSERT_TRUE(prepareIPC(root));

        // Looks at queryError and shown on each call, so a test can change the screens after
        // SetUp.
        displayOps().query = [this]() -> Result<std::vector<Display>> {
            if (queryError) return fail(*queryError);
            return shown;
        };
        servePairing();
        backend.onPrefix("GET", "/api/pairing/", [this](const httplib::Request& req, httplib::Response& res) {
            seenPoll seen{req.path, req.get_header_value("Authorization"), std::chrono::steady_clock::now(), std::nullopt};
            if (auto health = readJSONValue(root + "/data/health.json")) seen.health = *health;
            size_t n;
            {
                std::lock_guard lock(mu);
                polls.push_back(seen);
                n = polls.size();
            }
            // Runs without the lock because a hook may block for seconds waiting for windows. n
            // was taken under the lock, so it stays this poll's own number even if others arrive.
            if (onPoll) onPoll(int(n));
            // The first poll takes index 0. Past the end the last reply repeats: the fifth poll
            // with two replies takes min(5, 2) - 1 = 1.
            const auto& reply = replies[std::min(n, replies.size()) - 1];
            devbackend::replyJSON(res, reply.status, reply.body);
        });
        // Taken last, just before the test body, so that children which already exist are not
        // blamed on pair.
        childrenBefore = ourChildren();
    }

    void TearDown() override {
        // The replaced query captures this fixture and must not outlive it.
        seams().displayOps.reset();
        for (auto& [name, value] : savedEnv) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ec;
        fs::remove_all(fs::path(pipePrefix(root)).parent_path(), ec);
    }

    // Kept apart from SetUp so that a test looping over cases can put the normal answer back after
    // a case has registered its own.
    void servePairing() {
        backend.on("POST", "/api/pairing", [this](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard lock(mu);
                // The arrival of the pairing request is the earliest moment from which the wait
                // before the first poll can be measured.
                openedAt = std::chrono::steady_clock::now();
            }
            devbackend::replyJSON(res, 200, opened);
        });
    }

    pairingOptions options() {
        pairingOptions o;
        o.neutralImage = [this](const std::string& r) -> Status {
            ++neutralCalls;
            if (neutralError) return fail(*neutralError);
            // Writes the file that the windows are later told to open. Its content does not
            // matter, as the fake player shows nothing.
            return atomicWrite(r + "/data/neutral.png", "png");
        };
        o.mpvPath = fakeMpv;
        o.pollInterval = kInterval;
        // Read anew at each call, so moving fakeNow during a run takes effect at the next look at
        // the clock.
        o.clock = [this] { return fromUnixMillis(fakeNow.load()); };
        return o;
    }

    // The windows' "start" records, in the order they were written.
    std::vector<json> starts() {
        std::vector<json> out;
        std::ifstream in(record);
        // If no window has started there may be no record file; the loop then ends at once and the
        // list is empty.
        for (std::string line; std::getline(in, line);) {
            auto v = json::parse(line);
            if (v["kind"] == "start") out.push_back(v);
        }
        return out;
    }

    // Waits until `n` windows have recorded their start (the fake needs a moment to come up).
    void awaitWindows(size_t n) {
        // Gives up after ten seconds without failing the test. The counts checked by the callers
        // then show what is missing.
        auto end = std::chrono::steady_clock::now() + 10s;
        while (starts().size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    }

    // Parsed bodies of the pairing requests, in the order the backend received them.
    std::vector<json> posts() {
        std::vector<json> out;
        for (const auto& r : backend.requests())
            if (r.method == "POST") out.push_back(json::parse(r.body));
        return out;
    }

    // Every window that was started is gone: killed and reaped, none left as a zombie.
    void expectWindowsClosed() {
        // Signal 0 is not delivered and only tests whether the process exists. It succeeds for a
        // zombie as well, so -1 means the window was also reaped.
        for (const auto& s : starts()) {
            pid_t pid = s["pid"];
            EXPECT_EQ(::kill(pid, 0), -1) << "window " << pid << " still exists";
        }
        // Finds children that were killed before they could write a start record, which the loop
        // above cannot know about.
        for (pid_t pid : ourChildren()) EXPECT_TRUE(childrenBefore.count(pid)) << "child " << pid << " left behind";
    }
};

TEST_F(PairingTest, ApprovalFillsCredentialsAfterShowingOneWindowPerDisplay) {
    // The windows inherit the environment, so a value set outside the test must not be mistaken
    // for the one pair gives them.
    unsetenv("GLIBC_TUNABLES");
    // Holds back the approval until both windows have written their record. Approval closes them,
    // and a fake player killed too early would leave nothing to check.
    onPoll = [this](int) { awaitWindows(2); };
    ASSERT_TRUE(atomicWrite(root + "/data/pairing-failure.json", R"({"backend":"https://old.test","error":"x","at":"y"})"));
    ASSERT_TRUE(pair(root, config, options()));

    EXPECT_FALSE(readFile(root + "/data/pairing-failure.json")) << "a code was had: the earlier failure is gone";
    EXPECT_EQ(config.deviceId, "dev-1");
    EXPECT_EQ(config.token, "tok-1");
    EXPECT_EQ(config.backend, backend.origin());
    EXPECT_EQ(config.name, "Lobby");
    EXPECT_EQ(neutralCalls, 1);

    auto windows = starts();
    ASSERT_EQ(windows.size(), 2u);
    // The two processes start side by side and may write in either order, so their argument lists
    // are compared as a set.
    std::set<std::vector<std::string>> argvs;
    for (const auto& w : windows) argvs.insert(w["argv"].get<std::vector<std::string>>());
    std::string prefix = pipePrefix(root);
    // The whole argument list in its exact order for the display at index i. Geometry is size and
    // then position with its sign: 1280 by 1024 at x -1280, y 0 becomes "1280x1024-1280+0", with
    // the minus in place of a plus.
    auto expected = [&](int i, const std::string& name, const std::string& geometry) {
        return std::vector<std::string>{"--no-config",
                                        "--no-terminal",
                                        "--input-ipc-server=" + prefix + "pairing-" + std::to_string(i),
                                        "--fullscreen",
                                        "--no-border",
                                        "--osc=no",
                                        "--cursor-autohide=always",
                                        "--image-display-duration=inf",
                                        "--osd-level=1",
                                        "--osd-font-size=52",
                                        "--osd-msg1=Pair this player: K4P2Q\nOpen Players > Add player in velkor",
                                        "--screen-name=" + name,
                                        "--fs-screen-name=" + name,
                                        "--geometry=" + geometry,
                                        "--vo=gpu",
                                        "--gpu-context=x11egl",
                                        "--scale=bilinear",
                                        "--dscale=bilinear",
                                        "--interpolation=no",
                                        "--",
                                        root + "/data/neutral.png"};
    };
    EXPECT_EQ(argvs, (std::set<std::vector<std::string>>{expected(0, "HDMI-1", "1920x1080+0+0"),
                                                         expected(1, "DP-2", "1280x1024-1280+0")}));
    for (const auto& w : windows)
        EXPECT_EQ(w["env"].value("GLIBC_TUNABLES", "(unset)"), "glibc.malloc.mmap_threshold=262144") << "as every mpv we start";
    expectWindowsClosed();
}

TEST_F(PairingTest, PollsCarryTheSecretAsBearerAfterAHeartbeatAndTheInterval) {
    // Two different states that are not "approved" come first, and both must simply lead to
    // another poll.
    replies = {{200, {{"state", "pending"}}}, {200, {{"state", "waiting"}}}, replies.back()};
    std::string log = dir.path + "/player.log";
    ASSERT_TRUE(openLogFile(log));
    auto st = pair(root, config, options());
    // Closed before the assertion, since a failed ASSERT leaves the test at once and would keep
    // the log open for the tests after it.
    closeLogFile();
    ASSERT_TRUE(st) << st.error().text();

    auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["name"], "Lobby");
    std::string secret = sent[0]["secret"];
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
    for (const auto& r : backend.requests())
        if (r.method == "POST") {
            EXPECT_FALSE(r.has("Authorization")) << "the pairing request has no credentials yet";
        }

    std::lock_guard lock(mu);
    ASSERT_EQ(polls.size(), 3u);
    // openedAt precedes the windows, so the measured gap is the interval plus the time to start
    // them and can only be longer than the interval.
    EXPECT_GE(polls[0].at - openedAt, kInterval) << "the first poll waits one interval after the windows appear";
    int64_t lastProgress = 0;
    for (size_t i = 0; i < polls.size(); i++) {
        EXPECT_EQ(polls[i].path, "/api/pairing/pair-7");
        EXPECT_EQ(polls[i].authorization, "Bearer " + secret);
        if (i > 0) {
            EXPECT_GE(polls[i].at - polls[i - 1].at, kInterval);
        }
        ASSERT_TRUE(polls[i].health) << "heartbeat before poll " << i;
        EXPECT_EQ((*polls[i].health)["maintenanceUntil"], 0);
        // Must rise strictly from poll to poll. An equal value would mean that the loop polled
        // again without writing a new heartbeat.
        int64_t progress = (*polls[i].health)["progressAt"];
        EXPECT_GT(progress, lastProgress) << "a fresh heartbeat before poll " << i;
        lastProgress = progress;
    }
    auto written = readFile(log);
    EXPECT_EQ(written.value_or("").find(secret), std::string::npos) << "the secret never reaches the log";
    expectWindowsClosed();
}

TEST_F(PairingTest, FailingPollsAreIgnoredUntilApproval) {
    // None of these may end the wait, not even the 401, so four replies mean exactly four polls.
    replies = {{500, {{"error", "database down"}}},
               {200, {{"state", 7}}},  // an answer that does not decode
               {401, {{"error", "unknown secret"}}},
               replies.back()};
    ASSERT_TRUE(pair(root, config, options()));
    EXPECT_EQ(config.token, "tok-1");
    std::lock_guard lock(mu);
    EXPECT_EQ(polls.size(), 4u);
    expectWindowsClosed();
}

TEST_F(PairingTest, ExpiryEndsPairingAndClosesTheWindows) {
    // With 0 the clock stands at the expiry from the start and no poll is made. With 2 the second
    // poll moves it there while being answered, and the third is never sent.
    struct Case {
        const char* name;
        int pendingPolls;  // polls answered before the clock passes expiresAt
    };
    for (const Case& c : {Case{"already expired", 0}, Case{"expires while waiting", 2}}) {
        SCOPED_TRACE(c.name);
        // starts() reads the whole file, so the windows of the previous round have to go for the
        // count of two to hold.
        fs::remove(record);
        {
            std::lock_guard lock(mu);
            polls.clear();
        }
        replies = {{200, {{"state", "pending"}}}};
        int64_t expiresAt = opened["expiresAt"];
        fakeNow = c.pendingPolls == 0 ? expiresAt : kT0;
        // Poll numbers begin at 1, so for the case with 0 this never fires and the time set above
        // stands.
        onPoll = [&](int n) {
            if (n == c.pendingPolls) fakeNow = expiresAt;
        };
        auto o = options();
        // The clock is first read once every window is started; wait until they are up, so
        // the test sees them shown before they are closed.
        o.clock = [&] {
            awaitWindows(2);
            return fromUnixMillis(fakeNow.load());
        };
        Config before = config;
        auto st = pair(root, config, o);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), kExpired);
        // A failed pairing must leave the token that the caller passed in.
        EXPECT_EQ(config.token, before.token);
        EXPECT_EQ(starts().size(), 2u);
        std::lock_guard lock(mu);
        EXPECT_EQ(int(polls.size()), c.pendingPolls);
        expectWindowsClosed();
    }
}

TEST_F(PairingTest, ApprovalWithUnusableCredentialsIsAnError) {
    // One bad value in each: a device id with slashes and dots, which would change a URL path
    // built from it, and an empty token.
    for (const auto& creds : {nlohmann::json{{"deviceId", "dev/../1"}, {"token", "tok-1"}},
                              nlohmann::json{{"deviceId", "dev-1"}, {"token", ""}}}) {
        SCOPED_TRACE(creds.dump());
        nlohmann::json body = creds;
        body["state"] = "approved";
        replies = {{200, body}};
        auto st = pair(root, config, options());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "server returned invalid player credentials");
        // Both stay empty in both cases. A valid "dev-1" beside an empty token is not kept, so the
        // caller never sees half a registration.
        EXPECT_EQ(config.deviceId, "");
        EXPECT_EQ(config.token, "");
        expectWindowsClosed();
    }
}

TEST_F(PairingTest, FailuresBeforeAnyWindowAreReturnedAsTheyAre) {
    struct Case {
        const char* name;
        std::function<void(PairingTest&)> arrange;
        std::string error;
        // It is 1 for the display case too, which shows that the picture is made before a failing
        // display list ends the run.
        int neutralCalls;
    };
    const Case cases[] = {
        {"neutral picture", [](PairingTest& t) { t.neutralError = Error{"disk full"}; }, "disk full", 1},
        {"display list", [](PairingTest& t) { t.queryError = Error{"cannot enumerate X11 displays: exit status 1"}; },
         "cannot enumerate X11 displays: exit status 1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the answer, the injected errors and the counter are put
        // back before each arrange.
        servePairing();
        opened["id"] = "pair-7";
        neutralError.reset();
        queryError.reset();
        neutralCalls = 0;
        c.arrange(*this);
        auto st = pair(root, config, options());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.error);
        EXPECT_EQ(neutralCalls, c.neutralCalls);
        EXPECT_TRUE(starts().empty());
        std::lock_guard lock(mu);
        EXPECT_TRUE(polls.empty());
    }
}

// The first display keeps its normal name, so one window is really running when the second start
// fails, and pair has to close it on its way out.
TEST_F(PairingTest, AWindowThatCannotStartClosesTheOnesAlreadyShown) {
    // An argument longer than the kernel accepts makes the second start fail after the first
    // window is running.
    shown[1].Name = std::string(200'000, 'x');
    auto st = pair(root, config, options());
    ASSERT_FALSE(st);
    // Only the start of the message is fixed; the reason given by the system follows it.
    EXPECT_THAT(st.error().text(), HasSubstr("start " + fakeMpv));
    std::lock_guard lock(mu);
    EXPECT_TRUE(polls.empty());
    expectWindowsClosed();
}

TEST_F(PairingTest, NoNeutralPictureMakerIsRefused) {
    auto o = options();
    // An empty std::function would throw when called. pair has to notice it before it contacts the
    // backend, so that no pairing is opened that nobody can see.
    o.neutralImage = nullptr;
    auto st = pair(root, config, o);
    ASSERT_FALSE(st);
    EXPECT_TRUE(backend.requests().empty());
}

// A pairing request that fails leaves data/pairing-failure.json for the setup application and
// shows why on every screen, through the same windows as the code, until the hold ends or a
// stop comes; then its error is returned as it was.
TEST_F(PairingTest, AFailedRequestSaysWhyOnEveryScreenAndInTheFile) {
    // error is what the caller and the file get, sentence is what the screens show; both come from
    // the same failure.
    struct Case {
        const char* name;
        std::function<void(PairingTest&)> arrange;
        std::string error;
        std::string sentence;
    };
    const std::string origin = backend.origin();
    const Case cases[] = {
        {"pairing request refused",
         [](PairingTest& t) {
             // Takes the place of the fixture's handler until servePairing is called at the start
             // of the next case.
             t.backend.on("POST", "/api/pairing", [](const httplib::Request&, httplib::Response& res) {
                 devbackend::replyJSON(res, 503, {{"error", "pairing closed"}});
             });
         },
         "backend HTTP 503: pairing closed", "The dashboard at " + origin + " answered with an error (HTTP 503)"},
        {"pairing id that would leave its URL path", [](PairingTest& t) { t.opened["id"] = "../devices"; },
         "server returned an invalid pairing code", "The address " + origin + " does not answer as a velkor dashboard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record);
        servePairing();
        opened["id"] = "pair-7";
        c.arrange(*this);
        std::atomic<bool> stopFlag{false};
        auto o = options();
        // Far longer than the limit of 15 s checked below, so a run that ignored the stop could
        // not pass.
        o.failureHold = 60s;
        o.stop = Context::stoppedBy(stopFlag);
        // Stops only once both windows have recorded their start, or there might be no arguments
        // to check.
        std::thread stopper([&] {
            awaitWindows(2);
            stopFlag = true;
        });
        auto began = std::chrono::steady_clock::now();
        auto st = pair(root, config, o);
        // Joined before the first ASSERT: leaving the test with a thread still joinable would
        // terminate the whole program.
        stopper.join();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << "the stop ends the hold";

        auto windows = starts();
        ASSERT_EQ(windows.size(), 2u);
        std::set<std::string> sockets;
        for (const auto& w : windows) {
            auto argv = w["argv"].get<std::vector<std::string>>();
            EXPECT_THAT(argv, ::testing::Contains("--osd-msg1=" + c.sentence +
                                                  "\nThe setup window opens in 30 s, then the player tries again · Press a key there to change the address"));
            EXPECT_THAT(argv, ::testing::Contains("--osd-level=1"));
            ASSERT_GE(argv.size(), 2u);
            // The separator makes mpv take what follows as a file, never as an option.
            EXPECT_EQ(argv[argv.size() - 2], "--");
            EXPECT_EQ(argv.back(), root + "/data/neutral.png");
            sockets.insert(argv[2]);
        }
        // The same socket names as for the windows that show a code, one for each display index.
        EXPECT_EQ(sockets, (std::set<std::string>{"--input-ipc-server=" + pipePrefix(root) + "pairing-0",
                                                  "--input-ipc-server=" + pipePrefix(root) + "pairing-1"}));
        expectWindowsClosed();

        const std::string file = root + "/data/pairing-failure.json";
        auto saved = readJSONValue(file);
        ASSERT_TRUE(saved);
        ASSERT_TRUE(saved->is_object());
        // Exactly the three keys checked below, so nothing else about the attempt, such as its
        // secret, gets into the file.
        EXPECT_EQ(saved->size(), 3u) << saved->dump();
        EXPECT_EQ((*saved)["backend"], origin);
        EXPECT_EQ((*saved)["error"], c.error);
        EXPECT_TRUE(std::regex_match(saved->value("at", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << saved->dump();
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // Readable and writable by the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        std::lock_guard lock(mu);
        EXPECT_TRUE(polls.empty());
    }
}

// Without a display to show it on, the failure is only recorded: no hold, no window.
TEST_F(PairingTest, AFailedRequestWithoutADisplayIsOnlyRecorded) {
    backend.on("POST", "/api/pairing", [](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 500, {{"error", "boom"}});
    });
    // The first round makes the query fail and the second lets it succeed with an empty list. Both
    // must behave alike, and the error returned is that of the request, not of the display query.
    for (bool noList : {true, false}) {
        SCOPED_TRACE(noList ? "display list fails" : "no display connected");
        // Removed so that each round has to write the file itself.
        fs::remove(root + "/data/pairing-failure.json");
        if (noList) queryError = Error{"cannot enumerate X11 displays: exit status 1"};
        else shown.clear();
        auto o = options();
        // If the hold were kept without a window, the run would break the limit of 10 s below.
        o.failureHold = 60s;
        auto began = std::chrono::steady_clock::now();
        auto st = pair(root, config, o);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "backend HTTP 500: boom");
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
        EXPECT_TRUE(starts().empty());
        EXPECT_EQ(readJSONValue(root + "/data/pairing-failure.json").value_or(json())["error"], "backend HTTP 500: boom");
        // Needed before the second round, where the query itself must succeed.
        queryError.reset();
    }
}

// A hold that is not stopped lasts its whole length.
TEST_F(PairingTest, TheFailureHoldLastsItsLength) {
    backend.on("POST", "/api/pairing", [](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 500, {{"error", "boom"}});
    });
    auto o = options();
    // No stop is given here, so only the length can end the hold. It is short because it passes in
    // real time.
    o.failureHold = 1500ms;
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(pair(root, config, o));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
    expectWindowsClosed();
}

// A stop while waiting for approval ends pairing at once, its windows closed.
TEST_F(PairingTest, AStopEndsTheWaitForApproval) {
    replies = {{200, {{"state", "pending"}}}};
    std::atomic<bool> stopFlag{false};
    auto o = options();
    o.pollInterval = 30s;  // only the stop can end the wait in time
    o.stop = Context::stoppedBy(stopFlag);
    // The first poll would come after 30 s, so the stop falls into the wait before it.
    std::thread stopper([&] {
        awaitWindows(2);
        stopFlag = true;
    });
    auto began = std::chrono::steady_clock::now();
    auto st = pair(root, config, o);
    // The thread has to be joined before an ASSERT may leave the test, and it refers to stopFlag,
    // which lives on this stack.
    stopper.join();
    ASSERT_FALSE(st);
    // A text of its own, so that a caller can tell a stop from an expired code.
    EXPECT_EQ(st.error().text(), "pairing stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    expectWindowsClosed();
}

// The sentence names the origin and the kind of failure; libcurl's detail stays in the log.
TEST(PairingFailureSentence, MapsTheCommonFailures) {
    const std::string at = "https://x.example";
    const std::string cannot = "Cannot reach the dashboard at https://x.example: ";
    // The rows pin which part of an error decides. The two "Failed to connect" rows give different
    // sentences because of the reason in brackets, and a connection error with no known reason,
    // such as the empty reply, falls back to "the connection failed". HTTP 404 is grouped with
    // unreadable answers as a wrong address, while 401 and 502 report their number.
    struct Case {
        const char* error;
        std::string sentence;
    } cases[] = {
        {"backend connection failed: Could not resolve host: x.example", cannot + "its name was not found"},
        {"backend connection failed: SSL certificate problem: unable to get local issuer certificate",
         cannot + "its certificate is not trusted"},
        {"backend connection failed: SSL: no alternative certificate subject name matches target host name 'x.example'",
         cannot + "its certificate is not trusted"},
        {"backend connection failed: Failed to connect to x.example port 443 after 0 ms: Couldn't connect to server (Connection refused)",
         cannot + "the connection was refused"},
        {"backend connection failed: Failed to connect to x.example port 443 after 3 ms: Couldn't connect to server (No route to host)",
         cannot + "the network has no route to it"},
        {"backend connection failed: Connection timed out after 20001 milliseconds", cannot + "it did not answer in time"},
        {"backend connection failed: context deadline exceeded", cannot + "it did not answer in time"},
        {"backend connection failed: OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to x.example:443",
         cannot + "no secure connection could be made"},
        {"backend connection failed: Empty reply from server", cannot + "the connection failed"},
        {"backend HTTP 502: ", "The dashboard at https://x.example answered with an error (HTTP 502)"},
        {"backend HTTP 401: unknown device", "The dashboard at https://x.example answered with an error (HTTP 401)"},
        {"backend HTTP 404: ", "The address https://x.example does not answer as a velkor dashboard"},
        {"invalid JSON: [json.exception.parse_error.101] parse error", "The address https://x.example does not answer as a velkor dashboard"},
        {"server returned an invalid pairing code", "The address https://x.example does not answer as a velkor dashboard"},
    };
    // Exact equality also shows that details such as "unknown device" are left out of the
    // sentence.
    for (const auto& c : cases) EXPECT_EQ(pairingFailureSentence(at, c.error), c.sentence) << c.error;
}

}  // namespace
}  // namespace velkor
