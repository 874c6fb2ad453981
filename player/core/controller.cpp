#include "core/controller.h"

#include "base/file_store.h"

#include <set>
#include "base/log.h"

#include <thread>
#include "commands/actions.h"
#include "display/display_trials.h"
#include "base/service.h"
#include "base/system.h"

namespace velkor {

controller newController(const std::string& root, const Config& cfg) {
    controller c;
    c.root = root;
    c.cfg = cfg;
    c.started = now();
    c.wantSync = true;
    c.rebootHook = requestReboot;
    return c;
}

Status controller::persist() { return atomicJSON(statePath(root), state); }

void controller::incident(const std::string& outputId, const std::string& severity, const std::string& message) {
    logLine(severity + " " + outputId + " " + message);
    appendIncident(state, Incident{randomID(), outputId, severity, message, nowMillis()});
    if (auto st = persist(); !st) logLine("Cannot persist incident: " + st.error().message);
    lastCheck = zeroTime;
}

bool controller::assetReady(const Asset& asset) {
    std::string path = cachePath(root, asset.id);
    auto stamp = statAsset(path);
    if (!stamp) {
        wantSync = true;
        return false;
    }
    if (auto it = verified.find(asset.id); it != verified.end() && it->second.stamp == *stamp) return !it->second.err;
    if (verifying) return false;
    verifying = true;
    std::thread([path, asset, before = *stamp, ch = verifyCh] { ch->send(verifyCachedAsset(path, asset, before)); }).detach();
    return false;
}

void controller::takeAssetCheck(assetCheck check) {
    verifying = false;
    bool bad = check.err.has_value();
    verified[check.id] = std::move(check);
    if (bad) {
        wantSync = true;
        incident("", "warning", "Cached media needs another download");
    }
}

void controller::takeSyncResult(syncResult r) {
    syncing = false;
    if (!r.warning.empty()) incident("", "warning", r.warning);
    if (r.err) {
        download = r.err->message;
        incident("", "warning", r.err->message);
        return;
    }
    if (!r.manifest) return;  // pending: the download state stays as it is
    if (r.manifest->revision == active.revision) {
        download = "Ready";
        return;
    }
    if (!active.revision.empty() && !storeManifest(previousManifestPath(root), active)) {
        download = "Cannot save fallback configuration";
        return;
    }
    if (!storeManifest(manifestPath(root), *r.manifest)) {
        download = "Cannot activate configuration";
        return;
    }
    previous = std::move(active);
    active = std::move(*r.manifest);
    download = "Ready";
    incident("", "info", "Complete content revision downloaded");
}

void controller::startSync() {
    wantSync = false;
    syncing = true;
    download = "Downloading content";
    lastCheck = zeroTime;
    std::set<std::string> keep;
    for (const auto& a : active.assets) keep.insert(a.id);
    for (const auto& a : previous.assets) keep.insert(a.id);
    for (const auto& [id, p] : players)
        if (!p.report.MediaID.empty()) keep.insert(p.report.MediaID);
    std::thread([cfg = cfg, r = root, keep = std::move(keep), ch = syncCh] { ch->send(runSync(cfg, r, keep)); }).detach();
}

void controller::tick() {
    // The remaining duties join here in their order as their subsystems arrive: update
    // settling and command results.
    const TimePoint tickNow = now();

    // Verification result.
    if (auto check = verifyCh->tryReceive()) takeAssetCheck(std::move(*check));

    inhibitSleep(tickNow);

    // Display poll: first tick, clock set back, or 5 minutes passed.
    if (displayPollDue("linux", lastDisplayPoll, tickNow)) {
        lastDisplayPoll = tickNow;
        auto found = displayOps().query();  // replaceable in tests
        if (found) {
            displays = std::move(*found);
        } else {
            displays.clear();
            lastDisplayPoll = zeroTime;  // query again on the next tick
        }
    }

    displayTrialHost host{state.displayTrials, displays, [this] { return persist(); }, [this] { lastCheck = zeroTime; }};
    restoreExpiredDisplays(host, tickNow);

    // Sync result, then the check-in result.
    if (auto r = syncCh->tryReceive()) takeSyncResult(std::move(*r));
    if (auto r = checkCh->tryReceive()) takeCheckResult(*this, std::move(*r));

    // Sync start.
    if (wantSync && !syncing) startSync();

    // Outputs, in manifest order; a new output starts with a 4-second hold.
    std::set<std::string> present;
    for (const auto& output : active.outputs) {
        present.insert(output.id);
        auto it = players.find(output.id);
        if (it == players.end()) {
            outputPlayer p;
            p.output = output;
            p.startupUntil = tickNow + std::chrono::seconds(4);
            p.report.ID = output.id;
            p.report.State = "Recovering";
            p.report.Decoder = "unknown";
            auto r = state.restarts.find(output.id);
            p.report.Restarts = r == state.restarts.end() ? 0 : int64_t(r->second.size());
            it = players.emplace(output.id, std::move(p)).first;
        }
        stepOutput(it->second, tickNow, output);
    }
    // Retire players whose output left the manifest.
    for (auto it = players.begin(); it != players.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        stop(it->second);
        it = players.erase(it);
    }

    // Liveness for the supervisor and the service manager's watchdog, on every tick.
    heartbeat(root, state.maintenanceUntil);

    // Check-in start: at most one runs; the task gets copies and hands back one result.
    if (!checking && tickNow - lastCheck >= checkInInterval(*this)) {
        checking = true;
        lastCheck = tickNow;
        std::thread([cfg = cfg, body = checkInBody(*this), ch = checkCh] { ch->send(runCheckIn(cfg, body)); }).detach();
    }

    flushCommands();
}

void controller::stopAll() {
    for (auto& [id, p] : players) stop(p);
}

}  // namespace velkor
