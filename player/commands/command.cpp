/*
 * Converts command payloads, commands and execution records to and from JSON, settles records left
 * over from an earlier process, and owns the queue that carries background results. The writer and
 * reader of each type must use the same keys, or a saved record loses a value on reload.
 * restoreExecutions changes only the map in memory, so saving it is up to the caller.
 */
#include "commands/command.h"

namespace velkor {

ojson toJSON(const Payload& p) {
    return ObjectWriter()
        .field("adapterId", p.adapterId)
        .field("outputId", p.outputId)
        .field("trialId", p.trialId)
        .field("mediaId", p.mediaId)
        .field("minutes", p.minutes)
        .field("url", p.url)
        .field("sha256", p.sha256)
        .omitEmpty("version", p.version)
        .done();
}

Status fromJSON(const json& j, Payload& p) {
    ObjectReader r(j);
    r.field("adapterId", p.adapterId)
        .field("outputId", p.outputId)
        .field("trialId", p.trialId)
        .field("mediaId", p.mediaId)
        .field("minutes", p.minutes)
        .field("url", p.url)
        .field("sha256", p.sha256)
        .field("version", p.version);
    return r.status();
}

ojson toJSON(const Command& c) {
    return ObjectWriter().field("id", c.id).field("action", c.action).field("payload", c.payload).field("expiresAt", c.expiresAt).done();
}

Status fromJSON(const json& j, Command& c) {
    ObjectReader r(j);
    r.field("id", c.id).field("action", c.action).field("payload", c.payload).field("expiresAt", c.expiresAt);
    return r.status();
}

ojson toJSON(const Execution& e) {
    return ObjectWriter()
        .field("state", e.state)
        .field("result", e.result)
        .field("action", e.action)
        .field("reported", e.reported)
        .field("updatedAt", e.updatedAt)
        .done();
}

Status fromJSON(const json& j, Execution& e) {
    ObjectReader r(j);
    r.field("state", e.state).field("result", e.result).field("action", e.action).field("reported", e.reported).field("updatedAt", e.updatedAt);
    return r.status();
}

void restoreExecutions(std::map<std::string, Execution>& commands, const std::set<std::string>& updatesInFlight) {
    for (auto& [id, e] : commands) {
        // An update whose id is in the set fails this test and both tests below, so its record
        // stays started. One still claiming is not caught here but by the last branch, whether or
        // not its id is in the set.
        if (e.state == kStarted && e.action == "update_application" && !updatesInFlight.contains(id)) {
            e.state = kFailed;
            e.result = kUpdateInterrupted;
            e.reported = false;
            continue;
        }
        // Must come before the general branch, which would also match this record and turn a
        // completed restart into a failure. The "awaiting restart" text is what tells the two
        // apart: a reboot that is started without it counts as interrupted.
        if (e.state == kStarted && e.result == "awaiting restart" && (e.action == "restart_application" || e.action == "reboot")) {
            e.state = kSucceeded;
            e.result = "Controller started in a new session";
            e.reported = false;
        } else if (e.state == kClaiming || (e.state == kStarted && e.action != "update_application")) {
            e.state = kFailed;
            e.result = "Interrupted; not replayed";
            // Marks the new outcome as not yet sent, as in the other branches; updatedAt keeps its
            // old value.
            e.reported = false;
        }
    }
}

}  // namespace velkor

namespace velkor {

Channel<commandResult>& commandResults() {
    // Never destroyed: claim and report threads may still send while the process exits.
    static auto* queue = new Channel<commandResult>(32);
    return *queue;
}

}  // namespace velkor
