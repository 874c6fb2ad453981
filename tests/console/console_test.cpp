// The diagnostic console on an Xvfb screen of its own. The console refuses to run as root, so
// each scenario runs in a forked child that has become the signage user (nobody) inside a
// private mount namespace, where /etc/passwd reads as a copy with or without the administration
// account: the machine's own accounts never change. Checks made in the child report themselves
// and fail the child.
#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/file_store.h"
#include "base/paths.h"
#include "base/seams.h"
#include "console/console.h"
#include "console/console_support.h"
#include "console/embedded.h"
#include "test_dir.h"

namespace velkor {
namespace {

using namespace consoletest;
namespace fs = std::filesystem;

// The same number serves as user id and group id: SetUp gives the folders to it, and asPlayer
// switches both ids to it.
constexpr uid_t kNobody = 65534;

// The notices one capture sent, in order.
struct noticeLog {
    // Guards `seen`. Notices can arrive on another thread while the test's thread is blocked in
    // waitFor.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;

    // The returned function holds its own reference to the log, so a notice sent after the test
    // dropped its pointer still lands in live memory.
    static std::function<void(const std::string&)> into(const std::shared_ptr<noticeLog>& log) {
        return [log](const std::string& text) {
            std::lock_guard lock(log->mu);
            log->seen.push_back(text);
            log->cv.notify_all();
        };
    }
    // Searches the whole history under the lock, so a notice that came before the call counts at
    // once. For the same reason a repeat of an earlier text can't be awaited on the same log; the
    // scenarios give each capture a fresh one.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return std::find(seen.begin(), seen.end(), text) != seen.end(); });
    }
    // Returns a copy, so the caller can compare it while further notices are being added.
    std::vector<std::string> list() {
        std::lock_guard lock(mu);
        return seen;
    }
};

// Splits files such as cmdline and environ, in which each item ends with a NUL byte. A file that
// can't be read gives an empty list, and a last item without its NUL is dropped.
std::vector<std::string> procList(pid_t pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> items;
    // For "ab\0c\0" the first pass cuts 0 to 2, "ab"; the next starts at 3 and cuts "c"; from 5 no
    // NUL is found and the loop ends. An empty item between two NULs is kept.
    for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) items.push_back(text.substr(at, end - at));
    return items;
}

// The error code keeps a vanished process from throwing: the result is then an empty path, which
// fails the comparison in the test.
std::string procLink(pid_t pid, const char* link) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/" + link, ec).string();
}

// Counts only direct children of the calling process. Inside asPlayer that is the forked child, so
// a python3 helper started by the test itself is not included, and childrenOf already leaves out
// zombies.
size_t pythonChildren() {
    size_t n = 0;
    for (auto& [pid, name] : childrenOf(::getpid())) n += name == "python3";
    return n;
}

