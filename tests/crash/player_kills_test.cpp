// The built player killed with SIGKILL at random moments while it syncs, keeps its state,
// executes commands and pairs, and started again on the same root after every kill. Each kill is
// followed by the checks of crash_support.h: nothing durable lost, no file half-written, no cache
// file with wrong bytes, no command claimed or performed twice, and playback again within a bound.
#include <gtest/gtest.h>

#include "crash_support.h"

namespace velkor::crash {
namespace {

constexpr auto kPlayBound = 30s;
constexpr auto kReportBound = 40s;

// One root, its dashboard and the player run on it with the fake mpv and xrandr.
struct PlayerRig {
    Scenario& s;
    Dashboard dash;
    PlayerRun run;
    std::string xrandrDir;
    MpvRecord mpv;
    OutputWatch said;
    FileChecker files;
    std::vector<std::string> interrupted;
    std::set<std::string> doubleClaims;
    int identifyExcess = 0, screenshotExcess = 0;

    explicit PlayerRig(Scenario& scenario)
        : s(scenario), dash(scenario.seed), mpv(run.dir.path + "/mpv.record"), said(run.dir.path + "/player.out"),
          files(scenario, dash, run.root) {
        xrandrDir = run.dir.path + "/xrandr";
        EXPECT_TRUE(makeDirs(xrandrDir));
        EXPECT_TRUE(atomicWrite(xrandrDir + "/state.json",
                                json{{"outputs", {screenJSON("HDMI-1", 1920, 1080)}}, {"newmodes", json::object()}}.dump()));
        // The setup application of an unpaired start lets it go on.
        EXPECT_TRUE(atomicWrite(run.root + "/app/onboard.py", "import sys\nsys.exit(0)\n"));
    }
    ~PlayerRig() { stopGently(); }

    void paired() {
        json cfg = {{"backend", dash.backend.origin()}, {"token", kToken}, {"deviceId", kDevice}, {"name", "crash"}};
        ASSERT_TRUE(atomicWrite(run.root + "/data/config.json", cfg.dump()));
    }
    void unpaired() { ASSERT_TRUE(atomicWrite(run.root + "/data/config.json", json{{"backend", dash.backend.origin()}, {"name", "crash"}}.dump())); }

    // `count` revisions of three pictures each, with ids of their own, and the shared standby.
    std::vector<std::string> content(int count) {
        const std::string standby = mediaBytes(s.seed, "standby", 48 << 10);
        std::vector<std::string> revisions;
        for (int r = 0; r < count; r++) {
            std::string revision = "rev-" + std::to_string(r);
            std::map<std::string, std::string> media = {{"standby", standby}};
            std::vector<std::pair<std::string, const std::string*>> list;
            const size_t sizes[] = {1536 << 10, 1024 << 10, 512 << 10};
            for (int i = 0; i < 3; i++) {
                std::string id = "r" + std::to_string(r) + "-" + char('a' + i);
                media[id] = mediaBytes(s.seed, id, sizes[i]);
            }
            for (const auto& [id, bytes] : media)
                if (id != "standby") list.push_back({id, &bytes});
            dash.addRevision(revision, manifestJSON(revision, list, standby), media);
            revisions.push_back(revision);
        }
        return revisions;
    }

    void start() {
        mpv.fresh();  // what the last run left is not this run's playback
        run.start({"--bind", fakeTool("fake_mpv") + "=/usr/bin/mpv", "--bind", fakeTool("fake_xrandr") + "=/usr/bin/xrandr", "--trust",
                   devbackend::testCA().caFile},
                  {"DISPLAY=" + unusedDisplay(), "VELKOR_FAKE_XRANDR_DIR=" + xrandrDir, "FAKE_MPV_RECORD=" + mpv.path()});
    }
    void stopGently() {
        run.stop();
        killMediaPlayers(run.runtime);
    }
    // The player, its media players and its tools, all at once, as a power cut would.
    void kill() {
        if (run.process.pid() > 0) ::kill(-run.process.pid(), SIGKILL);
        killMediaPlayers(run.runtime);
        run.stop();
    }

