// Playback through the built player: content synced from the test backend and played by one
// media player per output, first with the fake mpv and xrandr bind-mounted over the real ones,
// then with the real mpv on an Xvfb screen.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "playback/mpv_ipc.h"
#include "e2e_support.h"

namespace velkor {
namespace {

using namespace e2e;

const std::string kDevice = "dev-e2e";

json screen(const std::string& name, int width, int height, int x) {
    std::string mode = std::to_string(width) + "x" + std::to_string(height);
    return {{"name", name},
            {"connected", true},
            {"primary", x == 0},
            {"modes", {{{"name", mode}, {"width", width}, {"height", height}, {"rates", {"60.00"}}, {"preferred", "60.00"}}}},
            {"mode", mode},
            {"rate", "60.00"},
            {"rotation", "normal"},
            {"x", x},
            {"y", 0}};
}

json output(const std::string& id, const std::string& displayId, const std::string& playlist, int rotation, const std::string& fit,
            int volume) {
    return {{"displaySettings", {{"kind", "auto"}}},
            {"id", id},
            {"name", id + " screen"},
            {"mode", "independent"},
            {"displayIds", {displayId}},
            {"defaultPlaylistId", playlist},
            {"timezone", ""},
            {"slots", json::array()},
            {"rotation", rotation},
            {"fit", fit},
            {"volume", volume}};
}

json playlist(const std::string& id, std::vector<std::pair<std::string, double>> items) {
    json list = json::array();
    for (auto& [media, duration] : items) list.push_back({{"mediaId", media}, {"duration", duration}});
    return {{"id", id}, {"name", id}, {"items", list}};
}

json manifestOf(const std::string& revision, json outputs, json playlists, json assets, const std::string& standby) {
    return {{"standbyAssetId", standby}, {"schemaVersion", 1}, {"revision", revision}, {"deviceId", kDevice}, {"mode", "independent"},
            {"outputs", outputs},        {"playlists", playlists}, {"assets", assets}};
}

std::vector<std::string> strings(const json& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.get<std::string>());
    return out;
}

// Runs a tool that makes a test medium; a failure fails the test with the tool's output.
void makeMedium(std::string path, std::vector<std::string> args) {
    ProcessSpec launch;
    launch.path = std::move(path);
    launch.args = std::move(args);
    launch.timeout = 60s;
    launch.mergeOutput = true;
    auto r = runProcess(Context(), launch);
    EXPECT_TRUE(r.status) << launch.path << ": " << r.out;
}

bool hasIncident(const json& body, const std::string& outputId, const std::string& severity, const std::string& message) {
    for (const auto& i : body.value("incidents", json::array()))
        if (i.value("outputId", "") == outputId && i.value("severity", "") == severity && i.value("message", "") == message) return true;
    return false;
}

// The player with fake mpv and xrandr: the fakes' behaviour comes from one control file that
// the test may change while they run.
struct FakeTools {
    devbackend::TestBackend backend;
    PlayerRun run;
    std::string xrandrDir, control;

    FakeTools() {
        xrandrDir = run.dir.path + "/xrandr";
        control = run.dir.path + "/mpv.control";
        EXPECT_TRUE(makeDirs(xrandrDir));
    }
    void screens(std::vector<json> list) {
        ASSERT_TRUE(atomicWrite(xrandrDir + "/state.json", json{{"outputs", list}, {"newmodes", json::object()}}.dump()));
    }
    void start(const json& manifest, const std::map<std::string, std::string>& media, const std::string& mpvSettings = "{}") {
        run.writeConfig(backend.origin(), kDevice);
        serveContent(backend, manifest["revision"], manifest, media);
        run.start({"--bind", fakeTool("fake_mpv") + "=/usr/bin/mpv", "--bind", fakeTool("fake_xrandr") + "=/usr/bin/xrandr", "--trust",
                   devbackend::testCA().caFile},
                  {"DISPLAY=" + unusedDisplay(), "VELKOR_FAKE_XRANDR_DIR=" + xrandrDir, "FAKE_MPV_CONTROL=" + control,
                   "FAKE_MPV_SETTINGS=" + mpvSettings});
    }
    void controlMpv(const std::string& settings) { ASSERT_TRUE(atomicWrite(control, settings)); }

