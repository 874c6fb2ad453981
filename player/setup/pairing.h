// Screen-code pairing: a player with a backend but no credentials asks for a pairing code,
// shows it full-screen on every display, and waits until the code is approved on the
// dashboard, which hands over the player's device id and token.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/tool_paths.h"
#include "content/config.h"

namespace velkor {

// What pairing does around its backend calls. The defaults are the production values; tests
// shorten the poll interval, drive the clock and run a stand-in for mpv.
struct pairingOptions {
    // Writes data/neutral.png under the root, the picture the pairing windows show. Required:
    // start-up passes the output players' neutralImage.
    std::function<Status(const std::string& root)> neutralImage;
    std::string mpvPath = tools::mpv;
    std::chrono::milliseconds pollInterval{5000};
    // Decides expiry; the heartbeat keeps the process-wide clock.
    std::function<TimePoint()> clock = &velkor::now;
    // How long the screens say why the pairing request failed before pair returns.
    std::chrono::milliseconds failureHold{30000};
    // A stop request (SIGTERM): ends the wait for approval and the failure hold at once.
    Context stop;
};

// Pairs the player: on success config.deviceId and config.token are filled in (the caller
// saves data/config.json). Every pairing window is closed on return, whatever the outcome.
// When the pairing request fails (or its answer is no pairing code), data/pairing-failure.json
// records it and every screen says why for options.failureHold before the error is returned;
// the file is removed once a code is had.
// Errors: the pairing request's error, the neutral picture's or the display list's error, a
// window's start error, "server returned an invalid pairing code", "server returned invalid
// player credentials", "pairing expired; start the player again", "pairing stopped".
Status pair(const std::string& root, Config& config, const pairingOptions& options);

// data/pairing-failure.json: the origin tried, the error as logged, and when (UTC, RFC 3339).
struct pairingFailure {
    std::string backend;
    std::string error;
    std::string at;
};
ojson toJSON(const pairingFailure& f);

// The failed pairing request as a sentence for the person at the screen, naming the origin:
// "Cannot reach the dashboard at <origin>: its name was not found", and the like.
std::string pairingFailureSentence(const std::string& backend, const std::string& error);

// The backend's answer to a pairing poll, the same for screen-code and native-setup pairing.
struct pairingPoll {
    std::string state;
    std::string deviceId;
    std::string token;
};
Status fromJSON(const json& j, pairingPoll& a);

}  // namespace velkor
