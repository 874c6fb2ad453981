/*
 * Turns one display request into JSON and back and decides whether it can be used;
 * applyDisplayMode refuses a mode that fails validDisplaySettings.
 */
#include "display/display_settings.h"

namespace velkor {

// displaySettingKey hashes this text to recognise a request. Changing the keys, their order or
// what is left out gives the same request another key, and configureDisplay would then roll back a
// confirmed trial.
ojson toJSON(const DisplaySettings& s) {
    return ObjectWriter()
        .omitEmpty("follow", s.follow)
        .field("kind", s.kind)
        .omitEmpty("width", s.width)
        .omitEmpty("height", s.height)
        .omitEmpty("x", s.x)
        .omitEmpty("y", s.y)
        .omitEmpty("refresh", s.refresh)
        .done();
}

Status fromJSON(const json& j, DisplaySettings& s) {
    ObjectReader r(j);
    r.field("follow", s.follow)
        .field("kind", s.kind)
        .field("width", s.width)
        .field("height", s.height)
        .field("x", s.x)
        .field("y", s.y)
        .field("refresh", s.refresh);
    return r.status();
}

namespace {

constexpr int64_t minSide = 16;
constexpr int64_t maxSide = 8192;
constexpr int64_t maxExtent = 16384;

bool sidesValid(const DisplaySettings& s) {
    return s.width >= minSide && s.width <= maxSide && s.height >= minSide && s.height <= maxSide;
}

}  // namespace

bool validDisplaySettings(const DisplaySettings& s) {
    if (s.kind.empty() || s.kind == "auto") return true;
    if (s.kind == "mode") return sidesValid(s) && s.refresh >= 24 && s.refresh <= 120;
    if (s.kind == "region") {
        // The sides go first because the limits below depend on them: a width of 1920 allows x up
        // to 16384 - 1920 = 14464.
        if (!sidesValid(s)) return false;
        // Written as differences: width and height are bounded by now, while x and y may be any
        // 64-bit value, so a sum could overflow.
        return s.x >= 0 && s.y >= 0 && s.x <= maxExtent - s.width && s.y <= maxExtent - s.height;
    }
    return false;
}

}  // namespace velkor