    // What the fake mpv of an output recorded, of one kind ("start", "request", "exit").
    std::vector<json> records(const std::string& outputId, const std::string& kind) const {
        std::vector<json> out;
        for (auto& r : jsonLines(run.socketOf(outputId) + ".record"))
            if (r.value("kind", "") == kind) out.push_back(r);
        return out;
    }
    // The first "loadfile" command the output's mpv received, or null.
    json firstLoad(const std::string& outputId) const {
        for (auto& r : records(outputId, "request")) {
            const json& cmd = r["request"]["command"];
            if (cmd.is_array() && !cmd.empty() && cmd[0] == "loadfile") return cmd;
        }
        return nullptr;
    }
    std::string cachePath(const std::string& id) const { return run.root + "/cache/" + id; }
};

// The fixed start of every output's mpv command line, around its socket option.
const std::vector<std::string> kBeforeSocket = {
    "--no-config", "--terminal=yes", "--msg-level=all=warn", "--msg-color=no", "--osc=no", "--input-default-bindings=no",
    "--input-vo-keyboard=no", "--cursor-autohide=always", "--no-border", "--fullscreen"};
const std::vector<std::string> kAfterSocket = {"--idle=yes", "--keep-open=yes", "--keep-open-pause=no", "--force-window=yes",
                                               "--save-position-on-quit=no", "--screenshot-format=jpg",
                                               "--screenshot-jpeg-quality=70"};
const std::vector<std::string> kVideoOptions = {"--vo=gpu", "--gpu-context=x11egl", "--scale=bilinear", "--dscale=bilinear",
                                                "--interpolation=no"};

TEST(Playback, SyncedContentPlaysOnEveryOutputThroughItsOwnMpv) {
    FakeTools f;
    f.screens({screen("HDMI-1", 1920, 1080, 0), screen("HDMI-2", 1280, 720, 1920)});
    std::map<std::string, std::string> media = {{"poster", std::string(5000, 'p') + "poster"}, {"clip", std::string(20000, 'c')},
                                                {"standby", std::string(3000, 's') + "standby"}};
    json manifest = manifestOf(
        "rev-1",
        {output("lobby", "x11-port-HDMI-1", "main", 0, "contain", 80), output("window", "x11-port-HDMI-2", "side", 90, "fill", 0)},
        {playlist("main", {{"poster", 3}, {"clip", 10}}), playlist("side", {{"poster", 5}})},
        {assetJSON("poster", "image/png", media["poster"]), assetJSON("clip", "video/mp4", media["clip"], 10),
         assetJSON("standby", "image/png", media["standby"])},
        "standby");
    // The standby picture of the start-up hold does not answer, so the first file to answer is
    // the playlist's, and the check-in that follows a newly shown revision reports it playing
    // at once rather than 30 seconds later.
    f.controlMpv(R"({"no_position": true})");
    f.start(manifest, media);

    ASSERT_TRUE(waitUntil([&] { return !f.firstLoad("lobby").is_null() && !f.firstLoad("window").is_null(); }, 40s))
        << f.run.output();
    f.controlMpv("{}");

    struct Case {
        std::string output, screenName, geometry;
        std::map<std::string, std::string> options;
    };
    // File options of a picture on a whole screen; the rest follow each output's settings.
    std::map<std::string, std::string> common = {{"hwdec", "auto"},
                                                 {"image-display-duration", "inf"},
                                                 {"keepaspect", "yes"},
                                                 {"loop-file", "inf"},
                                                 {"video-aspect-override", "-1"},
                                                 {"video-margin-ratio-left", "0"},
                                                 {"video-margin-ratio-right", "0"},
                                                 {"video-margin-ratio-top", "0"},
                                                 {"video-margin-ratio-bottom", "0"}};
    auto with = [&](std::map<std::string, std::string> own) {
        own.insert(common.begin(), common.end());
        return own;
    };
    const Case cases[] = {
        {"lobby", "HDMI-1", "1920x1080+0+0",
         with({{"aid", "auto"}, {"mute", "no"}, {"panscan", "0"}, {"video-rotate", "0"}, {"volume", "80"}})},
        {"window", "HDMI-2", "1280x720+1920+0",
         with({{"aid", "no"}, {"mute", "yes"}, {"panscan", "1"}, {"video-rotate", "90"}, {"volume", "0"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        auto starts = f.records(c.output, "start");
        ASSERT_EQ(starts.size(), 1u) << "one mpv per output, started once";
        auto argv = strings(starts[0]["argv"]);

        // Fixed options, the socket in the private directory, the file options (their order
        // is free), the placement on the output's own screen, the video options, the file:
        // during the start-up hold, the standby picture, which the sync has just verified.
        std::vector<std::string> head = kBeforeSocket;
        head.push_back("--input-ipc-server=" + f.run.socketOf(c.output));
        head.insert(head.end(), kAfterSocket.begin(), kAfterSocket.end());
        std::set<std::string> options;
        for (auto& [name, value] : c.options) options.insert("--" + name + "=" + value);
        std::vector<std::string> tail = {"--screen-name=" + c.screenName, "--fs-screen-name=" + c.screenName, "--geometry=" + c.geometry};
        tail.insert(tail.end(), kVideoOptions.begin(), kVideoOptions.end());
        tail.insert(tail.end(), {"--", f.cachePath("standby")});
        ASSERT_EQ(argv.size(), head.size() + options.size() + tail.size()) << json(argv).dump();
        EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + long(head.size())), head);
        EXPECT_EQ(std::set<std::string>(argv.begin() + long(head.size()), argv.end() - long(tail.size())), options);
        EXPECT_EQ(std::vector<std::string>(argv.end() - long(tail.size()), argv.end()), tail);

        // After the hold the playlist's picture is loaded from the verified cache into the same mpv.
        json load = f.firstLoad(c.output);
        json expectedOptions = json::object();
        for (auto& [name, value] : c.options) expectedOptions[name] = value;
        EXPECT_EQ(load, json::array({"loadfile", f.cachePath("poster"), "replace", -1, expectedOptions}));
    }

    json playing;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& body : checkInBodies(f.backend))
                if (outputReport(body, "lobby").value("state", "") == "Playing" && outputReport(body, "window").value("state", "") == "Playing") {
                    playing = body;
                    return true;
                }
            return false;
        },
        20s))
        << json(checkInBodies(f.backend)).dump(1) << f.run.output();
    EXPECT_EQ(playing["appliedRevision"], "rev-1");
    EXPECT_EQ(playing["downloadState"], "Ready");
    EXPECT_TRUE(hasIncident(playing, "", "info", "Complete content revision downloaded")) << playing["incidents"].dump();
    for (auto [id, duration] : {std::pair{"lobby", 3.0}, std::pair{"window", 5.0}}) {
        json report = outputReport(playing, id);
        EXPECT_EQ(report["mediaId"], "poster") << report;
        EXPECT_EQ(report["duration"], duration) << report;
        EXPECT_EQ(report["decoder"], "software") << report;
        EXPECT_EQ(report["message"], "") << report;
        EXPECT_EQ(report["restarts"], 0) << report;
    }
    EXPECT_EQ(f.run.mediaPlayers().size(), 2u) << "both mpv processes are the player's children";

    auto stored = readJSONValue(f.run.root + "/data/manifest.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["revision"], "rev-1");
    EXPECT_EQ((*stored)["outputs"].size(), 2u);
    for (auto& [id, bytes] : media) EXPECT_EQ(readFile(f.cachePath(id)).value_or(""), bytes) << id;
}

