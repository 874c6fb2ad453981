#include "core/controller.h"

#include "base/file_store.h"
#include "base/log.h"
#include "update/supervisor.h"

namespace velkor {

controller newController(const std::string& root, const Config& cfg) {
    controller c;
    c.root = root;
    c.cfg = cfg;
    c.started = now();
    c.wantSync = true;
    return c;
}

Status controller::persist() { return atomicJSON(statePath(root), state); }

void controller::incident(const std::string& outputId, const std::string& severity, const std::string& message) {
    logLine(severity + " " + outputId + " " + message);
    appendIncident(state, Incident{randomID(), outputId, severity, message, nowMillis()});
    if (auto st = persist(); !st) logLine("Cannot persist incident: " + st.error().message);
    lastCheck = zeroTime;
}

void controller::tick() {
    // The duties join here in their fixed order as their subsystems arrive: verification
    // intake, keeping screens awake, display poll, expired resolution trials, sync and check-in
    // results, sync start, outputs, retiring players, heartbeat, update settling, check-in and
    // command results.
    [[maybe_unused]] TimePoint tickNow = now();

    // Liveness for the supervisor and the service manager's watchdog, on every tick.
    heartbeat(root, state.maintenanceUntil);
}

}  // namespace velkor
