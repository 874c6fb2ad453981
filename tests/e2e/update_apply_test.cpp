// A staged release applied by the built executable: by the supervisor run as the service runs
// it (as the signage user "nobody", with DISPLAY and NOTIFY_SOCKET), and by -apply-update. The
// releases hold copies of the built player, or /bin/false for one whose player exits at once.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/file_store.h"
#include "base/process.h"
#include "e2e_support.h"
#include "state/state.h"
#include "update/release_check.h"
#include "test_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const std::string kNewRelease = "0.7.16";
const std::string kOldRelease = "0.7.15";

// An installation owned by the signage user: app/ holds the built player as kOldRelease, next/
// a staged kNewRelease whose executable is `stagedExe`, and data/update-pending.json names it.
struct Installation {
    TestDir dir;
    std::string root, runtime;

    explicit Installation(const std::string& stagedExe = VELKOR_EXE, const std::string& pendingId = "cmd-42") {
        root = dir.path + "/root";
        char tmpl[] = "/tmp/vuXXXXXX";  // short: mpv's socket paths live under it
        runtime = mkdtemp(tmpl);
        release(root + "/app", VELKOR_EXE, kOldRelease);
        release(root + "/next", stagedExe, kNewRelease);
        (void)makeDirs(root + "/data", 0700);
        (void)atomicWrite(root + "/data/config.json",
                          R"({"backend":"https://127.0.0.1:9","token":"t","deviceId":"d","name":"n"})");
        // As staging leaves it: the release names its update, then the marker names the release.
        (void)atomicWrite(root + "/next/update-id", pendingId);
        (void)atomicWrite(root + "/data/update-pending.json", R"({"id":")" + pendingId + R"(","sha256":"00"})");
        ownAll();
    }
    ~Installation() {
        stopPlayers();
        std::error_code ec;
        fs::remove_all(runtime, ec);
    }

    static void release(const std::string& dir, const std::string& exe, const std::string& version) {
        (void)makeDirs(dir, 0755);
        EXPECT_TRUE(copyFile(exe, dir + "/velkor"));
        ::chmod((dir + "/velkor").c_str(), 0755);
        EXPECT_TRUE(atomicWrite(dir + "/release.json", R"({"os":"linux","arch":"amd64","version":")" + version + R"("})"));
    }

    void ownAll() const {
        ::chmod(dir.path.c_str(), 0755);
        for (auto& e : fs::recursive_directory_iterator(dir.path)) (void)::lchown(e.path().c_str(), kNobody, kNobody);
        (void)::chown(dir.path.c_str(), kNobody, kNobody);
        (void)::chown(runtime.c_str(), kNobody, kNobody);
    }

    ProcessSpec asSignageUser(std::vector<std::string> args) const {
        ProcessSpec launch;
        launch.path = "/usr/bin/setpriv";
        launch.args = {"--reuid=65534", "--regid=65534", "--clear-groups", root + "/app/velkor"};
        for (auto& a : args) launch.args.push_back(std::move(a));
        launch.env = {"DISPLAY=:99", "NOTIFY_SOCKET=" + runtime + "/notify", "XDG_RUNTIME_DIR=" + runtime, "TMPDIR=" + runtime};
        launch.mergeOutput = true;
        return launch;
    }
    ProcessSpec supervisor() const { return asSignageUser({"-supervise", "-root", root}); }

    std::string version(const std::string& dir) const {
        ReleaseInfo info;
        return readJSON(root + "/" + dir + "/release.json", info) ? info.version : "";
    }
    bool has(const std::string& rel) const { return fs::exists(root + "/" + rel); }
    json result() const {
        auto j = readJSONValue(root + "/data/update-result.json");
        return j ? *j : json();
    }

    // The pid in data/health.json when it names a live player started from app/velkor with this
    // root; 0 otherwise.
    pid_t runningPlayer() const {
        auto j = readJSONValue(root + "/data/health.json");
        if (!j || !j->contains("pid")) return 0;
        auto pid = (*j)["pid"].get<pid_t>();
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (ec || exe != root + "/app/velkor") return 0;
        return e2e::commandLine(pid) == std::vector<std::string>{root + "/app/velkor", "--root", root} ? pid : 0;
    }

    // Players of this root that outlived their supervisor (the -apply-update one does by design).
    void stopPlayers() const {
        for (pid_t pid : e2e::allProcesses()) {
            auto args = e2e::commandLine(pid);
            if (args.size() == 3 && args[1] == "--root" && args[2] == root) ::kill(pid, SIGKILL);
        }
    }
};

// The supervisor running in the background; cancelling ends it with everything it started, in
// one blow, as a power cut or the service manager's stop would.
struct RunningSupervisor {
    Context ctx = Context::withTimeout(120s);
    ProcessResult result;
    std::thread thread;
    explicit RunningSupervisor(const Installation& inst) {
        thread = std::thread([this, launch = inst.supervisor()] { result = runProcess(ctx, launch); });
    }
    ~RunningSupervisor() { stop(); }
    const ProcessResult& stop() {
        ctx.cancel();
        if (thread.joinable()) thread.join();
        return result;
    }
};

class UpdateApply : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/setpriv", X_OK) != 0 || ::getuid() != 0) GTEST_SKIP() << "needs root and setpriv to act as the signage user";
    }
};

