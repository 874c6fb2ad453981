#include "playback/report.h"

namespace velkor {

ojson toJSON(const Report& r) {
    ObjectWriter w;
    if (!r.Performance.empty()) {
        // Sent as captured: the capture's own JSON, not a re-encoding of our reading of it.
        auto raw = ojson::parse(r.Performance, nullptr, false);
        if (!raw.is_discarded()) w.field("performance", raw);
    }
    return w.field("display", r.Display)
        .field("id", r.ID)
        .field("state", r.State)
        .field("mediaId", r.MediaID)
        .field("progress", r.Progress)
        .field("duration", r.Duration)
        .field("decoder", r.Decoder)
        .field("restarts", r.Restarts)
        .field("message", r.Message)
        .omitEmpty("screenshotAt", r.ScreenshotAt)
        .done();
}

}  // namespace velkor
