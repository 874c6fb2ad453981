// The service manager's side channel: systemd notifications, and the heartbeat file every
// player process writes so the supervisor and the update applier can see it is alive.
#pragma once

#include <cstdint>
#include <string>

namespace velkor {

// One systemd notification over NOTIFY_SOCKET (an absolute path, or "@" for the abstract
// namespace; anything else is ignored); silently nothing when it cannot be sent. Waits at most
// one second for room in the manager's queue, and not at all while the manager is not reading.
void notifyService(const std::string& message);

// Writes data/health.json {maintenanceUntil, pid, progressAt} and, when that worked, tells the
// service manager "READY=1\nWATCHDOG=1".
void heartbeat(const std::string& root, int64_t maintenanceUntil);

}  // namespace velkor
