// The setup application (app-files/onboard.py) on its own X server, run with /usr/bin/python3 and
// driven as a person would with xdotool: clicks, typing and a paste from the clipboard. What it
// shows is checked on the screen's pixels; what it saved, in the installation's files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

// The window's colours: background, the progress bar's track and fill, a finished bar, and the
// keyboard focus ring.
constexpr Pixel kBackground{11, 37, 69}, kTrack{29, 58, 95}, kAccent{240, 100, 44}, kGood{123, 216, 143},
    kFocus{255, 209, 102};

bool near(const Pixel& p, const Pixel& want, int tolerance = 12) {
    return p.r >= 0 && std::abs(p.r - want.r) <= tolerance && std::abs(p.g - want.g) <= tolerance &&
           std::abs(p.b - want.b) <= tolerance;
}
bool white(const Pixel& p) { return p.r > 225 && p.g > 225 && p.b > 225; }
bool errorRed(const Pixel& p) { return p.r > 200 && p.g < 140 && p.b < 140 && p.r - p.g > 80; }

// An installation root whose app/ holds the built player, the setup application on an X
// server, and xdotool to work it. The widgets sit at fixed fractions of the screen. The
// application also writes what it shows (page, focus, fields, texts cut off) to state.json.
class SetupScreen {
public:
    TestDir dir;
    std::string root;
    XServer x;
    Spawned app;
    std::string output;
    int width, height;
    std::vector<std::string> env;   // more environment entries for the application
    std::vector<std::string> wrap;  // a command the application runs under (private-mounts ...)

    // `installation`: an existing root to use; a new one under the test's directory when empty.
    explicit SetupScreen(const std::string& installation = "", int w = kWidth, int h = kHeight,
                         std::vector<std::string> xOptions = {})
        : width(w), height(h) {
        root = installation.empty() ? dir.path + "/root" : installation;
        output = dir.path + "/onboard.out";
        EXPECT_TRUE(makeDirs(root + "/app", 0755));
        EXPECT_EQ(::symlink(VELKOR_EXE, (root + "/app/velkor").c_str()), 0);
        x.size = std::to_string(w) + "x" + std::to_string(h);
        x.options = std::move(xOptions);
        std::string problem = x.start(dir.path + "/xvfb.log");
        EXPECT_EQ(problem, "");
    }
    ~SetupScreen() { app.terminate(); }

    std::vector<std::string> environment() const {
        std::vector<std::string> set{"DISPLAY=" + x.display, "VELKOR_SETUP_STATE=" + dir.path + "/state.json"};
        set.insert(set.end(), env.begin(), env.end());
        return environmentWith(set, {"VELKOR_SETUP_REASON"});
    }
    void start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = wrap;
        argv.insert(argv.end(), {"/usr/bin/python3", kOnboard});
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(app.start(argv, environment(), output));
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
    bool saidSoon(const std::string& text, std::chrono::milliseconds limit = 15s) {
        return waitUntil([&] { return said().find(text) != std::string::npos; }, limit, 100ms);
    }

    // What the window shows now, as it reports it.
    json state() const { return readJSONValue(dir.path + "/state.json").value_or(json::object()); }
    std::string shown(const std::string& key) const {
        json s = state();
        return s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : "";
    }
    bool showsSoon(const std::string& key, const std::string& value, std::chrono::milliseconds limit = 5s) {
        return waitUntil([&] { return shown(key) == value; }, limit, 100ms);
    }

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
        xdotool({"mousemove", std::to_string(int(fx * width)), std::to_string(int(fy * height)), "click", "1"});
        std::this_thread::sleep_for(400ms);
    }
    // Opens one of the three ways and waits for its page: the first field, white, where the
    // choice buttons were.
    void openWay(double rely) {
        click(0.5, rely);
        ASSERT_TRUE(waitUntil([&] { return white(screenPixel(x.display, width / 2, int(0.33 * height))); }, 10s, 100ms))
            << said();
    }
    void type(const std::string& text) { xdotool({"type", "--delay", "15", text}); }
    void key(const std::string& keys) {
        xdotool({"key", keys});
        std::this_thread::sleep_for(300ms);
    }
    // Clicks a field, selects what it holds and types over it.
    void fill(double fx, double fy, const std::string& text) {
        click(fx, fy);
        key("ctrl+a");
        type(text);
    }

    // The status line's row, right under the buttons.
    bool statusShows(const std::function<bool(const Pixel&)>& colour) {
        for (const Pixel& p : screenRegion(x.display, 0, int(0.68 * height) - 8, width, 16))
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

    // Saves the screen as a PNG for people to look at.
    void screenshot(const std::string& path) {
        ProcessSpec launch;
        launch.path = "/usr/bin/import";
        launch.args = {"-display", x.display, "-window", "root", path};
        launch.timeout = 10s;
        runProcess(Context(), launch);
    }
};

