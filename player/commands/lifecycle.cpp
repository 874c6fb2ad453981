#include "commands/lifecycle.h"

#include <chrono>

#include "base/clock.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/task_send.h"
#include "content/backend_client.h"

namespace velkor {

namespace {

constexpr size_t kMaxResultsPerFlush = 32;          // results taken per call
constexpr size_t kKeptExecutions = 1000;            // housekeeping starts above this many records
constexpr int64_t kExecutionMaxAge = 604800000;     // 7 days, in milliseconds

// One answer of a background step, taken in by the first phase of flushCommands. False when
// the loop is to end now (the rest waits for a call that does not come).
bool takeResult(commandHost& host, commandResult& r) {
    const Command& cmd = r.command;

    if (!r.acknowledged.empty()) {
        host.reporting.erase(r.acknowledged);
        if (r.err) return true;  // sent again by a later call
        if (auto it = host.executions.find(r.acknowledged); it != host.executions.end()) {
            it->second.reported = true;
            (void)host.persist();
        }
        return true;
    }

    if (r.claimed) {
        auto it = host.executions.find(cmd.id);
        // Only a claim this process made has a "claiming" record.
        if (it == host.executions.end() || it->second.state != kClaiming) return true;
        if (r.err) {
            logLine("Command " + cmd.id + " claim failed: " + r.err->message);
            completeCommand(host, Error{"command claim could not be confirmed; not executed"}, "", cmd);
            return true;
        }
        if (nowMillis() >= cmd.expiresAt) {
            completeCommand(host, Error{"command expired before execution"}, "", cmd);
            return true;
        }
        it->second.state = kStarted;
        if (auto st = host.persist(); !st) {
            logLine("Command " + cmd.id + " not performed: " + st.error().message);
            return true;
        }
        host.perform(cmd);
        return !host.ending();
    }

    // Every other answer belongs to a command performed in the background.
    auto it = host.executions.find(cmd.id);
    if (it == host.executions.end() || it->second.state != kStarted) return true;
    if (host.settle(r)) return true;
    if (r.err) completeCommand(host, r.err, "", cmd);
    else completeCommand(host, std::nullopt, r.message.empty() ? "Completed" : r.message, cmd);
    return true;
}

}  // namespace

Status sendCommandState(const Config& cfg, const std::string& commandId, const std::string& state,
                        const std::optional<std::string>& result, const Context& parent) {
    ObjectWriter body;
    body.field("state", state);
    if (result) body.field("result", *result);
    auto ctx = Context::withTimeout(parent, std::chrono::seconds(10));
    return request(ctx, "POST", "/api/device/commands/" + commandId, body.done(), cfg, nullptr);
}

void executeCommand(commandHost& host, const Command& command) {
    // Once recorded, a command is never taken up again, whatever its state.
    if (host.executions.contains(command.id)) return;
    if (!validID(command.id)) return;
    const int64_t nowMs = nowMillis();
    if (nowMs >= command.expiresAt) return;
    if (!host.known(command.action)) return;

    host.executions[command.id] = Execution{kClaiming, "", command.action, false, nowMs};
    if (auto st = host.persist(); !st) {
        // The record stays in memory (so a repeated delivery is ignored) but nothing is claimed.
        logLine("Command " + command.id + " not claimed: " + st.error().message);
        return;
    }

    host.tasks.start([cfg = host.cfg, command](const Context& ctx) {
        commandResult r;
        r.command = command;
        r.claimed = true;
        if (auto st = sendCommandState(cfg, command.id, kStarted, std::nullopt, ctx); !st) r.err = st.error();
        (void)sendFromTask(commandResults(), std::move(r), ctx);
    });
}

void flushCommands(commandHost& host) {
    // First phase: take in what the background steps have finished.
    for (size_t taken = 0; taken < kMaxResultsPerFlush; taken++) {
        auto next = commandResults().tryReceive();
        if (!next) break;
        if (!takeResult(host, *next)) return;
    }

    // Second phase: housekeeping and reports, over every record.
    const int64_t nowMs = nowMillis();
    for (auto it = host.executions.begin(); it != host.executions.end();) {
        const std::string& id = it->first;
        Execution& e = it->second;
        if (host.executions.size() > kKeptExecutions && e.reported && e.updatedAt < nowMs - kExecutionMaxAge) {
            it = host.executions.erase(it);  // reaches data/state.json with the next persist
            continue;
        }
        if ((e.state == kSucceeded || e.state == kFailed) && !e.reported && !host.reporting.contains(id)) {
            host.reporting.insert(id);
            host.tasks.start([cfg = host.cfg, id = id, action = e.action, st = e.state, result = e.result](const Context& ctx) {
                commandResult r;
                r.command.id = id;
                r.command.action = action;
                r.acknowledged = id;
                if (auto sent = sendCommandState(cfg, id, st, result, ctx); !sent) r.err = sent.error();
                (void)sendFromTask(commandResults(), std::move(r), ctx);
            });
        }
        ++it;
    }
}

void completeCommand(commandHost& host, const std::optional<Error>& err, const std::string& text,
                     const Command& command) {
    const std::string st = err ? kFailed : kSucceeded;
    const std::string result = err ? err->message : text;
    const char* severity = err ? "warning" : "info";
    host.executions[command.id] = Execution{st, result, command.action, false, nowMillis()};
    if (auto saved = host.persist(); !saved) host.incident("error", "Could not persist command completion");
    host.incident(severity, command.action + ": " + result);
}

}  // namespace velkor
