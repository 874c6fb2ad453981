/*
 * Runs real child processes and checks what the runner reports about them: whether they started,
 * how they ended and what they wrote. Most tests pass a short shell script through sh to
 * runProcess, which returns once the child is done; the last one uses startProcess and must read,
 * signal, wait and close by itself. The lookPath test changes PATH and the working directory,
 * which the whole test process shares, and sets both back at its end.
 */
#include "base/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "test_dir.h"

namespace velkor {
namespace {

// Takes the spec by value and replaces only path and args, so a caller's other settings apply and
// its own copy can be used for a second run.
ProcessResult sh(const std::string& script, ProcessSpec launch = {}) {
    launch.path = "/bin/sh";
    launch.args = {"-c", script};
    return runProcess(Context(), launch);
}

TEST(Process, ExitStatusAndSignalBecomeErrorTexts) {
    // $$ is the shell's own process id, so in the last two cases the direct child dies from a
    // signal instead of exiting with a status.
    struct Case {
        const char* script;
        const char* error;  // nullptr: success
    } cases[] = {
        {"exit 0", nullptr},
        {"exit 3", "exit status 3"},
        {"kill -KILL $$", "signal: killed"},
        {"kill -TERM $$", "signal: terminated"},
    };
    for (const auto& c : cases) {
        auto r = sh(c.script);
        EXPECT_TRUE(r.started);
        if (c.error) {
            ASSERT_FALSE(r.status) << c.script;
            EXPECT_EQ(r.status.error().message, c.error);
        } else {
            EXPECT_TRUE(r.status) << c.script;
        }
    }
}

TEST(Process, CapturesOutputWithCapAndSeparateStreams) {
    ProcessSpec launch;
    // The script prints 16 bytes, of which the first 10 are kept; going over the cap does not hold
    // up the child.
    launch.outputCap = 10;
    auto r = sh("printf 0123456789abcdef; printf err >&2", launch);
    EXPECT_EQ(r.out, "0123456789");
    EXPECT_EQ(r.err, "err");
    launch.mergeOutput = true;
    launch.outputCap = 100;
    r = sh("printf out; printf err >&2", launch);
    EXPECT_EQ(r.out, "outerr");
}

TEST(Process, PassesExtraEnvironmentAndStandardInput) {
    ProcessSpec launch;
    launch.env = {"LC_ALL=C", "VELKOR_TEST_VALUE=42"};
    launch.input = "line one\nline two\n";
    // The script itself comes from -c, so standard input is left whole for wc, which counts 2 line
    // ends. wc prints only after it sees the end of its input.
    auto r = sh("echo \"$LC_ALL $VELKOR_TEST_VALUE\"; wc -l", launch);
    ASSERT_TRUE(r.status) << r.status.error().message;
    EXPECT_EQ(r.out, "C 42\n2\n");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    TestDir t;
    std::string marker = t.path + "/grandchild-ran";
    ProcessSpec launch;
    launch.timeout = std::chrono::milliseconds(300);
    auto begin = std::chrono::steady_clock::now();
    // The grandchild would write the marker after 2 seconds unless the group is killed.
    auto r = sh("(sleep 2; touch " + marker + ") & sleep 30", launch);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(r.timedOut);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message, "signal: killed");
    EXPECT_LT(took, std::chrono::seconds(5));
    // Waits past the 2 seconds at which the marker would appear; checked at once, it would be
    // missing even with the grandchild alive.
    sleep(3);
    EXPECT_FALSE(std::ifstream(marker).good()) << "grandchild survived the time limit";
}

TEST(Process, CancelledContextStopsTheChild) {
    Context ctx;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ctx.cancel();
    });
    ProcessSpec launch;
    launch.path = "/bin/sleep";
    launch.args = {"30"};
    auto r = runProcess(ctx, launch);
    // The thread uses ctx by reference and must be joined before either goes out of scope.
    canceller.join();
    // No timeout is set here: cancelling is reported through the same flag as a time limit.
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.status);
}