// Answers the pairing poll the way a dashboard does for an id it does not know: a JSON error.
void serveDashboard(devbackend::TestBackend& backend) {
    backend.onPrefix("GET", "/api/pairing/", [](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 404, {{"error", "unknown pairing"}});
    });
}

// A loopback port nobody listens on (taken from the kernel, then given back).
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A loopback port that takes connections and never says a word.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    int port = 0;

private:
    int fd_ = -1;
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

TEST(SetupApplication, AddressAndNameShowTheErrorThenSave) {
    devbackend::TestBackend backend;
    serveDashboard(backend);
    SetupScreen s;
    s.startSettings();
    s.openWay(kByAddress);
    s.fill(0.5, kFirstField, "http://" + backend.origin().substr(8));
    s.fill(0.5, kSecondField, "Lobby screen");
    s.click(kActionX, kActionY);
    ASSERT_TRUE(s.saidSoon("onboard: The dashboard address must begin with https://")) << s.said();
    EXPECT_TRUE(s.statusShows(errorRed)) << "the error is on the screen";
    EXPECT_FALSE(s.saved("config.json")) << "nothing saved for a refused address";
    EXPECT_EQ(s.exitStatus(500ms), -1) << "the window stays for another try";

    s.fill(0.5, kFirstField, backend.origin() + "/");
    s.click(kAutoRunX, kAutoRunY);  // automatic playback off
    s.click(kActionX, kActionY);
    EXPECT_EQ(s.exitStatus(), 0) << s.said();
    EXPECT_EQ(s.saved("config.json").value_or(json()),
              (json{{"backend", backend.origin()}, {"token", ""}, {"deviceId", ""}, {"name", "Lobby screen"}}));
    EXPECT_EQ(s.saved("startup.json").value_or(json()), (json{{"autoRun", false}, {"autoUpdate", true}}));
}

