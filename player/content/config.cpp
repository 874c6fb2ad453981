/*
 * Converts a Config to and from a JSON object, using the same four keys in the same order both
 * ways.
 */
#include "content/config.h"

namespace velkor {

ojson toJSON(const Config& c) {
    return ObjectWriter().field("backend", c.backend).field("token", c.token).field("deviceId", c.deviceId).field("name", c.name).done();
}

Status fromJSON(const json& j, Config& c) {
    ObjectReader r(j);
    r.field("backend", c.backend).field("token", c.token).field("deviceId", c.deviceId).field("name", c.name);
    return r.status();
}

}  // namespace velkor
