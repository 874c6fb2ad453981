// The supervisor, as the service runs it (the signage user "nobody", DISPLAY, the test CA in the
// system bundle, the fake mpv and xrandr), killed with everything it started at random moments
// of an update: while its player stages the release of an "update_application" command, and
// while it swaps the release in and watches the new player. After every kill app/velkor must be
// the old or the new release, whole and runnable, and the files and commands as for any kill.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crash_support.h"
#include "update/release_check.h"

namespace velkor::crash {
namespace {

constexpr uid_t kNobody = 65534;
constexpr auto kPlayBound = 60s;  // a start after a cut swap waits 3 s, then for the new player's health

// Two releases of the built player that differ in their bytes, packaged as the backend serves
// them: one without debug sections, one without any symbols.
struct Releases {
    TestDir dir;
    std::string exe[2], package[2], exeDigest[2], packageDigest[2];

    Releases() {
        const char* how[2] = {"--strip-debug", "--strip-all"};
        for (int i = 0; i < 2; i++) {
            exe[i] = dir.path + "/velkor-" + std::to_string(i);
            package[i] = dir.path + "/package-" + std::to_string(i) + ".zip";
            ProcessSpec strip;
            strip.path = "/usr/bin/objcopy";
            strip.args = {how[i], VELKOR_EXE, exe[i]};
            auto stripped = runProcess(Context::withTimeout(60s), strip);
            EXPECT_TRUE(stripped.status) << stripped.err;
            ProcessSpec zip;
            zip.path = "/usr/bin/python3";
            zip.args = {"-c",
                        "import sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                        "    z.write(sys.argv[2], 'velkor')\n"
                        "    z.writestr('release.json', '{\"os\":\"linux\",\"arch\":\"amd64\",\"version\":\"0.7.16\"}')\n",
                        package[i], exe[i]};
            auto made = runProcess(Context::withTimeout(60s), zip);
            EXPECT_TRUE(made.status) << made.err;
            exeDigest[i] = sha256Hex(readFile(exe[i]).value_or(""));
            packageDigest[i] = sha256Hex(readFile(package[i]).value_or(""));
        }
    }
};

struct UpdateRig {
    Scenario& s;
    Dashboard dash;
    TestDir dir;
    std::string root, runtime, xrandrDir;
    Spawned supervisor;
    MpvRecord mpv;
    OutputWatch said;
    FileChecker files;
    std::vector<std::string> interrupted;
    std::set<std::string> doubleClaims;

    explicit UpdateRig(Scenario& scenario)
        : s(scenario), dash(scenario.seed), root(dir.path + "/root"), mpv(dir.path + "/mpv/record"), said(dir.path + "/supervisor.out"),
          files(scenario, dash, root) {
        char tmpl[] = "/tmp/vcXXXXXX";  // short: mpv's socket paths live under it
        runtime = ::mkdtemp(tmpl);
        xrandrDir = dir.path + "/xrandr";
        EXPECT_TRUE(makeDirs(root + "/app", 0755));
        EXPECT_TRUE(makeDirs(root + "/data", 0700));
        EXPECT_TRUE(makeDirs(dir.path + "/mpv", 0700));
        EXPECT_TRUE(makeDirs(xrandrDir));
        EXPECT_TRUE(copyFile(VELKOR_EXE, root + "/app/velkor"));
        ::chmod((root + "/app/velkor").c_str(), 0755);
        EXPECT_TRUE(atomicWrite(xrandrDir + "/state.json",
                                json{{"outputs", {screenJSON("HDMI-1", 1920, 1080)}}, {"newmodes", json::object()}}.dump()));
        json cfg = {{"backend", dash.backend.origin()}, {"token", kToken}, {"deviceId", kDevice}, {"name", "crash"}};
        EXPECT_TRUE(atomicWrite(root + "/data/config.json", cfg.dump()));
        const std::string standby = mediaBytes(s.seed, "standby", 48 << 10);
        const std::string picture = mediaBytes(s.seed, "u-a", 256 << 10);
        dash.addRevision("rev-u", manifestJSON("rev-u", {{"u-a", &picture}}, standby), {{"standby", standby}, {"u-a", picture}});
        dash.want("rev-u");
    }
    ~UpdateRig() {
        kill();
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }

