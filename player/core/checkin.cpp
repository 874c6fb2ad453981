/*
 * Turns the controller's live state into one JSON body, posts it and folds the answer back into
 * that state. The tick builds the body and hands a copy to a background task, which runs
 * runCheckIn without touching the controller. Its result returns through checkCh, and
 * takeCheckResult applies it on a later tick.
 */
#include "core/checkin.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/capabilities.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/system.h"
#include "content/backend_client.h"
#include "content/cache.h"
#include "core/controller.h"
#include "layout/browser.h"
#include "network/diagnostics.h"
#include "tv/cec.h"

namespace velkor {

std::chrono::seconds checkInInterval(const controller& c) {
    for (const auto& [id, trial] : c.state.displayTrials)
        if (trial.pending()) return std::chrono::seconds(5);
    return std::chrono::seconds(30);
}

namespace {

// The cached network report: null until the first background collection has ended.
ojson networkReport() {
    if (!kCapabilities.networkDiagnostics) return ojson(nullptr);
    auto report = networkDiagnostics();
    return report ? ojson(*report) : ojson(nullptr);
}

// The revision on screen everywhere: the active one once every output has confirmed it.
std::string appliedRevision(const controller& c) {
    // One output still on "A" while the active revision is "B" makes the result empty; with no
    // players at all, the active revision is returned.
    for (const auto& [id, p] : c.players)
        if (p.revision != c.active.revision) return "";
    return c.active.revision;
}

}  // namespace

ojson checkInBody(const controller& c) {
    ojson outputs = ojson::array();
    for (const auto& [id, p] : c.players) outputs.push_back(toJSON(p.report));
    ojson incidents = ojson::array();
    // At most the first 100 stored incidents go out; the rest move up as these are acknowledged,
    // so 250 need at least three successful check-ins.
    for (size_t i = 0; i < c.state.incidents.size() && i < 100; i++) incidents.push_back(toJSON(c.state.incidents[i]));
    ojson displays = c.displays.empty() ? ojson(nullptr) : encodeValue(c.displays);
    int64_t uptime = std::chrono::duration_cast<std::chrono::seconds>(now() - c.started).count();

    // Alphabetical key order.
    return ObjectWriter()
        .field("appliedRevision", appliedRevision(c))
        .field("canQuit", true)
        .field("cec", kCapabilities.cec ? cecDiagnostics(c.root) : CECReport{})
        .field("diskFree", diskFree(c.root))
        .field("displaySettingsVersion", int64_t(1))
        .field("displays", displays)
        .field("downloadState", c.download)
        .field("incidents", incidents)
        .field("layoutVersion", int64_t(kCapabilities.layoutPlayback && !compositionBrowser().empty() ? 9 : 0))
        .field("maintenanceUntil", c.state.maintenanceUntil)
        .field("networkDiagnostics", networkReport())
        .field("outputs", outputs)
        .field("performanceDiagnostics", int64_t(kCapabilities.performanceCapture ? 1 : 0))
        .field("platform", std::string("linux/amd64"))
        .field("playlistShuffle", int64_t(1))
        .field("uptime", uptime)
        .field("version", std::string(kVersion))
        .done();
}

checkResult runCheckIn(const Config& cfg, const ojson& body, const Context& parent) {
    checkResult r;
    json response;
    auto ctx = Context::withTimeout(parent, std::chrono::seconds(20));
    if (auto st = request(ctx, "POST", "/api/device/check-in", body, cfg, &response); !st) {
        r.err = st.error();
        return r;
    }
    // Decoding fills a separate record, so a failure returns only the error and no half-read
    // commands.
    checkResult decoded;
    if (auto st = decodeValue(response, decoded, "check-in"); !st) {
        r.err = st.error();
        return r;
    }
    return decoded;
}

void takeCheckResult(controller& c, checkResult r) {
    // Cleared before the error test: startCheckInIfDue starts nothing while this is set, so a
    // failed request would otherwise end all check-ins.
    c.checking = false;
    if (r.err) return;  // dropped silently: everything stays stored for the next check-in

    std::vector<Incident> kept;
    for (auto& i : c.state.incidents) {
        bool acked = false;
        for (const auto& id : r.Accepted)
            if (id == i.id) acked = true;
        // Incidents recorded while the request was under way are not in Accepted and stay for the
        // next one.
        if (!acked) kept.push_back(std::move(i));
    }
    c.state.incidents = std::move(kept);
    (void)c.persist();

    // With failedFor left empty, startSyncIfWanted would see a different revision and skip the
    // backoff. An empty answer keeps the earlier desired revision.
    if (!r.Desired.empty()) {
        // A sync that failed before any check-in named a revision failed for this one.
        if (c.syncFailed && c.failedFor.empty()) c.failedFor = r.Desired;
        c.desired = r.Desired;
    }
    // Asked again at each check-in until the revision is active; startSyncIfWanted still applies
    // the wait.
    if (!r.Desired.empty() && r.Desired != c.active.revision) c.wantSync = true;

    // Commands come last, so they run against the trimmed incidents and the new desired revision.
    for (const auto& cmd : r.Commands) c.execute(cmd);
}

}  // namespace velkor
