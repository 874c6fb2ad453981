#include "base/process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "test_dir.h"

namespace velkor {
namespace {

ProcessResult sh(const std::string& script, ProcessSpec launch = {}) {
    launch.path = "/bin/sh";
    launch.args = {"-c", script};
    return runProcess(Context(), launch);
}

TEST(Process, ExitStatusAndSignalBecomeErrorTexts) {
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
    canceller.join();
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

TEST(Process, LongLivedChildIsWaitedAndSignalled) {
    ProcessSpec launch;
    launch.path = "/bin/sh";
    launch.args = {"-c", "echo started; exec sleep 30"};
    auto child = startProcess(launch, true);
    ASSERT_TRUE(child);
    char buf[16] = {};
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