    void start() {
        mpv.fresh();
        ::chmod(dir.path.c_str(), 0755);
        for (auto& e : std::filesystem::recursive_directory_iterator(dir.path)) (void)::lchown(e.path().c_str(), kNobody, kNobody);
        (void)::chown(dir.path.c_str(), kNobody, kNobody);
        (void)::chown(runtime.c_str(), kNobody, kNobody);
        std::vector<std::string> argv{std::string(VELKOR_SOURCE_DIR) + "/scripts/private-mounts",
                                      "--bind", fakeTool("fake_mpv") + "=/usr/bin/mpv",
                                      "--bind", fakeTool("fake_xrandr") + "=/usr/bin/xrandr",
                                      "--trust", devbackend::testCA().caFile,
                                      "--", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      root + "/app/velkor", "-supervise", "-root", root};
        auto env = environmentWith({"DISPLAY=:299", "XDG_RUNTIME_DIR=" + runtime, "TMPDIR=" + runtime, "VELKOR_FAKE_XRANDR_DIR=" + xrandrDir,
                                    "FAKE_MPV_RECORD=" + mpv.path()},
                                   {"SSL_CERT_FILE", "SSL_CERT_DIR", "NOTIFY_SOCKET", "FAKE_MPV_SETTINGS", "FAKE_MPV_CONTROL"});
        ASSERT_TRUE(supervisor.start(argv, env, dir.path + "/supervisor.out"));
    }

    // The supervisor's group (its player in it), the media players and anything else of this
    // root, at once.
    void kill() {
        if (supervisor.pid() > 0) ::kill(-supervisor.pid(), SIGKILL);
        killMediaPlayers(runtime);
        for (pid_t p : allProcesses())
            for (const auto& arg : commandLine(p))
                if (arg == root || arg.starts_with(root + "/")) {
                    ::kill(p, SIGKILL);
                    break;
                }
        supervisor.terminate();
    }

    // Returns as soon as the release directories (app/, next/, previous-app/, failed-app/, each
    // by its inode) have changed `changes` times, or after `limit`. Polled every 0.1 ms, so the
    // kill that follows lands between two renames of the swap.
    void killAtChange(int changes, std::chrono::seconds limit) {
        auto look = [&] {
            std::string seen;
            for (const char* d : {"app", "next", "previous-app", "failed-app"}) {
                struct stat st {};
                seen += ::lstat((root + "/" + d).c_str(), &st) == 0 ? std::to_string(st.st_ino) + " " : "- ";
            }
            return seen;
        };
        std::string last = look();
        auto until = Clock::now() + limit;
        while (changes > 0 && Clock::now() < until) {
            std::string now = look();
            if (now != last) {
                changes--;
                last = now;
            } else {
                std::this_thread::sleep_for(100us);
            }
        }
    }

    bool plays(std::chrono::seconds limit) {
        bool shown = false;
        waitUntil(
            [&] {
                for (const auto& r : mpv.fresh()) {
                    std::string file = shownFile(r);
                    if (file == root + "/data/neutral.png" || file.starts_with(root + "/cache/")) shown = true;
                }
                return shown;
            },
            limit, 50ms);
        return shown;
    }

    std::string output() const {
        return "supervisor:\n" + readFile(dir.path + "/supervisor.out").value_or("") + "\nplayer.log:\n" +
               readFile(root + "/data/player.log").value_or("");
    }

    json command(const std::string& id) const {
        auto state = readJSONValue(root + "/data/state.json");
        if (!state || !state->is_object()) return json();
        return state->value("commands", json::object()).value(id, json());
    }
};

TEST(UpdateKills, WhileStagingAndSwapping) {
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::getuid() != 0) GTEST_SKIP() << "needs root and setpriv to act as the signage user";
    std::string missing = missingPrograms({"/usr/bin/python3", "/usr/bin/objcopy", "/usr/bin/unshare"});
    if (!missing.empty()) GTEST_SKIP() << "needs " << missing;

    Scenario s("update", 5);
    Releases releases;
    UpdateRig rig(s);
    const std::string origin = rig.dash.backend.origin();
    for (int i = 0; i < 2; i++)
        rig.dash.backend.serveMedia("/api/device/releases/0.7.16/velkor-" + std::to_string(i) + "-update.zip",
                                    std::make_shared<const std::string>(readFile(releases.package[i]).value_or("")));

