// Output players driven tick by tick with a fake mpv and a replaced display query; time is
// the test's, mpv's answers are the fake's.
#include "playback/output_player.h"

#include <png.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <fstream>
#include <thread>

#include "base/digest.h"
#include "base/file_store.h"
#include "base/seams.h"
#include "base/tool_paths.h"
#include "core/controller.h"
#include "display/display_trials.h"
#include "test_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

std::vector<json> records(const std::string& path) {
    std::vector<json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (auto j = parseJSON(line)) out.push_back(*j);
    return out;
}

// A controller with one output on one display, playing a 3-second picture and a video.
struct Rig {
    TestDir dir;
    std::string runtime;
    controller c;
    TimePoint t0 = fromUnixMillis(1797318544000);
    Display screen{"", "x11-port-HDMI-1", "HDMI-1", 0, 0, 1920, 1080};

    Rig() {
        char tmpl[] = "/tmp/vrXXXXXX";  // short: mpv's socket path has a length limit
        runtime = mkdtemp(tmpl);
        chmod(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        seams().mpvProgram = std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/fake_mpv";
        displayOps().query = [this]() -> Result<std::vector<Display>> { return std::vector<Display>{screen}; };
        displayOps().capture = [](const Display&) -> Result<std::string> { return std::string("{}"); };
        c = newController(dir.path, Config{"https://127.0.0.1:9", "t", "device-1", "n"});
        EXPECT_TRUE(prepareIPC(dir.path));
        c.displays = {screen};
        c.rebootHook = [this] {
            reboots++;
            return ok();
        };

        Manifest& m = c.active;
        m.schemaVersion = 1;
        m.revision = "rev-1";
        m.deviceId = "device-1";
        Asset pic;
        pic.id = "pic";
        pic.name = "Poster";
        pic.mime = "image/png";
        Asset vid;
        vid.id = "vid";
        vid.name = "Clip";
        vid.mime = "video/mp4";
        vid.duration = 10;
        m.assets = {pic, vid};
        m.playlists = {Playlist{false, "main", "Main", {Item{"pic", 3}, Item{"vid", 10}}}};
        Output o;
        o.id = "lobby";
        o.name = "Lobby";
        o.mode = "independent";
        o.displayIds = {screen.ID};
        o.defaultPlaylistId = "main";
        m.outputs = {o};
        // Cached files the controller has verified already.
        for (auto& a : m.assets) {
            const std::string content = "content of " + a.id;
            a.size = int64_t(content.size());
            a.integrity = Integrity{std::string(integrityAlgorithm), chunkSize, {Part{a.size, sha256Hex(content)}}};
            atomicWrite(dir.path + "/cache/" + a.id, content);
            c.verified[a.id] = assetCheck{a.id, *statAsset(dir.path + "/cache/" + a.id), std::nullopt};
        }
        (void)neutralImage(dir.path);
    }
    ~Rig() {
        c.stopAll();
        seams().displayOps.reset();
        seams().mpvProgram = "";
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }
    outputPlayer& player() {
        if (!c.players.count("lobby")) c.players["lobby"] = newOutputPlayer(c.active.outputs[0], c.state, t0);
        return c.players["lobby"];
    }
    void step(TimePoint at) {
        auto host = c.playbackDoor();
        stepOutput(host, player(), at, c.active.outputs[0]);
    }
    void failed(outputPlayer& p, std::string message, TimePoint at) {
        auto host = c.playbackDoor();
        playbackFailed(host, p, std::move(message), at);
    }
    std::string socket() const { return pipePrefix(dir.path) + "lobby"; }
    void control(const std::string& settings) { ASSERT_TRUE(atomicWrite(socket() + ".control", settings)); }
    // Waits until the fake answers on its socket.
    void waitForMpv() {
        for (int i = 0; i < 100; i++) {
            if (ipc(socket(), json::array({"get_property", "path"}))) return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "fake mpv never answered";
    }
    // Takes the next verification result in the way the tick does, once it has landed.
    void landVerification() {
        auto check = c.verifyCh->receiveFor(10s);
        ASSERT_TRUE(check);
        c.takeAssetCheck(std::move(*check));
        c.verifyNextQueued();
    }
    int reboots = 0;
};

TEST(OutputPlayer, HoldsThenPlaysThePictureForItsDurationFromFirstAnswer) {
    Rig r;
    r.step(r.t0);
    outputPlayer& p = r.player();
    ASSERT_TRUE(p.process) << p.report.Message;
    EXPECT_EQ(p.report.State, "Recovering");
    EXPECT_EQ(p.report.Message, "Starting playback");
    EXPECT_EQ(p.filePath, neutralPicturePath(r.dir.path)) << "held with no standby image: the neutral picture";
    r.waitForMpv();

    // After the hold the scheduled picture is loaded into the same mpv.
    r.step(r.t0 + 5s);
    EXPECT_EQ(p.filePath, r.dir.path + "/cache/pic");
    EXPECT_EQ(p.report.MediaID, "pic");
    EXPECT_EQ(p.report.Duration, 3);
    EXPECT_EQ(p.report.State, "Recovering");

    // It first answers at +8 s; it is replaced 3 seconds after that, not after the load.
    r.step(r.t0 + 8s);
    EXPECT_EQ(p.report.State, "Playing");
    EXPECT_EQ(p.revision, "rev-1");
    EXPECT_EQ(p.report.Decoder, "software");
    r.step(r.t0 + 10s);
    EXPECT_EQ(p.report.MediaID, "pic");
    r.step(r.t0 + 11s);
    EXPECT_EQ(p.report.MediaID, "vid");
    EXPECT_EQ(p.filePath, r.dir.path + "/cache/vid");

    auto recs = records(r.socket() + ".record");
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0]["kind"], "start");
    int loads = 0;
    for (const auto& rec : recs)
        if (rec["kind"] == "request" && rec.dump().find("loadfile") != std::string::npos) loads++;
    EXPECT_EQ(loads, 2) << "mpv started once and fed by loadfile";
}

