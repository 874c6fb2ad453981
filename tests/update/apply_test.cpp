// Applying a staged release against a temporary installation. The releases are stand-ins: their
// velkor is a copy of /bin/true (an x86-64 ELF, which is all the release check looks at) and a
// small player.sh beside it plays the player: in a healthy release it writes data/health.json
// with its own pid like the real heartbeat, in a broken one it exits at once. The seams start
// that script in place of app/velkor (noting which release it came from) and shorten the
// pauses (3 s to none, 1 s to 40 ms).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/paths.h"
#include "base/file_store.h"
#include "base/seams.h"
#include "update/apply.h"
#include "update/release_check.h"
#include "test_dir.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// healthy: writes a health record every 20 ms; exits: ends at once; hangs: runs on without a
// record; crashesOnceHealthy: writes one record, then exits with an error.
enum class standIn { healthy, exits, hangs, crashesOnceHealthy };

// A release directory: velkor, release.json, player.sh, and a lib/ folder so that removing one
// takes several steps.
void makeRelease(const std::string& dir, const std::string& version, standIn kind) {
    ASSERT_TRUE(makeDirs(dir + "/lib", 0755));
    ASSERT_TRUE(copyFile("/bin/true", dir + "/velkor"));
    ASSERT_EQ(::chmod((dir + "/velkor").c_str(), 0755), 0);
    ASSERT_TRUE(atomicWrite(dir + "/release.json", R"({"os":"linux","arch":"amd64","version":")" + version + R"("})"));
    ASSERT_TRUE(atomicWrite(dir + "/lib/a.txt", "a"));
    ASSERT_TRUE(atomicWrite(dir + "/lib/b.txt", "b"));
    // $2 is the root: the script gets the player's own arguments, --root ROOT.
    const std::string beat =
        "  printf '{\"maintenanceUntil\":0,\"pid\":%s,\"progressAt\":%s}' $$ \"$(date +%s%3N)\" > \"$2/data/.health\" || exit 1\n"
        "  mv -f \"$2/data/.health\" \"$2/data/health.json\"\n";
    std::string script;
    switch (kind) {
        case standIn::healthy: script = "while :; do\n" + beat + "  sleep 0.02\ndone\n"; break;
        case standIn::exits: script = "exit 1\n"; break;
        case standIn::hangs: script = "exec sleep 600\n"; break;
        case standIn::crashesOnceHealthy: script = beat + "sleep 0.1\nexit 1\n"; break;
    }
    ASSERT_TRUE(atomicWrite(dir + "/player.sh", script));
}

std::string versionIn(const std::string& dir) {
    ReleaseInfo info;
    if (!readJSON(dir + "/release.json", info)) return "";
    return info.version;
}

bool exists(const std::string& path) { return fs::exists(path); }

// The stand-ins this process started, so that a power cut can take them down with it.
std::vector<pid_t>& launched() {
    static std::vector<pid_t> pids;
    return pids;
}

// Runs app/player.sh as startPlayer would run app/velkor (nothing without an executable
// app/velkor), and notes "<version of app/> <pid>" in <root>/started. The script is read now,
// as exec reads a program: app/ may be renamed right after.
std::optional<ChildProcess> startStandIn(const std::string& root) {
    auto script = readFile(root + "/app/player.sh");
    if (::access((root + "/app/velkor").c_str(), X_OK) != 0 || !script) return std::nullopt;
    ProcessSpec launch;
    launch.path = "/bin/sh";
    launch.args = {"-c", *script, "player.sh", "--root", root};
    launch.inheritOutput = true;
    auto child = startProcess(launch, false);
    if (!child) return std::nullopt;
    launched().push_back(child->pid);
    std::ofstream(root + "/started", std::ios::app) << versionIn(root + "/app") << " " << child->pid << "\n";
    return *child;
}

// One line per started stand-in: its release's version and its pid.
struct startedPlayer {
    std::string version;
    pid_t pid = 0;
};

std::vector<startedPlayer> startedPlayers(const std::string& root) {
    std::vector<startedPlayer> out;
    std::ifstream in(root + "/started");
    startedPlayer p;
    while (in >> p.version >> p.pid) out.push_back(p);
    return out;
}

// An installation with app/ = 1.0.0 (healthy), next/ = 2.0.0 and a pending update.
class ApplyUpdate : public ::testing::Test {
public:  // the fault table reaches into the installation
    TestDir dir;
    std::string root = dir.path;
    std::string app = root + "/app", next = root + "/next", previous = root + "/previous-app",
                failed = root + "/failed-app", pending = root + "/data/update-pending.json",
                resultFile = root + "/data/update-result.json";