    // One update at a time: its command, the release in app/ before it and the one it offers.
    int round = -1;
    std::string commandId, before, offered;
    auto nextRound = [&] {
        round++;
        int which = round % 2;
        commandId = "update-" + std::to_string(round);
        before = sha256Hex(readFile(rig.root + "/app/velkor").value_or(""));
        offered = releases.exeDigest[which];
        rig.dash.issue({commandJSON(commandId, "update_application",
                                    {{"url", origin + "/api/device/releases/0.7.16/velkor-" + std::to_string(which) + "-update.zip"},
                                     {"sha256", releases.packageDigest[which]},
                                     {"version", "0.7.16"}})});
    };

    // app/velkor is the release before the update or the one it brings, and it runs.
    auto checkInstalled = [&] {
        const std::string exe = rig.root + "/app/velkor";
        s.tally.files++;
        auto bytes = readFile(exe);
        if (!bytes) {
            s.fault(Fault::loss, "app/velkor is missing");
            return;
        }
        std::string digest = sha256Hex(*bytes);
        if (digest != before && digest != offered) {
            s.fault(Fault::corruption, "app/velkor is neither the release before the update nor the new one (" +
                                           std::to_string(bytes->size()) + " bytes)");
            return;
        }
        ProcessSpec version;
        version.path = exe;
        version.args = {"-version"};
        auto ran = runProcess(Context::withTimeout(20s), version);
        if (ran.exitCode != 0 || ran.out != "0.7.16\n") s.fault(Fault::corruption, "app/velkor does not run: " + ran.out + ran.err);
    };

    nextRound();
    rig.start();
    const int kills = killsFor(7);
    for (int k = 0; k < kills; k++) {
        if (!rig.plays(kPlayBound)) s.fault(Fault::stuck, "nothing reached a media player within 60 s\n" + rig.output());
        rig.files.checkSettled(rig.interrupted);
        // The update of the last round has ended and been reported: the next one.
        json record = rig.command(commandId);
        if (finalState(record) && flag(record, "reported")) nextRound();

        const int how = s.pick(0, 99);
        if (how < 35) {
            std::this_thread::sleep_for(s.between(0, 3000));  // staging
        } else if (how < 65) {
            // Right at a step of the swap: the n-th change among the release directories.
            if (waitUntil([&] { return fileExists(rig.root + "/data/update-pending.json"); }, 20s, 20ms))
                rig.killAtChange(s.pick(1, 3), 20s);
        } else {
            // The swap: the player exits soon after the marker, the supervisor waits 5 s and
            // then 3 s, swaps, and watches the new player for its health.
            waitUntil([&] { return fileExists(rig.root + "/data/update-pending.json"); }, 20s, 20ms);
            std::this_thread::sleep_for(s.between(5000, 12000));
        }
        rig.files.remember();
        rig.kill();
        s.tally.kills++;
        if (auto why = rig.said.fresh(); !why.empty()) s.fault(Fault::abort, "the supervisor or a player ended by itself:\n" + why);
        if (verbose()) {
            std::printf("crash: update kill %d: %s\n", s.tally.kills, rig.files.describe().c_str());
            std::fflush(stdout);
        }
        checkInstalled();
        rig.interrupted = rig.files.check();
        for (const auto& [id, n] : rig.dash.claims())
            if (n > 1 && rig.doubleClaims.insert(id).second) s.fault(Fault::doubleRun, "command " + id + " was claimed " + std::to_string(n) + " times");
        rig.start();
    }

    // The update the last kill cut ends, whichever way, and is reported as recorded.
    if (!rig.plays(kPlayBound)) s.fault(Fault::stuck, "nothing reached a media player within 60 s\n" + rig.output());
    json record;
    bool settled = waitUntil(
        [&] {
            record = rig.command(commandId);
            return finalState(record) && flag(record, "reported");
        },
        90s, 250ms);
    if (!settled) s.fault(Fault::loss, "update " + commandId + " never ended and was reported: " + record.dump() + "\n" + rig.output());
    auto reports = rig.dash.reports();
    for (int r = 0; r <= round; r++) {
        std::string id = "update-" + std::to_string(r);
        json e = rig.command(id);
        if (!finalState(e) || !flag(e, "reported")) continue;
        auto it = reports.find(id);
        if (it == reports.end() || it->second.empty() || field(it->second.back(), "state") != field(e, "state"))
            s.fault(Fault::loss, "the dashboard never got the outcome of " + id + " as recorded: " + e.dump());
    }
    checkInstalled();
    std::printf("crash: update rounds %d\n", round + 1);
}

}  // namespace
}  // namespace velkor::crash
