#include "console/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zip.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/digest.h"
#include "base/file_store.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/seams.h"
#include "base/tasks.h"
#include "base/tool_paths.h"
#include "console/embedded.h"

namespace velkor {

namespace {

constexpr std::array<std::string_view, 4> kPayloadMembers = {"xterm", "libutempter.so.0", "xterm-copyright.txt",
                                                             "libutempter0-copyright.txt"};

// The window of the console. Its X resources are fixed here, so no escape sequence from what
// runs inside can retitle it, resize it or ask it to report its contents.
const std::vector<std::string> kTerminalArgs = {
    "-title", "velkor · Local console — close to return to playback",
    "-fa", "DejaVu Sans Mono",
    "-fs", "16",
    "-geometry", "96x26",
    "-bg", "#242624",
    "-fg", "#F5F0E7",
    "-cr", "#F0642C",
    "-xrm", "XTerm*allowWindowOps: false",
    "-xrm", "XTerm*allowTitleOps: false",
    "-xrm", "XTerm*allowFontOps: false",
    "-e", tools::su, "-", kConsoleAccount};

// How long a new key capture waits for the script of the one it replaced to end.
constexpr std::chrono::seconds kScriptHandover{2};

struct consoleWindow {
    ChildProcess child;
    uint64_t serial = 0;  // tells this window apart from a later one whose pid may be the same
};

// The console lock and what it guards. The task group is the last member, so at process exit
// it is joined (a waiting script and an open window killed) before the rest goes.
struct consoleState {
    std::mutex mu;
    std::optional<Context> capture;       // the current key capture; cancelling it ends the script
    std::optional<consoleWindow> window;  // the open console window
    uint64_t windows = 0;                 // windows opened so far, for their serials
    int capturing = 0;                    // capture tasks not yet ended
    int scripts = 0;                      // key-capture scripts not yet ended
    std::condition_variable scriptEnded;
    taskGroup tasks;
};

consoleState& state() {
    static consoleState& s = []() -> consoleState& {
        (void)seams();
        static consoleState made;
        return made;
    }();
    return s;
}

std::string systemTerminal() { return seams().xtermPath.empty() ? tools::xterm : seams().xtermPath; }

bool accountExists(const char* name) {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::array<char, 16384> buffer;
    return ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

// The player's home directory, where the console's shell starts: HOME, else the account's.
std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    struct passwd entry;
    struct passwd* found = nullptr;
    std::array<char, 16384> buffer;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/";
}

// The seconds left until the deadline as the script takes them: a decimal number.
std::string secondsArgument(TimePoint deadline) {
    const double left = std::max(0.0, std::chrono::duration<double>(deadline - now()).count());
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", left);
    return text;
}

struct zipCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Result<std::unique_ptr<zip_t, zipCloser>> openPayload(std::string_view payload) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(payload.data(), payload.size(), 0, &err);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
    if (!za) {
        if (src) zip_source_free(src);
        Error e{std::string("terminal payload: ") + zip_error_strerror(&err)};
        zip_error_fini(&err);
        return fail(std::move(e));
    }
    zip_error_fini(&err);
    return std::unique_ptr<zip_t, zipCloser>(za);
}

// Writes member `index` as `path`. It is read up to the limit and one byte more, so a member
// that declares less than it holds is caught as well as one that holds less.
Status unpackMember(zip_t* za, zip_uint64_t index, uint64_t size, const std::string& path, mode_t mode) {
    if (size > kTerminalPayloadMemberLimit) return fail("invalid terminal payload size");
    std::unique_ptr<zip_file_t, zipCloser> in(zip_fopen_index(za, index, 0));
    if (!in) return fail("invalid terminal payload size");
    std::string bytes;
    std::array<char, 65536> buffer;
    bool readFailed = false;
    while (bytes.size() <= kTerminalPayloadMemberLimit) {
        zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0) readFailed = true;  // includes a CRC mismatch at the end of the member
        if (n <= 0) break;
        bytes.append(buffer.data(), size_t(n));
    }
    if (readFailed || bytes.size() != size) return fail("invalid terminal payload size");
    // O_EXCL: a name given twice is as wrong as a name that does not belong.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) return fail("invalid terminal payload");
        return fail(osError("open " + path, errno));
    }
    bool good = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    int e = errno;
    good = ::close(fd) == 0 && good;
    if (!good) return fail(osError("write " + path, e));
    return ok();
}

