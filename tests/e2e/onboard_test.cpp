// The setup application (app-files/onboard.py) on its own X server, run with /usr/bin/python3 and
// driven as a person would with xdotool: clicks, typing and a paste from the clipboard. What it
// shows is checked on the screen's pixels; what it saved, in the installation's files.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "base/clock.h"
#include "base64url.h"
#include "e2e_support.h"

namespace velkor::e2e {
namespace {

const std::string kOnboard = std::string(VELKOR_SOURCE_DIR) + "/app-files/onboard.py";
const std::string kEnrollToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kIssued = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr int kWidth = 1280, kHeight = 720;

// The window's colours: background, the progress bar's track and fill, and status texts.
constexpr Pixel kBackground{11, 37, 69}, kTrack{29, 58, 95}, kAccent{240, 100, 44};

bool near(const Pixel& p, const Pixel& want, int tolerance = 12) {
    return p.r >= 0 && std::abs(p.r - want.r) <= tolerance && std::abs(p.g - want.g) <= tolerance &&
           std::abs(p.b - want.b) <= tolerance;
}
bool white(const Pixel& p) { return p.r > 225 && p.g > 225 && p.b > 225; }
bool errorRed(const Pixel& p) { return p.r > 200 && p.g < 140 && p.b < 140 && p.r - p.g > 80; }

// An installation root whose app/ holds the built player, the setup application on an X
// server, and xdotool to work it. The widgets sit at fixed fractions of the screen.
class SetupScreen {
public:
    TestDir dir;
    std::string root;
    XServer x;
    Spawned app;
    std::string output;

    // `installation`: an existing root to use; a new one under the test's directory when empty.
    explicit SetupScreen(const std::string& installation = "") {
        root = installation.empty() ? dir.path + "/root" : installation;
        output = dir.path + "/onboard.out";
        EXPECT_TRUE(makeDirs(root + "/app", 0755));
        EXPECT_EQ(::symlink(VELKOR_EXE, (root + "/app/velkor").c_str()), 0);
        x.size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
        std::string problem = x.start(dir.path + "/xvfb.log");
        EXPECT_EQ(problem, "");
    }
    ~SetupScreen() { app.terminate(); }

    void start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/python3", kOnboard};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(app.start(argv, environmentWith({"DISPLAY=" + x.display}, {}), output));
    }
    void startSettings() {
        start({"--settings", "--root", root});
        waitForWindow();
    }
    // The window is up once the bare root's black corner turns to the window's colour.
    void waitForWindow(std::chrono::milliseconds limit = 20s) {
        ASSERT_TRUE(waitUntil([&] { return near(screenPixel(x.display, 4, 4), kBackground); }, limit, 100ms))
            << said();
    }

    std::string said() const { return readFile(output).value_or(""); }

