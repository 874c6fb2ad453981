/*
 * Turns the executable's path into the installation root, takes the one-process lock, and prepares
 * the log and descriptor limit at start. Paths are worked out as text: rootFromExecutable goes
 * through absolutePath, and both finish in cleanPath, so no directory has to exist. Path, lock and
 * limit failures are returned to the caller, while rotateLog and hostName give no error.
 */
#include "base/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "base/context.h"
#include "base/file_store.h"
#include "base/process.h"
#include "base/tool_paths.h"

// g++ 12 reports a false -Wrestrict overlap in inlined std::string appends of this file
// (GCC bug 105329); the appends are plain and correct.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace velkor {

namespace {

// Collapses "." and ".." and repeated slashes of an absolute path, as path cleaning does.
std::string cleanPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string seg = path.substr(i, j - i);
        if (seg == "..") {
            // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a" and the
            // result cannot climb above "/".
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

}  // namespace

Result<std::string> absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return cleanPath(path);
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return fail(osError("getwd", errno));
    return cleanPath(std::string(buf) + "/" + path);
}

Result<std::string> rootFromExecutable(const std::string& exePath) {
    auto abs = absolutePath(exePath);
    if (!abs) return abs;
    // <root>/app/velkor: the directory's parent.
    std::string dir = abs->substr(0, abs->find_last_of('/'));
    // For "/velkor" the last slash is at 0, which leaves an empty directory; it becomes "/", whose
    // parent also cleans to "/".
    if (dir.empty()) dir = "/";
    return cleanPath(dir + "/..");
}

Result<std::function<void()>> singleInstance(const std::string& dir) {
    std::string path = dir + "/controller.lock";
    // Close-on-exec matters because a flock belongs to the open file description: a child that
    // inherited it would keep the lock after this process ended.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(osError("open " + path, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may overwrite errno.
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return fail("player is already running");
        return fail(osError("lock " + path, e));
    }
    // Copies of the returned function share this descriptor number, so after one call the rest see
    // -1 and cannot close a reused number. Discarding the function without calling it leaves the
    // lock held until the process ends.
    auto held = std::make_shared<int>(fd);
    return std::function<void()>([held] {
        if (*held >= 0) {
            ::close(*held);
            *held = -1;
        }
    });
}

void rotateLog(const std::string& dataDir) {
    std::string log = dataDir + "/player.log";
    struct stat st {};
    if (::stat(log.c_str(), &st) != 0 || st.st_size <= 5242880) return;
    ::unlink((log + ".1").c_str());
    ::rename(log.c_str(), (log + ".1").c_str());
}

Status raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(osError("getrlimit", errno));
    if (limit.rlim_cur == limit.rlim_max) return ok();
    const rlim_t started = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(osError("setrlimit", errno));
    // Reached only once the raise has succeeded, so the value handed on for children is the soft
    // limit from before it.
    setChildFileLimit(started);
    return ok();
}

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

}  // namespace velkor
