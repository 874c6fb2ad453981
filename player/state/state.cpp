/*
 * Converts the recovery state and its incidents to and from JSON, and answers two start-up
 * questions from the saved file. resumeRecovery and autostartEnabled read that file themselves.
 * appendIncident and recordRestart change only the State passed in, so the caller must save it
 * afterwards.
 */
#include "state/state.h"

#include "base/file_store.h"
#include "base/utf8.h"

namespace velkor {

ojson toJSON(const Incident& i) {
    return ObjectWriter()
        .field("id", i.id)
        .omitEmpty("outputId", i.outputId)
        .field("severity", i.severity)
        .field("message", i.message)
        .field("occurredAt", i.occurredAt)
        .done();
}

Status fromJSON(const json& j, Incident& i) {
    ObjectReader r(j);
    r.field("id", i.id).field("outputId", i.outputId).field("severity", i.severity).field("message", i.message).field("occurredAt", i.occurredAt);
    return r.status();
}

ojson toJSON(const State& s) {
    return ObjectWriter()
        .omitEmpty("displayTrials", s.displayTrials)
        .field("quarantine", s.quarantine)
        .field("restarts", s.restarts)
        .field("commands", s.commands)
        .field("incidents", s.incidents)
        .field("maintenanceUntil", s.maintenanceUntil)
        .field("lastReboot", s.lastReboot)
        .field("rebootReason", s.rebootReason)
        .done();
}

Status fromJSON(const json& j, State& s) {
    ObjectReader r(j);
    r.field("displayTrials", s.displayTrials)
        .field("quarantine", s.quarantine)
        .field("restarts", s.restarts)
        .field("commands", s.commands)
        .field("incidents", s.incidents)
        .field("maintenanceUntil", s.maintenanceUntil)
        .field("lastReboot", s.lastReboot)
        .field("rebootReason", s.rebootReason);
    return r.status();
}


Status resumeRecovery(const std::string& root) {
    State s;
    auto st = readJSON(statePath(root), s);
    if (!st) {
        if (isNotFound(st.error())) return ok();
        return st;
    }
    // Only the exact mark is cleared. An ordinary maintenance end time stays, and the file is not
    // rewritten.
    if (s.maintenanceUntil != kManualQuitMark) return ok();
    s.maintenanceUntil = 0;
    return atomicJSON(statePath(root), s);
}

bool autostartEnabled(const std::string& root) {
    State s;
    auto st = readJSON(statePath(root), s);
    // A missing state file means no manual quit was recorded. After any other read error a quit
    // cannot be ruled out, so the automatic start is refused.
    if (!st && !isNotFound(st.error())) return false;
    if (st && s.maintenanceUntil == kManualQuitMark) return false;
    auto prefs = readJSONValue(startupPrefsPath(root));
    if (!prefs || !prefs->is_object()) return false;
    bool autoRun = false;
    ObjectReader r(*prefs);
    r.field("autoRun", autoRun);
    return r.status() && autoRun;
}

void appendIncident(State& s, Incident incident) {
    // Messages quote outside text (mpv's output, errors); what is kept is what gets reported.
    incident.message = validUTF8(incident.message);
    s.incidents.push_back(std::move(incident));
    // Erasing from the front drops the oldest: with 1001 entries exactly one goes.
    if (s.incidents.size() > kMaxIncidents)
        s.incidents.erase(s.incidents.begin(), s.incidents.begin() + long(s.incidents.size() - kMaxIncidents));
}

size_t recordRestart(State& s, const std::string& outputId, int64_t nowMs) {
    // Creates an empty list for an output not seen before, so its first restart returns 1.
    auto& times = s.restarts[outputId];
    std::vector<int64_t> kept;
    // An entry 599999 ms old stays and one 600000 ms old goes. A time later than nowMs, after the
    // clock was set back, gives a negative age and stays.
    for (int64_t t : times)
        if (nowMs - t < 600000) kept.push_back(t);
    kept.push_back(nowMs);
    times = std::move(kept);
    return times.size();
}

}  // namespace velkor