TEST(Playback, MpvThatExitsIsReportedAndStartedAgainAfterTheRetryDelay) {
    FakeTools f;
    f.screens({screen("HDMI-1", 1920, 1080, 0)});
    std::map<std::string, std::string> media = {{"poster", std::string(3000, 'p')}, {"standby", std::string(2000, 's')}};
    // A standby picture of its own, so the poster arrives by loadfile once the hold ends.
    json manifest = manifestOf("rev-7", {output("lobby", "x11-port-HDMI-1", "main", 0, "contain", 50)},
                               {playlist("main", {{"poster", 3}})},
                               {assetJSON("poster", "image/png", media["poster"]), assetJSON("standby", "image/png", media["standby"])},
                               "standby");
    f.start(manifest, media, R"({"output": "[vo] decoder gave up\n"})");
    ASSERT_TRUE(waitUntil([&] { return !f.firstLoad("lobby").is_null(); }, 40s)) << f.run.output();

    // mpv ends by itself while it plays the poster.
    f.controlMpv(R"({"exit": 3})");
    ASSERT_TRUE(waitUntil([&] { return !f.records("lobby", "exit").empty(); }, 10s));
    f.controlMpv("{}");  // the next mpv keeps running
    json exited = f.records("lobby", "exit")[0];
    EXPECT_EQ(exited["status"], 3);

    ASSERT_TRUE(waitUntil([&] { return f.records("lobby", "start").size() == 2; }, 15s)) << f.run.output();
    json again = f.records("lobby", "start")[1];
    EXPECT_NE(again["pid"], exited["pid"]);
    int64_t gap = again["time"].get<int64_t>() - exited["time"].get<int64_t>();
    EXPECT_GE(gap, 1900) << "not before the 2-second retry delay";
    EXPECT_LE(gap, 8000) << "the failure is seen on the next tick and retried 2 seconds later";
    auto argv = strings(again["argv"]);
    EXPECT_EQ(argv.back(), f.cachePath("poster")) << "the same item again";
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--hwdec=no"), argv.end()) << "now with software decoding";

    const std::string message = "Playback process exited unexpectedly: exit status 3: [vo] decoder gave up";
    json reported;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& body : checkInBodies(f.backend))
                if (outputReport(body, "lobby").value("message", "") == message) {
                    reported = body;
                    return true;
                }
            return false;
        },
        10s))
        << json(checkInBodies(f.backend)).dump(1);
    json report = outputReport(reported, "lobby");
    EXPECT_EQ(report["state"], "Recovering");
    EXPECT_EQ(report["restarts"], 1);
    EXPECT_EQ(report["mediaId"], "poster");
    EXPECT_TRUE(hasIncident(reported, "lobby", "warning", message + "; retrying with software decoding")) << reported["incidents"].dump();

    auto state = readJSONValue(f.run.root + "/data/state.json");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["restarts"]["lobby"].size(), 1u);
}