// Issue 28: a mistyped address was saved untried, and the player then failed at every start
// behind a black screen. Each way an address fails is said in its own words, nothing is saved,
// and an address that does not answer yet can still be saved on purpose.
TEST(SetupApplication, AddressIsTriedBeforeItIsSaved) {
    devbackend::TestBackend plain;  // answers nothing it was not told to: not a dashboard
    devbackend::TestBackend dashboard;
    serveDashboard(dashboard);
    TestDir caDir;
    devbackend::BackendOptions foreign;
    foreign.ca = devbackend::persistentCA(caDir.path + "/ca");
    devbackend::TestBackend untrusted(foreign);  // a dashboard whose authority this PC does not trust
    serveDashboard(untrusted);
    const std::string refused = "https://127.0.0.1:" + std::to_string(closedPort());

    SetupScreen s;
    // Host names come from /etc/hosts alone, so a name that is not there is not found at once,
    // without asking a name server.
    ASSERT_TRUE(atomicWrite(s.dir.path + "/nsswitch.conf", "hosts: files\n"));
    s.wrap = {std::string(VELKOR_SOURCE_DIR) + "/scripts/private-mounts", "--bind", s.dir.path + "/nsswitch.conf=/etc/nsswitch.conf", "--"};
    s.startSettings();
    s.openWay(kByAddress);
    s.fill(0.5, kSecondField, "Hall");
    struct Case {
        std::string address, says;
    } cases[] = {
        {"https://dash.velkor-test.invalid", "The name dash.velkor-test.invalid was not found. Check the address"},
        {refused, "Nothing answers at " + refused.substr(8) + ". Check the address"},
        {plain.origin(), plain.origin().substr(8) + " answers, but it is not a velkor dashboard. Check the address."},
        {untrusted.origin(), "The dashboard's certificate is not trusted by this PC: "},
    };
    for (const auto& c : cases) {
        auto before = s.said().size();
        s.fill(0.5, kFirstField, c.address);
        s.key("Return");
        EXPECT_TRUE(waitUntil([&] { return s.said().find(c.says, before) != std::string::npos; }, 20s, 100ms))
            << c.address << "\n" << s.said();
        EXPECT_TRUE(s.statusShows(errorRed)) << c.address;
        EXPECT_FALSE(s.saved("config.json")) << c.address;
        EXPECT_EQ(s.shown("backend"), c.address) << "what was typed stays";
        EXPECT_EQ(s.state().value("overlaps", json()), json::array()) << "the error leaves room for the rest";
    }
    EXPECT_TRUE(dashboard.requests().empty());
    EXPECT_EQ(s.exitStatus(100ms), -1);
    s.screenshot("/tmp/setup-shots/address-error.png");

    // The same address again: saved on purpose, for a dashboard that is not up yet.
    s.key("Return");
    EXPECT_EQ(s.exitStatus(), 0) << s.said();
    EXPECT_EQ(s.saved("config.json").value_or(json()).value("backend", ""), untrusted.origin());
}

// Issue 28: the address field tidies what people paste and refuses a bad port in its own words;
// a raw error of the player comes as a sentence first, with its text after it.
TEST(SetupApplication, PastedAddressesAreTidiedAndErrorsAreSentences) {
    devbackend::TestBackend backend;
    serveDashboard(backend);
    backend.on("POST", "/api/enroll", [](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 401, {{"error", "enrollment token unknown"}});
    });
    const std::string hostPort = backend.origin().substr(8);
    SetupScreen s;
    s.startSettings();

    s.openWay(kSetupCode);
    std::string code = "velkor1." + base64URL(json{{"backend", backend.origin()}, {"token", kEnrollToken}}.dump());
    s.click(0.5, kFirstField);
    s.type(code);
    s.click(kActionX, kActionY);
    EXPECT_TRUE(s.saidSoon("onboard: The dashboard refused this. Check that the code or address is the current one"))
        << s.said();
    EXPECT_TRUE(s.saidSoon("(backend HTTP 401: enrollment token unknown)")) << s.said();
    s.key("Escape");

    s.openWay(kByAddress);
    s.fill(0.5, kSecondField, "Kiosk");
    s.fill(0.5, kFirstField, "https://127.0.0.1:99999");
    s.click(kActionX, kActionY);
    EXPECT_TRUE(s.saidSoon("onboard: The port 99999 in the address is wrong: a port is a number from 1 to 65535."))
        << s.said();
    EXPECT_FALSE(s.saved("config.json"));

    // Pasted over the field's own "https://", with the page the address was copied from.
    s.fill(0.5, kFirstField, "https://https://" + hostPort + "/players/new?tab=1 ");
    s.click(kActionX, kActionY);
    EXPECT_EQ(s.exitStatus(), 0) << s.said();
    EXPECT_EQ(s.saved("config.json").value_or(json()).value("backend", ""), backend.origin());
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

