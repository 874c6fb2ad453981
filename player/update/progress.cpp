/*
 * Turns the update progress record into JSON and back, and throttles the writes made while a
 * release downloads. Each write goes through progressUpdate, which builds a whole new record
 * stamped with the current time.
 */
#include "update/progress.h"

#include "base/file_store.h"
#include "base/paths.h"

namespace velkor {

ojson toJSON(const updateProgress& p) {
    return ObjectWriter()
        .field("phase", p.Phase)
        .field("bytes", p.Bytes)
        .field("total", p.Total)
        .field("updatedAt", p.UpdatedAt)
        .field("finished", p.Finished)
        .done();
}

Status fromJSON(const json& j, updateProgress& p) {
    ObjectReader r(j);
    r.field("phase", p.Phase).field("bytes", p.Bytes).field("total", p.Total).field("updatedAt", p.UpdatedAt).field("finished", p.Finished);
    return r.status();
}

void progressUpdate(const std::string& root, std::string_view phase, int64_t bytes, int64_t total, bool finished) {
    updateProgress p{std::string(phase), bytes, total, unixMillis(now()), finished};
    (void)atomicJSON(updateProgressPath(root), p);
}

Result<updateProgress> readProgress(const std::string& root) {
    updateProgress p;
    if (auto st = readJSON(updateProgressPath(root), p); !st) return fail(st.error());
    return p;
}

void downloadProgress::write(std::string_view chunk) {
    bytes += static_cast<int64_t>(chunk.size());
    TimePoint t = now();
    // The first chunk writes at once, since last is still empty. Of chunks at 0, 100 and 260 ms,
    // the first and third write. A total of -1 never equals bytes, so then only the clock decides.
    if (last && t - *last < std::chrono::milliseconds(250) && bytes != total) return;
    last = t;
    progressUpdate(root, kPhaseDownloading, bytes, total);
}

}  // namespace velkor