// The first reports of an output as the dashboard sees them: "Starting playback" while the
// standby picture of the start-up hold shows (never "No playable content"), then the first
// item playing, checked in at once rather than at the next regular check-in 30 s later.
TEST(Playback, TheFirstReportsSayStartingThenPlayingWithoutWaitingForTheNextCheckIn) {
    FakeTools f;
    f.screens({screen("HDMI-1", 1920, 1080, 0)});
    std::map<std::string, std::string> media = {{"poster", std::string(3000, 'p')}, {"standby", std::string(2000, 's')}};
    json manifest = manifestOf("rev-8", {output("lobby", "x11-port-HDMI-1", "main", 0, "contain", 50)},
                               {playlist("main", {{"poster", 30}})},
                               {assetJSON("poster", "image/png", media["poster"]), assetJSON("standby", "image/png", media["standby"])},
                               "standby");
    f.start(manifest, media);

    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> firstReport, playing;
    std::vector<std::string> states;
    ASSERT_TRUE(waitUntil(
        [&] {
            states.clear();
            for (const auto& body : checkInBodies(f.backend)) {
                json report = outputReport(body, "lobby");
                if (report.empty()) continue;
                states.push_back(report.value("state", "") + " / " + report.value("message", ""));
                if (!firstReport) firstReport = clock::now();
                if (report.value("state", "") == "Playing" && report.value("mediaId", "") == "poster" && !playing)
                    playing = clock::now();
            }
            return playing.has_value();
        },
        60s, 100ms))
        << json(states).dump(1) << f.run.output();
    EXPECT_LT(*playing - *firstReport, 15s) << json(states).dump(1);
    for (const auto& state : states) EXPECT_EQ(state.find("No playable content"), std::string::npos) << json(states).dump(1);
    EXPECT_NE(std::find(states.begin(), states.end(), "Recovering / Starting playback"), states.end()) << json(states).dump(1);
}