    void SetUp() override {
        ASSERT_TRUE(makeDirs(root + "/data"));
        makeRelease(app, "1.0.0", standIn::healthy);
        seams().updatePause = [](std::chrono::milliseconds d) {
            if (d < std::chrono::seconds(3)) std::this_thread::sleep_for(d / 25);
        };
        seams().updateStartPlayer = startStandIn;
    }

    void TearDown() override {
        resetSeams();
        // Every stand-in started by this test, also those orphaned by a cut child.
        for (const auto& p : startedPlayers(root)) {
            ::kill(-p.pid, SIGKILL);
            (void)::waitpid(p.pid, nullptr, 0);
        }
        launched().clear();
    }

    // Back to the installation SetUp makes, for the next case of a table.
    void fresh() {
        TearDown();
        std::error_code ec;
        fs::remove_all(root, ec);
        SetUp();
    }

    // As staging leaves it: the release in next/ carrying the update's id, then the marker.
    void stage(standIn kind, const std::string& id = "cmd-1") {
        makeRelease(next, "2.0.0", kind);
        ASSERT_TRUE(atomicWrite(releaseUpdateIdPath(next), id));
        ASSERT_TRUE(atomicWrite(pending, R"({"id":")" + id + R"(","sha256":"00"})"));
    }

    json result() {
        auto j = readJSONValue(resultFile);
        return j ? *j : json();
    }

    // The stand-in running as `child`, by its version, or "" when it is not one of ours.
    std::string versionOf(const std::optional<ChildProcess>& child) {
        if (!child) return "";
        for (const auto& p : startedPlayers(root))
            if (p.pid == child->pid) return p.version;
        return "";
    }
};

TEST_F(ApplyUpdate, HealthyReleaseIsSwappedInAndKept) {
    const std::string id = std::string(62, 'a') + "-_";  // 64 characters: the longest usable id
    stage(standIn::healthy, id);
    auto child = applyStagedUpdate(root);
    ASSERT_TRUE(child);
    EXPECT_EQ(versionOf(child), "2.0.0");
    EXPECT_EQ(result(), json({{"error", ""}, {"id", id}}));
    EXPECT_EQ(versionIn(app), "2.0.0");
    EXPECT_EQ(versionIn(previous), "1.0.0");
    EXPECT_FALSE(exists(next));
    EXPECT_FALSE(exists(pending));
    EXPECT_FALSE(exists(failed));
    EXPECT_EQ(startedPlayers(root).size(), 1u) << "only the new player was started";
}

TEST_F(ApplyUpdate, ResultIsWrittenWithSortedKeysAndTwoSpaces) {
    writeUpdateResult(root, "cmd-9", "Invalid staged release: x");
    EXPECT_EQ(*readFile(resultFile), "{\n  \"error\": \"Invalid staged release: x\",\n  \"id\": \"cmd-9\"\n}");
}

TEST_F(ApplyUpdate, UnusablePendingFileStartsNothingAndStays) {
    const char* files[] = {
        R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",  // 65 characters
        R"({"id":"cmd.1"})",
        R"({"id":"cmd 1"})",
        R"({"id":""})",
        R"({"sha256":"00"})",
        R"({"id":7})",
        R"(not json)",
    };
    makeRelease(next, "2.0.0", standIn::healthy);
    for (const char* text : files) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(atomicWrite(pending, text));
        EXPECT_FALSE(applyStagedUpdate(root));
        EXPECT_EQ(*readFile(pending), text);
        EXPECT_FALSE(exists(resultFile));
        EXPECT_TRUE(startedPlayers(root).empty());
        EXPECT_EQ(versionIn(app), "1.0.0");
        EXPECT_EQ(versionIn(next), "2.0.0");
    }
    ASSERT_EQ(::unlink(pending.c_str()), 0);
    EXPECT_FALSE(applyStagedUpdate(root)) << "no pending file at all";
}

