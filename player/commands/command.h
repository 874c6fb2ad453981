// Remote commands as the backend delivers them, and the execution records the player keeps
// for them in the recovery state so each command runs at most once.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/json_record.h"

namespace velkor {

struct Payload {
    std::string adapterId;
    std::string outputId;
    std::string trialId;
    std::string mediaId;
    int64_t minutes = 0;
    std::string url;
    std::string sha256;
    std::string version;  // left out when empty
};

struct Command {
    std::string id;
    std::string action;
    Payload payload;
    int64_t expiresAt = 0;  // Unix ms; must not be started at or after it
};

// Execution states.
inline constexpr const char* kClaiming = "claiming";
inline constexpr const char* kStarted = "started";
inline constexpr const char* kSucceeded = "succeeded";
inline constexpr const char* kFailed = "failed";

struct Execution {
    std::string state;   // claiming, started, succeeded, failed
    std::string result;  // outcome text; "awaiting restart" for a restart or reboot in progress
    std::string action;
    bool reported = false;
    int64_t updatedAt = 0;
};

ojson toJSON(const Payload& p);
Status fromJSON(const json& j, Payload& p);
ojson toJSON(const Command& c);
Status fromJSON(const json& j, Command& c);
ojson toJSON(const Execution& e);
Status fromJSON(const json& j, Execution& e);

// At start: settles the executions an earlier process left unfinished. A restart or reboot
// awaiting the new process succeeded; anything cut off while claiming or running failed; an
// update whose id is not in `updatesInFlight` (the ids that data/update-pending.json and
// data/update-result.json name) was cut off while staging and failed; final states and
// updates in progress are left alone. No command is ever run again.
void restoreExecutions(std::map<std::string, Execution>& commands, const std::set<std::string>& updatesInFlight);

// The result of an update command whose player ended before it had staged the release.
inline constexpr const char* kUpdateInterrupted = "Interrupted while preparing the update; not applied";

}  // namespace velkor

#include <optional>

#include "base/channel.h"
#include "base/error.h"

namespace velkor {

// What every background step of a command hands back to the tick loop.
struct commandResult {
    Command command;
    std::optional<Error> err;                   // failure of the step
    bool claimed = false;                       // answer to a claim
    bool staged = false;                        // an update was staged; the player must exit
    std::map<std::string, int64_t> screenshots;  // output id -> upload time (Unix ms)
    std::string acknowledged;                   // command id, for the answer to a final-state report
    std::string message;                        // the action's own success text
};

// The process-wide queue of 32 command results, drained by the tick at its end.
Channel<commandResult>& commandResults();

}  // namespace velkor
