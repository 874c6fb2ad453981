/*
 * Checks the mpv control channel from the socket directory up to pictures on a screen. Most tests
 * run against a fake mpv: startFake() prepares the private directory, starts the fake and waits
 * for its socket, after which requests go through ipc() or mpvLoadFile(). The fake takes its
 * behaviour from an environment variable or a ".control" file beside the socket and logs what it
 * received in a ".record" file, which requests() reads back. The last test drives the real mpv
 * under Xvfb and judges screenshots by colour. Started processes are kept in the fixture's
 * `children_`, so teardown ends them even when a test stops early.
 */
#include "playback/mpv_ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file_store.h"
#include "base/process.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string fakeMpv = std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/fake_mpv";

// mkdtemp() replaces the six X characters inside the string's own buffer. Returns an empty string
// on failure, which callers must check. The default base is short on purpose-sized paths:
// "/tmp/vk-XXXXXX" has 14 characters, and with the 17 fixed ones and a four-digit uid the IPC
// directory comes to 35, below the limit of 42.
std::string makeTempDir(const std::string& under = "/tmp") {
    std::string tmpl = under + "/vk-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return {};
    return tmpl;
}

// Polls every 20 ms and asks once more after the limit, so a condition that came true during the
// last sleep still counts. A slow condition can make the whole wait longer than `limit`.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// Each test gets its own IPC base and leaves the environment as it found it.
class MpvIpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
            const char* v = ::getenv(name);
            // An unset variable is kept as nullopt, apart from one set to an empty text, so
            // TearDown() can unset it again instead of leaving it empty.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        base_ = makeTempDir();
        ASSERT_FALSE(base_.empty());
        ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
        // Just a path from which the directory name is derived; SetUp() does not create it.
        root_ = base_ + "/root";
    }

    void TearDown() override {
        for (auto& child : children_) {
            // Children are killed and reaped before the directories go, so none of them can still
            // be writing there. Reaping also keeps zombies from piling up over the tests.
            signalProcess(child, SIGKILL);
            (void)waitProcess(child.pid);
            if (child.outputFd >= 0) ::close(child.outputFd);
        }
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ec;
        // Directories made outside `base_` are listed in `cleanup_`. The error code keeps a failed
        // removal from throwing out of the teardown.
        for (auto& dir : cleanup_) fs::remove_all(dir, ec);
        fs::remove_all(base_, ec);
    }

    // Starts a process without a pipe for its output and records it for TearDown(). On failure the
    // test is marked as failed but goes on with an empty ChildProcess.
    ChildProcess start(const std::string& path, std::vector<std::string> args, std::vector<std::string> env = {}) {
        ProcessSpec launch;
        launch.path = path;
        launch.args = std::move(args);
        launch.env = std::move(env);
        auto child = startProcess(launch, false);
        EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text());
        if (!child) return {};
        children_.push_back(*child);
        return *child;
    }

    // Starts the fake mpv on socket `name` of the IPC directory and waits for its socket.
    std::string startFake(const std::string& name, const std::string& settings = "{}") {
        // The directory must exist before the fake can bind its socket in it. pipePrefix() ends in
        // a slash, so the name is simply appended.
        EXPECT_TRUE(prepareIPC(root_).has_value());
        std::string socket = pipePrefix(root_) + name;
        // The file after "--" is what the fake later answers for the "path" property.
        start(fakeMpv, {"--idle=yes", "--input-ipc-server=" + socket, "--", "/media/first.png"},
              {"FAKE_MPV_SETTINGS=" + settings});
        EXPECT_TRUE(waitFor([&] { return fs::exists(socket); }, 10s)) << "fake mpv did not listen";
        return socket;
    }

    void control(const std::string& socket, const std::string& settings) {
        // Changes the behaviour of a fake that is already running. The temporary stream is closed
        // at the end of this statement, so the text is complete before the next request is sent.
        std::ofstream(socket + ".control") << settings;
    }

    // The "command" arrays of the requests the fake received, in order.
    std::vector<json> requests(const std::string& socket) {
        std::vector<json> out;
        std::ifstream in(socket + ".record");
        for (std::string line; std::getline(in, line);) {
            auto v = json::parse(line);
            // The record holds one JSON object per line; entries of another kind are passed over.
            if (v["kind"] == "request") out.push_back(v["request"]["command"]);
        }
        return out;
    }

    // Whether the child is still running (not yet ended, not reaped).
    static bool running(pid_t pid) {
        int st = 0;
        // waitpid() gives 0 only while the child runs. The call that finds it ended also reaps it,
        // and later calls return -1, so the answer stays false. It works only for children of this
        // test process.
        return ::waitpid(pid, &st, WNOHANG) == 0;
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::vector<ChildProcess> children_;
    std::vector<std::string> cleanup_;
    std::string base_, root_;
};

