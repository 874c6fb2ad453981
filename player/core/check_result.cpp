/*
 * Reads three keys of the check-in answer into checkResult, leaving `err` as it was.
 */
#include "core/check_result.h"

namespace velkor {

Status fromJSON(const json& j, checkResult& r) {
    ObjectReader rd(j);
    rd.field("commands", r.Commands).field("acceptedIncidentIds", r.Accepted).field("desiredRevision", r.Desired);
    return rd.status();
}

}  // namespace velkor
