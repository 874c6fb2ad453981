/*
 * Reads one health report key by key into a layoutHealth that already holds the previous values.
 * Keys are written as they are read, so a caller that must not keep half a report passes a copy,
 * as layoutServer::takeHealth does.
 */
#include "layout/health.h"

#include "base/json_record.h"

namespace velkor {

Status decodeHealth(std::string_view body, layoutHealth& h) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return fail("invalid JSON");
    if (!j.is_object()) {
        if (j.is_null()) return ok();
        return fail("not an object");
    }
    // A null flag counts as absent, unlike null errors, which clear the list.
    if (const json* v = findKey(j, "ready"); v && !v->is_null()) {
        if (!v->is_boolean()) return fail("ready");
        h.ready = v->get<bool>();
    }
    if (const json* v = findKey(j, "visible"); v && !v->is_null()) {
        if (!v->is_boolean()) return fail("visible");
        h.visible = v->get<bool>();
    }
    if (const json* v = findKey(j, "errors")) {
        if (v->is_null()) {
            h.errors.clear();
        } else {
            if (!v->is_array()) return fail("errors");
            // Gathered aside, so a non-string entry leaves the old list in place.
            std::vector<std::string> errors;
            for (const json& e : *v) {
                if (!e.is_string()) return fail("errors");
                errors.push_back(e.get<std::string>());
            }
            h.errors = std::move(errors);
        }
    }
    return ok();
}

}  // namespace velkor
