// The environment of the mpv processes we start, and the clean-up of those an earlier run left
// behind (through /proc) with their sockets.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_store.h"
#include "playback/mpv_ipc.h"

namespace velkor {

namespace {

bool allDigits(const char* s) {
    if (*s == '\0') return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// Not through a stream: reading /proc/<pid>/cmdline of a process that ends after the open
// fails with ESRCH, which a file stream turns into an exception.
bool readWhole(const std::string& path, std::string& out) {
    auto text = readFile(path);
    if (!text) return false;
    out = std::move(*text);
    return true;
}

// Our uid, an executable named exactly "mpv", and an argument pointing its IPC socket into
// our directory: only then is the process one of ours.
bool isOrphan(const std::string& pid, const std::string& marker) {
    std::string dir = "/proc/" + pid;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;

    char exe[PATH_MAX];
    ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof(exe) - 1);
    if (n <= 0) return false;
    std::string_view target(exe, static_cast<size_t>(n));
    auto slash = target.rfind('/');
    if (slash != std::string_view::npos) target.remove_prefix(slash + 1);
    if (target != "mpv") return false;

    std::string cmdline;
    if (!readWhole(dir + "/cmdline", cmdline)) return false;
    size_t start = 0;
    while (start < cmdline.size()) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        if (std::string_view(cmdline).substr(start, end - start).starts_with(marker)) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::vector<std::string> mpvEnvironment() {
    constexpr std::string_view threshold = "glibc.malloc.mmap_threshold=262144";
    const char* inherited = std::getenv("GLIBC_TUNABLES");
    std::string tunables = inherited ? inherited : "";
    if (tunables.find("glibc.malloc.mmap_threshold=") == std::string::npos) {
        if (!tunables.empty()) tunables += ':';
        tunables += threshold;
    }
    return {"GLIBC_TUNABLES=" + tunables};
}

void killOrphans(const std::string& root) {
    std::string prefix = pipePrefix(root);
    std::string marker = "--input-ipc-server=" + prefix;
    std::string self = std::to_string(::getpid());

    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* e = ::readdir(proc)) {
            if (!allDigits(e->d_name) || self == e->d_name) continue;
            if (isOrphan(e->d_name, marker)) ::kill(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)), SIGKILL);
        }
        ::closedir(proc);
    }

    std::string dir = prefix.substr(0, prefix.size() - 1);
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string path = prefix + e->d_name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
        }
        ::closedir(d);
    }
}

}  // namespace velkor