// Issue 28: with a backend saved the application ended at once, so -configure and
// -repair-connection could never bring the window back.
TEST(SetupApplication, AskedByThePlayerItOpensWithTheSavedValues) {
    const json paired = {{"backend", "https://127.0.0.1:1"}, {"token", kIssued}, {"deviceId", "dev-1"}, {"name", "Foyer"}};
    for (const char* reason : {"configure", "repair-connection"}) {
        SCOPED_TRACE(reason);
        SetupScreen s;
        ASSERT_TRUE(atomicWrite(s.root + "/data/config.json", paired.dump()));
        s.env = {std::string("VELKOR_SETUP_REASON=") + reason};
        s.startSettings();
        s.openWay(kByAddress);
        EXPECT_TRUE(s.showsSoon("backend", "https://127.0.0.1:1")) << s.state().dump();
        EXPECT_EQ(s.shown("name"), "Foyer");
        // Looking and leaving changes nothing, and the paired player goes on playing.
        s.key("Escape");
        s.click(kNotNowX, kNotNowY);
        EXPECT_EQ(s.exitStatus(), 0) << s.said();
        EXPECT_EQ(s.saved("config.json").value_or(json()), paired);
        EXPECT_FALSE(s.saved("startup.json"));
    }
}

// A paired player given another address is paired again there (-setup would leave it alone);
// its old credentials stay until the new code is approved.
TEST(SetupApplication, ANewAddressForAPairedPlayerPairsItAgain) {
    devbackend::TestBackend backend;
    std::atomic<bool> approved{false};
    servePairing(backend, approved, "R2D2X", "dev-9");
    const json paired = {{"backend", "https://127.0.0.1:1"}, {"token", kEnrollToken}, {"deviceId", "dev-1"}, {"name", "Foyer"}};
    SetupScreen s;
    ASSERT_TRUE(atomicWrite(s.root + "/data/config.json", paired.dump()));
    s.env = {"VELKOR_SETUP_REASON=configure"};
    s.startSettings();
    s.openWay(kByAddress);
    s.fill(0.5, kFirstField, backend.origin());
    s.key("Return");
    ASSERT_TRUE(waitUntil([&] { return s.saved("pairing.json").has_value(); }, 20s, 100ms)) << s.said();
    EXPECT_EQ(s.saved("config.json").value_or(json()), paired) << "the old connection stays while the code waits";
    approved = true;
    EXPECT_EQ(s.exitStatus(20s), 0) << s.said();
    EXPECT_EQ(s.saved("config.json").value_or(json()),
              (json{{"backend", backend.origin()}, {"token", kIssued}, {"deviceId", "dev-9"}, {"name", "Foyer"}}));
}

// Issue 28: after a failed pairing request the screen stayed black. The window says what was
// tried and why it failed, counts down to the next try, and a key press stops the count.
TEST(SetupApplication, AFailedPairingRequestIsShownWithACountdown) {
    const std::string tried = "https://127.0.0.1:" + std::to_string(closedPort());
    const json config = {{"backend", tried}, {"token", ""}, {"deviceId", ""}, {"name", "Gate 4"}};
    const json failure = {{"backend", tried}, {"error", "backend connection failed: Connection refused"}, {"at", "2026-12-16T12:00:00Z"}};

    {  // nobody there: the player tries again after the countdown
        SetupScreen s;
        ASSERT_TRUE(atomicWrite(s.root + "/data/config.json", config.dump()));
        ASSERT_TRUE(atomicWrite(s.root + "/data/pairing-failure.json", failure.dump()));
        auto started = Clock::now();
        s.startSettings();
        EXPECT_TRUE(s.saidSoon("onboard: pairing failed at " + tried)) << s.said();
        EXPECT_TRUE(waitUntil([&] { return s.shown("countdown").starts_with("Trying again in 2"); }, 5s, 100ms)) << s.state().dump();
        EXPECT_EQ(s.exitStatus(40s), 0) << s.said();
        EXPECT_GT(Clock::now() - started, 25s);
        EXPECT_EQ(s.saved("config.json").value_or(json()), config);
    }

    devbackend::TestBackend backend;
    serveDashboard(backend);
    SetupScreen s;
    ASSERT_TRUE(atomicWrite(s.root + "/data/config.json", config.dump()));
    ASSERT_TRUE(atomicWrite(s.root + "/data/pairing-failure.json", failure.dump()));
    s.startSettings();
    ASSERT_TRUE(s.showsSoon("page", "failure")) << s.said();
    EXPECT_EQ(s.shown("backend"), tried);
    EXPECT_EQ(s.shown("name"), "Gate 4");
    EXPECT_TRUE(s.shown("status").find("Connection refused") != std::string::npos) << s.state().dump();
    s.key("shift");
    EXPECT_TRUE(s.showsSoon("countdown", ""));
    EXPECT_EQ(s.exitStatus(3s), -1) << "stopped: the window waits for the person";

    // The address corrected here is saved here: -setup keeps a saved backend.
    s.fill(0.5, kFirstField, backend.origin());
    s.key("Return");
    EXPECT_EQ(s.exitStatus(), 0) << s.said();
    EXPECT_EQ(s.saved("config.json").value_or(json()),
              (json{{"backend", backend.origin()}, {"token", ""}, {"deviceId", ""}, {"name", "Gate 4"}}));
    EXPECT_FALSE(s.saved("pairing-failure.json"));
}