TEST_F(MpvIpcTest, PipePrefixIsDerivedFromBaseUidAndRoot) {
    std::string uid = std::to_string(::getuid());
    // SHA-256 of "/opt/velkor" begins 027ccbee.
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", "", 1);
    // An empty TMPDIR counts as unset and the base falls back to /tmp.
    EXPECT_EQ(pipePrefix("/opt/velkor"), "/tmp/velkor-" + uid + "-027ccbee/");
    EXPECT_NE(pipePrefix("/opt/velkor"), pipePrefix("/opt/velkor2"));

    ::setenv("TMPDIR", "/var/tmp", 1);
    EXPECT_EQ(pipePrefix("/opt/velkor"), "/var/tmp/velkor-" + uid + "-027ccbee/");

    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    // TMPDIR is still /var/tmp here, which shows that XDG_RUNTIME_DIR wins when both are set.
    EXPECT_EQ(pipePrefix("/opt/velkor"), "/run/user/1000/velkor-" + uid + "-027ccbee/");
}

TEST_F(MpvIpcTest, DirectoryPathMayHaveAtMost42Characters) {
    // The directory is base + "/velkor-" + uid + "-" + 8 digits: 17 characters and the uid.
    size_t longestBase = 42 - 17 - std::to_string(::getuid()).size();
    std::string parent = makeTempDir();
    ASSERT_FALSE(parent.empty());
    cleanup_.push_back(parent);
    // Leaves room for the slash and at least one more character in the name built below.
    ASSERT_LT(parent.size() + 1, longestBase);

    // With uid 1000 the longest base is 42 - 17 - 4 = 21 characters: 14 for the parent, the slash
    // and six times "a". This directory does not exist yet, so prepareIPC() has to create the base
    // as well.
    std::string fits = parent + "/" + std::string(longestBase - parent.size() - 1, 'a');
    ::setenv("XDG_RUNTIME_DIR", fits.c_str(), 1);
    auto st = prepareIPC(root_);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    std::string dir = pipePrefix(root_);
    // The limit counts the directory without its trailing slash.
    dir.pop_back();
    EXPECT_EQ(dir.size(), 42u);
    EXPECT_TRUE(fs::is_directory(dir));

    std::string tooLong = fits + "b";
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", tooLong.c_str(), 1);  // same text whichever variable gave the base
    st = prepareIPC(root_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "XDG_RUNTIME_DIR is too long for private mpv sockets");
    // The length is checked before anything is created.
    EXPECT_FALSE(fs::exists(tooLong));
}

