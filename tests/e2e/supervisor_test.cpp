// The supervisor run as the service manager runs it: as the signage user (here "nobody"),
// with DISPLAY and NOTIFY_SOCKET set, starting the installation's own app/velkor.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file_store.h"
#include "base/process.h"
#include "state/state.h"
#include "test_dir.h"

namespace velkor {
namespace {

// Builds a throwaway installation, runs its supervisor through setpriv under a time limit, and
// judges it by the captured output, the datagrams sent to a notification socket and the files in
// data/. The pid in health.json is the sign that a player has started. Setup is done as root, so
// whatever the signage user must own is handed over before launch. Where notifications are
// checked, the socket is bound before the supervisor starts, so that none is missed.
constexpr uid_t kNobody = 65534;

// A datagram socket standing in for the service manager's notification socket.
struct NotifySocket {
    int fd = -1;
    std::string path;
    explicit NotifySocket(const std::string& p) : path(p) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The socket file exists only after bind, so this has to follow it. Sending to a Unix
        // socket needs write permission on the file, which the supervisor's uid would otherwise
        // lack.
        chmod(path.c_str(), 0777);
        // A receive timeout of 200 ms, without which drain() would block for ever once the queue
        // is empty.
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() { close(fd); }
    // Returns the queued datagrams, one string each, and removes them from the socket, so callers
    // must collect the results themselves. It ends after 200 ms without a datagram, which means
    // that even an empty queue costs that long.
    std::vector<std::string> drain() {
        std::vector<std::string> got;
        char buf[512];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.emplace_back(buf, size_t(n));
        return got;
    }
};

// An installation root owned by the signage user, with the player copied into app/.
struct Installation {
    TestDir dir;
    std::string root, runtime;
    Installation() {
        root = dir.path + "/root";
        // Short: the private socket directory under it must fit mpv's socket path limit.
        char tmpl[] = "/tmp/vsXXXXXX";
        runtime = mkdtemp(tmpl);
        makeDirs(root + "/app", 0755);
        makeDirs(root + "/data", 0700);
        makeDirs(runtime, 0700);
        auto bin = readFile(VELKOR_EXE);
        atomicWrite(root + "/app/velkor", *bin);
        chmod((root + "/app/velkor").c_str(), 0755);
        // With this file the installation counts as paired; CleanExitIsRestartedWithoutALogLine
        // deletes it to get an unpaired player.
        atomicWrite(root + "/data/config.json", R"({"backend":"https://127.0.0.1:9","token":"t","deviceId":"d","name":"n"})");
        chmod(dir.path.c_str(), 0755);
        // Ownership changes last, after everything has been written as root; a test that adds
        // files later must hand them over itself. The iterator does not yield dir.path, so that
        // directory is changed separately.
        for (auto& e : std::filesystem::recursive_directory_iterator(dir.path)) (void)lchown(e.path().c_str(), kNobody, kNobody);
        (void)chown(dir.path.c_str(), kNobody, kNobody);
        (void)chown(runtime.c_str(), kNobody, kNobody);
    }
    ~Installation() {
        // The runtime directory lies outside dir, so it needs its own removal; the error code
        // keeps a failed removal from throwing in a destructor.
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }
    ProcessSpec supervisor(const std::string& notify, const std::string& display = ":99") const {
        ProcessSpec launch;
        launch.path = "/usr/bin/setpriv";
        // The executable must stay at index 3, behind setpriv's three options, because
        // MissingPlayerEndsTheSupervisor replaces args[3].
        launch.args = {"--reuid=65534", "--regid=65534", "--clear-groups", root + "/app/velkor", "-supervise", "-root", root};
        launch.env = {"DISPLAY=" + display, "NOTIFY_SOCKET=" + notify, "XDG_RUNTIME_DIR=" + runtime, "TMPDIR=" + runtime};
        launch.mergeOutput = true;
        return launch;
    }
};

// Returns 0 when there is no readable record or it has no pid. It does not check that the process
// is alive: a killed player's pid can still be returned until a new player writes its own.
int64_t healthPid(const std::string& root) {
    auto j = readJSONValue(root + "/data/health.json");
    if (!j || !j->contains("pid")) return 0;
    return (*j)["pid"].get<int64_t>();
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts, and even a zero limit tests it once.
    return cond();
}

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the bodies may rely on being
        // root.
        if (access("/usr/bin/setpriv", X_OK) != 0 || getuid() != 0) GTEST_SKIP() << "needs root and setpriv to act as the signage user";
    }
};

TEST_F(Supervisor, RefusesRootAndMissingDisplay) {
    TestDir t;
    ProcessSpec launch;
    launch.path = VELKOR_EXE;
    // Launched without setpriv, so the supervisor runs as root and has to refuse. The refusal is
    // expected to end with status 0.
    launch.args = {"-supervise", "-root", t.path};
    launch.mergeOutput = true;
    auto r = runProcess(Context::withTimeout(std::chrono::seconds(10)), launch);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Run the player as the signage user, not root."), std::string::npos) << r.out;

    Installation inst;
    // DISPLAY is present but empty here, which must be treated like a missing one.
    auto s = inst.supervisor(inst.runtime + "/notify", "");
    r = runProcess(Context::withTimeout(std::chrono::seconds(10)), s);
    EXPECT_NE(r.out.find("An X11 graphical session is required."), std::string::npos) << r.out;
}

TEST_F(Supervisor, KeepsThePlayerRunningAndRestartsItAfterACrash) {
    Installation inst;
    NotifySocket notify(inst.runtime + "/notify");
    auto launch = inst.supervisor(notify.path);
    // Bounds the supervisor's whole run, so it must outlast the steps below: their limits of 15,
    // 10, 10 and 20 seconds add up to 55.
    Context ctx = Context::withTimeout(std::chrono::seconds(60));
    ProcessResult result;
    std::thread sup([&] { result = runProcess(ctx, launch); });
    // Ends the supervisor (and its player, in the same process group) however the test ends.
    struct Join {
        Context& ctx;
        std::thread& t;
        ~Join() {
            // Cancelling first keeps join() from waiting for the 60-second limit. The join is
            // needed on an early return from a failed ASSERT too, because destroying a joinable
            // std::thread ends the whole test program.
            ctx.cancel();
            if (t.joinable()) t.join();
        }
    } join{ctx, sup};

    // No state file: the player starts at once and its heartbeats reach the service manager.
    ASSERT_TRUE(waitFor([&] { return healthPid(inst.root) > 0; }, std::chrono::seconds(15)));
    int64_t first = healthPid(inst.root);
    std::vector<std::string> seen;
    ASSERT_TRUE(waitFor([&] {
        // drain() empties the socket, so messages are gathered across polls; otherwise a datagram
        // read in an earlier round would be lost to the checks.
        for (auto& m : notify.drain()) seen.push_back(m);
        return contains(seen, "READY=1\nWATCHDOG=1");
    }, std::chrono::seconds(10)));
    EXPECT_EQ(seen.front(), "READY=1");
    auto health = readJSONValue(inst.root + "/data/health.json");
    EXPECT_EQ((*health)["maintenanceUntil"], 0);
    EXPECT_EQ(health->begin().key(), "maintenanceUntil");

    // A second supervisor on the same root gives up; the first keeps going.
    auto second = runProcess(Context::withTimeout(std::chrono::seconds(10)), launch);
    EXPECT_NE(second.out.find("Supervisor: player is already running"), std::string::npos) << second.out;

    // Killed: logged, and a new player follows about 5 seconds later.
    ASSERT_EQ(kill(pid_t(first), SIGKILL), 0);
    // The dead player's record may still be there, so a positive pid is not enough: it must also
    // differ from the first.
    ASSERT_TRUE(waitFor([&] { return healthPid(inst.root) != first && healthPid(inst.root) > 0; }, std::chrono::seconds(20)));

    ctx.cancel();
    // The thread fills result, so it may be read only after this join.
    sup.join();
    EXPECT_NE(result.out.find("Controller exited: signal: killed"), std::string::npos) << result.out;
}

TEST_F(Supervisor, MaintenanceHoldsThePlayerBackAndFeedsTheWatchdog) {
    Installation inst;
    State s;
    s.maintenanceUntil = kManualQuitMark;
    ASSERT_TRUE(atomicJSON(inst.root + "/data/state.json", s));
    (void)chown((inst.root + "/data/state.json").c_str(), kNobody, kNobody);
    NotifySocket notify(inst.runtime + "/notify");
    auto launch = inst.supervisor(notify.path);
    // The supervisor is expected to keep holding the player back until this limit ends it. Its
    // datagrams stay queued in the socket and are read afterwards.
    auto r = runProcess(Context::withTimeout(std::chrono::seconds(7)), launch);
    auto seen = notify.drain();
    EXPECT_TRUE(contains(seen, "WATCHDOG=1"));
    EXPECT_EQ(healthPid(inst.root), 0) << "no player may start during maintenance";
}

TEST_F(Supervisor, CleanExitIsRestartedWithoutALogLine) {
    Installation inst;
    // Unpaired: every player run opens the setup script, which notes the run and asks the
    // player to stop (status 2), so the player ends with status 0.
    ASSERT_EQ(unlink((inst.root + "/data/config.json").c_str()), 0);
    std::string runs = inst.root + "/data/runs";
    // Append mode makes each run add one "x", so the length of the file is the number of player
    // runs.
    ASSERT_TRUE(atomicWrite(inst.root + "/app/onboard.py", "import sys\nopen('" + runs + "', 'a').write('x')\nsys.exit(2)\n"));
    (void)chown((inst.root + "/app/onboard.py").c_str(), kNobody, kNobody);
    chmod((inst.root + "/app/onboard.py").c_str(), 0644);
    auto launch = inst.supervisor(inst.runtime + "/notify");
    // Runs start at about 0 and 5 seconds, and a third would come at about 10, so 7.5 seconds
    // leaves room for exactly two.
    auto r = runProcess(Context::withTimeout(std::chrono::milliseconds(7500)), launch);
    auto text = readFile(runs);
    ASSERT_TRUE(text) << r.out;
    EXPECT_EQ(*text, "xx") << "started at once, then again about 5 seconds after the clean exit";
    EXPECT_EQ(r.out.find("Controller exited"), std::string::npos) << r.out;
}

TEST_F(Supervisor, MissingPlayerEndsTheSupervisor) {
    Installation inst;
    ASSERT_EQ(unlink((inst.root + "/app/velkor").c_str()), 0);
    auto bin = readFile(VELKOR_EXE);
    // The supervisor itself runs from elsewhere; the installation has no app/velkor.
    std::string sup = inst.dir.path + "/velkor-supervisor";
    ASSERT_TRUE(atomicWrite(sup, *bin));
    // This copy stays owned by root; mode 0755 is enough for the signage user to execute it.
    chmod(sup.c_str(), 0755);
    auto launch = inst.supervisor(inst.runtime + "/notify");
    launch.args[3] = sup;
    auto r = runProcess(Context::withTimeout(std::chrono::seconds(10)), launch);
    // The supervisor has to give up by itself, not be ended by the 10-second limit.
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find("Controller could not start"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velkor
