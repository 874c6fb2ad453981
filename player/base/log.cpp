/*
 * Builds each log line in full, then writes it to one process-wide descriptor. One mutex covers
 * both writing and switching that descriptor, so threads cannot mix their lines or write to a
 * descriptor being closed.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/utf8.h"

namespace velkor {

namespace {
std::mutex logMu;
int logFd = 2;

void writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        // A write may take only part of the line, so the loop resumes at the offset; an error
        // other than EINTR drops the rest.
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        off += size_t(n);
    }
}
}  // namespace

std::string logPrefix(time_t when) {
    struct tm tm {};
    localtime_r(&when, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

void logLine(std::string_view text) {
    std::string line = logPrefix(time(nullptr));
    line.append(validUTF8(text));
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard lock(logMu);
    writeAll(logFd, line);
}

Status openLogFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(osError("open " + path, errno));
    std::lock_guard lock(logMu);
    // Descriptor 2 is standard error and stays open for closeLogFile to return to.
    if (logFd != 2) ::close(logFd);
    logFd = fd;
    return ok();
}

void closeLogFile() {
    std::lock_guard lock(logMu);
    if (logFd != 2) ::close(logFd);
    logFd = 2;
}

}  // namespace velkor
