// Native-setup pairing: the setup application starts the player with -pair-connect (or
// -repair-connect), the player asks for a pairing code, publishes it in data/pairing.json for
// the setup screen, waits for approval on the dashboard and saves the credentials. Unlike
// screen-code pairing, an unfinished attempt is kept, so the code the person already sees
// stays valid when the setup is started again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/paths.h"

// The hosted dashboard, used when neither -backend nor a saved configuration names one.
// A build for another deployment sets it with -DVELKOR_DEFAULT_BACKEND='"https://…"'.
#ifndef VELKOR_DEFAULT_BACKEND
#define VELKOR_DEFAULT_BACKEND "https://dashboard.velkor.io"
#endif

namespace velkor {

inline constexpr const char* kDefaultBackend = VELKOR_DEFAULT_BACKEND;

// What the setup screen shows: backend, code and expiresAt, never the secret.
inline std::string pairingCodePath(const std::string& root) { return dataDir(root) + "/pairing.json"; }
// The attempt with its secret, for the next run to take up again.
inline std::string pairingSecretPath(const std::string& root) { return dataDir(root) + "/pairing-secret.json"; }

struct PendingPair {
    std::string Backend;    // origin the attempt was opened at
    std::string ID;         // pairing id from the backend
    std::string Code;       // the 5-character code the person types on the dashboard
    std::string Secret;     // 64 lowercase hex digits; proves the poller opened the attempt
    int64_t ExpiresAt = 0;  // Unix milliseconds
};
ojson toJSON(const PendingPair& p);
Status fromJSON(const json& j, PendingPair& p);

// The production values; tests drive the clock and record the waits instead of sleeping.
struct pairSetupOptions {
    std::function<int64_t()> clock = &nowMillis;  // wall clock, Unix milliseconds
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    std::chrono::milliseconds pollInterval{5000};
};

// Pairs the player through the setup screen and writes data/config.json. `backend` and `name`
// are -backend and -name (either may be empty); `repair` replaces existing credentials and
// drops the recovery history of the old registration (commands, incidents, maintenance time).
// Without `repair` an already paired player returns at once. Errors:
//   "saved player settings cannot be read", validateBackend's error,
//   "player name must be at most 120 characters", "saved pairing attempt cannot be read",
//   "cannot reach velkor; check the network and retry: <reason>",
//   "server returned an invalid pairing code", "code expired; request a new code",
//   "server returned invalid player credentials", "saved recovery state cannot be read: <reason>",
//   and the file store's errors when a file cannot be written.
Status pairSetup(const std::string& root, const std::string& backend, const std::string& name, bool repair,
                 const pairSetupOptions& options = {});

}  // namespace velkor