TEST_F(MpvIpcTest, PrepareCreatesPrivateDirectoryAndRefusesUnsafeOnes) {
    auto st = prepareIPC(root_);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    std::string dir = pipePrefix(root_);
    dir.pop_back();
    struct stat info {};
    // lstat() looks at the entry itself, so a symbolic link would not pass for the directory it
    // points to. The mask 07777 covers the set-id and sticky bits along with the permissions.
    ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(prepareIPC(root_).has_value()) << "an existing private directory is kept";

    struct unsafeCase {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    // Each case puts something in the place of the directory before prepareIPC() gets there. The
    // first one needs chmod() because the mode given to mkdir() is cut by the umask.
    std::vector<unsafeCase> cases = {
        {"mode 0755",
         [](const std::string& d) {
             ::mkdir(d.c_str(), 0700);
             ::chmod(d.c_str(), 0755);
         }},
        {"symbolic link to a 0700 directory",
         [this](const std::string& d) {
             std::string target = base_ + "/elsewhere";
             ::mkdir(target.c_str(), 0700);
             ::symlink(target.c_str(), d.c_str());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A root of its own gives each case its own hash and so its own directory.
        std::string root = root_ + "-" + c.name;
        std::string unsafe = pipePrefix(root);
        // Without the slash the path names the entry itself, which creating the symbolic link
        // requires.
        unsafe.pop_back();
        c.make(unsafe);
        st = prepareIPC(root);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text(), "unsafe IPC directory: " + unsafe);
    }
    // Refused, not repaired.
    std::string first = pipePrefix(root_ + "-mode 0755");
    first.pop_back();
    ASSERT_EQ(::lstat(first.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(MpvIpcTest, RepliesAreFoundAmongEventsUpToTheLimit) {
    std::string socket = startFake("screen");
    struct eventCase {
        int events;
        bool answered;
    };
    // ipc() reads at most 100 messages for one request. After 99 events the reply is the 100th and
    // is found; after 100 events it would be the 101st, and the call gives up.
    for (auto c : {eventCase{0, true}, eventCase{3, true}, eventCase{99, true}, eventCase{100, false}}) {
        SCOPED_TRACE("events before the reply: " + std::to_string(c.events));
        control(socket, R"({"events": )" + std::to_string(c.events) + "}");
        auto reply = ipc(socket, json::array({"get_property", "path"}));
        if (c.answered) {
            ASSERT_TRUE(reply.has_value()) << reply.error().text();
            EXPECT_EQ(*reply, "/media/first.png");
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error().text(), "mpv IPC response limit");
        }
    }
    auto sent = requests(socket);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], json::array({"get_property", "path"}));
}

TEST_F(MpvIpcTest, ErrorsOfMpvAndOfTheConnection) {
    std::string socket = startFake("screen");

    auto reply = ipc(socket, json::array({"get_property", "no-such-property"}));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().text(), "mpv: property not found");

    // The directory exists but nothing has made this socket. Callers can tell that apart from
    // other failures through isNotFound().
    reply = ipc(pipePrefix(root_) + "absent", json::array({"get_property", "time-pos"}));
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(isNotFound(reply.error())) << reply.error().text();

    // The fake takes the request and never replies, so only ipc()'s own timeout can end the call.
    // The bounds below are wide: it must really have waited, but a loaded machine may take longer.
    control(socket, R"({"silent": true})");
    auto began = std::chrono::steady_clock::now();
    reply = ipc(socket, json::array({"get_property", "time-pos"}));
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, ETIMEDOUT) << reply.error().text();
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 5s);
}

TEST_F(MpvIpcTest, ConcurrentRequestsUseTheirOwnConnections) {
    // The delayed replies make the six calls overlap, so a shared connection could mix up or block
    // them.
    std::string socket = startFake("screen", R"({"reply_delay_ms": 300})");
    // Futures from std::async wait for their thread when destroyed. `socket` is declared earlier
    // and so outlives them, even if an assertion below returns early.
    std::vector<std::future<Result<json>>> calls;
    for (int i = 0; i < 6; i++)
        calls.push_back(std::async(std::launch::async, [&] { return ipc(socket, json::array({"get_property", "path"})); }));
    for (auto& call : calls) {
        auto reply = call.get();
        ASSERT_TRUE(reply.has_value()) << reply.error().text();
        EXPECT_EQ(*reply, "/media/first.png");
    }
}

