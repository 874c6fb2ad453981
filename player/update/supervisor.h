// The service side of the player: the -supervise loop that keeps one player process running,
// the systemd notifications, the heartbeat file the player writes every tick, and -watchdog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/process.h"

namespace velkor {

// Runs the supervisor until it gives up (wrong user, no X11 session, lock held, unreadable
// recovery state, player cannot start). Logs to standard error.
void supervise(const std::string& root);

// -watchdog: on this platform the service manager does the watching.
void watchdog(const std::string& root);

// Starts <root>/app/velkor --root <root> with our own output and environment, without waiting.
std::optional<ChildProcess> startPlayer(const std::string& root);

// One systemd notification over NOTIFY_SOCKET; silently nothing when it cannot be sent.
void notifyService(const std::string& message);

// Writes data/health.json {maintenanceUntil, pid, progressAt} and, when that worked, tells the
// service manager "READY=1\nWATCHDOG=1".
void heartbeat(const std::string& root, int64_t maintenanceUntil);

}  // namespace velkor
