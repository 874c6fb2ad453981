/*
 * Reads free disk space through statvfs and asks for a reboot through a child process.
 */
#include "base/system.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>

#include "base/context.h"
#include "base/process.h"
#include "base/tool_paths.h"

namespace velkor {

Result<uint64_t> freeSpace(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return fail(osError("statvfs " + path, errno));
    // Both factors are widened first, so the product is computed in 64 bits.
    return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
}

int64_t diskFree(const std::string& path) {
    auto free = freeSpace(path);
    return free ? int64_t(*free) : -1;
}

Status requestReboot() {
    ProcessSpec launch;
    launch.path = tools::sudo;
    // With -n sudo fails at once instead of waiting for a password.
    launch.args = {"-n", tools::systemctl, "reboot"};
    launch.timeout = std::chrono::seconds(5);
    return runProcess(Context(), launch).status;
}

}  // namespace velkor