// Issue 28: the first focus sat on a check box that Enter silently unticked, Enter and Esc did
// nothing, Tab put a tab into the setup code, and the focus could not be seen.
TEST(SetupApplication, EverythingWorksFromTheKeyboard) {
    SetupScreen s;
    s.startSettings();
    s.xdotool({"mousemove", std::to_string(kWidth / 2), std::to_string(kHeight - 2)});  // the pointer out of the way
    ASSERT_TRUE(s.showsSoon("focus", "button:Enter the dashboard address and a name")) << s.state().dump();
    // The ring: the focus colour just outside the button's orange.
    auto ringAround = [&](double rely) {
        int ring = 0;
        for (const Pixel& p : screenRegion(s.x.display, kWidth / 2, int(rely * kHeight) - 40, 1, 80)) ring += near(p, kFocus, 20);
        return ring;
    };
    EXPECT_GE(ringAround(kByAddress), 3);
    EXPECT_EQ(ringAround(kPairHere), 0);
    s.key("Tab");
    EXPECT_TRUE(s.showsSoon("focus", "button:Pair from here with a code"));
    EXPECT_GE(ringAround(kPairHere), 3);
    s.screenshot("/tmp/setup-shots/keyboard-focus.png");

    s.key("Tab");
    s.key("Return");
    ASSERT_TRUE(s.showsSoon("page", "code"));
    s.type("velkor-abc");
    s.key("Tab");
    EXPECT_TRUE(s.showsSoon("focus", "entry:" + s.shown("name"))) << s.state().dump();
    s.key("shift+Tab");
    EXPECT_TRUE(s.showsSoon("focus", "text:velkor-abc")) << "no tab in the code: " << s.state().dump();
    s.key("Return");
    EXPECT_TRUE(s.saidSoon("paste the complete setup code from Players → Add player", 5s)) << s.said();
    EXPECT_EQ(s.shown("focus"), "text:velkor-abc") << "Enter submits, it adds no line";
    s.key("Escape");
    EXPECT_TRUE(s.showsSoon("page", "choose"));
    s.key("Return");
    EXPECT_TRUE(s.showsSoon("page", "address"));
    s.key("Escape");
    EXPECT_TRUE(s.showsSoon("page", "choose"));
    EXPECT_EQ(s.saved("startup.json"), std::nullopt);
    EXPECT_EQ(s.exitStatus(100ms), -1);
}

// Issue 28: Back, or an error, lost what was typed, and "Show code" then went to the hosted
// dashboard without a word.
TEST(SetupApplication, WhatWasTypedStaysAcrossThePages) {
    SetupScreen s;
    s.startSettings();
    s.openWay(kByAddress);
    s.fill(0.5, kFirstField, "https://dash.example.invalid:8443");
    s.fill(0.5, kSecondField, "Canteen");
    s.click(0.38, kActionY);  // Back
    s.openWay(kPairHere);
    EXPECT_TRUE(s.showsSoon("backend", "https://dash.example.invalid:8443")) << s.state().dump();
    EXPECT_EQ(s.shown("name"), "Canteen");
    s.key("Escape");
    s.openWay(kSetupCode);
    s.type("velkor1.half-a-co");
    s.key("Escape");
    s.openWay(kSetupCode);
    EXPECT_TRUE(s.showsSoon("focus", "text:velkor1.half-a-co")) << s.state().dump();
}

