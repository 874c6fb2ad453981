#include "setup/configure.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_store.h"
#include "test_dir.h"

namespace velkor {
namespace {

TEST(Configure, ConfigurePlayerFollowsTheScriptsExitStatus) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
    struct Case {
        const char* script;  // nullptr: no script at all
        bool stop;
        bool error;
    } cases[] = {
        {"import sys; sys.exit(0)", false, false},
        {"import sys; sys.exit(2)", true, false},
        {"import sys; sys.exit(5)", false, true},
        {"import os, signal; os.kill(os.getpid(), signal.SIGKILL)", false, true},
    };
    for (const auto& c : cases) {
        TestDir t;
        ASSERT_TRUE(atomicWrite(t.path + "/app/onboard.py", c.script));
        auto r = configurePlayer(t.path, false);
        EXPECT_EQ(!r, c.error) << c.script;
        if (r) {
            EXPECT_EQ(*r, c.stop) << c.script;
        }
    }
    // Without a script python3 would exit 2 ("do not start"); the player reports it instead.
    {
        TestDir t;
        auto r = configurePlayer(t.path, false);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("setup script " + t.path + "/app/onboard.py"), std::string::npos)
            << r.error().text();
    }
    // A paired player does not run the script unless forced.
    TestDir t;
    ASSERT_TRUE(atomicWrite(t.path + "/data/config.json", R"({"backend":"https://b.test","token":"tok"})"));
    ASSERT_TRUE(atomicWrite(t.path + "/app/onboard.py", "import sys; sys.exit(5)"));
    auto r = configurePlayer(t.path, false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(configurePlayer(t.path, true));
}

}  // namespace
}  // namespace velkor
