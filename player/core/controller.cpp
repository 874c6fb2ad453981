#include "core/controller.h"

#include "base/file_store.h"
#include "base/log.h"

#include <thread>
#include "display/display_trials.h"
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

void controller::execute(const Command& command) {
    // Remote commands join with their subsystem; until then they are noted and left alone, so a
    // later build can still take them (nothing is recorded for them).
    logLine("Command " + command.id + " (" + command.action + ") received; remote commands are not available in this build");
}

void controller::tick() {
    // The remaining duties join here in their order as their subsystems arrive: verification
    // intake, keeping screens awake, expired resolution trials, the sync result and start,
    // outputs and retiring players, update settling and command results.
    const TimePoint tickNow = now();

    // Display poll: first tick, clock set back, or 5 minutes passed.
    if (displayPollDue("linux", lastDisplayPoll, tickNow)) {
        lastDisplayPoll = tickNow;
        auto found = displayOps().query();  // replaceable in tests
        if (found) {
            displays = std::move(*found);
        } else {
            displays.clear();
            lastDisplayPoll = zeroTime;  // query again on the next tick
        }
    }

    // Check-in result.
    if (auto r = checkCh->tryReceive()) takeCheckResult(*this, std::move(*r));

    // Liveness for the supervisor and the service manager's watchdog, on every tick.
    heartbeat(root, state.maintenanceUntil);

    // Check-in start: at most one runs; the task gets copies and hands back one result.
    if (!checking && tickNow - lastCheck >= checkInInterval(*this)) {
        checking = true;
        lastCheck = tickNow;
        std::thread([cfg = cfg, body = checkInBody(*this), ch = checkCh] { ch->send(runCheckIn(cfg, body)); }).detach();
    }
}

}  // namespace velkor