// Issue 28: Back did not stop the step that ran, whose error then showed on another page, and a
// step that never got an answer waited for good.
TEST(SetupApplication, BackCancelsTheRunningStepAndEveryStepHasALimit) {
    SilentPort silent;
    const std::string address = "https://127.0.0.1:" + std::to_string(silent.port);
    SetupScreen s;
    s.startSettings();
    s.openWay(kByAddress);
    s.fill(0.5, kFirstField, address);
    s.key("Return");
    EXPECT_TRUE(waitUntil([&] { return s.state().value("busy", false); }, 5s, 100ms)) << s.state().dump();
    s.key("Escape");
    EXPECT_TRUE(s.showsSoon("page", "choose"));
    std::this_thread::sleep_for(12s);  // past the try's own limit
    EXPECT_EQ(s.shown("status"), "") << "nothing from the cancelled step";
    EXPECT_EQ(s.shown("page"), "choose");
    EXPECT_FALSE(s.state().value("busy", true));
    EXPECT_FALSE(s.saved("config.json"));

    s.key("Return");
    ASSERT_TRUE(s.showsSoon("page", "address"));
    EXPECT_EQ(s.shown("backend"), address);
    s.key("Return");
    EXPECT_TRUE(s.saidSoon("No answer from " + address.substr(8) + " within 10 seconds", 25s)) << s.said();
    EXPECT_FALSE(s.saved("config.json"));
    EXPECT_EQ(s.exitStatus(100ms), -1);
}

// Issue 28: fonts were sized in points, so at 144 dpi button texts were cut off and the code hid
// behind its hint; upright and 4K screens too. Nothing may be cut off or drawn over another.
TEST(SetupApplication, NothingIsCutOffAtAnySizeOrDpi) {
    devbackend::TestBackend backend;
    std::atomic<bool> approved{false};
    servePairing(backend, approved, "WMW8M", "dev-2");
    struct Screen {
        int w, h;
        std::vector<std::string> options;
        bool code;  // also the page with a pairing code
    } screens[] = {{1280, 720, {"-dpi", "144"}, true}, {1080, 1920, {"-dpi", "144"}, false}, {3840, 2160, {}, true},
                   {1920, 1080, {"-dpi", "144"}, false}};
    for (const auto& sc : screens) {
        SCOPED_TRACE(std::to_string(sc.w) + "x" + std::to_string(sc.h));
        SetupScreen s("", sc.w, sc.h, sc.options);
        s.startSettings();
        auto whole = [&](const std::string& page) {
            EXPECT_TRUE(waitUntil([&] { return s.shown("page") == page; }, 5s, 100ms)) << page;
            std::this_thread::sleep_for(300ms);
            json st = s.state();
            EXPECT_EQ(st.value("clipped", json::array()), json::array()) << page;
            EXPECT_EQ(st.value("overlaps", json::array()), json::array()) << page;
        };
        whole("choose");
        s.key("Return");
        whole("address");
        s.key("Escape");
        s.key("Tab");
        s.key("Return");
        whole("pair");
        if (sc.code) {
            s.fill(0.5, 0.47, backend.origin());
            s.key("Return");
            ASSERT_TRUE(waitUntil([&] { return s.saved("pairing.json").has_value(); }, 20s, 100ms)) << s.said();
            whole("code-shown");
            s.key("Escape");
        }
        s.key("Escape");
        s.key("Tab");
        s.key("Tab");
        s.key("Return");
        whole("code");

        // Check boxes as tall as their text: the box's left edge, white, runs down a good part of
        // the row (Tk's own indicator stays about 12 pixels tall on any screen).
        auto band = screenRegion(s.x.display, 0, int(sc.h * 0.77), sc.w / 2, int(sc.h * 0.06));
        int bandH = int(sc.h * 0.06), left = sc.w, tallest = 0;
        for (int y = 0; y < bandH; y++)
            for (int x = 0; x < sc.w / 2; x++)
                if (white(band[size_t(y * (sc.w / 2) + x)])) left = std::min(left, x);
        for (int y = 0, run = 0; y < bandH && left < sc.w; y++) {
            run = white(band[size_t(y * (sc.w / 2) + left)]) ? run + 1 : 0;
            tallest = std::max(tallest, run);
        }
        EXPECT_GE(tallest, 0.025 * std::min(sc.h, sc.w * 720 / 1280)) << "the check box's height in pixels";
    }
}