    // A picture reached a media player since the start: the neutral picture, or a cache file
    // whose bytes are the dashboard's.
    bool plays(std::chrono::seconds limit) {
        bool shown = false;
        waitUntil(
            [&] {
                for (const auto& r : mpv.fresh()) {
                    std::string file = shownFile(r);
                    if (file.empty()) continue;
                    if (file == run.root + "/data/neutral.png") shown = true;
                    const std::string cache = run.root + "/cache/";
                    if (file.starts_with(cache)) {
                        std::string id = file.substr(cache.size());
                        auto want = dash.mediaOf(id);
                        auto have = readFile(file);
                        if (want && (!have || *have != *want)) s.fault(Fault::corruption, "a media player was given " + file + " with wrong bytes");
                        shown = true;
                    }
                }
                return shown;
            },
            limit, 50ms);
        return shown;
    }

    // Claims seen twice, and identify or screenshot requests beyond the commands that asked.
    void checkDoubles() {
        mpv.fresh();
        auto claims = dash.claims();
        int identify = 0, screenshot = 0;
        for (const auto& [id, n] : claims) {
            if (n > 1 && doubleClaims.insert(id).second) s.fault(Fault::doubleRun, "command " + id + " was claimed " + std::to_string(n) + " times");
            std::string action = dash.actionOf(id);
            if (action == "identify") identify++;
            if (action == "screenshot") screenshot++;
        }
        int excess = mpv.requests("identify") - identify;
        if (excess > identifyExcess) {
            s.fault(Fault::doubleRun, std::to_string(mpv.requests("identify")) + " identify requests for " + std::to_string(identify) + " claimed identify commands");
            identifyExcess = excess;
        }
        excess = mpv.requests("screenshot") - screenshot;
        if (excess > screenshotExcess) {
            s.fault(Fault::doubleRun, std::to_string(mpv.requests("screenshot")) + " screenshots taken for " + std::to_string(screenshot) + " claimed screenshot commands");
            screenshotExcess = excess;
        }
    }

    // One kill: the player plays, the moment comes, everything dies at once, the files are
    // judged, and the player starts again.
    void killOnce(const std::function<void()>& moment) {
        if (!run.process.running()) start();
        if (!plays(kPlayBound)) s.fault(Fault::stuck, "nothing reached a media player within 30 s\n" + run.output());
        files.checkSettled(interrupted);
        moment();
        files.remember();
        kill();
        s.tally.kills++;
        if (auto why = said.fresh(); !why.empty()) s.fault(Fault::abort, "the player ended by itself before the kill:\n" + why);
        if (verbose()) {
            std::printf("crash: %s kill %d: %s\n", s.tally.name.c_str(), s.tally.kills, files.describe().c_str());
            std::fflush(stdout);
        }
        checkDoubles();
        interrupted = files.check();
        start();
    }

    // After the last kill: every command the player knows of reaches a final state and is
    // reported, with the outcome the player recorded.
    void checkReported() {
        if (!plays(kPlayBound)) s.fault(Fault::stuck, "nothing reached a media player within 30 s\n" + run.output());
        files.checkSettled(interrupted);
        json commands;
        bool done = waitUntil(
            [&] {
                auto state = readJSONValue(run.root + "/data/state.json");
                if (!state || !state->is_object()) return false;
                commands = state->value("commands", json::object());
                for (const auto& [id, e] : commands.items())
                    if (!finalState(e) || !flag(e, "reported")) return false;
                return true;
            },
            kReportBound, 200ms);
        auto reports = dash.reports();
        for (const auto& [id, e] : commands.items()) {
            if (!finalState(e) || !flag(e, "reported")) {
                if (!done) s.fault(Fault::loss, "command " + id + " was not settled and reported in time: " + e.dump());
                continue;
            }
            auto it = reports.find(id);
            bool matches = it != reports.end() && !it->second.empty() && field(it->second.back(), "state") == field(e, "state") &&
                           field(it->second.back(), "result") == field(e, "result");
            if (!matches) s.fault(Fault::loss, "the dashboard never got the outcome of " + id + " as recorded: " + e.dump());
        }
        checkDoubles();
    }
};

// Five commands of the kinds a dashboard sends together, with ids of this batch.
std::vector<json> commandBatch(const std::string& prefix, const std::string& mediaId) {
    return {commandJSON(prefix + "-identify", "identify"), commandJSON(prefix + "-sync", "sync"),
            commandJSON(prefix + "-screenshot", "screenshot", {{"outputId", kOutput}}),
            commandJSON(prefix + "-retry", "retry_media", {{"mediaId", mediaId}}),
            commandJSON(prefix + "-maintenance", "maintenance", {{"minutes", 0}})};
}

class PlayerKills : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing = missingPrograms({"/usr/bin/python3", "/usr/bin/unshare"});
        if (!missing.empty()) GTEST_SKIP() << "needs " << missing;
    }
};

