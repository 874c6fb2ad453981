// The command lifecycle on the controller: every command is recorded, claimed at the
// backend, performed at most once when the claim is confirmed in time, completed, and its
// final state reported until the backend acknowledges it. Every step is persisted in the
// recovery state first; background steps only send a commandResult into the shared queue.
#include <array>
#include <chrono>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/ids.h"
#include "base/log.h"
#include "commands/actions.h"
#include "content/backend_client.h"
#include "core/controller.h"

namespace velkor {

namespace {

constexpr size_t kMaxResultsPerFlush = 32;          // results taken per call
constexpr size_t kKeptExecutions = 1000;            // housekeeping starts above this many records
constexpr int64_t kExecutionMaxAge = 604800000;     // 7 days, in milliseconds

constexpr std::array<std::string_view, 16> kActions = {
    "sync",           "reboot",         "cec_scan",         "cec_wake",           "identify",
    "screenshot",     "cec_standby",    "maintenance",      "retry_media",        "configure_wifi",
    "restart_output", "confirm_display", "quit_application", "update_application", "restart_application",
    "performance_diagnostics",
};

bool knownAction(const std::string& action) {
    for (auto a : kActions)
        if (a == action) return true;
    return false;
}

}  // namespace

Status sendCommandState(const Config& cfg, const std::string& commandId, const std::string& state,
                        const std::optional<std::string>& result) {
    ObjectWriter body;
    body.field("state", state);
    if (result) body.field("result", *result);
    auto ctx = Context::withTimeout(std::chrono::seconds(10));
    return request(ctx, "POST", "/api/device/commands/" + commandId, body.done(), cfg, nullptr);
}

void controller::execute(const Command& command) {
    // Once recorded, a command is never taken up again, whatever its state.
    if (state.commands.contains(command.id)) return;
    if (!validID(command.id)) return;
    const int64_t nowMs = nowMillis();
    if (nowMs >= command.expiresAt) return;
    if (!knownAction(command.action)) return;

    state.commands[command.id] = Execution{kClaiming, "", command.action, false, nowMs};
    if (auto st = persist(); !st) {
        // The record stays in memory (so a repeated delivery is ignored) but nothing is claimed.
        logLine("Command " + command.id + " not claimed: " + st.error().message);
        return;
    }

    std::thread([cfg = cfg, command] {
        commandResult r;
        r.command = command;
        r.claimed = true;
        if (auto st = sendCommandState(cfg, command.id, kStarted, std::nullopt); !st) r.err = st.error();
        commandResults().send(std::move(r));
    }).detach();
}

void controller::flushCommands() {
    // First phase: take in what the background steps have finished.
    for (size_t taken = 0; taken < kMaxResultsPerFlush; taken++) {
        auto next = commandResults().tryReceive();
        if (!next) break;
        commandResult& r = *next;
        const Command& cmd = r.command;

        if (!r.acknowledged.empty()) {
            reporting.erase(r.acknowledged);
            if (r.err) continue;  // sent again by a later call
            if (auto it = state.commands.find(r.acknowledged); it != state.commands.end()) {
                it->second.reported = true;
                (void)persist();
            }
            continue;
        }

        if (r.claimed) {
            auto it = state.commands.find(cmd.id);
            // Only a claim this controller made has a "claiming" record.
            if (it == state.commands.end() || it->second.state != kClaiming) continue;
            if (r.err) {
                logLine("Command " + cmd.id + " claim failed: " + r.err->message);
                completeMessage(Error{"command claim could not be confirmed; not executed"}, "", cmd);
                continue;
            }
            if (nowMillis() >= cmd.expiresAt) {
                completeMessage(Error{"command expired before execution"}, "", cmd);
                continue;
            }
            it->second.state = kStarted;
            if (auto st = persist(); !st) {
                logLine("Command " + cmd.id + " not performed: " + st.error().message);
                continue;
            }
            perform(cmd);
            // The loop ends after this tick; the rest waits for a call that does not come.
            if (exit) return;
            continue;
        }

        // Every other answer belongs to a command performed in the background.
        auto it = state.commands.find(cmd.id);
        if (it == state.commands.end() || it->second.state != kStarted) continue;

        if (r.staged) {
            state.maintenanceUntil = nowMillis() + 600000;
            if (auto st = persist(); !st) {
                completeMessage(Error{"could not persist update state"}, "", cmd);
                updating = false;
            } else {
                exit = true;  // the supervisor applies the staged package; the update settling completes it
            }
            continue;
        }

        if (cmd.action == "update_application") updating = false;
        for (const auto& [outputId, at] : r.screenshots)
            if (auto p = players.find(outputId); p != players.end()) p->second.report.ScreenshotAt = at;
        if (r.err) completeMessage(r.err, "", cmd);
        else completeMessage(std::nullopt, r.message.empty() ? "Completed" : r.message, cmd);
    }

    // Second phase: housekeeping and reports, over every record.
    const int64_t nowMs = nowMillis();
    for (auto it = state.commands.begin(); it != state.commands.end();) {
        const std::string& id = it->first;
        Execution& e = it->second;
        if (state.commands.size() > kKeptExecutions && e.reported && e.updatedAt < nowMs - kExecutionMaxAge) {
            it = state.commands.erase(it);  // reaches data/state.json with the next persist
            continue;
        }
        if ((e.state == kSucceeded || e.state == kFailed) && !e.reported && !reporting.contains(id)) {
            reporting.insert(id);
            std::thread([cfg = cfg, id = id, action = e.action, st = e.state, result = e.result] {
                commandResult r;
                r.command.id = id;
                r.command.action = action;
                r.acknowledged = id;
                if (auto sent = sendCommandState(cfg, id, st, result); !sent) r.err = sent.error();
                commandResults().send(std::move(r));
            }).detach();
        }
        ++it;
    }
}

void controller::completeMessage(const std::optional<Error>& err, const std::string& text, const Command& command) {
    const std::string st = err ? kFailed : kSucceeded;
    const std::string result = err ? err->message : text;
    const char* severity = err ? "warning" : "info";
    state.commands[command.id] = Execution{st, result, command.action, false, nowMillis()};
    if (auto saved = persist(); !saved) incident("", "error", "Could not persist command completion");
    incident("", severity, command.action + ": " + result);
}

Status controller::quit() {
    const int64_t before = state.maintenanceUntil;
    state.maintenanceUntil = kManualQuitMark;
    if (auto st = persist(); !st) {
        state.maintenanceUntil = before;
        return st;
    }
    for (auto& [id, p] : players) stop(p);
    exit = true;
    return ok();
}

}  // namespace velkor
