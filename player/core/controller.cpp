#include "core/controller.h"

#include <malloc.h>

#include <algorithm>
#include <random>
#include <set>

#include "base/bell.h"
#include "base/file_store.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/service.h"
#include "base/system.h"
#include "core/own_windows.h"
#include "display/display_trials.h"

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

displayTrialHost controller::trialHost() {
    return displayTrialHost{state.displayTrials, displays, [this] { return persist(); }, [this] { lastCheck = zeroTime; }};
}

playbackHost controller::playbackDoor() {
    return playbackHost{
        .root = root,
        .config = cfg,
        .state = state,
        .displays = displays,
        .active = active,
        .trials = trialHost(),
        .tasks = *tasks,
        .updating = updating,
        .persist = [this] { return persist(); },
        .incident = [this](const std::string& outputId, const std::string& severity, const std::string& message) {
            incident(outputId, severity, message);
        },
        .assetReady = [this](const Asset& a) { return assetReady(a); },
        .verificationPending = [this](const Asset& a) { return verificationPending(a); },
        .reboot = [this] { return rebootHook ? rebootHook() : ok(); },
        .checkInSoon = [this] { lastCheck = zeroTime; },
        .ownWindow = [this] { return ownWindowOverPlayback(root); },
    };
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
    tasks->start([path, asset, before = *stamp, ch = verifyCh](const Context&) {
        ch->send(verifyCachedAsset(path, asset, before));
        tickBell().ring();
    });
    return false;
}

bool controller::verificationPending(const Asset& asset) {
    auto stamp = statAsset(cachePath(root, asset.id));
    if (!stamp) return false;
    auto it = verified.find(asset.id);
    return it == verified.end() || !(it->second.stamp == *stamp);
}

void controller::verifyAhead(TimePoint at) {
    auto order = verificationOrder(active, at);
    verifyQueue.assign(order.begin(), order.end());
}

