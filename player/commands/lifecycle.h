// The command lifecycle: every command is recorded, claimed at the backend, performed at most
// once when the claim is confirmed in time, completed, and its final state reported until the
// backend acknowledges it. Every step is persisted first; background steps only send a
// commandResult into the shared queue. What the lifecycle needs from its owner comes through
// a commandHost, so this folder knows nothing of the owner or of the actions themselves.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/tasks.h"
#include "commands/command.h"
#include "content/config.h"

namespace velkor {

// The text the backend receives for a quit_application command (the stored result stays
// "Completed").
inline constexpr const char* kClosingText =
    "App closing. Open velkor on the device to reconnect and resume automatic recovery.";

struct commandHost {
    std::map<std::string, Execution>& executions;  // the recovery state's command records
    std::set<std::string>& reporting;              // ids whose final-state report is in flight
    const Config& cfg;
    taskGroup& tasks;                              // where claims and reports run
    std::function<Status()> persist;               // saves the recovery state
    std::function<void(const std::string& severity, const std::string& message)> incident;
    std::function<bool(const std::string& action)> known;  // the action exists in this player
    std::function<void(const Command&)> perform;            // runs a claimed command once
    std::function<bool()> ending;                           // the loop ends after this tick
    // A background result of a started command, before it completes: the owner takes what it
    // carries in. True when the owner has settled the command itself.
    std::function<bool(const commandResult&)> settle;
};

// POST /api/device/commands/<id> with {"state": state} (a claim) or, when `result` is given,
// {"state": state, "result": result} (a final-state report); 10-second deadline, through
// `request`. The response body is not read; any 2xx status is success.
Status sendCommandState(const Config& cfg, const std::string& commandId, const std::string& state,
                        const std::optional<std::string>& result, const Context& parent = Context());

// Takes one command of a check-in response: records and claims it when it is new, valid,
// unexpired and known.
void executeCommand(commandHost& host, const Command& command);

// Takes finished command results in (at most 32 per call) and reports final states; at the
// end of every tick.
void flushCommands(commandHost& host);

// Records the final state of a command (failed with `err`, else succeeded with `text`).
void completeCommand(commandHost& host, const std::optional<Error>& err, const std::string& text,
                     const Command& command);

}  // namespace velkor
