#include "base/service.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/file_store.h"
#include "base/json_record.h"
#include "base/paths.h"

namespace velkor {

namespace {
// Set when a notification could not be queued in time: the manager is not reading. Later
// notifications are then only offered, never waited for, until one gets through again, so a
// stuck manager costs the caller one second in all rather than one second per heartbeat.
std::atomic<bool> managerStuck{false};
}  // namespace

void notifyService(const std::string& message) {
    // The service manager's notification protocol is one datagram to the socket named by
    // NOTIFY_SOCKET: a path, or "@" for the abstract namespace. Written here rather than taken
    // from libsystemd, which would bring five more libraries into every player process.
    // Nothing is sent when the variable is unset or names neither (a relative name would mean
    // a different socket in every working directory); failures are not ours to report.
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@')) return;
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const size_t len = std::strlen(name);
    if (len >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, name, len);
    if (name[0] == '@') addr.sun_path[0] = '\0';
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // A datagram to a full queue waits for room; the heartbeat runs on the tick, so never long.
    timeval limit{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int flags = MSG_NOSIGNAL | (managerStuck.load() ? MSG_DONTWAIT : 0);
    ssize_t sent = ::sendto(fd, message.data(), message.size(), flags, reinterpret_cast<const sockaddr*>(&addr),
                            socklen_t(offsetof(sockaddr_un, sun_path) + len));
    if (sent >= 0) managerStuck = false;
    else if (errno == EAGAIN || errno == EWOULDBLOCK) managerStuck = true;
    ::close(fd);
}

void heartbeat(const std::string& root, int64_t maintenanceUntil) {
    // Keys in alphabetical order.
    ojson health = ObjectWriter()
                       .field("maintenanceUntil", maintenanceUntil)
                       .field("pid", int64_t(::getpid()))
                       .field("progressAt", nowMillis())
                       .done();
    if (atomicJSONValue(healthPath(root), health)) notifyService("READY=1\nWATCHDOG=1");
}

}  // namespace velkor