// The real mpv on an Xvfb screen: two pictures and a short video, told apart by their colour
// at the centre of the screen.
TEST(RealMpv, PlaysTheItemsInOrderAndComesBackAfterItIsKilled) {
    std::string missing = missingPrograms({"/usr/bin/Xvfb", "/usr/bin/mpv", "/usr/bin/ffmpeg", "/usr/bin/convert", "/usr/bin/import",
                                           "/usr/bin/xrandr"});
    ASSERT_EQ(missing, "") << "missing programs; scripts/bootstrap installs them";

    devbackend::TestBackend backend;
    XServer x;
    PlayerRun run;
    std::string why = x.start(run.dir.path + "/xvfb.log");
    ASSERT_EQ(why, "") << readFile(run.dir.path + "/xvfb.log").value_or("");

    // Media made here: solid red and blue pictures and a 3-second green video.
    std::string made = run.dir.path + "/media";
    ASSERT_TRUE(makeDirs(made));
    makeMedium("/usr/bin/convert", {"-size", "640x360", "xc:#ff0000", made + "/red.png"});
    makeMedium("/usr/bin/convert", {"-size", "640x360", "xc:#0000ff", made + "/blue.png"});
    makeMedium("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=0x00ff00:s=640x360:d=3:r=10",
                                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", made + "/clip.mp4"});
    std::map<std::string, std::string> media;
    for (auto [id, file] : {std::pair{"red", "red.png"}, std::pair{"blue", "blue.png"}, std::pair{"clip", "clip.mp4"}}) {
        auto bytes = readFile(made + "/" + file);
        ASSERT_TRUE(bytes) << file;
        media[id] = *bytes;
    }
    json manifest = manifestOf("rev-screen", {output("front", "x11-port-screen", "loop", 0, "contain", 0)},
                               {playlist("loop", {{"red", 3}, {"blue", 3}, {"clip", 3}})},
                               {assetJSON("red", "image/png", media["red"]), assetJSON("blue", "image/png", media["blue"]),
                                assetJSON("clip", "video/mp4", media["clip"], 3)},
                               "red");
    run.writeConfig(backend.origin(), kDevice);
    serveContent(backend, "rev-screen", manifest, media);
    run.start({"--trust", devbackend::testCA().caFile}, {"DISPLAY=" + x.display});

    // What the screen shows, as runs of one content colour (frames between files left out).
    struct Shown {
        std::string colour;
        Clock::time_point first, last;
    };
    std::vector<Shown> shown;
    auto sample = [&] {
        std::string c = colourName(screenPixel(x.display, 320, 180));
        if (c != "red" && c != "green" && c != "blue") return;
        auto t = Clock::now();
        if (shown.empty() || shown.back().colour != c) shown.push_back({c, t, t});
        shown.back().last = t;
    };
    auto sequence = [&] {
        std::string s;
        for (auto& r : shown) s += (s.empty() ? "" : " ") + r.colour;
        return s;
    };

    // Red is also the standby picture, shown during the start-up hold and kept as the first
    // item. The sync verified every file it downloaded, so the playlist order holds from the
    // first pass on.
    ASSERT_TRUE(waitUntil(
        [&] {
            sample();
            return shown.size() >= 7;
        },
        75s, 150ms))
        << sequence() << "\n"
        << run.output();
    EXPECT_EQ(sequence(), "red blue green red blue green red") << run.output();
    for (size_t i : {1u, 4u}) {
        // A 3-second picture stays at least its duration, counted from its first answer.
        auto seconds = std::chrono::duration<double>(shown[i].last - shown[i].first).count();
        EXPECT_GE(seconds, 2.5) << "blue run " << i;
        EXPECT_LE(seconds, 12.0) << "blue run " << i;
    }
    for (size_t i : {2u, 5u}) {
        auto video = std::chrono::duration<double>(shown[i].last - shown[i].first).count();
        EXPECT_GE(video, 2.0) << "video run " << i;
        EXPECT_LE(video, 12.0) << "video run " << i;
    }

    // At this moment mpv has the red picture loaded, and the screen shows red.
    auto path = ipc(run.socketOf("front"), json::array({"get_property", "path"}));
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, run.root + "/cache/red");
    EXPECT_EQ(colourName(screenPixel(x.display, 320, 180)), "red");

    // Killed from outside: the screen loses the picture, and a new mpv brings it back after
    // the retry delay, playing the same item with software decoding.
    auto players = run.mediaPlayers();
    ASSERT_EQ(players.size(), 1u);
    pid_t old = players[0];
    EXPECT_EQ(executableName(old), "mpv");
    auto killedAt = Clock::now();
    ASSERT_EQ(::kill(old, SIGKILL), 0);
    EXPECT_TRUE(waitUntil([&] { return colourName(screenPixel(x.display, 320, 180)) == "black"; }, 3s, 50ms));
    pid_t fresh = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (pid_t p : run.mediaPlayers())
                if (p != old) fresh = p;
            return fresh != 0;
        },
        12s, 50ms))
        << run.output();
    auto restartedAfter = std::chrono::duration<double>(Clock::now() - killedAt).count();
    EXPECT_GE(restartedAfter, 1.9);
    EXPECT_LE(restartedAfter, 8.0);
    auto argv = commandLine(fresh);
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.back(), run.root + "/cache/red");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--hwdec=no"), argv.end());
    EXPECT_TRUE(waitUntil([&] { return colourName(screenPixel(x.display, 320, 180)) == "red"; }, 10s, 150ms)) << run.output();
}