TEST_F(UpdateApply, SupervisorSwapsInAHealthyReleaseDespiteMaintenance) {
    Installation inst;
    // An update command leaves ten minutes of maintenance; the pending file overrides it.
    State state;
    state.maintenanceUntil = nowMillis() + 600'000;
    ASSERT_TRUE(atomicJSON(inst.root + "/data/state.json", state));
    (void)::chown((inst.root + "/data/state.json").c_str(), kNobody, kNobody);

    RunningSupervisor sup(inst);
    ASSERT_TRUE(e2e::waitUntil([&] { return !inst.result().is_null(); }, 45s)) << sup.stop().out;
    EXPECT_EQ(inst.result(), json({{"error", ""}, {"id", "cmd-42"}}));
    EXPECT_EQ(inst.version("app"), kNewRelease);
    EXPECT_EQ(inst.version("previous-app"), kOldRelease);
    EXPECT_FALSE(inst.has("next"));
    // The pending file goes last, once the kept release has been started.
    EXPECT_TRUE(e2e::waitUntil([&] { return !inst.has("data/update-pending.json"); }, 10s));
    pid_t player = inst.runningPlayer();
    EXPECT_GT(player, 0) << "the new player's own health record";
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(inst.runningPlayer(), player) << "kept, not replaced";
    EXPECT_EQ(sup.stop().out.find("Controller could not start"), std::string::npos) << sup.result.out;
}

TEST_F(UpdateApply, SupervisorRollsBackAReleaseWhosePlayerExitsAtOnce) {
    Installation inst("/bin/false");
    auto started = std::chrono::steady_clock::now();
    RunningSupervisor sup(inst);
    ASSERT_TRUE(e2e::waitUntil([&] { return !inst.result().is_null(); }, 60s)) << sup.stop().out;
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(inst.result(), json({{"error", "New player did not become healthy; previous release restored"}, {"id", "cmd-42"}}));
    // 3 seconds' pause, then 30 checks a second apart.
    EXPECT_GE(took, 32s);
    EXPECT_LT(took, 40s);
    EXPECT_EQ(inst.version("app"), kOldRelease);
    EXPECT_EQ(inst.version("failed-app"), kNewRelease);
    EXPECT_EQ(*readFile(inst.root + "/failed-app/velkor"), *readFile("/bin/false"));
    EXPECT_FALSE(inst.has("previous-app"));
    EXPECT_FALSE(inst.has("next"));
    // The pending file goes last, once the restored release has been started.
    EXPECT_TRUE(e2e::waitUntil([&] { return !inst.has("data/update-pending.json"); }, 10s));
    EXPECT_TRUE(e2e::waitUntil([&] { return inst.runningPlayer() > 0; }, 20s)) << "the old release runs again";
}

TEST_F(UpdateApply, UnusablePendingIdEndsTheSupervisor) {
    Installation inst(VELKOR_EXE, "cmd.42");
    auto r = runProcess(Context::withTimeout(15s), inst.supervisor());
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find("Controller could not start"), std::string::npos) << r.out;
    EXPECT_EQ(*readFile(inst.root + "/data/update-pending.json"), R"({"id":"cmd.42","sha256":"00"})");
    EXPECT_EQ(inst.version("app"), kOldRelease);
    EXPECT_TRUE(inst.has("next"));
    EXPECT_FALSE(inst.has("data/health.json")) << "no player was started";
}

TEST_F(UpdateApply, ApplyUpdateModeSwapsAndLeavesThePlayerRunning) {
    Installation inst;
    auto launch = inst.asSignageUser({"-apply-update", "-root", inst.root});
    // Not captured: the player keeps our output open and would hold a capture until the limit.
    launch.inheritOutput = true;
    auto r = runProcess(Context::withTimeout(45s), launch);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(inst.result(), json({{"error", ""}, {"id", "cmd-42"}}));
    EXPECT_EQ(inst.version("app"), kNewRelease);
    pid_t player = inst.runningPlayer();
    ASSERT_GT(player, 0);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(inst.runningPlayer(), player) << "still running after its starter ended";
}

