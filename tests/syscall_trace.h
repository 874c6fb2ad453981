// Runs one test of the current test binary again under strace and hands back its system calls,
// so a test can check their order: that a directory is synced after an entry is made or
// removed in it, which nothing but the kernel's own record shows.
#pragma once

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "test_dir.h"

namespace velkor {

inline bool straceAvailable() { return ::access("/usr/bin/strace", X_OK) == 0; }

// The lines strace wrote for `test` (a gtest filter naming one test), tracing `calls` (strace's
// -e trace= list) in every thread. Empty when the run failed.
inline std::vector<std::string> traceTest(const std::string& test, const std::string& calls) {
    TestDir out;
    const std::string log = out.path + "/trace";
    ProcessSpec launch;
    launch.path = "/usr/bin/strace";
    launch.args = {"-f", "-qq", "-e", "trace=" + calls, "-o", log, "/proc/self/exe", "--gtest_filter=" + test};
    launch.timeout = std::chrono::seconds(120);
    // LeakSanitizer cannot work under ptrace and would fail the traced run of a sanitized build.
    launch.env = {"ASAN_OPTIONS=detect_leaks=0"};
    // /proc/self/exe is resolved by strace's child: the test binary itself.
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    launch.args[6] = std::string(self, size_t(n));
    auto r = runProcess(Context(), launch);
    if (!r.status) return {};
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether, after the first successful `call` on a path that ends with `pathEnd` (mkdir, unlink,
// …), that path's directory is opened and the descriptor synced before any later line that
// contains `before` (empty: up to the end).
inline bool syncedAfter(const std::vector<std::string>& lines, const std::string& call, const std::string& pathEnd,
                        const std::string& before = "") {
    size_t i = 0;
    std::string dir;
    for (; i < lines.size() && dir.empty(); i++) {
        const std::string& l = lines[i];
        const size_t at = l.find(" " + call + "(\"");
        const size_t end = at == std::string::npos ? at : l.find('"', at + call.size() + 3);
        if (end == std::string::npos || !l.ends_with("= 0")) continue;
        const std::string path = l.substr(at + call.size() + 3, end - at - call.size() - 3);
        if (path.ends_with(pathEnd)) dir = path.substr(0, path.rfind('/'));
    }
    std::string fd;
    for (; i < lines.size(); i++) {
        const std::string& l = lines[i];
        if (!before.empty() && l.find(before) != std::string::npos) return false;
        if (fd.empty() && l.find("openat(AT_FDCWD, \"" + dir + "\", ") != std::string::npos &&
            l.find("O_DIRECTORY") != std::string::npos) {
            fd = l.substr(l.rfind("= ") + 2);
            continue;
        }
        if (!fd.empty() && l.find("fsync(" + fd + ")") != std::string::npos) return true;
    }
    return false;
}

}  // namespace velkor
