#include "base/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/file_store.h"
#include "base/json_record.h"
#include "base/paths.h"

namespace velkor {

void notifyService(const std::string& message) {
    // The service manager's notification protocol is one datagram to the socket named by
    // NOTIFY_SOCKET: a path, or "@" for the abstract namespace. Written here rather than taken
    // from libsystemd, which would bring five more libraries into every player process.
    // Nothing is sent when the variable is unset; failures are not ours to report.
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
    (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                   socklen_t(offsetof(sockaddr_un, sun_path) + len));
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