    void xdotool(const std::vector<std::string>& args) {
        ProcessSpec launch;
        launch.path = "/usr/bin/xdotool";
        launch.args = args;
        launch.env = {"DISPLAY=" + x.display};
        launch.timeout = 20s;
        auto r = runProcess(Context(), launch);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // A click at a fraction of the screen; the page it leads to gets a moment to draw.
    void click(double fx, double fy) {
        xdotool({"mousemove", std::to_string(int(fx * kWidth)), std::to_string(int(fy * kHeight)), "click", "1"});
        std::this_thread::sleep_for(400ms);
    }
    // Opens one of the three ways and waits for its page: the first field, white, where the
    // choice buttons were.
    void openWay(double rely) {
        click(0.5, rely);
        ASSERT_TRUE(waitUntil([&] { return white(screenPixel(x.display, kWidth / 2, int(0.33 * kHeight))); }, 10s, 100ms))
            << said();
    }
    void type(const std::string& text) { xdotool({"type", "--delay", "15", text}); }
    void key(const std::string& keys) { xdotool({"key", keys}); }
    // Clicks a field, selects what it holds and types over it.
    void fill(double fx, double fy, const std::string& text) {
        click(fx, fy);
        key("ctrl+a");
        type(text);
    }

    // The status line's row, right under the buttons.
    bool statusShows(const std::function<bool(const Pixel&)>& colour) {
        for (const Pixel& p : screenRegion(x.display, 0, int(0.68 * kHeight) - 8, kWidth, 16))
            if (colour(p)) return true;
        return false;
    }

    // The exit status of the application, or -1 when it is still running after `limit`.
    int exitStatus(std::chrono::milliseconds limit = 15s) {
        if (!waitUntil([&] { return !app.running(); }, limit, 50ms)) return -1;
        return WIFEXITED(app.waitStatus()) ? WEXITSTATUS(app.waitStatus()) : 128 + WTERMSIG(app.waitStatus());
    }

    std::optional<json> saved(const std::string& name) const {
        auto v = readJSONValue(root + "/data/" + name);
        if (!v) return std::nullopt;
        return *v;
    }
};

// A dashboard that hands out `code` and approves it as `deviceId` once `approved` is set.
void servePairing(devbackend::TestBackend& backend, const std::atomic<bool>& approved, const std::string& code,
                  const std::string& deviceId) {
    backend.on("POST", "/api/pairing", [code, deviceId](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 200, {{"id", "pair-" + deviceId}, {"code", code}, {"expiresAt", nowMillis() + 600'000}});
    });
    backend.onPrefix("GET", "/api/pairing/", [&approved, deviceId](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 200,
                              approved ? json{{"state", "approved"}, {"deviceId", deviceId}, {"token", kIssued}} : json{{"state", "pending"}});
    });
}

// The way-chooser buttons and the buttons of the pages behind them.
constexpr double kByAddress = 0.30, kPairHere = 0.42, kSetupCode = 0.54;
constexpr double kFirstField = 0.33, kSecondField = 0.47, kCodeName = 0.48;
constexpr double kActionX = 0.62, kActionY = 0.58;
constexpr double kAutoRunX = 0.35, kAutoRunY = 0.80, kNotNowX = 0.90, kNotNowY = 0.93;

TEST(SetupApplication, PreseededBackendNeedsNoScreen) {
    // No DISPLAY at all: an installation whose backend is saved must not need one.
    struct Case {
        const char* config;
        int status;
    } cases[] = {
        {R"({"backend":"https://dash.velkor-test.net","token":"","deviceId":"","name":"hall"})", 0},
        {nullptr, 2},
        {"not json", 2},
    };
    for (const auto& c : cases) {
        TestDir t;
        if (c.config) {
            ASSERT_TRUE(atomicWrite(t.path + "/data/config.json", c.config));
        }
        ProcessSpec launch;
        launch.path = "/usr/bin/python3";
        launch.args = {kOnboard, "--settings", "--root", t.path};
        launch.env = {"DISPLAY="};
        launch.timeout = 20s;
        auto r = runProcess(Context(), launch);
        EXPECT_EQ(r.exitCode, c.status) << (c.config ? c.config : "(no file)") << "\n" << r.err;
        EXPECT_NE(::access((t.path + "/data/startup.json").c_str(), F_OK), 0) << "only a person's choice is saved";
    }
}

TEST(SetupApplication, AddressAndNameShowThePlayersErrorThenSave) {
    SetupScreen s;
    s.startSettings();
    s.openWay(kByAddress);
    s.fill(0.5, kFirstField, "http://dash.velkor-test.net");
    s.fill(0.5, kSecondField, "Lobby screen");
    s.click(kActionX, kActionY);
    ASSERT_TRUE(waitUntil([&] { return s.said().find("onboard: backend must be an HTTPS origin") != std::string::npos; }, 15s,
                          100ms))
        << s.said();
    EXPECT_TRUE(s.statusShows(errorRed)) << "the player's error is on the screen";
    EXPECT_FALSE(s.saved("config.json")) << "nothing saved for a refused address";
    EXPECT_EQ(s.exitStatus(500ms), -1) << "the window stays for another try";

    s.fill(0.5, kFirstField, "https://dash.velkor-test.net/");
    s.click(kAutoRunX, kAutoRunY);  // automatic playback off
    s.click(kActionX, kActionY);
    EXPECT_EQ(s.exitStatus(), 0) << s.said();
    EXPECT_EQ(s.saved("config.json").value_or(json()),
              (json{{"backend", "https://dash.velkor-test.net"}, {"token", ""}, {"deviceId", ""}, {"name", "Lobby screen"}}));
    EXPECT_EQ(s.saved("startup.json").value_or(json()), (json{{"autoRun", false}, {"autoUpdate", true}}));
}

TEST(SetupApplication, PairFromHereShowsTheCodeUntilApproved) {
    devbackend::TestBackend backend;
    std::atomic<bool> approved{false};
    servePairing(backend, approved, "K4P2Q", "dev-7");
    SetupScreen s;
    s.startSettings();
    s.openWay(kPairHere);
    s.fill(0.5, kFirstField, "Window display");
    s.fill(0.5, kSecondField, backend.origin());
    s.click(kActionX, kActionY);

    ASSERT_TRUE(waitUntil([&] { return s.saved("pairing.json").has_value(); }, 20s, 100ms)) << s.said();
    // The code, in large white letters where the form was.
    ASSERT_TRUE(waitUntil(
        [&] {
            int lit = 0;
            for (const Pixel& p : screenRegion(s.x.display, kWidth / 4, int(0.33 * kHeight) - 20, kWidth / 2, 40))
                lit += white(p);
            return lit > 200;
        },
        5s, 200ms));
    EXPECT_EQ(s.exitStatus(3s), -1) << "waiting for the dashboard";

    approved = true;
    EXPECT_EQ(s.exitStatus(20s), 0) << s.said();
    EXPECT_EQ(s.saved("config.json").value_or(json()),
              (json{{"backend", backend.origin()}, {"token", kIssued}, {"deviceId", "dev-7"}, {"name", "Window display"}}));
    EXPECT_EQ(s.saved("startup.json").value_or(json()), (json{{"autoRun", true}, {"autoUpdate", true}}));
    EXPECT_FALSE(s.saved("pairing.json")) << "the shown code is gone once used";
}

// The whole first start: the player finds no configuration and runs its setup application, a
// person pairs it from the screen, and the same start goes on with the new credentials.
TEST(SetupApplication, FirstStartPairsFromTheScreenAndGoesOn) {
    devbackend::TestBackend backend;
    std::atomic<bool> approved{false};
    servePairing(backend, approved, "M7X3B", "dev-8");
    PlayerRun run;
    SetupScreen s(run.root);
    auto script = readFile(kOnboard);
    ASSERT_TRUE(script);
    ASSERT_TRUE(atomicWrite(run.root + "/app/onboard.py", *script));
    run.start({"--bind", std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/fake_mpv=/usr/bin/mpv", "--trust", devbackend::testCA().caFile},
              {"DISPLAY=" + s.x.display});
    s.waitForWindow(30s);
    ASSERT_FALSE(HasFatalFailure()) << run.output();

    s.openWay(kPairHere);
    s.fill(0.5, kFirstField, "Station hall");
    s.fill(0.5, kSecondField, backend.origin());
    s.click(kActionX, kActionY);
    ASSERT_TRUE(waitUntil([&] { return s.saved("pairing.json").has_value(); }, 20s, 100ms)) << run.output();
    approved = true;

    auto checkedIn = [&] {
        for (const auto& r : backend.requests())
            if (r.path == "/api/device/check-in" && r.header("Authorization") == "Bearer " + kIssued) return true;
        return false;
    };
    EXPECT_TRUE(waitUntil(checkedIn, 45s, 200ms)) << run.output();
    EXPECT_TRUE(run.process.running()) << "the start that ran the setup went on to play";
    EXPECT_EQ(s.saved("config.json").value_or(json()).value("name", ""), "Station hall");
}

TEST(SetupApplication, PastedSetupCodeEnrolls) {
    devbackend::TestBackend backend;
    backend.on("POST", "/api/enroll", [](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 200, {{"deviceId", "dev-3"}, {"token", kIssued}, {"name", "Platform 3"}});
    });
    std::string code = "velkor1." + base64URL(json{{"backend", backend.origin()}, {"token", kEnrollToken}}.dump());
    SetupScreen s;
    ASSERT_TRUE(atomicWrite(s.dir.path + "/code.txt", "  " + code + "\n"));
    // The clipboard, as the browser a person copied the code from would hold it.
    Spawned clipboard;
    ASSERT_TRUE(clipboard.start({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", s.dir.path + "/code.txt"},
                                environmentWith({"DISPLAY=" + s.x.display}, {}), s.dir.path + "/xclip.log"));
    s.startSettings();
    s.openWay(kSetupCode);

    s.click(kActionX, kActionY);  // nothing pasted yet: refused here, the backend never asked
    ASSERT_TRUE(waitUntil([&] { return s.said().find("paste the complete setup code from Players → Add player") != std::string::npos; },
                          5s, 100ms))
        << s.said();
    EXPECT_TRUE(s.statusShows(errorRed));

    s.click(0.5, kFirstField);
    s.key("ctrl+v");
    s.fill(0.5, kCodeName, "platform-3");
    s.click(kActionX, kActionY);
    EXPECT_EQ(s.exitStatus(), 0) << s.said();
    EXPECT_EQ(s.saved("config.json").value_or(json()),
              (json{{"backend", backend.origin()}, {"token", kIssued}, {"deviceId", "dev-3"}, {"name", "Platform 3"}}));
    auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u);
    auto body = json::parse(sent[0].body, nullptr, false);
    EXPECT_EQ(body.value("token", ""), kEnrollToken);
    EXPECT_EQ(body.value("name", ""), "platform-3");
}

TEST(SetupApplication, NotNowEndsWithTwo) {
    SetupScreen s;
    s.startSettings();
    s.openWay(kByAddress);
    s.click(kNotNowX, kNotNowY);
    EXPECT_EQ(s.exitStatus(), 2) << s.said();
    EXPECT_FALSE(s.saved("config.json"));
    EXPECT_FALSE(s.saved("startup.json"));
}

TEST(SetupApplication, UpdateScreenFollowsTheProgressRecord) {
    SetupScreen s;
    auto record = [&](const char* phase, long bytes, long total, bool finished) {
        json r = {{"phase", phase}, {"bytes", bytes}, {"total", total}, {"updatedAt", nowMillis()}, {"finished", finished}};
        ASSERT_TRUE(atomicWrite(s.root + "/data/update-progress.json", r.dump(2)));
    };
    record("Downloading update", 25'000'000, 100'000'000, false);
    s.start({"--root", s.root, "--updating", "--update-id", "upd-7"});

    // The bar runs from 20 % to 80 % of the width, at 72 % of the height, filled from the left.
    const int barY = int(0.72 * kHeight) + 8;
    auto barAt = [&](double part) { return screenPixel(s.x.display, int(kWidth * (0.2 + 0.6 * part)), barY); };
    ASSERT_TRUE(waitUntil([&] { return near(barAt(0.10), kAccent) && near(barAt(0.40), kTrack); }, 20s, 100ms))
        << s.said();
    record("Downloading update", 75'000'000, 100'000'000, false);
    EXPECT_TRUE(waitUntil([&] { return near(barAt(0.70), kAccent) && near(barAt(0.85), kTrack); }, 5s, 100ms));
    EXPECT_EQ(s.exitStatus(1s), -1) << "it stays while the update runs";

    record("Update complete. Starting playback", 0, 0, true);
    EXPECT_EQ(s.exitStatus(10s), 0) << s.said();
}

}  // namespace
}  // namespace velkor::e2e
