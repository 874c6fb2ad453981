// The built executable, run as a person or the service manager would run it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file_store.h"
#include "base/process.h"
#include "state/state.h"
#include "test_dir.h"

namespace velkor {
namespace {

// Waits for the program to end, so it suits runs that stop by themselves. A player meant to keep
// running is launched with startProcess instead.
ProcessResult velkor(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    ProcessSpec launch;
    launch.path = VELKOR_EXE;
    launch.args = std::move(args);
    launch.timeout = limit;
    return runProcess(Context(), launch);
}

// Follows symbolic links, and any stat failure counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Keeps just the permission bits. The structure starts zeroed, so a missing file gives 0 and fails
// a comparison with 0600 or 0700.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// A missing log reads as empty, so a search for a message then fails in the test's own check.
std::string logOf(const TestDir& t) {
    auto text = readFile(t.path + "/data/player.log");
    return text ? *text : "";
}

// A paired configuration, so a plain run goes straight to the tick loop.
void writePairedConfig(const TestDir& t) {
    ASSERT_TRUE(atomicWrite(t.path + "/data/config.json",
                            R"({"backend":"https://127.0.0.1:9","token":"secret-token","deviceId":"dev-1","name":"lobby"})"));
}

// The condition is tried once more after the limit, so a change during the last 50 ms sleep still
// counts, and a limit of zero still gets one try.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// The root does not exist beforehand, so finding no data folder shows that the version is printed
// before anything is created.
TEST(CLI, VersionPrintsOnlyTheVersion) {
    TestDir t;
    auto r = velkor({"-root", t.path + "/root", "-version"});
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.out, "0.7.16\n");
    EXPECT_FALSE(exists(t.path + "/root/data"));
}

// A wrong flag ends with 2 and writes to standard error, while requested help ends with 0 and
// writes to standard output.
TEST(CLI, UndefinedFlagAndHelp) {
    auto r = velkor({"-nosuch"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("flag provided but not defined: -nosuch"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-resume-recovery"), std::string::npos) << "usage goes with the error";
    r = velkor({"-h"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("installation directory"), std::string::npos);
}

// The trailing slash of the address is dropped on saving. Token and device id are written empty
// because pairing has not happened yet, and the file is limited to its owner since it will hold
// the token.
TEST(CLI, SetupSavesFirstRunConfigurationAndStops) {
    TestDir t;
    ASSERT_TRUE(atomicWrite(t.path + "/data/pairing-failure.json", R"({"backend":"https://old.test","error":"x","at":"y"})"));
    auto r = velkor({"-root", t.path, "-backend", "https://example.test/", "-name", "lobby", "-setup"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto text = readFile(t.path + "/data/config.json");
    ASSERT_TRUE(text) << logOf(t);
    EXPECT_EQ(*text, "{\n  \"backend\": \"https://example.test\",\n  \"token\": \"\",\n  \"deviceId\": \"\",\n  \"name\": \"lobby\"\n}");
    EXPECT_EQ(modeOf(t.path + "/data/config.json"), 0600u);
    EXPECT_EQ(modeOf(t.path + "/data"), 0700u);
    EXPECT_FALSE(exists(t.path + "/data/state.json")) << "setup must stop before the player starts";
    EXPECT_FALSE(exists(t.path + "/data/pairing-failure.json")) << "the failure of an earlier address is gone";
}

// A saved backend wins over the flags, and the name flag is ignored along with it.
TEST(CLI, ExistingBackendIgnoresFlagsAndBadBackendIsRefused) {
    TestDir t;
    ASSERT_TRUE(atomicWrite(t.path + "/data/config.json", R"({"backend":"https://first.test","name":"kept"})"));
    EXPECT_EQ(velkor({"-root", t.path, "-backend", "https://other.test", "-name", "x", "-setup"}).exitCode, 0);
    auto j = readJSONValue(t.path + "/data/config.json");
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["backend"], "https://first.test");
    EXPECT_EQ((*j)["name"], "kept");

    TestDir plain;
    // A refused address still ends with 0, so the reason can be found only in the log and no
    // configuration is written.
    EXPECT_EQ(velkor({"-root", plain.path, "-backend", "http://example.test", "-setup"}).exitCode, 0);
    EXPECT_FALSE(exists(plain.path + "/data/config.json"));
    EXPECT_NE(logOf(plain).find("backend must be an HTTPS origin"), std::string::npos) << logOf(plain);
}

// The broken file must stay byte for byte as it was, so that someone can still repair it. The exit
// code is 0 here too, which leaves the log as the only sign of the failure.
TEST(CLI, UnreadableConfigurationEndsTheRun) {
    TestDir t;
    ASSERT_TRUE(atomicWrite(t.path + "/data/config.json", "{not json"));
    auto r = velkor({"-root", t.path, "-setup"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(logOf(t).find("Configuration cannot be read; repair config.json before restarting"), std::string::npos);
    EXPECT_EQ(*readFile(t.path + "/data/config.json"), "{not json");
}

TEST(CLI, NotConfiguredWithoutBackend) {
    TestDir t;
    EXPECT_EQ(velkor({"-root", t.path, "-setup"}).exitCode, 0);
    EXPECT_NE(logOf(t).find("Not configured. Open velkor Settings to connect this player."), std::string::npos);
}

TEST(CLI, PlayerStartsRecordsItsStartAndKeepsOthersOut) {
    TestDir t;
    writePairedConfig(t);
    // Seeds two things a start has to settle: a maintenance mark, and a restart command still
    // waiting for the new session that proves it worked.
    ASSERT_TRUE(atomicWrite(t.path + "/data/state.json",
                            R"({"maintenanceUntil":253402300799000,"commands":{"c1":{"state":"started","result":"awaiting restart","action":"restart_application","updatedAt":5}}})"));
    ProcessSpec launch;
    launch.path = VELKOR_EXE;
    launch.args = {"-root", t.path};
    auto first = startProcess(launch, false);
    ASSERT_TRUE(first);

    State state;
    bool started = waitFor(
        [&] {
            // Each poll reads into a fresh State, and a file that cannot be read yet just means
            // trying again. The copy is taken only once the start incident is present, so the
            // checks below all see one snapshot.
            State s;
            if (!readJSON(t.path + "/data/state.json", s)) return false;
            for (const auto& i : s.incidents)
                if (i.message == "Player started · version 0.7.16") {
                    state = s;
                    return true;
                }
            return false;
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(started) << logOf(t);
    EXPECT_EQ(state.maintenanceUntil, 0) << "a normal start clears the manual-quit mark";
    EXPECT_EQ(state.commands["c1"].state, "succeeded");
    EXPECT_EQ(state.commands["c1"].result, "Controller started in a new session");
    EXPECT_NE(logOf(t).find("info  Player started"), std::string::npos);

    // A second player on the same root ends quietly and touches nothing.
    auto before = readFile(t.path + "/data/state.json");
    // The second run also exits with 0, so the exit code cannot tell whether it took over. The
    // unchanged state file and the first process still being there show that it did not.
    auto second = velkor({"-root", t.path});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(*readFile(t.path + "/data/state.json"), *before);
    // Signal 0 delivers nothing and only asks whether the process exists and may be signalled.
    EXPECT_EQ(kill(first->pid, 0), 0) << "the first player must still run";

    // Setup flows against a running player are refused.
    launch.args = {"-root", t.path, "-enroll-stdin"};
    launch.input = "";
    auto enroll = runProcess(Context(), launch);
    EXPECT_EQ(enroll.exitCode, 1);
    EXPECT_NE(enroll.err.find("Stop the player before setup."), std::string::npos);

    // SIGKILL cannot be caught, so the player ends without a shutdown of its own. Waiting for it
    // afterwards reaps the process before the test folder is removed.
    signalProcess(*first, SIGKILL);
    (void)waitProcess(first->pid);
}

// Resuming clears the mark and ends, even with -supervise given as well. A state file that cannot
// be parsed is reported with exit code 1, unlike the unreadable configuration above.
TEST(CLI, ResumeRecoveryAndAutostart) {
    TestDir t;
    ASSERT_TRUE(atomicWrite(t.path + "/data/state.json", R"({"maintenanceUntil":253402300799000})"));
    EXPECT_EQ(velkor({"-root", t.path, "-resume-recovery", "-supervise"}).exitCode, 0);
    State s;
    ASSERT_TRUE(readJSON(t.path + "/data/state.json", s));
    EXPECT_EQ(s.maintenanceUntil, 0);

    ASSERT_TRUE(atomicWrite(t.path + "/data/state.json", "{broken"));
    EXPECT_EQ(velkor({"-root", t.path, "-resume-recovery"}).exitCode, 1);

    // -autostart with no startup.json ends quietly before the setup script could run.
    TestDir a;
    ASSERT_TRUE(atomicWrite(a.path + "/app/onboard.py", "open('" + a.path + "/ran', 'w').write('x')"));
    EXPECT_EQ(velkor({"-root", a.path, "-autostart"}).exitCode, 0);
    EXPECT_FALSE(exists(a.path + "/ran"));
    // With automatic playback on, the run goes on to the setup script.
    ASSERT_TRUE(atomicWrite(a.path + "/data/startup.json", R"({"autoRun":true})"));
    EXPECT_EQ(velkor({"-root", a.path, "-autostart"}).exitCode, 0);
    EXPECT_TRUE(exists(a.path + "/ran"));
}

// No -root is passed, so the program has to derive it: from app/velkor it goes up past app to the
// test folder, and the configuration must appear in data there.
TEST(CLI, RootDefaultsToTwoLevelsAboveTheExecutable) {
    TestDir t;
    ASSERT_TRUE(makeDirs(t.path + "/app"));
    ASSERT_EQ(symlink(VELKOR_EXE, (t.path + "/app/velkor").c_str()), 0);
    ProcessSpec launch;
    // Through a copy of the path, not the symlink target: /proc/self/exe resolves links, so
    // copy the binary instead.
    ASSERT_EQ(unlink((t.path + "/app/velkor").c_str()), 0);
    auto bin = readFile(VELKOR_EXE);
    ASSERT_TRUE(bin);
    ASSERT_TRUE(atomicWrite(t.path + "/app/velkor", *bin));
    // The copy is written as ordinary file content, so it needs the execute bit before it can be
    // launched.
    ASSERT_EQ(chmod((t.path + "/app/velkor").c_str(), 0700), 0);
    launch.path = t.path + "/app/velkor";
    launch.args = {"-backend", "https://example.test", "-setup"};
    auto r = runProcess(Context(), launch);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(exists(t.path + "/data/config.json"));
}

// The tests run as root, which the applier refuses before it looks at anything.
TEST(CLI, ApplyUpdateAsRootChangesNothing) {
    TestDir t;
    auto r = velkor({"-root", t.path, "-apply-update"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Run the player as the signage user, not root."), std::string::npos) << r.err;
    // Neither a result file nor an app folder may appear, so the caller learns of the refusal from
    // the exit code and standard error alone.
    EXPECT_FALSE(exists(t.path + "/data/update-result.json"));
    EXPECT_FALSE(exists(t.path + "/app"));
}

// make release, given an absolute build folder: the package holds a stripped player that
// runs, and the debug information stays beside the package.
TEST(CLI, ReleasePackageHoldsAStrippedPlayer) {
    if (::access("/usr/bin/zip", X_OK) != 0 || ::access("/usr/bin/convert", X_OK) != 0) GTEST_SKIP() << "needs zip and ImageMagick";
    TestDir build;
    // The link lets the script find the built player under the name velkor in a build folder that
    // holds nothing else.
    ASSERT_EQ(::symlink(VELKOR_EXE, (build.path + "/velkor").c_str()), 0);
    ProcessSpec make;
    make.path = "/bin/bash";
    make.args = {std::string(VELKOR_SOURCE_DIR) + "/scripts/make-release", "--build", build.path};
    make.timeout = std::chrono::seconds(120);
    auto made = runProcess(Context(), make);
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    const std::string folder = build.path + "/release/0.7.16";
    const std::string package = folder + "/velkor-0.7.16-update.zip";
    EXPECT_NE(made.out.find("release package: " + package), std::string::npos) << made.out;

    ProcessSpec unpack;
    unpack.path = "/usr/bin/python3";
    // Python's extract does not restore permission bits, which is why the unpacked player is made
    // executable before it is run.
    unpack.args = {"-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extract('velkor', sys.argv[2])", package, build.path + "/out"};
    ASSERT_TRUE(runProcess(Context::withTimeout(std::chrono::seconds(60)), unpack).status);
    const std::string player = build.path + "/out/velkor";
    ASSERT_EQ(::chmod(player.c_str(), 0755), 0);
    ProcessSpec version;
    version.path = player;
    version.args = {"-version"};
    // Running the unpacked copy proves that stripping and packing left a working program, which
    // the size check below could not show.
    auto ran = runProcess(Context::withTimeout(std::chrono::seconds(20)), version);
    EXPECT_EQ(ran.out, "0.7.16\n");

    struct stat packed {}, built {}, debug {};
    ASSERT_EQ(::stat(player.c_str(), &packed), 0);
    ASSERT_EQ(::stat(VELKOR_EXE, &built), 0);
    // The packed player must be under a quarter of the built one: a 40 MB build passes only if the
    // packed file is below 10 MB. This relies on the build carrying debug information.
    EXPECT_LT(packed.st_size * 4, built.st_size) << "the packed player is stripped";
    EXPECT_EQ(::stat((folder + "/velkor-0.7.16.debug").c_str(), &debug), 0) << "its debug information is kept";
}

}  // namespace
}  // namespace velkor