// The standby picture of the start-up hold is not what the output plays: while it shows, the
// report says the output is starting, and the first real item is checked in the moment it
// answers instead of at the next regular check-in.
TEST(OutputPlayer, TheHoldReportsStartingAndTheFirstRealItemIsCheckedInAtOnce) {
    Rig r;
    const TimePoint earlier = r.t0 - 1s;  // a check-in made before: not due again for 30 s
    r.step(r.t0);
    outputPlayer& p = r.player();
    ASSERT_TRUE(p.process) << p.report.Message;
    r.waitForMpv();

    r.step(r.t0 + 3s);  // the neutral picture answers inside the hold
    EXPECT_EQ(p.report.State, "Recovering");
    EXPECT_EQ(p.report.Message, "Starting playback");
    EXPECT_EQ(p.revision, "rev-1");
    EXPECT_EQ(r.c.lastCheck, zeroTime) << "the confirmed revision is checked in at once";

    r.c.lastCheck = earlier;
    r.step(r.t0 + 5s);  // the hold is over: the scheduled picture is loaded
    EXPECT_EQ(p.report.MediaID, "pic");
    EXPECT_EQ(p.report.State, "Recovering");
    EXPECT_EQ(r.c.lastCheck, earlier);
    r.step(r.t0 + 8s);  // and answers
    EXPECT_EQ(p.report.State, "Playing");
    EXPECT_EQ(p.report.Message, "");
    EXPECT_EQ(r.c.lastCheck, zeroTime) << "the first real report goes out now";

    r.c.lastCheck = earlier;
    r.step(r.t0 + 9s);
    EXPECT_EQ(r.c.lastCheck, earlier) << "only the first";
}

TEST(OutputPlayer, ExitedMpvIsRetriedAfterTheDelayWithTheLogTail) {
    Rig r;
    setenv("FAKE_MPV_SETTINGS", R"({"exit": 3, "exit_after_ms": 300, "output": "codec exploded\n"})", 1);
    r.step(r.t0 + 5s);  // past the hold: the picture
    outputPlayer& p = r.player();
    ASSERT_TRUE(p.process);
    std::this_thread::sleep_for(1500ms);
    unsetenv("FAKE_MPV_SETTINGS");
    r.step(r.t0 + 8s);
    EXPECT_FALSE(p.process);
    EXPECT_EQ(p.report.State, "Recovering");
    EXPECT_EQ(p.report.Message, "Playback process exited unexpectedly: exit status 3: codec exploded");
    EXPECT_EQ(p.report.Restarts, 1);
    EXPECT_TRUE(p.software);
    EXPECT_EQ(p.nextRetry, r.t0 + 10s);
    ASSERT_FALSE(r.c.state.incidents.empty());
    EXPECT_EQ(r.c.state.incidents.back().message,
              "Playback process exited unexpectedly: exit status 3: codec exploded; retrying with software decoding");
    r.step(r.t0 + 9s);
    EXPECT_FALSE(p.process) << "no start before nextRetry";
    r.step(r.t0 + 10s);
    EXPECT_TRUE(p.process);
    EXPECT_EQ(p.report.MediaID, "pic") << "the same item again";
}