// The fixture's own process stays root, which chown, the private mounts and the change of user
// need. Whatever a body changes in variables captured by reference stays in the forked child; only
// files and the exit status come back.
class Console : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be in force before asPlayer forks, so that a terminal or script orphaned by the
        // child's exit is handed to this process and TearDown can find it.
        ASSERT_TRUE(adoptLeftovers());
        ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
        root = dir.path + "/root";
        home = dir.path + "/home";
        ASSERT_EQ(::chmod(dir.path.c_str(), 0711), 0);  // the player's user reaches its folders
        for (const auto& d : {root, home}) {
            ASSERT_TRUE(makeDirs(d, 0700));
            ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
        }
        // The machine's accounts without the administration account, and with it.
        std::ifstream in("/etc/passwd");
        // Any existing administration entry is filtered out first, so one copy surely lacks it and
        // the other has it exactly once. The colon makes the whole name match: an account whose
        // name merely begins the same way stays.
        std::string accounts;
        for (std::string line; std::getline(in, line);)
            if (!line.starts_with(std::string(kConsoleAccount) + ":")) accounts += line + "\n";
        withoutAdmin = dir.path + "/passwd-without-admin";
        withAdmin = dir.path + "/passwd-with-admin";
        writePublic(withoutAdmin, accounts);
        writePublic(withAdmin, accounts + kConsoleAccount + ":x:64011:64011:Local administration:/home/velkor-admin:/bin/sh\n");
    }

    // The order matters: endLeftovers kills and names every child it still finds, so the helper
    // and Xvfb must be gone first or they would be reported as left running.
    void TearDown() override {
        resetSeams();
        if (helper.pid > 0) {
            signalProcess(helper, SIGKILL);
            (void)waitProcess(helper.pid);
        }
        // stop() also clears the record of the child, so the destructor that runs later finds
        // nothing to kill or close.
        x.stop();
        EXPECT_EQ(endLeftovers(), std::vector<std::string>{}) << "left running after the test";
    }

    static void writePublic(const std::string& path, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is on file before
        // the mode is set. The explicit mode makes the copy readable for nobody whatever the umask
        // is.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0644);
    }

    // Runs `body` as the player: user nobody, this test's DISPLAY and HOME, /etc/passwd read from
    // `passwd`. Afterwards any console window is closed and any capture ended. The child's exit
    // status: 0 when none of its checks failed.
    int asPlayer(const std::string& passwd, const std::function<void()>& body) {
        // The child works on a copy of the test state. A check that fails there is recorded only
        // in that copy, so the exit status has to carry the result to the parent.
        pid_t pid = ::fork();
        if (pid == 0) {
            // The recursive private remount must come before the bind mount. On a system with
            // shared mounts, the replaced /etc/passwd would otherwise spread from the new
            // namespace to the machine's own. Status 91 marks a failure of these steps.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
                ::_exit(91);
            // Groups go first and the user last, since after setuid the process no longer has the
            // right to change its groups. The mounts above need root too. Status 90 marks a
            // failure here.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
            ::setenv("DISPLAY", x.display.c_str(), 1);
            ::setenv("HOME", home.c_str(), 1);
            // A failed ASSERT inside the body returns only from the body, so the closing steps
            // below still run.
            body();
            // The window is closed before the wait, and the child then leaves through _exit, so
            // the fixture's destructors and TearDown run in the parent alone.
            closeDiagnosticConsoleForTest();
            // 40 s is longer than the 30 s deadline the scenarios give a capture, so one that
            // lasts until its deadline still fits in the wait.
            EXPECT_TRUE(waitDiagnosticConsoleIdleForTest(40s)) << "a capture was still running";
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        // The result is -1 when fork or waitpid fails, the child's own exit code when it ended
        // normally, and 128 plus the signal when it was killed, for instance 139 for signal 11.
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Starts a capture that has 30 s left and waits for its key grab.
    static std::shared_ptr<noticeLog> startReady(const std::string& root, Context capture = Context()) {
        auto log = std::make_shared<noticeLog>();
        startDiagnosticConsole(capture, root, now() + 30s, noticeLog::into(log));
        // Only an EXPECT fits here, because ASSERT can't be used in a function that returns a
        // value. After a timeout the caller still gets the log and goes on with a recorded
        // failure.
        EXPECT_TRUE(log->waitFor(kConsoleReady)) << "notices: " << testing::PrintToString(log->list());
        return log;
    }

    // Covers the screen with a window of `colour`, as a layout's browser would.
    void fullscreenWindow(const std::string& colour) {
        // overrideredirect leaves out the window manager's frame, and the geometry comes from the
        // screen itself: on the 1024x768 Xvfb screen it is "1024x768+0+0".
        auto started = startProcess(
            {.path = "/usr/bin/python3",
             .args = {"-c",
                      "import sys, tkinter\n"
                      "w = tkinter.Tk()\n"
                      "w.overrideredirect(True)\n"
                      "w.geometry('%dx%d+0+0' % (w.winfo_screenwidth(), w.winfo_screenheight()))\n"
                      "w.configure(bg=sys.argv[1])\n"
                      "w.mainloop()\n",
                      colour},
             .env = {"DISPLAY=" + x.display}},
            false);
        ASSERT_TRUE(started) << started.error().text();
        // Kept in the fixture so that TearDown ends it even when the test stops early.
        helper = *started;
    }

    // Starts in its constructor, before SetUp, which is why a failed start shows up there as an
    // empty display.
    Xvfb x;
    TestDir dir;
    std::string root, home, withAdmin, withoutAdmin;
    ChildProcess helper;  // a program of the test's own (fullscreen window, key holder), if any
};

TEST_F(Console, DOpensTheTerminalOverAFullscreenWindowAndOnlyOneAtATime) {
    fullscreenWindow("#3050a0");
    const std::string before = dir.path + "/before.png";
    // The window's process has started but may not have drawn yet, so the colour is polled for.
    // Checking next that the console's background is absent proves that finding it later comes
    // from the terminal.
    ASSERT_TRUE(eventually([&] { return screenShows(x.display, before, "#3050a0"); }));
    ASSERT_FALSE(screenShows(x.display, before, "#242624"));
    const std::string shot = root + "/console.png";  // written by the player's user

    const int status = asPlayer(withAdmin, [&] {
        auto first = startReady(root);
        ASSERT_TRUE(pressKeys(x.display, {"d"}));
        ASSERT_TRUE(first->waitFor(kConsoleOpen));
        EXPECT_EQ(first->list(), (std::vector<std::string>{kConsoleReady, kConsoleOpen}));

        const pid_t terminal = diagnosticConsoleWindowForTest();
        ASSERT_GT(terminal, 0);
        // Compares the complete argument list of the running process, so an added, missing or
        // reordered option fails. The -xrm resources turn off the escape sequences with which
        // output could control the window, its title or its font.
        EXPECT_EQ(procList(terminal, "cmdline"),
                  (std::vector<std::string>{"/usr/bin/xterm", "-title", "velkor · Local console — close to return to playback",
                                            "-fa", "DejaVu Sans Mono", "-fs", "16", "-geometry", "96x26", "-bg", "#242624",
                                            "-fg", "#F5F0E7", "-cr", "#F0642C", "-xrm", "XTerm*allowWindowOps: false",
                                            "-xrm", "XTerm*allowTitleOps: false", "-xrm", "XTerm*allowFontOps: false", "-e",
                                            "/bin/su", "-", "velkor-admin"}));
        EXPECT_EQ(procLink(terminal, "cwd"), home);
        // The notice can come before xterm has painted its window, so the screenshot is repeated
        // until the colour appears.
        EXPECT_TRUE(eventually([&] { return screenShows(x.display, shot, "#242624"); }))
            << "no console background on the screen";
        // Idle refers to the capture, not to the window: the capture must finish while the
        // terminal is still open.
        EXPECT_TRUE(waitDiagnosticConsoleIdleForTest(5s));

        // While the window is open, the next capture offers nothing and grabs no key.
        auto second = std::make_shared<noticeLog>();
        // The log is read right after the call, without waiting, so this notice must be sent
        // before startDiagnosticConsole returns. The zero wait below likewise demands that no
        // capture is running.
        startDiagnosticConsole(Context(), root, now() + 30s, noticeLog::into(second));
        EXPECT_EQ(second->list(), std::vector<std::string>{kConsoleAlreadyOpen});
        EXPECT_TRUE(waitDiagnosticConsoleIdleForTest(0ms));

        // Closed, the window is forgotten: the next capture offers the key again.
        closeDiagnosticConsoleForTest();
        EXPECT_EQ(diagnosticConsoleWindowForTest(), -1);
        Context capture;
        auto third = startReady(root, capture);
        // startReady took the context by value, so this relies on its copies sharing one
        // cancellation.
        capture.cancel();  // the capture ends early: its script goes, without a notice
        EXPECT_TRUE(waitDiagnosticConsoleIdleForTest(5s));
        EXPECT_EQ(third->list(), std::vector<std::string>{kConsoleReady});
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Console, WithoutXtermThePayloadIsUnpackedOnceAndItsXtermOpens) {
    // Set before the fork, so the child inherits it. The path names nothing, which forces the
    // fallback to the payload.
    seams().xtermPath = dir.path + "/no-xterm";
    // Worked out in the parent from the root and the payload alone, so the directory can be known
    // before the child has created it.
    const std::string unpacked = terminalPayloadDir(root, terminalPayload());

    const int status = asPlayer(withAdmin, [&] {
        // Remembers which directory the first round made. The same inode in the second round shows
        // that it was reused and not replaced by a new one of the same name.
        ino_t firstInode = 0;
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round == 0 ? "first console" : "second console");
            auto log = startReady(root);
            ASSERT_TRUE(pressKeys(x.display, {"d"}));
            ASSERT_TRUE(log->waitFor(kConsoleOpen)) << testing::PrintToString(log->list());
            const pid_t terminal = diagnosticConsoleWindowForTest();
            ASSERT_GT(terminal, 0);
            EXPECT_EQ(procLink(terminal, "exe"), unpacked + "/xterm");
            // The loader must look in the unpacked directory, since that is where the payload puts
            // libutempter.so.0.
            const auto env = procList(terminal, "environ");
            EXPECT_NE(std::find(env.begin(), env.end(), "LD_LIBRARY_PATH=" + unpacked), env.end());
            closeDiagnosticConsoleForTest();

            struct stat st {};
            ASSERT_EQ(::stat(unpacked.c_str(), &st), 0);
            if (round == 0) firstInode = st.st_ino;
            else EXPECT_EQ(st.st_ino, firstInode) << "unpacked again";
        }
    });
    EXPECT_EQ(status, 0);

    std::map<std::string, unsigned> modes;
    for (const auto& e : fs::directory_iterator(unpacked)) {
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky: 0100700 becomes 0700.
        modes[e.path().filename()] = st.st_mode & 07777;
    }
    EXPECT_EQ(modes, (std::map<std::string, unsigned>{{"xterm", 0700},
                                                      {"libutempter.so.0", 0600},
                                                      {"xterm-copyright.txt", 0600},
                                                      {"libutempter0-copyright.txt", 0600}}));
    // The payload's directory must be the only entry in the data folder, so a working directory
    // forgotten during unpacking would show up as a second name.
    std::vector<std::string> data;
    for (const auto& e : fs::directory_iterator(dataDir(root))) data.push_back(e.path().filename());
    EXPECT_EQ(data, std::vector<std::string>{fs::path(unpacked).filename()}) << "temporary directories left";
}

TEST_F(Console, WithoutTheAdministrationAccountNothingIsOffered) {
    const int status = asPlayer(withoutAdmin, [&] {
        auto log = std::make_shared<noticeLog>();
        startDiagnosticConsole(Context(), root, now() + 30s, noticeLog::into(log));
        // Waiting for idle first makes the list final: exactly one notice, and no key script
        // running.
        EXPECT_TRUE(waitDiagnosticConsoleIdleForTest(10s));
        EXPECT_EQ(log->list(), std::vector<std::string>{kConsoleUnavailable});
        EXPECT_EQ(pythonChildren(), 0u);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Console, AKeyHeldByAnotherProgramLeavesOnlyTheLinuxSignIn) {
    // Runs the console's own capture script as the rival program, so both compete for the very
    // same key grab.
    auto holder = startProcess({.path = "/usr/bin/python3",
                                .args = {"-c", std::string(keyCaptureScript()), "30"},
                                .env = {"DISPLAY=" + x.display}},
                               true);
    ASSERT_TRUE(holder) << holder.error().text();
    // Copied before the descriptor is closed below; TearDown uses only its process id.
    helper = *holder;  // ended with the test
    std::string said;
    // Reads byte by byte until the script reports its grab, or until its output ends. Starting the
    // console earlier would be a race that it might win.
    char c;
    while (said != "ready\n" && ::read(holder->outputFd, &c, 1) == 1) said += c;
    ::close(holder->outputFd);
    ASSERT_EQ(said, "ready\n");  // it holds the key

    const int status = asPlayer(withAdmin, [&] {
        auto log = std::make_shared<noticeLog>();
        startDiagnosticConsole(Context(), root, now() + 30s, noticeLog::into(log));
        EXPECT_TRUE(waitDiagnosticConsoleIdleForTest(10s));
        EXPECT_EQ(log->list(), std::vector<std::string>{kConsoleShortcutUnavailable});
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Console, ASecondCaptureReplacesTheFirstOnesKeyCapture) {
    const int status = asPlayer(withAdmin, [&] {
        auto first = startReady(root);
        EXPECT_EQ(pythonChildren(), 1u);
        auto second = startReady(root);  // its grab succeeds only once the first script let go
        // The count may briefly be two while the replaced script is still exiting, so it is
        // polled.
        EXPECT_TRUE(eventually([] { return pythonChildren() == 1; }));

        ASSERT_TRUE(pressKeys(x.display, {"d"}));
        ASSERT_TRUE(second->waitFor(kConsoleOpen));
        // The replaced capture gets no further notice, neither about being replaced nor about the
        // key press, which goes to the second one alone.
        EXPECT_EQ(first->list(), std::vector<std::string>{kConsoleReady});
        EXPECT_EQ(second->list(), (std::vector<std::string>{kConsoleReady, kConsoleOpen}));
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Console, RefusesSilentlyAsRootWithoutADisplayOrOutsideTheCapture) {
    struct refusal {
        const char* what;
        // Unset and empty are separate cases: no value leads to unsetenv, an empty text to setenv.
        std::optional<std::string> display;  // none: unset
        bool captureEnded;
        std::chrono::seconds left;
    };
    // Each case spoils one condition and leaves the others good, so a refusal can be put down to
    // that condition. A left of -1s puts the deadline one second before now.
    const std::vector<refusal> asPlayerCases = {
        {"DISPLAY unset", std::nullopt, false, 30s},
        {"DISPLAY empty", "", false, 30s},
        {"the capture has ended", x.display, true, 30s},
        {"the deadline has passed", x.display, false, -1s},
    };
    // Called in the forked child for the player's cases and directly in the test process for the
    // root case, so pythonChildren looks at the right process each time.
    auto refuse = [&](const refusal& r) {
        SCOPED_TRACE(r.what);
        if (!r.display) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", r.display->c_str(), 1);
        Context capture;
        if (r.captureEnded) capture.cancel();
        auto log = std::make_shared<noticeLog>();
        startDiagnosticConsole(capture, root, now() + r.left, noticeLog::into(log));
        // The refusal must be settled by the time the call returns, hence no waiting here. The
        // pause after it gives a late notice or script time to show itself.
        EXPECT_TRUE(waitDiagnosticConsoleIdleForTest(0ms)) << "a capture started";
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(log->list(), std::vector<std::string>{});
        EXPECT_EQ(pythonChildren(), 0u);
    };

    EXPECT_EQ(asPlayer(withAdmin, [&] {
                  for (const auto& r : asPlayerCases) refuse(r);
              }),
              0);
    // The test itself runs as root, with a display and a live capture.
    refuse({"as root", x.display, false, 30s});
    ::unsetenv("DISPLAY");
}

// ZIP archives with the given member names, each holding a few bytes.
std::string zipWith(const std::vector<std::string>& names, const std::string& path) {
    // With -c, sys.argv[0] is "-c", so argv[1] is the archive and the rest are member names. Each
    // member holds "bytes of " and its name, which lets a test recognise its content after
    // unpacking.
    std::vector<std::string> args = {"-c",
                                     "import sys, warnings, zipfile\n"
                                     "warnings.simplefilter('ignore')\n"
                                     "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                     "    for name in sys.argv[2:]:\n"
                                     "        z.writestr(name, 'bytes of ' + name)\n",
                                     path};
    args.insert(args.end(), names.begin(), names.end());
    EXPECT_TRUE(runProcess(Context::withTimeout(10s), {.path = "/usr/bin/python3", .args = args}).status);
    auto bytes = readFile(path);
    return bytes ? *bytes : "";
}

TEST(TerminalPayload, OnlyTheFourMembersUnpackAndNothingIsLeftOfARefusedOne) {
    TestDir dir;
    const std::string root = dir.path;
    // Each list departs from the accepted four in one way: a replaced name, a name that would
    // climb out of the directory, three members, or five.
    const std::vector<std::pair<const char*, std::vector<std::string>>> refused = {
        {"another name", {"xterm", "libutempter.so.0", "xterm-copyright.txt", "notes.txt"}},
        {"a path", {"xterm", "libutempter.so.0", "xterm-copyright.txt", "../libutempter0-copyright.txt"}},
        {"a member missing", {"xterm", "libutempter.so.0", "xterm-copyright.txt"}},
        {"a fifth member", {"xterm", "libutempter.so.0", "xterm-copyright.txt", "libutempter0-copyright.txt", "x"}},
    };
    for (const auto& [what, names] : refused) {
        SCOPED_TRACE(what);
        auto got = unpackTerminalPayload(root, zipWith(names, dir.path + "/payload.zip"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "invalid terminal payload");
        // directory_iterator throws when the folder doesn't exist, so this expects the data folder
        // to be there after a refusal, but empty.
        for (const auto& e : fs::directory_iterator(dataDir(root))) ADD_FAILURE() << "left behind: " << e.path();
    }

    // The members are listed in another order than above, so acceptance can't depend on their
    // order in the archive.
    const std::string good = zipWith({"libutempter0-copyright.txt", "xterm", "xterm-copyright.txt", "libutempter.so.0"},
                                     dir.path + "/payload.zip");
    auto unpacked = unpackTerminalPayload(root, good);
    ASSERT_TRUE(unpacked) << unpacked.error().text();
    EXPECT_EQ(*unpacked, terminalPayloadDir(root, good));
    // The directory name is the 8 characters of "console-" and 16 more, 24 in all.
    EXPECT_EQ(fs::path(*unpacked).filename().string().size(), std::string("console-").size() + 16);
    EXPECT_EQ(readFile(*unpacked + "/xterm").value_or(""), "bytes of xterm");
    // Unpacked once: a second call leaves the directory as it is.
    std::ofstream(*unpacked + "/marker") << "kept";
    // If the directory were unpacked anew and replaced, the marker would be gone.
    EXPECT_EQ(unpackTerminalPayload(root, good).value_or(""), *unpacked);
    EXPECT_TRUE(fs::exists(*unpacked + "/marker"));
}

TEST(TerminalPayload, AnInstalledXtermIsUsedAsItIs) {
    if (!fs::exists("/usr/bin/xterm")) GTEST_SKIP() << "xterm is not installed";
    TestDir dir;
    auto got = diagnosticTerminal(Context::withTimeout(10s), dir.path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->path, "/usr/bin/xterm");
    // An empty environment list means no LD_LIBRARY_PATH: the installed program uses the system's
    // libraries.
    EXPECT_EQ(got->env, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dataDir(dir.path))) << "the payload was unpacked";
}

}  // namespace
}  // namespace velkor
