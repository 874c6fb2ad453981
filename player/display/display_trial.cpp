/*
 * Converts a trial to and from the JSON of the recovery state, so that a rollback can still be
 * carried out after a restart.
 */
#include "display/display_trial.h"

namespace velkor {

ojson toJSON(const DisplayTrial& t) {
    return ObjectWriter()
        .field("Key", t.Key)
        .field("ID", t.ID)
        .field("DisplayID", t.DisplayID)
        .field("Previous", t.Previous)
        .field("Deadline", t.Deadline)
        .field("Confirmed", t.Confirmed)
        .field("Failed", t.Failed)
        .field("Restored", t.Restored)
        .field("Message", t.Message)
        .done();
}

// Keep the keys in step with those written above: restoring needs Previous, and expiry needs
// Deadline and the flags.
Status fromJSON(const json& j, DisplayTrial& t) {
    ObjectReader r(j);
    r.field("Key", t.Key)
        .field("ID", t.ID)
        .field("DisplayID", t.DisplayID)
        .field("Previous", t.Previous)
        .field("Deadline", t.Deadline)
        .field("Confirmed", t.Confirmed)
        .field("Failed", t.Failed)
        .field("Restored", t.Restored)
        .field("Message", t.Message);
    return r.status();
}

}  // namespace velkor