TEST_F(MpvIpcTest, LoadfileFallsBackToTheOlderFormOncePerProcess) {
    struct loadCase {
        const char* mode;
        // The count includes the word "loadfile" itself: five for the newer form, four for the
        // older one.
        std::vector<size_t> sentArguments;  // argument count of each loadfile mpv received
        bool legacy;
        const char* error;
    };
    // In the legacy case the first file is tried with five arguments, refused and sent again with
    // four; the second file goes out with four at once, which gives 5, 4, 4. A refusal for another
    // reason is passed on without trying the older form, so that case sends five twice.
    std::vector<loadCase> cases = {
        {"modern", {5, 5}, false, nullptr},
        {"legacy", {5, 4, 4}, true, nullptr},
        {"refuse", {5, 5}, false, "mpv: loading failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string socket = startFake(c.mode, std::string(R"({"loadfile": ")") + c.mode + "\"}");
        // The session remembers which form this mpv accepts, so it belongs to one mpv process and
        // each case gets a new one.
        mpvSession session;
        mpvOptions options = {{"mute", "yes"}, {"loop-file", "inf"}};
        // The second name checks that quotes and brackets inside texts do not end a reply early.
        const std::string second = R"(/media/b "}{[\.png)";
        for (const std::string& file : {std::string("/media/a.png"), second}) {
            auto st = mpvLoadFile(session, socket, file, options);
            if (c.error) {
                ASSERT_FALSE(st.has_value());
                EXPECT_EQ(st.error().text(), c.error);
            } else {
                ASSERT_TRUE(st.has_value()) << st.error().text();
            }
        }
        EXPECT_EQ(session.legacyLoadfile, c.legacy);

        std::vector<size_t> counts;
        for (const auto& cmd : requests(socket)) {
            if (cmd[0] != "loadfile") continue;
            counts.push_back(cmd.size());
            // The options come last in both forms, so a fallback must not lose them.
            EXPECT_EQ(cmd.back(), (json{{"loop-file", "inf"}, {"mute", "yes"}}));
        }
        EXPECT_EQ(counts, c.sentArguments);
        if (!c.error) {
            EXPECT_EQ(ipc(socket, json::array({"get_property", "path"})).value_or(""), second);
        }
    }
}

TEST_F(MpvIpcTest, OutputArgumentsKeepTheirOrder) {
    auto args = mpvOutputArgs("/run/v/out", {{"volume", "50"}, {"hwdec", "auto"}}, {"--screen-name=HDMI-1"}, "-x.png");
    // The 28 arguments are 18 fixed ones, the two options, one display argument, five video
    // options, and then "--" with the file. The indexes below follow from these groups.
    ASSERT_EQ(args.size(), 18u + 2 + 1 + 5 + 2);
    EXPECT_EQ(args[0], "--no-config");
    EXPECT_EQ(args[10], "--input-ipc-server=/run/v/out");
    EXPECT_EQ(args[17], "--screenshot-jpeg-quality=70");
    // The order among the options themselves is left open; only their place as a group is fixed.
    EXPECT_THAT((std::vector<std::string>{args[18], args[19]}),
                ::testing::UnorderedElementsAre("--volume=50", "--hwdec=auto"));
    EXPECT_EQ(args[20], "--screen-name=HDMI-1");
    EXPECT_EQ(args[21], "--vo=gpu");
    EXPECT_EQ(args[25], "--interpolation=no");
    // Everything after "--" is a file to mpv, so a name that starts with a dash is not read as an
    // option.
    EXPECT_EQ(args[26], "--");
    EXPECT_EQ(args[27], "-x.png");
}

// A unix socket file left at `path`, as a killed mpv leaves it.
void leaveSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most one byte less than the field is copied, and the structure was zeroed, so the path
    // always ends in a zero byte. Closing the descriptor afterwards does not remove the file,
    // which is exactly the leftover wanted here.
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
}