void controller::verifyNextQueued() {
    while (!verifying && !verifyQueue.empty()) {
        Asset next = std::move(verifyQueue.front());
        verifyQueue.pop_front();
        if (state.quarantine.contains(next.id) || !verificationPending(next)) continue;
        (void)assetReady(next);  // starts its verification
    }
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

namespace {

constexpr std::chrono::seconds kFirstSyncWait{30};
constexpr std::chrono::seconds kLongestSyncWait{600};

// The wait times a random factor in [0.75, 1.25], so players that failed together spread out.
std::chrono::milliseconds spread(std::chrono::seconds wait) {
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_real_distribution<double> factor(0.75, 1.25);
    return std::chrono::milliseconds(int64_t(double(wait.count()) * 1000.0 * factor(gen)));
}

}  // namespace

void controller::syncAtOnce() {
    wantSync = true;
    syncRetryAt = zeroTime;
}

void controller::takeSyncResult(syncResult r) {
    syncing = false;
    // A sync's manifests, hashes and buffers are freed by now: hand the heap's free tail back.
    malloc_trim(0);
    for (auto& check : r.verified) verified[check.id] = std::move(check);
    if (!r.warning.empty()) incident("", "warning", r.warning);
    if (r.err) {
        download = r.err->message;
        // A sync started before any check-in named a revision counts for the one named since.
        const std::string target = syncingFor.empty() ? desired : syncingFor;
        const bool again = syncFailed && failedFor == target;
        syncFailed = true;
        failedFor = target;
        syncBackoff = again ? std::min(syncBackoff * 2, kLongestSyncWait) : kFirstSyncWait;
        syncRetryAt = now() + spread(syncBackoff);
        incident("", "warning", r.err->message);
        return;
    }
    syncFailed = false;
    failedFor.clear();
    syncBackoff = std::chrono::seconds(0);
    syncRetryAt = zeroTime;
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
    syncingFor = desired;
    // After a failure its text stays until this sync has a result of its own.
    if (!syncFailed) download = "Downloading content";
    lastCheck = zeroTime;
    std::set<std::string> keep;
    for (const auto& a : active.assets) keep.insert(a.id);
    for (const auto& a : previous.assets) keep.insert(a.id);
    for (const auto& [id, p] : players)
        if (!p.report.MediaID.empty()) keep.insert(p.report.MediaID);
    tasks->start([cfg = cfg, r = root, keep = std::move(keep), ch = syncCh](const Context& ctx) {
        ch->send(runSync(cfg, r, keep, ctx));
        tickBell().ring();
    });
}

// The tick, one call per duty, in their fixed order.
void controller::tick() {
    const TimePoint tickNow = now();
    takeVerification();
    inhibitSleep(tickNow);
    pollDisplays(tickNow);
    restoreTrials(tickNow);
    takeResults();
    startSyncIfWanted(tickNow);
    stepOutputs(tickNow);
    beat();
    finishUpdate();
    startCheckInIfDue(tickNow);
    flushCommands();
}

// A finished verification of a cached file.
void controller::takeVerification() {
    if (auto check = verifyCh->tryReceive()) takeAssetCheck(std::move(*check));
    verifyNextQueued();
}

// Display poll: first tick, clock set back, or 5 minutes passed; every 10 seconds while an
// output of the manifest has no display, so a monitor plugged back in lights up soon.
void controller::pollDisplays(TimePoint tickNow) {
    auto missing = [&] {
        for (const auto& output : active.outputs)
            if (!displayFor(displays, active.outputs.size(), output)) return true;
        return false;
    };
    if (!displayPollDue("linux", lastDisplayPoll, tickNow) &&
        !(tickNow - lastDisplayPoll >= displayMissingPollInterval && missing()))
        return;
    lastDisplayPoll = tickNow;
    auto found = displayOps().query();  // replaceable in tests
    if (found) {
        displays = std::move(*found);
    } else {
        displays.clear();
        lastDisplayPoll = zeroTime;  // query again on the next tick
    }
}

// Resolution trials that failed or were not confirmed in time get their old mode back.
void controller::restoreTrials(TimePoint tickNow) {
    auto host = trialHost();
    restoreExpiredDisplays(host, tickNow);
}

// The sync result, then the check-in result.
void controller::takeResults() {
    if (auto r = syncCh->tryReceive()) takeSyncResult(std::move(*r));
    if (auto r = checkCh->tryReceive()) takeCheckResult(*this, std::move(*r));
}

// A sync for the revision that failed last waits out its backoff; any other starts at once.
void controller::startSyncIfWanted(TimePoint tickNow) {
    if (!wantSync || syncing) return;
    if (syncFailed && desired == failedFor && tickNow < syncRetryAt) return;
    startSync();
}

// Outputs, in manifest order; a new output starts with its start-up hold. Players whose
// output left the manifest are retired.
void controller::stepOutputs(TimePoint tickNow) {
    auto host = playbackDoor();
    std::set<std::string> present;
    for (const auto& output : active.outputs) {
        present.insert(output.id);
        auto it = players.find(output.id);
        if (it == players.end()) {
            it = players.emplace(output.id, newOutputPlayer(output, state, tickNow)).first;
            // The first item loads on a tick right at the end of the hold, not on the next beat.
            tasks->start([wait = it->second.startupUntil - tickNow](const Context& ctx) {
                if (ctx.sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(wait))) tickBell().ring();
            });
        }
        stepOutput(host, it->second, tickNow, output);
    }
    for (auto it = players.begin(); it != players.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        stop(it->second);
        it = players.erase(it);
    }
}

// Liveness for the supervisor and the service manager's watchdog, on every tick.
void controller::beat() { heartbeat(root, state.maintenanceUntil); }

// Check-in start: at most one runs; the task gets copies and hands back one result.
void controller::startCheckInIfDue(TimePoint tickNow) {
    if (checking || tickNow - lastCheck < checkInInterval(*this)) return;
    checking = true;
    lastCheck = tickNow;
    tasks->start([cfg = cfg, body = checkInBody(*this), ch = checkCh](const Context& ctx) { ch->send(runCheckIn(cfg, body, ctx)); });
}

void controller::stopAll() {
    for (auto& [id, p] : players) stop(p);
}

}  // namespace velkor