// Two appliers on one root, in both orders: whichever comes second refuses at once and changes
// nothing, so the swap ends once, with one result and a runnable app/.
TEST_F(UpdateApply, TwoAppliersAtOnceTheSecondRefuses) {
    for (bool supervisorFirst : {true, false}) {
        SCOPED_TRACE(supervisorFirst ? "the supervisor first" : "-apply-update first");
        Installation inst;
        auto applyUpdate = inst.asSignageUser({"-apply-update", "-root", inst.root});
        ProcessResult second;
        if (supervisorFirst) {
            RunningSupervisor sup(inst);
            std::this_thread::sleep_for(1s);  // inside its 3-second pause before the swap
            second = runProcess(Context::withTimeout(20s), applyUpdate);
            ASSERT_TRUE(e2e::waitUntil([&] { return !inst.has("data/update-pending.json") && inst.runningPlayer() > 0; }, 45s))
                << sup.stop().out;
            EXPECT_EQ(second.exitCode, 1);
            EXPECT_NE(second.out.find("Apply update: player is already running"), std::string::npos) << second.out;
        } else {
            applyUpdate.inheritOutput = true;  // the player it starts keeps a capture open
            ProcessResult first;
            std::thread applier([&] { first = runProcess(Context::withTimeout(45s), applyUpdate); });
            std::this_thread::sleep_for(1s);
            second = runProcess(Context::withTimeout(20s), inst.supervisor());
            applier.join();
            EXPECT_EQ(first.exitCode, 0);
            EXPECT_NE(second.out.find("Supervisor: player is already running"), std::string::npos) << second.out;
            EXPECT_GT(inst.runningPlayer(), 0);
        }
        EXPECT_EQ(inst.result(), json({{"error", ""}, {"id", "cmd-42"}}));
        EXPECT_TRUE(validateRelease(inst.root + "/app", kReleaseOS, kReleaseArch));
        EXPECT_EQ(inst.version("app"), kNewRelease);
        EXPECT_EQ(inst.version("previous-app"), kOldRelease);
        EXPECT_FALSE(inst.has("failed-app"));
        EXPECT_FALSE(inst.has("next"));
    }
}

// Run as root, the applier would leave a result the signage user cannot read and start the
// player as root: it refuses, as the supervisor does.
TEST_F(UpdateApply, ApplyUpdateRefusesRoot) {
    Installation inst;
    ProcessSpec launch;
    launch.path = inst.root + "/app/velkor";
    launch.args = {"-apply-update", "-root", inst.root};
    launch.mergeOutput = true;
    auto r = runProcess(Context::withTimeout(20s), launch);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Run the player as the signage user, not root."), std::string::npos) << r.out;
    EXPECT_TRUE(inst.has("data/update-pending.json"));
    EXPECT_TRUE(inst.has("next"));
    EXPECT_EQ(inst.version("app"), kOldRelease);
    EXPECT_FALSE(inst.has("data/update-result.json"));
    EXPECT_FALSE(inst.has("data/health.json")) << "no player was started";
}

// Power cuts at random moments across the swap window (the pause, the renames, the new
// player's start and health check). Whatever was cut, the next supervisor start must end with
// the new release running. Cuts between two particular steps are covered one by one, in process,
// by the update tests; this checks the real executable and prints which states it hit.
TEST_F(UpdateApply, PowerCutsAtRandomMomentsEndWithTheNewReleaseRunning) {
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> jitterMs(0, 600);
    std::map<std::string, int> statesSeen;
    for (int run = 0; run < 6; ++run) {
        Installation inst;
        // One cut in each 600 ms slice from 2 s on: before the swap at about 3 s, during the
        // new player's start and health check, and after.
        int delay = 2000 + run * 600 + jitterMs(random);
        SCOPED_TRACE(testing::Message() << "cut after " << delay << " ms");
        {
            RunningSupervisor sup(inst);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        std::string state;
        for (const char* d : {"app", "next", "previous-app", "data/update-pending.json", "data/update-result.json"})
            if (inst.has(d)) state += std::string(state.empty() ? "" : " ") + d;
        ++statesSeen[state];

        RunningSupervisor again(inst);
        bool done = e2e::waitUntil([&] {
            return !inst.has("data/update-pending.json") && !inst.result().is_null() && inst.runningPlayer() > 0;
        }, 45s);
        EXPECT_TRUE(done) << "left: " << state << "\n" << again.stop().out;
        EXPECT_TRUE(validateRelease(inst.root + "/app", kReleaseOS, kReleaseArch));
        EXPECT_EQ(inst.version("app"), kNewRelease);
        EXPECT_EQ(inst.result(), json({{"error", ""}, {"id", "cmd-42"}}));
        EXPECT_EQ(inst.version("previous-app"), kOldRelease);
    }
    for (const auto& [state, n] : statesSeen) std::cout << "after the cut: [" << state << "] " << n << "x\n";
}

}  // namespace
}  // namespace velkor
