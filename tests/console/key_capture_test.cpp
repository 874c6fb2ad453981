// The key-capture script built into the player, run as the player runs it, on an Xvfb screen
// whose keys xdotool presses through XTEST (as a keyboard would).
#include <gtest/gtest.h>

#include <regex>

#include "console/console_support.h"
#include "console/embedded.h"

namespace velkor {
namespace {

using namespace consoletest;

// Gives each test its own Xvfb server. TearDown stops the server before it asks for leftover
// processes, and that list must come back empty or the test fails.
class KeyCapture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(adoptLeftovers());
        ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    }
    void TearDown() override {
        x.stop();
        EXPECT_EQ(endLeftovers(), std::vector<std::string>{});
    }

    // Starts the script with `seconds` left; its output is read through `outputFd`.
    ChildProcess start(const std::string& seconds) {
        auto child = startProcess({.path = "/usr/bin/python3",
                                   .args = {"-c", std::string(keyCaptureScript()), seconds},
                                   .env = {"DISPLAY=" + x.display}},
                                  true);
        // Fatal gtest assertions need a void function, so a failed start is only recorded here and
        // the caller gets an empty ChildProcess.
        EXPECT_TRUE(child) << child.error().text();
        return child ? *child : ChildProcess{};
    }

    // Reads the script's lines until it ends; its exit status through `status`.
    static std::string finish(ChildProcess child, int& status) {
        std::string out;
        char buf[256];
        // Runs to end of file or a read error. The output is drained before the wait: a script
        // blocked on writing would never exit, and waitpid would hang with it.
        for (ssize_t n; (n = ::read(child.outputFd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        ::close(child.outputFd);
        int st = 0;
        ::waitpid(child.pid, &st, 0);
        // Death by a signal gives -1, which matches neither of the statuses the tests expect, 0
        // and 2.
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out;
    }

    // Reads until the "ready" line (or the end); false when it did not come within 10 s.
    static bool awaitReady(const ChildProcess& child, std::string& out) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (out.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{child.outputFd, POLLIN, 0};
            // The 100 ms slices let the loop look at the 10 s limit again; a plain read on a
            // silent script would block past it.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(child.outputFd, buf, sizeof buf);
            // End of output or a read error before the line came. What was read so far stays in
            // `out` for the failure message.
            if (n <= 0) return false;
            out.append(buf, size_t(n));
        }
        return out.find("ready\n") != std::string::npos;
    }

    Xvfb x;
};

struct keyCase {
    const char* what;
    std::vector<std::string> keys;  // xdotool key arguments; "ROOT" becomes the root window id
    bool opens;
};

TEST_F(KeyCapture, OpensOnDWithShiftOrLocksAndOnNothingElse) {
    // The cases share one X server, so the lock cases press the lock key a second time to switch
    // it off again before the next case.
    const std::vector<keyCase> cases = {
        {"D", {"d"}, true},
        {"Shift+D", {"shift+d"}, true},
        {"D with Caps Lock on", {"Caps_Lock", "d", "Caps_Lock"}, true},
        {"D with Num Lock on", {"Num_Lock", "d", "Num_Lock"}, true},
        {"Ctrl+D", {"ctrl+d"}, false},
        {"Alt+D", {"alt+d"}, false},
        {"another key", {"e", "space", "Return"}, false},
        {"D sent by a client (XSendEvent)", {"--window", "ROOT", "d"}, false},
    };
    auto info = xTool(x.display, "/usr/bin/xwininfo", {"-root"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex("Window id: (0x[0-9a-f]+)"))) << info.out;
    const std::string rootWindow = m[1];

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto began = std::chrono::steady_clock::now();
        // The time must outlast the key presses, yet each case that expects no opening waits it
        // out in full.
        ChildProcess script = start("2.5");
        std::string out;
        ASSERT_TRUE(awaitReady(script, out)) << out;
        std::vector<std::string> keys = c.keys;
        std::replace(keys.begin(), keys.end(), std::string("ROOT"), rootWindow);
        ASSERT_TRUE(pressKeys(x.display, keys));
        int status = -1;
        // awaitReady has already consumed the first line, so the rest is appended to it.
        out += finish(script, status);
        if (c.opens) {
            EXPECT_EQ(out, "ready\nopen\n");
            EXPECT_EQ(status, 0);
        } else {
            // Ran until its time was up.
            EXPECT_EQ(out, "ready\n");
            EXPECT_EQ(status, 2);
            // `began` was taken before the script started, so start-up can only lengthen the span;
            // 2400 ms leaves 100 ms of slack under the 2.5 s.
            EXPECT_GE(std::chrono::steady_clock::now() - began, 2400ms);
        }
    }
}

TEST_F(KeyCapture, AKeyGrabbedByAnotherClientEndsWithStatus2) {
    ChildProcess holder = start("20");
    std::string held;
    ASSERT_TRUE(awaitReady(holder, held));

    ChildProcess second = start("20");
    int status = -1;
    // Not even "ready" appears: a script that cannot get the key stops before announcing itself.
    EXPECT_EQ(finish(second, status), "");
    EXPECT_EQ(status, 2);

    // The holder still has the key.
    ASSERT_TRUE(pressKeys(x.display, {"d"}));
    // The "ready" line went into `held`, so only the answer to the key is left to read.
    EXPECT_EQ(finish(holder, status), "open\n");
    EXPECT_EQ(status, 0);
}

TEST_F(KeyCapture, NoDisplayOrNoTimeEndsWithStatus2) {
    struct {
        const char* what;
        std::string display;
        std::string seconds;
    } cases[] = {{"no display", "", "5"}, {"a display nobody serves", ":9999", "5"}, {"no time left", x.display, "0"},
                 {"a negative time", x.display, "-3"}, {"not a number", x.display, "soon"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The longest time handed to the script is 5 s, so the 10 s context only cuts off a run
        // that hangs.
        ProcessResult r = runProcess(Context::withTimeout(10s),
                                     {.path = "/usr/bin/python3",
                                      .args = {"-c", std::string(keyCaptureScript()), c.seconds},
                                      .env = {"DISPLAY=" + c.display}});
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_EQ(r.out.find("open"), std::string::npos);
    }
}

}  // namespace
}  // namespace velkor
