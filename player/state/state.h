// State: the recovery state the player must remember across processes, saved as
// data/state.json after every change; Incident: one event reported until acknowledged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/paths.h"
#include "commands/command.h"
#include "display/display_trial.h"

namespace velkor {

// maintenanceUntil value that marks a player its user quit: 9999-12-31 23:59:59 UTC.
inline constexpr int64_t kManualQuitMark = 253402300799000;
// Oldest incidents are dropped beyond this many.
inline constexpr size_t kMaxIncidents = 1000;

struct Incident {
    std::string id;        // randomID()
    std::string outputId;  // left out when empty
    std::string severity;  // info, warning, error
    std::string message;
    int64_t occurredAt = 0;  // Unix ms
};

struct State {
    std::map<std::string, DisplayTrial> displayTrials;        // left out when empty
    std::map<std::string, std::string> quarantine;            // asset id -> failure message
    std::map<std::string, std::vector<int64_t>> restarts;     // output id -> restart times, oldest first
    std::map<std::string, Execution> commands;                // command id -> execution
    std::vector<Incident> incidents;                          // unacknowledged, oldest first
    int64_t maintenanceUntil = 0;
    int64_t lastReboot = 0;
    std::string rebootReason;
};

ojson toJSON(const Incident& i);
Status fromJSON(const json& j, Incident& i);
ojson toJSON(const State& s);
Status fromJSON(const json& j, State& s);


// Clears the manual-quit mark in data/state.json. A missing file is fine; an unreadable one
// is an error and nothing is written.
Status resumeRecovery(const std::string& root);

// Whether an -autostart run may go on: not after a manual quit, and only when the setup
// script switched automatic playback on.
bool autostartEnabled(const std::string& root);

// True while now is inside the maintenance window (this includes the manual-quit mark).
inline bool inMaintenance(const State& s, int64_t nowMs) { return nowMs < s.maintenanceUntil; }

// Appends an incident (its message made valid UTF-8) and drops the oldest beyond kMaxIncidents.
void appendIncident(State& s, Incident incident);

// Drops restart entries of the output 10 minutes old or older, appends now, returns the count.
size_t recordRestart(State& s, const std::string& outputId, int64_t nowMs);

}  // namespace velkor
