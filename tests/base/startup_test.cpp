/*
 * Exercises what surrounds a start of the player: finding the root folder, holding the
 * single-instance lock, rotating the log and raising the open-file limit. The lock and log tests
 * each work in a TestDir of their own. The limit test changes the whole process, so it ends by
 * putting the saved limit back.
 */
#include "base/startup.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_store.h"
#include "base/process.h"
#include "test_dir.h"

namespace velkor {
namespace {

TEST(Startup, RootIsTwoLevelsAboveTheExecutable) {
    EXPECT_EQ(*rootFromExecutable("/opt/x/app/velkor"), "/opt/x");
    // The ".." has to be resolved before climbing: cutting two names off the raw text would leave
    // "/opt/x/app/..".
    EXPECT_EQ(*rootFromExecutable("/opt/x/app/../app/velkor"), "/opt/x");
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_EQ(*absolutePath("rel/root"), std::string(cwd) + "/rel/root");
    EXPECT_EQ(*absolutePath("/a//b/./c/"), "/a/b/c");
}

TEST(Startup, SecondLockFailsUntilReleased) {
    TestDir t;
    auto first = singleInstance(t.path);
    ASSERT_TRUE(first);
    auto second = singleInstance(t.path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "player is already running");
    (*first)();
    (*first)();  // only the first call acts
    auto third = singleInstance(t.path);
    EXPECT_TRUE(third);
    struct stat st {};
    ASSERT_EQ(stat((t.path + "/controller.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Startup, LogRotatesOnlyAboveFiveMiB) {
    TestDir t;
    std::string log = t.path + "/player.log";
    // 5242880 is 5 * 1024 * 1024, exactly the limit, so neither the log nor the older generation
    // may change.
    ASSERT_TRUE(atomicWrite(log, std::string(5242880, 'a')));
    ASSERT_TRUE(atomicWrite(log + ".1", "older generation"));
    rotateLog(t.path);
    EXPECT_EQ(readFile(log)->size(), 5242880u);
    EXPECT_EQ(*readFile(log + ".1"), "older generation");

    // One byte more moves the log over the older generation and leaves no player.log behind.
    ASSERT_TRUE(atomicWrite(log, std::string(5242881, 'b')));
    rotateLog(t.path);
    EXPECT_FALSE(readFile(log));
    EXPECT_EQ(readFile(log + ".1")->size(), 5242881u);
}

TEST(Startup, FileLimitRisesToTheHardOneButChildrenKeepTheOld) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The soft limit is about to become 256, so a hard limit no higher would leave nothing to
    // raise.
    if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
    // Only the soft limit drops; an unprivileged process could not raise a lowered hard limit
    // again.
    rlimit low{256, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_TRUE(raiseFileLimit());
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    ProcessSpec launch;
    launch.path = "/bin/sh";
    launch.args = {"-c", "ulimit -n"};
    // The shell prints its own soft limit, which must be the 256 from before the raise although
    // this process now has more.
    EXPECT_EQ(runProcess(Context(), launch).out, "256\n");
    setChildFileLimit(0);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace velkor
