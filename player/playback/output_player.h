// The door of playback: outputPlayer, the playback of one output of the active manifest,
// owned by the tick. Each playlist output runs one mpv, fed item after item over its IPC
// socket and watched until it really plays; failures go to the failure policy. What playback
// needs from its owner comes through a playbackHost.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"
#include "base/tasks.h"
#include "content/config.h"
#include "content/manifest.h"
#include "layout/layout_server.h"
#include "playback/mpv_ipc.h"
#include "playback/playlist.h"
#include "playback/report.h"
#include "playback/screen_check.h"
#include "display/display_trials.h"
#include "display/displays.h"
#include "state/state.h"

namespace velkor {

// The tail of an mpv process's output: appends keep the last 8,192 bytes. Thread-safe.
class playbackLog {
public:
    void write(std::string_view bytes);
    // The last 1,000 bytes, trimmed of surrounding white space.
    std::string tail() const;

private:
    mutable std::mutex mu_;
    std::string text_;
};

struct outputPlayer {
    std::shared_ptr<layoutServer> layout;  // the layout server while a browser shows the output
    Output output;                // the manifest entry last loaded
    std::string revision;         // manifest revision confirmed on screen
    std::string pendingRevision;  // manifest revision of the last load
    std::string filePath;         // the file mpv was last given
    Display display;              // the display the running process was started on
    int screenIndex = 0;          // its position in the display list
    TimePoint shown{};            // when the current file first answered; zero until then
    std::shared_ptr<watchedProcess> process;  // the output's mpv or browser, or none
    playlistPlayer media;         // playlist, queues, asset, item, retried, fallback
    TimePoint started{};          // when the current file was loaded or the process started
    TimePoint progressed{};       // when the position last advanced
    TimePoint answered{};         // when the current file last answered a position query
    double position = -1;         // last position that counted as progress; -1 after a load
    bool software = false;        // the next load asks for software decoding
    TimePoint nextRetry{};        // no load or start before this time
    TimePoint fallbackSince{};    // when the neutral picture first failed; zero otherwise
    std::shared_ptr<playbackLog> logTail;  // captured output of the current mpv or browser
    bool maintenance = false;     // the hold flag in force at the last load
    TimePoint startupUntil{};     // end of the start-up hold
    // The first report of real playback (the first item after the hold, or a new page) is yet
    // to be checked in: it is, at once, when it comes.
    bool firstReportDue = true;
    std::vector<Asset> awaiting;  // not chosen only because their verification was pending
    mpvSession session;           // what the running mpv taught us about loadfile
    Report report;                // this output's entry in the check-in
    screenWatch screen;           // whether the screen shows what mpv plays

    // The mpv IPC socket while mpv runs; empty otherwise.
    std::string socket;
};

// What the output step and the failure policy borrow from their owner, the controller.
struct playbackHost {
    const std::string& root;
    const Config& config;              // backend and credentials, for the layout's widget data
    State& state;                      // recovery state: restarts, quarantine, reboot marks
    std::vector<Display>& displays;    // the current display list
    const Manifest& active;            // the manifest in force
    displayTrialHost trials;           // the resolution trials of the outputs' displays
    taskGroup& tasks;                  // where each mpv's waiter runs
    bool updating = false;             // an update is in progress: no reboot for a black screen
    std::function<Status()> persist;   // saves the recovery state
    std::function<void(const std::string& outputId, const std::string& severity, const std::string& message)> incident;
    std::function<bool(const Asset&)> assetReady;  // the cache file may be played now
    std::function<bool(const Asset&)> verificationPending;  // its file waits for a verification
    std::function<Status()> reboot;    // asks the machine to reboot
    std::function<void()> checkInSoon; // clears the last check-in time
    // A sentence naming a window of ours that is meant to be over the playback (the setup
    // window, the console), or empty; a screen that differs then raises nothing.
    std::function<std::string()> ownWindow;
};

// A new output's player: "Recovering" with an unknown decoder, its restarts counted from the
// recovery state, and the 4-second start-up hold from `now`.
outputPlayer newOutputPlayer(const Output& output, const State& state, TimePoint now);

// The output's display and its position in the list: the named one, or the only one when the
// manifest has just one output and there is one display. None: the output is disconnected.
std::optional<std::pair<Display, int>> displayFor(const std::vector<Display>& displays, size_t outputCount, const Output& output);

// One tick of one output: display, hold, watching the running mpv, loading the next item.
void stepOutput(playbackHost& host, outputPlayer& p, TimePoint now, const Output& output);

// A layout output's step, once its display is settled: starts the browser, restarts it when it
// ends, falls silent or never gets ready, and reports what its page says.
void stepLayout(playbackHost& host, outputPlayer& p, int screenIndex, TimePoint now, const Output& output,
                const Display& display);

// Starts the layout server and the kiosk browser of the output on the display.
Status startLayout(playbackHost& host, outputPlayer& p, TimePoint now, const Output& output, const Display& display);

// The screen watch of a playing media-player output: starts a check when one is due (about
// once a minute and soon after each new item), takes a finished one in, and reports
// "Degraded" with one warning incident while two or more checks in a row disagree. When the
// item is ending, a finished check is still taken in but none is started.
void watchScreen(playbackHost& host, outputPlayer& p, TimePoint now, bool itemEnding);

// Counts one restart of the output and sets when it may try again.
void outputRetry(State& state, outputPlayer& p, TimePoint now);

// One playback failure: retry, software decoding, quarantine, neutral-picture reboot.
void playbackFailed(playbackHost& host, outputPlayer& p, std::string message, TimePoint now);

// Ends the output's playback: its mpv or browser is killed (whole group) and forgotten, and a
// layout server is closed.
void stop(outputPlayer& p);

// Makes an output's player start afresh on the next tick: stops it and clears its retry time
// and its retry mark.
void restartOutput(outputPlayer& p);

// Whether the output's media-player process runs (the screenshot and identify actions talk
// only to those).
bool playerRunning(const outputPlayer& p);

// Makes sure data/neutral.png exists: app/splash.png copied over it when present, otherwise a
// 1280 x 720 dark grey picture written once.
Status neutralImage(const std::string& root);

// Keeps the screens on: xset "s off", "s noblank", "-dpms", at most once a minute.
void inhibitSleep(TimePoint now);

// The program started for each output; replaced only by tests (seams().mpvProgram).
std::string mpvProgram();

}  // namespace velkor
