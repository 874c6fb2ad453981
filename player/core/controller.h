// The controller: the player's single owner of live state. Start-up builds one and calls
// tick() every 2 seconds; only the tick (and what it calls) changes it. Background tasks get
// copies of what they need and hand one result back through a one-slot queue.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/system.h"
#include "base/tasks.h"
#include "base/version.h"
#include "commands/command.h"
#include "commands/lifecycle.h"
#include "content/cache.h"
#include "content/config.h"
#include "content/sync.h"
#include "content/manifest.h"
#include "core/checkin.h"
#include "playback/output_player.h"
#include "state/state.h"
#include "display/display_trials.h"
#include "display/displays.h"

namespace velkor {

struct controller {
    std::string root;   // installation root
    Config cfg;         // configuration as loaded at start
    State state;        // recovery state, saved as data/state.json
    TimePoint started;  // when this controller was built (uptime)
    std::string download;  // download state reported at check-in
    Manifest active;       // the manifest in force (empty record when none)
    Manifest previous;     // the manifest in force before `active`
    std::map<std::string, outputPlayer> players;  // one per output of `active`
    std::vector<Display> displays;                // last successful display query

    // One-slot queues the background tasks hand their single result back through. Shared so a
    // task that outlives a tick never writes into freed memory.
    std::shared_ptr<Channel<checkResult>> checkCh = std::make_shared<Channel<checkResult>>(1);
    std::shared_ptr<Channel<syncResult>> syncCh = std::make_shared<Channel<syncResult>>(1);
    std::shared_ptr<Channel<assetCheck>> verifyCh = std::make_shared<Channel<assetCheck>>(1);

    std::map<std::string, assetCheck> verified;  // latest verification of each cached file
    bool verifying = false;                       // a verification task runs
    std::deque<Asset> verifyQueue;                // verified ahead of need, one after another

    bool syncing = false;   // a sync task runs
    bool updating = false;  // an application update command is in progress
    bool checking = false;  // a check-in task runs
    bool wantSync = true;   // a content sync has been asked for

    // After a failed sync, syncs for the same desired revision wait (30 s doubling to 10 min,
    // spread at random) so a backend that keeps refusing is not asked on every tick.
    std::string desired;                      // the desired revision of the last check-in
    std::string syncingFor;                   // the desired revision when the running sync began
    std::string failedFor;                    // the desired revision the last sync failed for
    bool syncFailed = false;                  // the last sync failed; its text stays reported
    std::chrono::seconds syncBackoff{0};      // the current wait; zero after a success
    TimePoint syncRetryAt = zeroTime;         // no sync for failedFor before this time
    bool exit = false;      // the tick loop ends after this tick

    TimePoint lastCheck = zeroTime;        // last check-in start; zero: due at once
    TimePoint lastDisplayPoll = zeroTime;  // last display query; zero: due at once

    // Writes the recovery state to data/state.json.
    Status persist();

    // Records one incident: logged, kept (newest 1,000), persisted, and a check-in made soon.
    void incident(const std::string& outputId, const std::string& severity, const std::string& message);

    // One pass over the periodic duties, in their fixed order.
    void tick();
    // Stops every output player (shutdown).
    void stopAll();

    // Whether the asset's cache file may be played now. Missing: asks for a sync. Unverified
    // in its current state: starts a background verification (one at a time) and says no.
    bool assetReady(const Asset& asset);

    // Takes a finished verification in; a bad file asks for a new download.
    void takeAssetCheck(assetCheck check);

    // Queues every asset of the active manifest for verification in the order the outputs
    // will need them (at start, so the first items are ready when the start-up hold ends).
    void verifyAhead(TimePoint now);
    // Starts the next queued verification when none runs.
    void verifyNextQueued();
    // The asset's file is there but its current state has not been verified yet.
    bool verificationPending(const Asset& asset);

    // Sync duties of the tick: the result rule and the start rule.
    void takeSyncResult(syncResult r);
    void startSync();
    // A sync is wanted now, whatever the wait after a failure (a command, another revision).
    void syncAtOnce();

    // Asks the machine to reboot; replaceable so tests never reboot anything.
    std::function<Status()> rebootHook = requestReboot;

    // Background tasks (verification, sync, check-in, command steps, each mpv's waiter); the
    // controller's end joins them.
    std::unique_ptr<taskGroup> tasks = std::make_unique<taskGroup>();

    // What the subsystems borrow from the controller, built where they are used.
    displayTrialHost trialHost();
    playbackHost playbackDoor();
    commandHost commandDoor();

    // Command lifecycle (commands/lifecycle.h) and actions (core/actions.h): record, claim,
    // perform once, report until acknowledged.
    std::set<std::string> reporting;  // command ids whose final-state report is in flight

    // Takes one command of a check-in response.
    void execute(const Command& command);
    // Takes finished command results in and reports final states; at the end of every tick.
    void flushCommands();
    // Records the final state of a command (failed with `err`, else succeeded with `text`).
    void completeMessage(const std::optional<Error>& err, const std::string& text, const Command& command);
    // Executes one claimed command through the action table.
    void perform(const Command& command);
    // What a background result of a started command carries (screenshot stamps, a staged
    // update); true when that settled the command.
    bool settleCommand(const commandResult& r);
    // Pauses automatic recovery (manual-quit mark), stops playback and asks the loop to end.
    Status quit();

    // Before the first tick: asks the backend for a newer release (30 seconds at most) and
    // stages it; true, with `exit` set, when the player must end for the supervisor to swap
    // it in.
    bool startupUpdate(const Context& ctx);
    // On every tick after the heartbeat: takes data/update-result.json of a finished swap in,
    // completing its command (or recording the start-up update's incident).
    void finishUpdate();

    // The duties of the tick, in their order.
    void takeVerification();
    void pollDisplays(TimePoint now);
    void restoreTrials(TimePoint now);
    void takeResults();
    void startSyncIfWanted(TimePoint now);
    void stepOutputs(TimePoint now);
    void beat();
    void startCheckInIfDue(TimePoint now);
};

// A new controller as start-up builds it: wantSync set, check-in and display poll due.
controller newController(const std::string& root, const Config& cfg);

}  // namespace velkor
