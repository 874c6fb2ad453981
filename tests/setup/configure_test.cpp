#include "setup/configure.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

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
        auto r = configurePlayer(t.path, setupReason::none);
        EXPECT_EQ(!r, c.error) << c.script;
        if (r) {
            EXPECT_EQ(*r, c.stop) << c.script;
        }
    }
    // Without a script python3 would exit 2 ("do not start"); the player reports it instead.
    {
        TestDir t;
        auto r = configurePlayer(t.path, setupReason::none);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("setup script " + t.path + "/app/onboard.py"), std::string::npos)
            << r.error().text();
    }
    // A paired player does not run the script unless forced.
    TestDir t;
    ASSERT_TRUE(atomicWrite(t.path + "/data/config.json", R"({"backend":"https://b.test","token":"tok"})"));
    ASSERT_TRUE(atomicWrite(t.path + "/app/onboard.py", "import sys; sys.exit(5)"));
    auto r = configurePlayer(t.path, setupReason::none);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(configurePlayer(t.path, setupReason::configure));
}

// The script learns why it runs from VELKOR_SETUP_REASON, set for a forced run and removed
// otherwise, even when the player itself inherited one.
TEST(Configure, TheScriptLearnsWhyItRuns) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
    // The test's own environment is given back however the test ends.
    struct inheritedReason {
        std::optional<std::string> saved;
        inheritedReason() {
            if (const char* v = ::getenv("VELKOR_SETUP_REASON")) saved = v;
            ::setenv("VELKOR_SETUP_REASON", "inherited", 1);
        }
        ~inheritedReason() {
            if (saved) ::setenv("VELKOR_SETUP_REASON", saved->c_str(), 1);
            else ::unsetenv("VELKOR_SETUP_REASON");
        }
    } inherited;
    struct Case {
        setupReason reason;
        bool paired;
        const char* seen;  // what the script found; "-" for no variable, nullptr for not run
    } cases[] = {
        {setupReason::none, false, "-"},
        {setupReason::none, true, nullptr},
        {setupReason::configure, true, "configure"},
        {setupReason::repairConnection, true, "repair-connection"},
        {setupReason::configure, false, "configure"},
    };
    for (const auto& c : cases) {
        TestDir t;
        std::string seen = t.path + "/seen";
        ASSERT_TRUE(atomicWrite(t.path + "/app/onboard.py",
                                "import os, sys\n"
                                "open(" + ("'" + seen + "'") + ", 'w').write(os.environ.get('VELKOR_SETUP_REASON', '-'))\n"
                                "sys.exit(0)\n"));
        if (c.paired) {
            ASSERT_TRUE(atomicWrite(t.path + "/data/config.json", R"({"backend":"https://b.test","token":"tok"})"));
        }
        auto r = configurePlayer(t.path, c.reason);
        ASSERT_TRUE(r) << r.error().text();
        auto got = readFile(seen);
        if (c.seen) {
            EXPECT_EQ(got.value_or("(not run)"), c.seen) << int(c.reason) << " paired " << c.paired;
        } else {
            EXPECT_FALSE(got) << "a paired player without a reason runs no script";
        }
    }
}

}  // namespace
}  // namespace velkor