TEST_F(MpvIpcTest, KillOrphansTouchesOnlyThisInstallationsMpv) {
    ASSERT_TRUE(prepareIPC(root_).has_value());
    std::string otherRoot = base_ + "/other-root";
    ASSERT_TRUE(prepareIPC(otherRoot).has_value());

    // A shell copied under the name "mpv": /proc/PID/exe then ends in "mpv", and the shell
    // keeps the IPC option as an argument while it waits.
    std::string bin = base_ + "/bin";
    fs::create_directories(bin);
    fs::copy_file("/bin/bash", bin + "/mpv");
    fs::copy_file("/bin/bash", bin + "/notmpv");
    // A loop, because bash may replace itself with a single simple command. The process would then
    // be "sleep", with neither the executable name nor the option to be found.
    const std::string wait = "while :; do sleep 1; done";
    std::string ours = "--input-ipc-server=" + pipePrefix(root_) + "screen";
    std::string theirs = "--input-ipc-server=" + pipePrefix(otherRoot) + "screen";

    // Only the first process matches in both respects. The second has the right executable but
    // another root's socket, and the third has our socket but another executable name, so each
    // checks one condition alone.
    ChildProcess orphan = start(bin + "/mpv", {"-c", wait, ours});
    ChildProcess otherInstallation = start(bin + "/mpv", {"-c", wait, theirs});
    ChildProcess otherProgram = start(bin + "/notmpv", {"-c", wait, ours});
    // Wait until each has run its exec, so /proc shows the final executable and arguments.
    for (pid_t pid : {orphan.pid, otherInstallation.pid, otherProgram.pid}) {
        ASSERT_TRUE(waitFor(
            [&] {
                // The arguments in cmdline are separated by zero bytes, which is why the whole
                // file is read into a string and searched there.
                std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
                std::string cmd((std::istreambuf_iterator<char>(in)), {});
                return cmd.find("--input-ipc-server=") != std::string::npos;
            },
            5s));
    }

    leaveSocket(pipePrefix(root_) + "screen");
    leaveSocket(pipePrefix(otherRoot) + "screen");
    // Shares the directory with the stale socket but is an ordinary file, so the cleanup must
    // leave it.
    std::ofstream(pipePrefix(root_) + "notes") << "not a socket";

    killOrphans(root_);

    // The orphan is a child of this test, so it stays a zombie until running() reaps it.
    ASSERT_TRUE(waitFor([&] { return !running(orphan.pid); }, 5s));
    EXPECT_TRUE(running(otherInstallation.pid));
    EXPECT_TRUE(running(otherProgram.pid));
    EXPECT_FALSE(fs::exists(pipePrefix(root_) + "screen"));
    EXPECT_TRUE(fs::exists(pipePrefix(root_) + "notes"));
    EXPECT_TRUE(fs::exists(pipePrefix(otherRoot) + "screen"));
}

// ---- the real mpv ------------------------------------------------------------------------------

const char* const imageMagick = "/usr/bin/convert";

// Writes a plain picture of one colour, so any point of it can be compared later.
Status makePicture(const std::string& path, const std::string& colour) {
    auto r = runProcess(Context::withTimeout(20s), {.path = imageMagick, .args = {"-size", "320x180", "xc:" + colour, path}});
    return r.status;
}

// The colour at the centre of a picture file as red, green, blue.
std::optional<std::array<int, 3>> centreColour(const std::string& path) {
    // Cuts out the one pixel at the centre and prints its channels. ImageMagick gives them as 0 to
    // 1; the formula scales and rounds them, so 0.5 becomes 127.5 + 0.5 = 128. The result is
    // nullopt if the program fails or prints fewer than three numbers.
    auto r = runProcess(Context::withTimeout(20s),
                        {.path = imageMagick,
                         .args = {path, "-gravity", "center", "-crop", "1x1+0+0", "-format",
                                  "%[fx:int(255*r+.5)] %[fx:int(255*g+.5)] %[fx:int(255*b+.5)]", "info:"}});
    std::array<int, 3> rgb{};
    std::istringstream in(r.out);
    if (!r.status || !(in >> rgb[0] >> rgb[1] >> rgb[2])) return std::nullopt;
    return rgb;
}

// Starts Xvfb on a display number it picks itself and returns that number.
std::optional<std::string> startXvfb(std::vector<ChildProcess>& children) {
    auto child = startProcess({.path = "/usr/bin/Xvfb",
                               .args = {"-displayfd", "1", "-screen", "0", "1280x720x24", "+extension", "RANDR", "-nolisten", "tcp"}},
                              true);
    if (!child) return std::nullopt;
    // Recorded before its output is read, so the server is ended by the teardown even if no
    // display number ever comes.
    children.push_back(*child);
    std::string out;
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{child->outputFd, POLLIN, 0};
        // The short poll lets the loop check its deadline while Xvfb is quiet. A read of zero or
        // less further down means the output has ended, and waiting on would be useless.
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(child->outputFd, buf, sizeof(buf));
        if (n <= 0) break;
        // A read may stop in the middle of a number, so only text up to the last newline is looked
        // at: "1" is not taken when "12" is still arriving. With no newline yet, rfind() gives
        // npos, npos + 1 wraps to 0 and nothing is examined.
        out.append(buf, static_cast<size_t>(n));
        // The display number arrives as a line of its own among any messages.
        std::istringstream lines(out.substr(0, out.rfind('\n') + 1));
        for (std::string line; std::getline(lines, line);) {
            // A line of digits only is the number; "99" is returned as ":99", the form DISPLAY
            // needs.
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return ":" + line;
        }
    }
    return std::nullopt;
}

