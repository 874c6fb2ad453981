// The windows of ours that may cover the playback without an alarm.
#include "core/own_windows.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file_store.h"
#include "base/paths.h"
#include "test_dir.h"
#include "update/progress.h"

namespace velkor {
namespace {

TEST(OwnWindows, TheSetupWindowsLockAndAnUnfinishedUpdateAreNamed) {
    TestDir dir;
    std::string root = dir.path;
    ASSERT_TRUE(makeDirs(dataDir(root), 0700));
    EXPECT_EQ(ownWindowOverPlayback(root), "");

    // The lock file alone is no window: it is never deleted.
    int fd = ::open(setupWindowLockPath(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(flockHeld(setupWindowLockPath(root)));
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(flockHeld(setupWindowLockPath(root)));
    EXPECT_EQ(ownWindowOverPlayback(root), "Setup window open over playback");
    ::close(fd);
    EXPECT_EQ(ownWindowOverPlayback(root), "");

    struct Case {
        bool finished;
        int64_t age;
        std::string want;
    } cases[] = {
        {false, 5000, "Update screen open over playback"},
        {true, 5000, ""},
        {false, 700000, ""},  // a screen that stopped writing long ago is gone
    };
    for (const auto& c : cases) {
        updateProgress p{std::string(kPhaseDownloading), 0, 0, nowMillis() - c.age, c.finished};
        ASSERT_TRUE(atomicJSON(updateProgressPath(root), p));
        EXPECT_EQ(ownWindowOverPlayback(root), c.want) << c.finished << " " << c.age;
    }
}

}  // namespace
}  // namespace velkor