TEST_F(ApplyUpdate, InvalidStagedReleaseStartsTheOldOneAndLeavesNextAlone) {
    struct Case {
        const char* name;
        std::function<void(const std::string& next)> spoil;
        std::string error;
    } cases[] = {
        {"not an ELF", [](const std::string& n) { (void)atomicWrite(n + "/velkor", "#!/bin/sh\n"); },
         "Invalid staged release: wrong Linux binary architecture"},
        {"other platform", [](const std::string& n) { (void)atomicWrite(n + "/release.json", R"({"os":"windows","arch":"amd64","version":"2.0.0"})"); },
         "Invalid staged release: release is for a different platform"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(next);
        stage(standIn::healthy);
        c.spoil(next);
        auto before = *readFile(next + "/release.json");
        auto child = applyStagedUpdate(root);
        EXPECT_EQ(versionOf(child), "1.0.0");
        EXPECT_EQ(result(), json({{"error", c.error}, {"id", "cmd-1"}}));
        EXPECT_EQ(versionIn(app), "1.0.0");
        EXPECT_EQ(*readFile(next + "/release.json"), before);
        EXPECT_TRUE(exists(next + "/player.sh"));
        EXPECT_FALSE(exists(previous));
        EXPECT_FALSE(exists(pending));
    }
}

// A player that exits at once and one that hangs without a health record end alike.
TEST_F(ApplyUpdate, UnhealthyReleaseIsRolledBackOverAnEarlierFailedOne) {
    for (standIn kind : {standIn::exits, standIn::hangs}) {
        SCOPED_TRACE(kind == standIn::exits ? "exits" : "hangs");
        fresh();
        makeRelease(failed, "0.5.0", standIn::exits);
        ASSERT_TRUE(atomicWrite(failed + "/only-in-the-old-failed", "x"));
        stage(kind);
        auto child = applyStagedUpdate(root);
        EXPECT_EQ(versionOf(child), "1.0.0");
        EXPECT_EQ(result(), json({{"error", std::string(kPreviousRestored)}, {"id", "cmd-1"}}));
        EXPECT_EQ(versionIn(app), "1.0.0");
        EXPECT_EQ(versionIn(failed), "2.0.0");
        EXPECT_FALSE(exists(failed + "/only-in-the-old-failed"));
        EXPECT_FALSE(exists(previous));
        EXPECT_FALSE(exists(next));
        EXPECT_FALSE(exists(pending));
        EXPECT_FALSE(exists(updateAttemptsPath(root)));
        auto started = startedPlayers(root);
        ASSERT_EQ(started.size(), 2u);
        EXPECT_EQ(started[0].version, "2.0.0");
        EXPECT_EQ(::kill(started[0].pid, 0), -1) << "the rejected player is killed and reaped";
    }
}

TEST_F(ApplyUpdate, StaleOrForeignHealthRecordsNeverCount) {
    const int64_t since = 1'700'000'000'000;
    const pid_t pid = 4242;
    struct Case {
        std::string record;
        bool healthy;
    } cases[] = {
        {R"({"maintenanceUntil":0,"pid":4242,"progressAt":1700000000001})", true},
        {R"({"PID":4242,"ProgressAt":1700000000500})", true},  // keys match in any letter case
        {R"({"maintenanceUntil":0,"pid":4243,"progressAt":1700000000001})", false},
        {R"({"maintenanceUntil":0,"pid":4242,"progressAt":1700000000000})", false},
        {R"({"maintenanceUntil":0,"pid":4242,"progressAt":1699999999999})", false},
        {R"({"pid":4242})", false},
        {R"({"pid":"4242","progressAt":1700000000001})", false},
        {R"({"pid":4242,"progressAt":17000)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        ASSERT_TRUE(atomicWrite(root + "/data/health.json", c.record));
        EXPECT_EQ(playerHealthy(root, pid, since), c.healthy);
    }
    ASSERT_EQ(::unlink((root + "/data/health.json").c_str()), 0);
    EXPECT_FALSE(playerHealthy(root, pid, since));
}

// Failures of the renames themselves, made to happen at the step before them.
TEST_F(ApplyUpdate, FailedRenamesKeepOrRestoreAPlayableApp) {
    struct Case {
        const char* name;
        standIn release;
        std::string at;
        std::function<void(ApplyUpdate&)> fault;
        std::function<std::string(ApplyUpdate&)> error;
        std::string running;  // version of the player returned; "" for none
    } cases[] = {
        {"next cannot take app's place", standIn::healthy, "previous-app-removed",
         [](ApplyUpdate& t) { fs::remove_all(t.next); },
         [](ApplyUpdate& t) { return "rename " + t.next + " " + t.app + ": no such file or directory"; }, "1.0.0"},
        {"previous-app cannot come back", standIn::exits, "failed-app-removed",
         [](ApplyUpdate& t) { fs::remove_all(t.previous); },
         [](ApplyUpdate& t) {
             return std::string(kRollbackNeedsAttention) + "rename " + t.previous + " " + t.app + ": no such file or directory";
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        stage(c.release);
        seams().updateStep = [&](std::string_view step) {
            if (step == c.at) c.fault(*this);
        };
        auto child = applyStagedUpdate(root);
        EXPECT_EQ(versionOf(child), c.running);
        EXPECT_EQ(result(), json({{"error", c.error(*this)}, {"id", "cmd-1"}}));
        if (!c.running.empty()) {
            EXPECT_EQ(versionIn(app), "1.0.0");
        }
        EXPECT_FALSE(exists(pending));
    }
}

// A marker whose release is not staged (the staging that wrote it was followed by another, or
// its next/ is gone) swaps nothing in and says so; the old release plays on.
TEST_F(ApplyUpdate, MarkerWithoutItsReleaseSwapsNothingIn) {
    struct Case {
        const char* label;
        std::function<void(ApplyUpdate&)> arrange;
    } cases[] = {
        {"no next/, an old previous-app/",
         [](ApplyUpdate& t) {
             makeRelease(t.previous, "0.9.0", standIn::healthy);
             ASSERT_TRUE(atomicWrite(t.pending, R"({"id":"cmd-1","sha256":"00"})"));
         }},
        {"next/ of another update",
         [](ApplyUpdate& t) {
             t.stage(standIn::healthy, "cmd-2");
             ASSERT_TRUE(atomicWrite(t.pending, R"({"id":"cmd-1","sha256":"00"})"));
         }},
        {"next/ that another staging left half-written",
         [](ApplyUpdate& t) {
             t.stage(standIn::healthy, "cmd-1");
             ASSERT_TRUE(atomicWrite(releaseUpdateIdPath(t.next), "cmd-2"));
             fs::remove(t.next + "/velkor");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh();
        c.arrange(*this);
        const bool hadNext = exists(next), hadPrevious = exists(previous);
        auto child = applyStagedUpdate(root);
        EXPECT_EQ(versionOf(child), "1.0.0");
        EXPECT_EQ(result(), json({{"error", std::string(kInvalidStagedRelease) + std::string(kNoStagedRelease)}, {"id", "cmd-1"}}));
        EXPECT_EQ(versionIn(app), "1.0.0");
        EXPECT_EQ(exists(next), hadNext) << "next/ is left as it was";
        EXPECT_EQ(exists(previous), hadPrevious);
        EXPECT_FALSE(exists(pending));
    }
}

// Health decides once: a release that proved itself and crashes later stays, with one result;
// the supervisor's next start is a plain start of it, not another apply.
TEST_F(ApplyUpdate, ReleaseThatCrashesOnceHealthyStays) {
    stage(standIn::crashesOnceHealthy);
    auto child = applyStagedUpdate(root);
    ASSERT_TRUE(child);
    EXPECT_EQ(versionOf(child), "2.0.0");
    EXPECT_FALSE(waitProcess(child->pid)) << "the stand-in exits with an error";
    EXPECT_EQ(result(), json({{"error", ""}, {"id", "cmd-1"}}));
    EXPECT_FALSE(exists(pending));
    EXPECT_FALSE(applyStagedUpdate(root)) << "nothing is pending any more";
    EXPECT_EQ(result(), json({{"error", ""}, {"id", "cmd-1"}}));
    EXPECT_EQ(versionIn(app), "2.0.0");
    EXPECT_EQ(versionIn(previous), "1.0.0");
}

// A health window cut short (the power goes while the new player proves itself) is counted on
// disk before the start; after three such windows the next start rolls back without a fourth.
TEST_F(ApplyUpdate, HealthWindowsCutAgainAndAgainEndInARollback) {
    stage(standIn::hangs);
    for (int window = 1; window <= 3; window++) {
        SCOPED_TRACE(window);
        pid_t pid = ::fork();
        if (pid == 0) {
            launched().clear();
            seams().updateStep = [](std::string_view step) {
                if (step != "player-started") return;
                for (pid_t p : launched()) ::kill(-p, SIGKILL);
                ::_exit(0);
            };
            (void)applyStagedUpdate(root);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the window was not reached";
        EXPECT_EQ(versionIn(app), "2.0.0");
        EXPECT_TRUE(exists(pending));
    }
    const size_t startsBefore = startedPlayers(root).size();
    auto child = applyStagedUpdate(root);
    EXPECT_EQ(versionOf(child), "1.0.0");
    EXPECT_EQ(result(), json({{"error", std::string(kPreviousRestored)}, {"id", "cmd-1"}}));
    EXPECT_EQ(versionIn(app), "1.0.0");
    EXPECT_EQ(versionIn(failed), "2.0.0");
    auto started = startedPlayers(root);
    ASSERT_EQ(started.size(), startsBefore + 1) << "only the restored release was started";
    EXPECT_EQ(started.back().version, "1.0.0");
    EXPECT_FALSE(exists(pending));
    EXPECT_FALSE(exists(updateAttemptsPath(root)));
}

TEST_F(ApplyUpdate, UpdatesInFlightAreThoseThePendingAndResultFilesName) {
    EXPECT_TRUE(updatesInFlight(root).empty());
    ASSERT_TRUE(atomicWrite(pending, R"({"id":"cmd-1","sha256":"00"})"));
    EXPECT_EQ(updatesInFlight(root), std::set<std::string>{"cmd-1"});
    writeUpdateResult(root, "cmd-0", "");
    EXPECT_EQ(updatesInFlight(root), (std::set<std::string>{"cmd-0", "cmd-1"}));
    ASSERT_TRUE(atomicWrite(pending, "not json"));
    EXPECT_EQ(updatesInFlight(root), std::set<std::string>{"cmd-0"});
}

// ---- power cuts ------------------------------------------------------------------------------

TEST(SwapRecovery, StageFollowsFromWhereTheUpdatesReleaseLies) {
    struct Case {
        const char* label;
        std::map<std::string, std::string> ids;  // release directory → the update id it carries ("" for none)
        swapStage stage;
    } cases[] = {
        {"staged", {{"next", "cmd-1"}}, swapStage::fresh},
        {"staged by an earlier version, without an id", {{"next", ""}}, swapStage::fresh},
        {"cut inside removing previous-app", {{"next", "cmd-1"}, {"previous-app", "cmd-0"}, {"app", "cmd-0"}}, swapStage::fresh},
        {"swapped", {{"app", "cmd-1"}, {"previous-app", "cmd-0"}}, swapStage::swapped},
        {"exchanged, the old release still in next/", {{"app", "cmd-1"}, {"next", ""}}, swapStage::swapped},
        {"rolled back", {{"app", "cmd-0"}, {"failed-app", "cmd-1"}}, swapStage::rolledBack},
        {"exchanged back, the rejected release still in previous-app/", {{"app", "cmd-0"}, {"previous-app", "cmd-1"}}, swapStage::rolledBack},
        {"next/ of another staging", {{"next", "cmd-2"}, {"app", "cmd-0"}}, swapStage::missing},
        {"nothing staged, an old previous-app", {{"previous-app", "cmd-0"}}, swapStage::missing},
        {"nothing at all", {}, swapStage::missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestDir t;
        for (const auto& [dir, id] : c.ids) {
            ASSERT_TRUE(makeDirs(t.path + "/" + dir));
            if (!id.empty()) {
                ASSERT_TRUE(atomicWrite(releaseUpdateIdPath(t.path + "/" + dir), id));
            }
        }
        EXPECT_EQ(stageOf(t.path, "cmd-1"), c.stage);
    }
}

TEST(SwapRecovery, MissingAppIsTakenBackFromPreviousApp) {
    struct Case {
        bool app, previous, restored;
    } cases[] = {{false, true, true}, {true, true, false}, {false, false, false}, {true, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "app " << c.app << " previous-app " << c.previous);
        TestDir t;
        if (c.app) {
            ASSERT_TRUE(atomicWrite(t.path + "/app/which", "app"));
        }
        if (c.previous) {
            ASSERT_TRUE(atomicWrite(t.path + "/previous-app/which", "previous"));
        }
        EXPECT_EQ(recoverInterruptedSwap(t.path), c.restored);
        auto which = readFile(t.path + "/app/which");
        const char* want = c.app ? "app" : c.previous ? "previous" : nullptr;
        if (want) {
            EXPECT_EQ(which.value_or(""), want);
        } else {
            EXPECT_FALSE(which);
        }
        EXPECT_EQ(exists(t.path + "/previous-app"), c.previous && c.app);
    }
}

// Runs fn in a forked child and returns its exit status (-1 when it did not exit).
int inChild(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

constexpr int kCut = 86;

struct cutCase {
    standIn release;
    const char* step;  // the first time it is announced, the power goes
};

void PrintTo(const cutCase& c, std::ostream* os) {
    *os << (c.release == standIn::healthy ? "healthy" : "unhealthy") << " release, cut at " << c.step;
}

std::string cutName(const testing::TestParamInfo<cutCase>& info) {
    std::string name = std::string(info.param.release == standIn::healthy ? "healthy_" : "unhealthy_") + info.param.step;
    for (auto& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

class PowerCut : public ApplyUpdate, public ::testing::WithParamInterface<cutCase> {};

// A child applies the update and loses power (every process it started dies with it) at one
// step; a second child then does what the next supervisor start does. Whatever the step, a
// player must end up running from a valid app/, and the update must end as it would have
// without the cut.
TEST_P(PowerCut, NextStartEndsWithARunningRelease) {
    const auto [release, at] = GetParam();
    makeRelease(previous, "0.9.0", standIn::healthy);  // an earlier update's, to be removed
    makeRelease(failed, "0.5.0", standIn::exits);      // an earlier rollback's, to be replaced
    stage(release);

    int cut = inChild([&, at = std::string(at)] {
        launched().clear();
        seams().updateStep = [&](std::string_view step) {
            if (step != at) return;
            for (pid_t p : launched()) ::kill(-p, SIGKILL);
            ::_exit(kCut);
        };
        (void)applyStagedUpdate(root);
        return 0;
    });
    ASSERT_EQ(cut, kCut) << "the step was never reached";
    // The service starts the supervisor itself from app/velkor: after any cut it must be there.
    EXPECT_TRUE(validateRelease(app, kReleaseOS, kReleaseArch)) << "app/ is not a whole release right after the cut";

    int started = inChild([&] {
        recoverInterruptedSwap(root);
        auto child = exists(pending) ? applyStagedUpdate(root) : seams().updateStartPlayer(root);
        return child ? 0 : 1;
    });
    EXPECT_EQ(started, 0) << "no player after the power came back";

    ASSERT_TRUE(validateRelease(app, kReleaseOS, kReleaseArch));
    const std::string want = release == standIn::healthy ? "2.0.0" : "1.0.0";
    EXPECT_EQ(versionIn(app), want);
    auto players = startedPlayers(root);
    ASSERT_FALSE(players.empty());
    EXPECT_EQ(players.back().version, want) << "the last player started runs from app/";
    EXPECT_FALSE(exists(pending));
    EXPECT_FALSE(exists(next));
    if (release == standIn::healthy) {
        EXPECT_EQ(result(), json({{"error", ""}, {"id", "cmd-1"}}));
        EXPECT_EQ(versionIn(previous), "1.0.0");
        EXPECT_TRUE(exists(previous + "/lib/a.txt") && exists(previous + "/lib/b.txt")) << "previous-app is the whole old release";
    } else {
        EXPECT_EQ(result(), json({{"error", std::string(kPreviousRestored)}, {"id", "cmd-1"}}));
        EXPECT_EQ(versionIn(failed), "2.0.0");
        EXPECT_FALSE(exists(previous));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, PowerCut,
                         ::testing::Values(cutCase{standIn::healthy, "pending-read"},
                                           cutCase{standIn::healthy, "orphans-killed"},
                                           cutCase{standIn::healthy, "validated"},
                                           cutCase{standIn::healthy, "previous-app-removing"},
                                           cutCase{standIn::healthy, "previous-app-removed"},
                                           cutCase{standIn::healthy, "next-exchanged-with-app"},
                                           cutCase{standIn::healthy, "old-app-moved-to-previous"},
                                           cutCase{standIn::healthy, "window-counted"},
                                           cutCase{standIn::healthy, "player-started"},
                                           cutCase{standIn::healthy, "healthy"},
                                           cutCase{standIn::healthy, "result-written"},
                                           cutCase{standIn::exits, "next-exchanged-with-app"},
                                           cutCase{standIn::exits, "old-app-moved-to-previous"},
                                           cutCase{standIn::exits, "player-started"},
                                           cutCase{standIn::exits, "new-player-stopped"},
                                           cutCase{standIn::exits, "failed-app-removing"},
                                           cutCase{standIn::exits, "failed-app-removed"},
                                           cutCase{standIn::exits, "previous-exchanged-with-app"},
                                           cutCase{standIn::exits, "rejected-moved-to-failed"},
                                           cutCase{standIn::exits, "result-written"}),
                         cutName);

}  // namespace
}  // namespace velkor