// Fills `dir` (fresh and empty) with the payload's members.
Status unpackMembers(zip_t* za, const std::string& dir) {
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count != zip_int64_t(kPayloadMembers.size())) return fail("invalid terminal payload");
    for (zip_int64_t i = 0; i < count; i++) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0 || !st.name) return fail("invalid terminal payload");
        const std::string_view name = st.name;
        if (std::find(kPayloadMembers.begin(), kPayloadMembers.end(), name) == kPayloadMembers.end())
            return fail("invalid terminal payload");
        if (!(st.valid & ZIP_STAT_SIZE)) return fail("invalid terminal payload size");
        if (auto done = unpackMember(za, zip_uint64_t(i), st.size, dir + "/" + std::string(name),
                                     name == "xterm" ? 0700 : 0600);
            !done)
            return done;
    }
    return syncDirectory(dir);
}

bool hasTerminal(const std::string& dir) {
    struct stat st;
    return ::stat((dir + "/xterm").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Waits for the console window to close, then forgets it (unless a later window has taken its
// place). A player that ends while the window is open takes the window with it.
void watchWindow(const Context& group, consoleWindow window) {
    for (;;) {
        int status = 0;
        pid_t w = ::waitpid(window.child.pid, &status, WNOHANG);
        if (w == window.child.pid || (w < 0 && errno != EINTR)) break;
        if (!group.sleepFor(std::chrono::milliseconds(100))) {
            signalProcess(window.child, SIGKILL);
            (void)waitProcess(window.child.pid);
            break;
        }
    }
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (s.window && s.window->serial == window.serial) s.window.reset();
}

// Runs the key-capture script until it ends or the capture does. True when it reported the key.
Result<bool> runKeyCapture(const Context& group, const Context& capture, TimePoint deadline,
                           const std::function<void(const std::string&)>& notice) {
    ProcessSpec script{.path = tools::python3,
                       .args = {"-c", std::string(keyCaptureScript()), secondsArgument(deadline)},
                       // Nothing from the player's environment or working directory may add
                       // modules to the interpreter.
                       .unsetEnv = {"PYTHONPATH", "PYTHONHOME", "PYTHONUSERBASE", "PYTHONSTARTUP"},
                       .dir = "/"};
    auto& s = state();
    {
        // The script of the capture this one replaced still holds the key until it is killed;
        // grabbing before that would be refused.
        std::unique_lock lock(s.mu);
        const auto end = std::chrono::steady_clock::now() + kScriptHandover;
        while (s.scripts > 0 && !capture.done() && std::chrono::steady_clock::now() < end)
            s.scriptEnded.wait_for(lock, std::chrono::milliseconds(50));
        if (capture.done()) return false;  // replaced or ended meanwhile
        s.scripts++;
    }
    struct onEnd {
        ~onEnd() {
            std::lock_guard lock(state().mu);
            state().scripts--;
            state().scriptEnded.notify_all();
        }
    } ending;
    auto child = startProcess(script, true);
    if (!child) return fail(child.error());

    bool opened = false;
    std::string pending;
    std::array<char, 512> buffer;
    for (;;) {
        if (group.cancelled() || capture.done()) {
            signalProcess(*child, SIGKILL);
            break;
        }
        pollfd pfd{child->outputFd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = ::read(child->outputFd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer.data(), size_t(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
            if (line == "ready") notice(kConsoleReady);
            else if (line == "open") opened = true;
        }
        if (pending.size() > buffer.size()) pending.clear();  // no line of ours is that long
    }
    ::close(child->outputFd);
    Status ended = waitProcess(child->pid);
    if (!ended) return fail(wrap("key capture", ended.error()));
    return opened;
}

void captureTask(const Context& group, Context capture, std::string root, TimePoint deadline,
                 std::function<void(const std::string&)> notice) {
    auto& s = state();
    struct onEnd {
        Context capture;
        ~onEnd() {
            capture.cancel();
            std::lock_guard lock(state().mu);
            state().capturing--;
        }
    } ending{capture};

    auto terminal = diagnosticTerminal(capture, root);
    if (!terminal) logLine("console: " + terminal.error().text());
    if (!terminal || !accountExists(kConsoleAccount)) {
        notice(kConsoleUnavailable);
        return;
    }

    auto opened = runKeyCapture(group, capture, deadline, notice);
    if (!opened || !*opened || capture.done()) {
        // A capture that ran out, or was replaced by the next one, passes without a word.
        if (!capture.done() && now() < deadline) {
            if (!opened) logLine("console: " + opened.error().text());
            notice(kConsoleShortcutUnavailable);
        }
        return;
    }

    std::unique_lock lock(s.mu);
    if (s.window || capture.done()) return;
    ProcessSpec window{.path = terminal->path, .args = kTerminalArgs, .env = terminal->env, .dir = homeDirectory()};
    auto child = startProcess(window, false);
    if (!child) {
        lock.unlock();
        logLine("console: " + child.error().text());
        notice(kConsoleCouldNotOpen);
        return;
    }
    consoleWindow opening{*child, ++s.windows};
    s.window = opening;
    s.tasks.start([opening](const Context& ctx) { watchWindow(ctx, opening); });
    lock.unlock();
    notice(kConsoleOpen);
}

}  // namespace

std::string terminalPayloadDir(const std::string& root, std::string_view payload) {
    return dataDir(root) + "/console-" + sha256Hex(payload).substr(0, 16);
}

Result<std::string> unpackTerminalPayload(const std::string& root, std::string_view payload) {
    const std::string dir = terminalPayloadDir(root, payload);
    if (hasTerminal(dir)) return dir;
    auto za = openPayload(payload);
    if (!za) return fail(za.error());
    if (auto made = makeDirs(dataDir(root), 0700); !made) return fail(made.error());

    std::string pattern = dataDir(root) + "/.console-XXXXXX";
    if (!::mkdtemp(pattern.data())) return fail(osError("mkdtemp " + pattern, errno));
    struct removeOnEnd {
        std::string path;
        ~removeOnEnd() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } temporary{pattern};

    if (auto filled = unpackMembers(za->get(), temporary.path); !filled) return fail(filled.error());
    if (::rename(temporary.path.c_str(), dir.c_str()) != 0) {
        int e = errno;
        // Another capture unpacked the same payload meanwhile: theirs is as good as ours.
        if (hasTerminal(dir)) return dir;
        return fail(osError("rename " + dir, e));
    }
    (void)syncDirectory(dataDir(root));
    return dir;
}

Result<terminalProgram> diagnosticTerminal(const Context& ctx, const std::string& root) {
    const std::string installed = systemTerminal();
    struct stat st;
    if (::stat(installed.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return terminalProgram{installed, {}};

    auto dir = unpackTerminalPayload(root, terminalPayload());
    if (!dir) return fail(dir.error());
    terminalProgram terminal{*dir + "/xterm", {"LD_LIBRARY_PATH=" + *dir}};
    ProcessResult check = runProcess(ctx, {.path = terminal.path,
                                           .args = {"-version"},
                                           .env = terminal.env,
                                           .outputCap = 4096,
                                           .mergeOutput = true,
                                           .timeout = kTerminalCheckLimit});
    if (!check.status) return fail(wrap("check " + terminal.path, check.status.error()));
    return terminal;
}

void startDiagnosticConsole(const Context& capture, const std::string& root, TimePoint deadline,
                            std::function<void(const std::string&)> notice) {
    if (capture.done() || now() >= deadline) return;
    const char* display = std::getenv("DISPLAY");
    if (!display || !display[0] || ::geteuid() == 0) return;

    auto& s = state();
    std::unique_lock lock(s.mu);
    if (s.capture) s.capture->cancel();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
    Context mine = Context::withTimeout(capture, std::max(left, std::chrono::milliseconds(1)));
    s.capture = mine;
    if (s.window) {
        lock.unlock();
        mine.cancel();
        notice(kConsoleAlreadyOpen);
        return;
    }
    s.capturing++;
    lock.unlock();
    s.tasks.start([mine, root, deadline, notice = std::move(notice)](const Context& group) {
        captureTask(group, mine, root, deadline, notice);
    });
}

bool waitDiagnosticConsoleIdleForTest(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(state().mu);
            if (state().capturing == 0) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool diagnosticConsoleOpen() {
    std::lock_guard lock(state().mu);
    return state().window.has_value();
}

pid_t diagnosticConsoleWindowForTest() {
    std::lock_guard lock(state().mu);
    return state().window ? state().window->child.pid : -1;
}

void closeDiagnosticConsoleForTest() {
    std::optional<consoleWindow> open;
    {
        std::lock_guard lock(state().mu);
        if (state().capture) state().capture->cancel();
        open = state().window;
    }
    if (!open) return;
    signalProcess(open->child, SIGTERM);
    for (int waited = 0;; waited += 20) {
        {
            std::lock_guard lock(state().mu);
            if (!state().window || state().window->serial != open->serial) return;
        }
        if (waited == 3000) signalProcess(open->child, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace velkor