// Issue 28: a second copy on the same root opened a second window over the first.
TEST(SetupApplication, ASecondCopySaysTheWindowIsOpenAndEnds) {
    SetupScreen s;
    s.startSettings();
    ProcessSpec second;
    second.path = "/usr/bin/python3";
    second.args = {kOnboard, "--settings", "--root", s.root};
    second.env = {"DISPLAY=" + s.x.display};
    second.timeout = 20s;
    auto r = runProcess(Context(), second);
    EXPECT_EQ(r.exitCode, 2) << "it starts nothing: the open window decides\n" << r.err;
    EXPECT_NE(r.err.find("onboard: the setup window is already open on this player"), std::string::npos) << r.err;
    EXPECT_EQ(s.exitStatus(100ms), -1) << "the first window stays";
}

// Issue 28: a failed update filled the bar in the same orange as a finished one, the update's
// internal id was on screen, and the texts ran into the bar at 720p.
TEST(SetupApplication, UpdateScreenTellsAFailedUpdateFromAFinishedOne) {
    struct Case {
        const char* phase;
        bool failed;
    } cases[] = {{"Update postponed. Previous player restored", true}, {"Update complete. Starting playback", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        SetupScreen s;
        auto record = [&](const char* phase, long bytes, long total, bool finished) {
            json r = {{"phase", phase}, {"bytes", bytes}, {"total", total}, {"updatedAt", nowMillis()}, {"finished", finished}};
            ASSERT_TRUE(atomicWrite(s.root + "/data/update-progress.json", r.dump(2)));
        };
        record("Installing update. Keep power connected", 99'000'000, 100'000'000, false);
        s.start({"--root", s.root, "--updating", "--update-id", "startup-0123456789abcdef0123456789abcdef"});
        const int barY = int(0.72 * kHeight) + 8;
        auto barAt = [&](double part) { return screenPixel(s.x.display, int(kWidth * (0.2 + 0.6 * part)), barY); };
        ASSERT_TRUE(waitUntil([&] { return near(barAt(0.5), kAccent); }, 20s, 100ms)) << s.said();
        EXPECT_TRUE(waitUntil([&] { return s.state().contains("overlaps"); }, 5s, 100ms));
        EXPECT_EQ(s.state().value("overlaps", json()), json::array());
        EXPECT_EQ(s.state().value("clipped", json()), json::array());
        int lit = 0;  // no text in the bottom corner, where the id was
        for (const Pixel& p : screenRegion(s.x.display, kWidth - 400, kHeight - 40, 400, 40)) lit += !near(p, kBackground, 6);
        EXPECT_EQ(lit, 0);

        record(c.phase, 0, 0, true);
        ASSERT_TRUE(waitUntil([&] { return !near(barAt(0.5), kAccent); }, 5s, 100ms)) << "the bar changes when it is over";
        Pixel bar = barAt(0.5);
        if (c.failed)
            EXPECT_TRUE(near(bar, kTrack)) << "an empty bar: nothing was installed";
        else
            EXPECT_TRUE(near(bar, kGood)) << "a full bar in green";
        EXPECT_EQ(s.exitStatus(10s), 0) << s.said();
    }
}

}  // namespace
}  // namespace velkor::e2e