TEST(Process, StartFailureIsReported) {
    ProcessSpec launch;
    launch.path = "/nonexistent/tool";
    auto r = runProcess(Context(), launch);
    EXPECT_FALSE(r.started);
    ASSERT_FALSE(r.status);
    EXPECT_NE(r.status.error().message.find("no such file"), std::string::npos) << r.status.error().message;

    launch.path = "relative/tool";
    r = runProcess(Context(), launch);
    EXPECT_FALSE(r.started);
}

TEST(Process, StartsInTheGivenWorkingDirectoryOrNotAtAll) {
    TestDir dir;
    auto r = sh("pwd", {.dir = dir.path});
    ASSERT_TRUE(r.status) << r.status.error().message;
    EXPECT_EQ(r.out, dir.path + "\n");

    r = sh("pwd", {.dir = dir.path + "/missing"});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.status);
}

// Only what the runner can start is found: an absolute path to a regular file we may execute.
TEST(Process, LookPathFindsOnlyAbsoluteExecutableFiles) {
    TestDir t;
    namespace fs = std::filesystem;
    // The mode is set with chmod after the file is written, because the mode a new file gets
    // depends on the umask.
    auto place = [&](const std::string& dir, mode_t mode) {
        fs::create_directories(t.path + "/" + dir);
        std::string p = t.path + "/" + dir + "/tool";
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), mode);
        return p;
    };
    // Directories normally carry execute bits, so a test of permission alone would accept this
    // one.
    fs::create_directories(t.path + "/directory/tool");
    place("plain", 0644);
    std::string good = place("good", 0755);
    place("rel", 0755);
    place(".", 0755);  // what an empty entry would find, from the working directory
    fs::create_directories(t.path + "/linked");
    fs::create_symlink(good, t.path + "/linked/tool");
    const std::string d = t.path;
    // Where a good entry follows an unusable one, the result shows that the search went on. In the
    // link case the first match wins and is returned as the link's own path, not its target.
    struct Case {
        const char* name;
        std::string path;
        std::string want;
    } cases[] = {
        {"a directory of that name is passed over", d + "/directory:" + d + "/good", good},
        {"a file without execute permission is passed over", d + "/plain:" + d + "/good", good},
        {"an empty entry is skipped", ":" + d + "/good", good},
        {"a relative entry is skipped", "rel:" + d + "/good", good},
        {"only unusable entries", "::rel:.:" + d + "/directory:" + d + "/plain", ""},
        {"a link to an executable counts", d + "/linked:" + d + "/good", d + "/linked/tool"},
    };
    const char* saved = std::getenv("PATH");
    // Copied because the setenv calls below may invalidate the pointer from getenv.
    const std::string oldPath = saved ? saved : "";
    const fs::path oldDir = fs::current_path();
    // From here the empty, "rel" and "." entries would really lead to executable files, so an
    // empty result shows they were refused, not just missing.
    fs::current_path(t.path);
    for (const auto& c : cases) {
        ::setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(lookPath("tool"), c.want) << c.name;
    }
    // good/tool exists and is executable from this directory, yet a name with a slash is not
    // looked up.
    EXPECT_EQ(lookPath("good/tool"), "") << "names only";
    fs::current_path(oldDir);
    ::setenv("PATH", oldPath.c_str(), 1);
}

TEST(Process, LongLivedChildIsWaitedAndSignalled) {
    ProcessSpec launch;
    launch.path = "/bin/sh";
    // exec puts sleep in the shell's place under the same process id, so the signal reaches sleep
    // directly.
    launch.args = {"-c", "echo started; exec sleep 30"};
    auto child = startProcess(launch, true);
    ASSERT_TRUE(child);
    char buf[16] = {};
    // Blocks until the child has written, so it is known to run before it is signalled. The byte
    // held back keeps buf zero-terminated.
    ASSERT_GT(read(child->outputFd, buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "started\n");
    signalProcess(*child, SIGKILL);
    auto st = waitProcess(child->pid);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "signal: killed");
    close(child->outputFd);
}

}  // namespace
}  // namespace velkor
