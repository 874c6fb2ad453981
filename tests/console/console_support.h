// What the console tests share: an Xvfb screen of their own, the X tools that press keys and read
// the screen, and a sweep that ends whatever a test left running.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace velkor::consoletest {

using namespace std::chrono_literals;

// Xvfb on a free display number, which it reports through -displayfd.
struct Xvfb {
    ChildProcess child;
    std::string display;  // ":N"; empty when it did not start

    Xvfb() {
        auto started = startProcess({.path = "/usr/bin/Xvfb",
                                     .args = {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}},
                                    true);
        if (!started) return;
        child = *started;
        std::string buf;
        const auto end = std::chrono::steady_clock::now() + 30s;  // a loaded machine starts it slowly
        while (display.empty() && std::chrono::steady_clock::now() < end) {
            pollfd p{child.outputFd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char chunk[256];
            ssize_t n = ::read(child.outputFd, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, size_t(n));
            // Warnings on its standard error may come first: the number is a line of digits.
            for (size_t nl; display.empty() && (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
                if (nl > 0 && std::all_of(buf.begin(), buf.begin() + long(nl), [](char c) { return std::isdigit((unsigned char)c); }))
                    display = ":" + buf.substr(0, nl);
        }
    }
    ~Xvfb() { stop(); }
    void stop() {
        if (child.pid > 0) {
            signalProcess(child, SIGKILL);
            (void)waitProcess(child.pid);
        }
        if (child.outputFd >= 0) ::close(child.outputFd);
        child = ChildProcess{};
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
};

// Runs an X tool against `display` and returns its result.
inline ProcessResult xTool(const std::string& display, const std::string& path, std::vector<std::string> args) {
    return runProcess(Context::withTimeout(20s), {.path = path, .args = std::move(args), .env = {"DISPLAY=" + display}});
}

// Presses keys the way a keyboard does (XTEST), e.g. {"shift+d"}.
inline bool pressKeys(const std::string& display, std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"key", "--delay", "50"});
    return bool(xTool(display, "/usr/bin/xdotool", std::move(keys)).status);
}

// Whether the root window shows `colour` ("#242624") anywhere, read from a screenshot saved as
// `shot` (PNG).
inline bool screenShows(const std::string& display, const std::string& shot, const std::string& colour) {
    if (!xTool(display, "/usr/bin/import", {"-window", "root", shot}).status) return false;
    auto histogram = xTool(display, "/usr/bin/convert", {shot, "-format", "%c", "histogram:info:-"});
    std::string upper = colour;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return histogram.status && histogram.out.find(" " + upper + " ") != std::string::npos;
}

// Waits up to `limit` for `ready`, checking every 100 ms.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The children of `parent`, as "pid name".
inline std::vector<std::pair<pid_t, std::string>> childrenOf(pid_t parent) {
    std::vector<std::pair<pid_t, std::string>> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* e = ::readdir(proc)) {
        if (!std::isdigit((unsigned char)e->d_name[0])) continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z') found.emplace_back(pid_t(std::stoi(e->d_name)), text.substr(open + 1, close - open - 1));
    }
    ::closedir(proc);
    return found;
}

// The test program adopts whatever its children leave behind (adoptLeftovers, as a subreaper), so
// after a test endLeftovers can tell whether an xterm or a script outlived it: it ends every
// child still there and returns their names. The caller ends its own Xvfb and helpers first.
inline bool adoptLeftovers() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

inline std::vector<std::string> endLeftovers() {
    std::vector<std::string> names;
    for (auto& [pid, name] : childrenOf(::getpid())) {
        names.push_back(name);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Zombies of adopted processes.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return names;
}

}  // namespace velkor::consoletest
