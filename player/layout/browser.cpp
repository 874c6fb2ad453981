/*
 * Finds the kiosk browser, builds its command line, and kills browsers left over from an earlier
 * run. The last two depend on each other: layoutBrowserArgs writes the profile as one
 * --user-data-dir= argument, and killOrphanBrowsers recognizes a leftover process by an argument
 * with that same start. If the spelling changes in one of them only, orphans are no longer found.
 */
#include "layout/browser.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/file_store.h"
#include "base/paths.h"
#include "base/process.h"

namespace velkor {

std::string compositionBrowser() {
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"})
        if (auto found = lookPath(name); !found.empty()) return found;
    return "";
}

}  // namespace velkor

namespace velkor {

std::vector<std::string> layoutBrowserArgs(const std::string& profileDir, int x, int y, int width, int height,
                                           const std::string& url) {
    return {
        "--user-data-dir=" + profileDir,
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-translate",
        "--disable-session-crashed-bubble",
        "--autoplay-policy=no-user-gesture-required",
        "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding",
        "--window-position=" + std::to_string(x) + "," + std::to_string(y),
        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
        "--kiosk",
        url,
    };
}

}  // namespace velkor

namespace velkor {

void killOrphanBrowsers(const std::string& root) {
    const std::string marker = "--user-data-dir=" + layoutProfileDir(root, "");
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Only all-digit entries are processes: "self" parses to 0, and a name with other
        // characters leaves end short of the terminator.
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        struct stat st {};
        // The process may have ended since readdir, so a failed stat just passes over it.
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        // Not through a stream: a process that ends after the open fails the read with ESRCH,
        // which a file stream turns into an exception.
        const std::string cmdline = readFile(dir + "/cmdline").value_or("");
        bool ours = false;
        // cmdline holds the arguments separated by NUL bytes; a last one without a NUL runs to the
        // end. Empty text gives no round and so no match.
        for (size_t start = 0; start < cmdline.size() && !ours;) {
            size_t stop = cmdline.find('\0', start);
            if (stop == std::string::npos) stop = cmdline.size();
            // The marker must open an argument: a command that merely mentions it further inside
            // one is not matched.
            ours = std::string_view(cmdline).substr(start, stop - start).starts_with(marker);
            start = stop + 1;
        }
        if (!ours) continue;
        // We start every browser as the leader of its own group; its helpers go with it.
        if (::getpgid(pid_t(pid)) == pid_t(pid)) ::kill(-pid_t(pid), SIGKILL);
        ::kill(pid_t(pid), SIGKILL);
    }
    ::closedir(proc);
}

}  // namespace velkor