TEST_F(MpvIpcTest, RealMpvShowsTheSecondPicture) {
    if (!fs::exists("/usr/bin/mpv") || !fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs /usr/bin/mpv and Xvfb";

    auto display = startXvfb(children_);
    ASSERT_TRUE(display.has_value()) << "Xvfb did not report its display";

    std::string red = base_ + "/red.png", blue = base_ + "/blue.png";
    ASSERT_TRUE(makePicture(red, "rgb(220,20,20)").has_value());
    ASSERT_TRUE(makePicture(blue, "rgb(20,20,220)").has_value());

    ASSERT_TRUE(prepareIPC(root_).has_value());
    std::string socket = pipePrefix(root_) + "screen-1";
    auto args = mpvFixedOptions(socket);
    for (auto& opt : mpvVideoOptions()) args.push_back(opt);
    start("/usr/bin/mpv", args, {"DISPLAY=" + *display});
    // A socket file alone is not enough here: the wait ends only when mpv answers a request.
    ASSERT_TRUE(waitFor([&] { return ipc(socket, json::array({"get_property", "idle-active"})).has_value(); }, 15s))
        << "mpv did not answer on its socket";

    mpvSession session;
    mpvOptions options = {{"image-display-duration", "inf"}, {"loop-file", "inf"}, {"mute", "yes"}, {"keepaspect", "yes"}};
    std::string shot = base_ + "/shot.jpg";
    // True once mpv has a playback position, names the wanted file and shows the wanted colour in
    // a screenshot. The cheap property checks come first, so no picture is taken while the earlier
    // file is still loaded. Each attempt overwrites the same screenshot.
    auto shows = [&](const std::string& file, auto isColour) {
        return waitFor(
            [&] {
                auto pos = ipc(socket, json::array({"get_property", "time-pos"}));
                auto path = ipc(socket, json::array({"get_property", "path"}));
                if (!pos || !pos->is_number() || !path || *path != file) return false;
                if (!ipc(socket, json::array({"screenshot-to-file", shot, "window"}))) return false;
                auto rgb = centreColour(shot);
                return rgb && isColour(*rgb);
            },
            20s);
    };
    // The pictures use 220 and 20. The limits of 170 and 70 leave 50 on either side for losses
    // from JPEG and colour conversion, while black, white or grey match neither test.
    auto isRed = [](const std::array<int, 3>& c) { return c[0] > 170 && c[1] < 70 && c[2] < 70; };
    auto isBlue = [](const std::array<int, 3>& c) { return c[2] > 170 && c[0] < 70 && c[1] < 70; };

    auto st = mpvLoadFile(session, socket, red, options);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    ASSERT_TRUE(shows(red, isRed)) << "the first picture was not shown";

    // The same session again, so this load uses what the first one learned about the loadfile
    // form.
    st = mpvLoadFile(session, socket, blue, options);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_TRUE(shows(blue, isBlue)) << "the second picture was not shown";

    // mpv 0.35 only knows the three-argument loadfile; newer releases take the four-argument one.
    auto version = ipc(socket, json::array({"get_property", "mpv-version"}));
    ASSERT_TRUE(version.has_value() && version->is_string());
    // Only 0.35 is held to the older form; for other versions nothing is asserted about the flag.
    if (version->get<std::string>().starts_with("mpv 0.35")) {
        EXPECT_TRUE(session.legacyLoadfile);
    }
}

}  // namespace
}  // namespace velkor