// A new revision wanted before every start, so kills land while the manifest is fetched, media
// is downloaded and verified, and the manifests are written.
TEST_F(PlayerKills, WhileSyncing) {
    Scenario s("sync", 1);
    PlayerRig rig(s);
    auto revisions = rig.content(4);
    rig.paired();
    const int kills = killsFor(42);
    for (int k = 0; k < kills; k++) {
        rig.dash.want(revisions[size_t(k + 1) % revisions.size()]);
        rig.killOnce([&] { std::this_thread::sleep_for(s.between(0, 2500)); });
    }
    rig.checkReported();
}

// A batch of commands at every start and half the incidents acknowledged: kills land while
// the state file is rewritten for records, transitions and incidents.
TEST_F(PlayerKills, WhileWritingState) {
    Scenario s("state", 2);
    const int kills = killsFor(20);
    for (int done = 0, epoch = 0; done < kills; epoch++) {
        PlayerRig rig(s);
        auto revisions = rig.content(1);
        rig.dash.want(revisions[0]);
        rig.paired();
        for (int k = 0; k < 60 && done < kills; k++, done++) {
            rig.dash.issue(commandBatch("s" + std::to_string(epoch) + "-" + std::to_string(k), "r0-a"));
            rig.killOnce([&] { std::this_thread::sleep_for(s.between(0, 4500)); });
        }
        rig.checkReported();
    }
}

// Claims and reports answered slowly, and the kill timed from the moment the commands went
// out: kills land between record, claim, perform and report.
TEST_F(PlayerKills, WhileExecutingCommands) {
    Scenario s("commands", 3);
    const int kills = killsFor(20);
    for (int done = 0, epoch = 0; done < kills; epoch++) {
        PlayerRig rig(s);
        auto revisions = rig.content(1);
        rig.dash.want(revisions[0]);
        rig.dash.answerDelay(400ms);
        rig.paired();
        for (int k = 0; k < 60 && done < kills; k++, done++) {
            rig.dash.issue(commandBatch("c" + std::to_string(epoch) + "-" + std::to_string(k), "r0-b"));
            rig.killOnce([&] {
                waitUntil([&] { return rig.dash.delivered(); }, 10s, 20ms);
                std::this_thread::sleep_for(s.between(0, 5000));
            });
        }
        rig.checkReported();
    }
}

// Screen-code pairing from an unpaired root, killed at random moments of it; once a kill has
// found the player paired, the root is made unpaired again for the next round.
TEST_F(PlayerKills, WhilePairing) {
    Scenario s("pairing", 4);
    PlayerRig rig(s);
    auto revisions = rig.content(1);
    rig.dash.want(revisions[0]);
    rig.unpaired();
    const int kills = killsFor(11);
    for (int k = 0; k < kills; k++) {
        if (!rig.files.durable.token.empty()) {
            if (!rig.dash.issuedToken(rig.files.durable.token)) s.fault(Fault::corruption, "token " + rig.files.durable.token + " was never issued");
            if (!rig.plays(kPlayBound)) s.fault(Fault::stuck, "the paired player shows nothing within 30 s\n" + rig.run.output());
            rig.stopGently();
            rig.files.durable.token.clear();
            rig.files.durable.deviceId.clear();
            rig.unpaired();
        }
        // The first poll comes 5 s after the code is shown: some kills before it, some after.
        rig.killOnce([&] { std::this_thread::sleep_for(s.between(0, 6500)); });
    }
}

}  // namespace
}  // namespace velkor::crash