// mpv keeps the heap of the last video unless big buffers are mapped on their own; what the
// player's own environment already tunes is kept.
TEST(OutputPlayer, MpvStartsWithTheMallocThresholdBesideInheritedTunables) {
    struct Case {
        const char* inherited;
        std::string want;
    } cases[] = {
        {nullptr, "glibc.malloc.mmap_threshold=262144"},
        {"", "glibc.malloc.mmap_threshold=262144"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=262144"},
        {"glibc.malloc.mmap_threshold=65536", "glibc.malloc.mmap_threshold=65536"},
    };
    for (const auto& k : cases) {
        if (k.inherited) setenv("GLIBC_TUNABLES", k.inherited, 1);
        else unsetenv("GLIBC_TUNABLES");
        Rig r;
        r.step(r.t0);
        unsetenv("GLIBC_TUNABLES");
        ASSERT_TRUE(r.player().process) << r.player().report.Message;
        r.waitForMpv();
        std::optional<json> start;
        for (const auto& rec : records(r.socket() + ".record"))
            if (rec["kind"] == "start") start = rec;
        ASSERT_TRUE(start);
        EXPECT_EQ((*start)["env"].value("GLIBC_TUNABLES", "(unset)"), k.want) << (k.inherited ? k.inherited : "(unset)");
    }
}

TEST(OutputPlayer, UnresponsiveMpvIsStoppedAfterTwentySecondsNotEarlier) {
    Rig r;
    setenv("FAKE_MPV_SETTINGS", R"({"silent": true})", 1);
    r.step(r.t0 + 5s);
    unsetenv("FAKE_MPV_SETTINGS");
    outputPlayer& p = r.player();
    ASSERT_TRUE(p.process);
    r.step(r.t0 + 25s);  // exactly 20 s after the start
    EXPECT_TRUE(p.process);
    r.step(r.t0 + 25s + 500ms);
    EXPECT_FALSE(p.process);
    EXPECT_EQ(p.report.Message, "Playback did not become responsive");
}

TEST(OutputPlayer, MissedPositionAnswersStopAVideoOnlyAfterTwentySecondsOfSilence) {
    Rig r;
    r.step(r.t0 + 5s);  // the picture
    outputPlayer& p = r.player();
    r.waitForMpv();
    r.step(r.t0 + 8s);   // it answers; replaced 3 s later
    r.step(r.t0 + 11s);  // the video is loaded
    ASSERT_EQ(p.report.MediaID, "vid");
    r.step(r.t0 + 14s);  // and answers
    ASSERT_EQ(p.report.State, "Playing");

    r.control(R"({"no_position": true})");
    r.step(r.t0 + 32s);  // loaded 21 s ago, last answer 18 s ago: one miss is not a failure
    EXPECT_TRUE(p.process);
    EXPECT_EQ(p.report.Restarts, 0);
    r.step(r.t0 + 34s);  // exactly 20 s of silence
    EXPECT_TRUE(p.process);
    r.step(r.t0 + 34s + 500ms);
    EXPECT_FALSE(p.process);
    EXPECT_EQ(p.report.Message, "Playback did not become responsive");
    EXPECT_EQ(p.report.Restarts, 1);
}

// After a restart nothing is verified: the files are read ahead in the order the output needs
// them, so the first item goes on screen when the 4-second hold ends.
TEST(OutputPlayer, RestartWithCachedFilesShowsTheFirstItemRightAfterTheHold) {
    Rig r;
    r.c.verified.clear();
    r.c.verifyAhead(r.t0);
    r.c.verifyNextQueued();
    ASSERT_TRUE(r.c.verifying);
    r.step(r.t0);  // the hold: neutral picture
    outputPlayer& p = r.player();
    r.waitForMpv();
    r.landVerification();  // pic, the first item
    r.step(r.t0 + 2s);
    r.landVerification();  // vid
    EXPECT_TRUE(r.c.verifyQueue.empty());
    EXPECT_FALSE(r.c.verifying);
    r.step(r.t0 + 4s);  // the hold ends
    EXPECT_EQ(p.filePath, r.dir.path + "/cache/pic");
    EXPECT_FALSE(p.media.fallback);
}

// A fallback chosen only because the file was still being verified ends on the step after the
// verification lands, not 10 seconds later.
TEST(OutputPlayer, FallbackWaitingForAVerificationEndsWhenItLands) {
    Rig r;
    r.c.verified.clear();
    r.step(r.t0 + 5s);  // past the hold; the first item is not verified yet
    outputPlayer& p = r.player();
    ASSERT_TRUE(p.process);
    EXPECT_EQ(p.filePath, neutralPicturePath(r.dir.path));
    EXPECT_TRUE(r.c.verifying);
    r.waitForMpv();
    r.landVerification();
    r.step(r.t0 + 7s);
    EXPECT_EQ(p.filePath, r.dir.path + "/cache/pic");
    EXPECT_EQ(p.report.MediaID, "pic");
}

TEST(OutputPlayer, DisconnectedDisplayStopsAndKeepsTheMapping) {
    Rig r;
    r.c.displays = {Display{"", "x11-port-DP-2", "DP-2", 0, 0, 1920, 1080}, Display{"", "x11-port-DP-3", "DP-3", 1920, 0, 1920, 1080}};
    r.step(r.t0 + 5s);
    outputPlayer& p = r.player();
    EXPECT_FALSE(p.process);
    EXPECT_EQ(p.report.State, "Degraded");
    EXPECT_EQ(p.report.Message, "Assigned display disconnected; mapping retained");

    // One output, one display: it plays there unless told not to follow.
    r.c.displays = {Display{"", "x11-port-DP-2", "DP-2", 0, 0, 1920, 1080}};
    r.step(r.t0 + 6s);
    EXPECT_TRUE(p.process);
    r.c.active.outputs[0].displaySettings.follow = false;
    r.step(r.t0 + 7s);
    EXPECT_FALSE(p.process);
}

// A monitor switched off and on again: while the output's display is missing the list is read
// every 10 seconds, so the screen lights up soon after; once it is back, every 5 minutes.
TEST(OutputPlayer, AMissingDisplayIsLookedForEveryTenSecondsUntilItIsBack) {
    Rig r;
    int queries = 0;
    // Two screens, neither of them the output's (with one, a single output would follow it).
    std::vector<Display> listed = {Display{"", "x11-port-DP-2", "DP-2", 0, 0, 1920, 1080},
                                   Display{"", "x11-port-DP-3", "DP-3", 1920, 0, 1920, 1080}};
    displayOps().query = [&]() -> Result<std::vector<Display>> {
        queries++;
        return listed;
    };
    struct Poll {
        std::chrono::seconds at;
        int queries;
    };
    auto run = [&](std::initializer_list<Poll> polls) {
        for (const auto& p : polls) {
            r.c.pollDisplays(r.t0 + p.at);
            EXPECT_EQ(queries, p.queries) << "at " << p.at.count() << " s";
        }
    };
    run({{0s, 1}, {9s, 1}, {10s, 2}, {19s, 2}, {20s, 3}});
    listed.push_back(r.screen);
    run({{30s, 4}, {40s, 4}, {329s, 4}, {330s, 5}});
    // An empty list leaves the output without its display too.
    listed.clear();
    run({{630s, 6}, {640s, 7}});
}

TEST(FailurePolicy, RestartSpacingQuarantineAndMaintenance) {
    Rig r;
    outputPlayer& p = r.player();
    p.media.asset = r.c.active.assets[0];
    p.output = r.c.active.outputs[0];

    r.failed(p, "boom", r.t0);
    EXPECT_EQ(p.nextRetry, r.t0 + 2s);
    EXPECT_TRUE(p.media.retried);
    r.failed(p, "boom again", r.t0 + 1s);
    EXPECT_EQ(p.nextRetry, r.t0 + 3s);
    EXPECT_EQ(r.c.state.quarantine["pic"], "boom again");
    EXPECT_EQ(r.c.state.incidents.back().message, "Quarantined Poster: boom again");
    EXPECT_EQ(r.c.state.incidents.back().severity, "error");
    r.failed(p, "third", r.t0 + 2s);
    EXPECT_EQ(p.nextRetry, r.t0 + 62s) << "third restart within 10 minutes waits a minute";
    // Ten minutes after the first two, only the younger one counts.
    r.failed(p, "later", r.t0 + 601s);
    EXPECT_EQ(r.c.state.restarts["lobby"].size(), 2u);
    EXPECT_EQ(p.nextRetry, r.t0 + 603s);

    size_t incidents = r.c.state.incidents.size();
    int64_t restarts = p.report.Restarts;
    r.c.state.maintenanceUntil = unixMillis(r.t0) + 3600000;
    r.failed(p, "during maintenance", r.t0 + 700s);
    EXPECT_EQ(p.nextRetry, r.t0 + 760s);
    EXPECT_EQ(r.c.state.incidents.size(), incidents);
    EXPECT_EQ(p.report.Restarts, restarts);
}

// mpv's output is bytes: the 1,000-byte tail may start inside a character and may hold bytes
// that are no text at all. The report, the quarantine and the incident get valid UTF-8.
TEST(FailurePolicy, LogTailCutInsideACharacterBecomesValidText) {
    Rig r;
    outputPlayer& p = r.player();
    p.media.asset = r.c.active.assets[0];
    p.media.retried = true;
    p.logTail = std::make_shared<playbackLog>();
    // "é" is two bytes; the tail starts at its second one. Then a byte that starts nothing.
    std::string tailText = std::string(986, 'x') + "\xFF" + "[ffmpeg] end";
    p.logTail->write("\xC3\xA9" + tailText);
    ASSERT_EQ(p.logTail->tail().size(), 1000u);
    ASSERT_EQ(p.logTail->tail()[0], '\xA9');
    r.failed(p, "Playback process exited unexpectedly: exit status 1", r.t0);
    const std::string want = "Playback process exited unexpectedly: exit status 1: " + std::string(986, 'x') + "\uFFFD[ffmpeg] end";
    EXPECT_EQ(p.report.Message, want);
    EXPECT_EQ(r.c.state.quarantine["pic"], want);
    EXPECT_EQ(r.c.state.incidents.back().message, "Quarantined Poster: " + want);
}

TEST(FailurePolicy, NeutralPictureFailingTenMinutesRebootsAtMostDaily) {
    struct Case {
        int64_t lastRebootAgoMs;
        bool updating;
        bool wantReboot;
    } cases[] = {{0, false, true}, {23LL * 3600 * 1000, false, false}, {25LL * 3600 * 1000, true, false}};
    for (const auto& k : cases) {
        Rig r;
        outputPlayer& p = r.player();
        r.c.updating = k.updating;
        TimePoint start = r.t0;
        r.c.state.lastReboot = k.lastRebootAgoMs ? unixMillis(start) - k.lastRebootAgoMs : 0;
        r.failed(p, "black", start);
        EXPECT_EQ(r.c.state.incidents.back().message, "black while rendering neutral fallback");
        EXPECT_EQ(p.report.State, "Recovering");
        r.failed(p, "black", start + 10min);
        EXPECT_EQ(p.report.State, "Needs attention");
        EXPECT_EQ(r.reboots, k.wantReboot ? 1 : 0) << k.lastRebootAgoMs << " " << k.updating;
        if (k.wantReboot) {
            EXPECT_EQ(r.c.state.rebootReason, "Connected output cannot render neutral fallback");
            r.failed(p, "black", start + 11min);
            EXPECT_EQ(r.reboots, 1) << "one request per 24 hours";
        }
    }
}

TEST(PlaybackLog, KeepsTheLastBytesAndTrimsTheTail) {
    playbackLog log;
    EXPECT_EQ(log.tail(), "");
    log.write(std::string(9000, 'a'));
    log.write("  \nlast line\n  ");
    std::string t = log.tail();
    EXPECT_EQ(t.size(), 1000u - 3);  // the last 1,000 bytes, less the trailing line end and spaces
    EXPECT_EQ(t.substr(t.size() - 9), "last line");
}

TEST(NeutralImage, WritesADarkGreyPictureOnceAndPrefersTheSplash) {
    TestDir t;
    ASSERT_TRUE(neutralImage(t.path));
    std::string path = t.path + "/data/neutral.png";
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_stdio(&img, f));
    img.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> px(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
    fclose(f);
    EXPECT_EQ(img.width, 1280u);
    EXPECT_EQ(img.height, 720u);
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[3]}), (std::vector<int>{36, 38, 36, 255}));

    ASSERT_TRUE(atomicWrite(path, "kept"));
    ASSERT_TRUE(neutralImage(t.path));
    EXPECT_EQ(*readFile(path), "kept") << "an existing picture is left alone";
    ASSERT_TRUE(atomicWrite(t.path + "/app/splash.png", "splash"));
    ASSERT_TRUE(neutralImage(t.path));
    EXPECT_EQ(*readFile(path), "splash");
}

}  // namespace
}  // namespace velkor