// Screen truth with the real mpv: a playlist with a black picture and a fade to black plays
// for minutes' worth of checks (at a 10-second interval) without an alarm, identify text
// included; an opaque window over the output is only named while the setup window's lock is
// held, raises it within two intervals otherwise, and closing the window clears it.
const std::string kScreenNotShown = "Screen does not show the playing item: covered or not presented";
const std::string kScreenShownAgain = "Screen shows the playing item again";

TEST(RealMpv, AWindowOverThePlaybackIsReportedAndNothingElseIs) {
    std::string missing = missingPrograms({"/usr/bin/Xvfb", "/usr/bin/mpv", "/usr/bin/ffmpeg", "/usr/bin/convert", "/usr/bin/xterm"});
    ASSERT_EQ(missing, "") << "missing programs; scripts/bootstrap installs them";

    devbackend::TestBackend backend;
    XServer x;
    PlayerRun run;
    std::string why = x.start(run.dir.path + "/xvfb.log");
    ASSERT_EQ(why, "") << readFile(run.dir.path + "/xvfb.log").value_or("");

    std::string made = run.dir.path + "/media";
    ASSERT_TRUE(makeDirs(made));
    makeMedium("/usr/bin/convert", {"-size", "640x360", "gradient:#ff3000-#2040ff", made + "/ramp.png"});
    makeMedium("/usr/bin/convert", {"-size", "640x360", "xc:#000000", made + "/black.png"});
    // A moving test pattern that fades to black over its last three seconds.
    makeMedium("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=s=640x360:d=5:r=10,fade=t=out:st=2:d=3", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-pix_fmt", "yuv420p", made + "/fade.mp4"});
    std::map<std::string, std::string> media;
    for (auto [id, file] : {std::pair{"ramp", "ramp.png"}, std::pair{"black", "black.png"}, std::pair{"fade", "fade.mp4"}}) {
        auto bytes = readFile(made + "/" + file);
        ASSERT_TRUE(bytes) << file;
        media[id] = *bytes;
    }
    json manifest = manifestOf("rev-truth", {output("front", "x11-port-screen", "loop", 0, "contain", 0)},
                               {playlist("loop", {{"ramp", 4}, {"black", 4}, {"fade", 5}})},
                               {assetJSON("ramp", "image/png", media["ramp"]), assetJSON("black", "image/png", media["black"]),
                                assetJSON("fade", "video/mp4", media["fade"], 5)},
                               "ramp");
    run.writeConfig(backend.origin(), kDevice);
    serveContent(backend, "rev-truth", manifest, media);
    run.start({"--trust", devbackend::testCA().caFile}, {"DISPLAY=" + x.display, "VELKOR_SCREEN_CHECK_SECONDS=10"});

    // Incidents are sent again until acknowledged, and this backend acknowledges none: count ids.
    auto alarms = [&](const std::string& severity, const std::string& message) {
        std::set<std::string> ids;
        for (const auto& body : checkInBodies(backend))
            for (const auto& i : body.value("incidents", json::array()))
                if (i.value("outputId", "") == "front" && i.value("severity", "") == severity && i.value("message", "") == message)
                    ids.insert(i.value("id", ""));
        return int(ids.size());
    };
    auto lastReport = [&] {
        auto bodies = checkInBodies(backend);
        return bodies.empty() ? json::object() : outputReport(bodies.back(), "front");
    };
    auto player = [&](const std::string& text) { return text + "\n" + run.output(); };

    ASSERT_TRUE(waitUntil([&] { return lastReport().value("state", "") == "Playing"; }, 60s, 250ms)) << player("never played");

    // Normal playback: three passes of the playlist, the identify text shown now and then.
    auto quietUntil = Clock::now() + 48s;
    int shownText = 0;
    while (Clock::now() < quietUntil) {
        if (ipc(run.socketOf("front"), json::array({"show-text", "front screen", 10000}))) shownText++;
        std::this_thread::sleep_for(6s);
    }
    EXPECT_GT(shownText, 0);
    EXPECT_EQ(alarms("warning", kScreenNotShown), 0) << player("false alarm");
    for (const auto& body : checkInBodies(backend)) EXPECT_NE(outputReport(body, "front").value("message", ""), kScreenNotShown);
    auto log = readFile(run.root + "/data/player.log").value_or("");
    EXPECT_EQ(log.find("Screen check"), std::string::npos) << player("a check could not read the screen");

    // A window over the output while the setup window's lock is held: ours, so only named.
    int setupLock = ::open((run.root + "/data/setup-window.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(setupLock, 0);
    ASSERT_EQ(::flock(setupLock, LOCK_EX | LOCK_NB), 0);
    Spawned window;
    ASSERT_TRUE(window.start({"/usr/bin/xterm", "-display", x.display, "-bg", "white", "-fg", "black", "-geometry", "80x20+40+30"},
                             environmentWith({}, {}), run.dir.path + "/xterm.log"));
    EXPECT_TRUE(waitUntil([&] { return lastReport().value("message", "") == "Setup window open over playback"; }, 45s, 250ms))
        << player(lastReport().dump());
    EXPECT_NE(lastReport().value("state", ""), "Degraded");
    EXPECT_EQ(alarms("warning", kScreenNotShown), 0);

    // The same window, now someone else's.
    ::close(setupLock);
    auto openedAt = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return alarms("warning", kScreenNotShown) > 0; }, 30s, 250ms)) << player("no alarm");
    auto raisedAfter = std::chrono::duration<double>(Clock::now() - openedAt).count();
    EXPECT_LE(raisedAfter, 2 * 10 + 3) << "two intervals and the check-in it starts\n" << run.output();
    EXPECT_TRUE(waitUntil(
        [&] {
            auto r = lastReport();
            return r.value("state", "") == "Degraded" && r.value("message", "") == kScreenNotShown;
        },
        10s, 250ms))
        << lastReport().dump();
    std::this_thread::sleep_for(10s);  // an interval more of checks that disagree
    EXPECT_EQ(alarms("warning", kScreenNotShown), 1) << "once per episode";

    window.terminate();
    ASSERT_TRUE(waitUntil([&] { return alarms("info", kScreenShownAgain) > 0; }, 30s, 250ms)) << player("never cleared");
    EXPECT_TRUE(waitUntil([&] { return lastReport().value("state", "") == "Playing"; }, 35s, 250ms)) << lastReport().dump();
}

}  // namespace
}  // namespace velkor
