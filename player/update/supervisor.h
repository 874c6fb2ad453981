// The service side of the player: the -supervise loop that keeps one player process running,
// and -watchdog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/process.h"
#include "state/state.h"

namespace velkor {

// Runs the supervisor until it gives up (wrong user, no X11 session, lock held, unreadable
// recovery state, player cannot start). When data/update-pending.json exists, the staged
// release is applied in place of the next start, maintenance or not. Logs to standard error.
void supervise(const std::string& root);

// Whether the supervisor leaves the player stopped now: a maintenance period runs (`nowMs` is
// before the state's maintenanceUntil) and no update needs a player, neither a staged one
// (data/update-pending.json) nor an applied one whose outcome (data/update-result.json) names a
// command of the state: that player takes the outcome in and ends the maintenance the update set.
bool holdsForMaintenance(const std::string& root, const State& state, int64_t nowMs);

// -watchdog: on this platform the service manager does the watching.
void watchdog(const std::string& root);

// Starts <root>/app/velkor --root <root> with our own output and environment, without waiting.
std::optional<ChildProcess> startPlayer(const std::string& root);

}  // namespace velkor
