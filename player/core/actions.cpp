// The command actions, one handler per row of the table. Quick actions run on the tick and
// complete at once; the screenshot, the CEC requests, the Wi-Fi change and the update run in
// background tasks that hand their commandResult back through the shared queue (completed by
// flushCommands).
#include "core/actions.h"

#include <array>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/paths.h"
#include "base/system.h"
#include "base/task_send.h"
#include "commands/lifecycle.h"
#include "commands/upload.h"
#include "core/controller.h"
#include "core/performance_start.h"
#include "display/display_trials.h"
#include "network/wifi.h"
#include "playback/mpv_ipc.h"
#include "playback/output_player.h"
#include "tv/cec.h"
#include "update/stage.h"

namespace velkor {

namespace {

constexpr int64_t kMaxMaintenanceMinutes = 1440;
constexpr int64_t kIdentifyMillis = 10000;  // how long identify shows the name

using outcome = std::optional<Error>;

// One output to capture: its id and its media player's IPC socket.
struct captureTarget {
    std::string outputId;
    std::string socket;
};

// The background part of the screenshot action: capture, upload and remove each output's
// picture; the last failure becomes the command's error.
commandResult captureScreenshots(const Command& command, const std::string& root, const Config& cfg,
                                 const std::vector<captureTarget>& targets) {
    commandResult r;
    r.command = command;
    if (targets.empty()) {
        r.err = Error{"no active output to capture"};
        return r;
    }
    for (const auto& t : targets) {
        const std::string path = capturePath(root, t.outputId);
        Status st;
        if (auto shot = ipc(t.socket, json::array({"screenshot-to-file", path, "window"})); !shot) st = fail(shot.error());
        else st = uploadScreenshot(cfg, t.outputId, path);
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (!st) r.err = st.error();
        else r.screenshots[t.outputId] = nowMillis();
    }
    return r;
}

// The name of the output as the active manifest gives it.
std::string outputName(const Manifest& m, const std::string& outputId) {
    for (const auto& o : m.outputs)
        if (o.id == outputId) return o.name;
    return outputId;
}

outcome syncNow(controller& c, const Command&) {
    c.syncAtOnce();
    return std::nullopt;
}

// Restart protocol: the record says "awaiting restart" before the process ends, so the next
// process settles it (restoreExecutions).
outcome awaitRestart(controller& c, const Command& command) {
    c.state.commands[command.id].result = "awaiting restart";
    if (auto st = c.persist(); !st) return st.error();
    return std::nullopt;
}

outcome reboot(controller& c, const Command& command) {
    if (auto err = awaitRestart(c, command)) return err;
    if (auto st = c.rebootHook(); !st) return st.error();
    return std::nullopt;  // the system goes down; nothing more in this run
}

outcome restartApplication(controller& c, const Command& command) {
    if (auto err = awaitRestart(c, command)) return err;
    c.exit = true;
    return std::nullopt;
}

outcome quitApplication(controller& c, const Command& command) {
    if (auto st = c.quit(); !st) return st.error();
    c.completeMessage(std::nullopt, "Completed", command);
    // Reported at once: this process ends after the tick, before any report phase.
    auto& e = c.state.commands[command.id];
    if (sendCommandState(c.cfg, command.id, e.state, std::string(kClosingText))) {
        c.state.commands[command.id].reported = true;
        (void)c.persist();
    }
    return std::nullopt;
}

outcome identify(controller& c, const Command&) {
    outcome last;
    for (const auto& [outputId, p] : c.players) {
        if (!playerRunning(p)) continue;
        auto r = ipc(p.socket, json::array({"show-text", outputName(c.active, outputId), kIdentifyMillis}));
        if (!r) last = r.error();
    }
    return last;
}

outcome screenshot(controller& c, const Command& command) {
    std::vector<captureTarget> targets;
    for (const auto& [outputId, p] : c.players) {
        if (!playerRunning(p)) continue;
        if (command.payload.outputId.empty() || command.payload.outputId == outputId) targets.push_back({outputId, p.socket});
    }
    c.tasks->start([command, root = c.root, cfg = c.cfg, targets = std::move(targets)](const Context& ctx) {
        (void)sendFromTask(commandResults(), captureScreenshots(command, root, cfg, targets), ctx);
    });
    return std::nullopt;
}

outcome maintenance(controller& c, const Command& command) {
    if (command.payload.minutes < 0 || command.payload.minutes > kMaxMaintenanceMinutes)
        return Error{"invalid maintenance duration"};
    // Saved by the completion's persist.
    c.state.maintenanceUntil = unixMillis(now()) + command.payload.minutes * 60000;
    return std::nullopt;
}

outcome retryMedia(controller& c, const Command& command) {
    c.state.quarantine.erase(command.payload.mediaId);
    c.syncAtOnce();
    return std::nullopt;
}

outcome restartOutputAction(controller& c, const Command& command) {
    auto it = c.players.find(command.payload.outputId);
    if (it == c.players.end()) return Error{"output not active"};
    restartOutput(it->second);
    return std::nullopt;
}

outcome confirmDisplayAction(controller& c, const Command& command) {
    auto host = c.trialHost();
    auto st = confirmDisplay(host, command.payload.outputId, command.payload.trialId, now());
    return st ? std::nullopt : outcome(st.error());
}

// The change is fetched and applied in the background: a switch may take up to 100 seconds.
outcome wifi(controller& c, const Command& command) {
    c.tasks->start([command, cfg = c.cfg](const Context& ctx) {
        commandResult r;
        r.command = command;
        if (auto st = runWifiCommand(cfg, command, ctx); !st) r.err = st.error();
        (void)sendFromTask(commandResults(), std::move(r), ctx);
    });
    return std::nullopt;
}
// Each CEC request may wait for another one on the bus and then take up to 25 s.
outcome cec(controller& c, const Command& command) {
    c.tasks->start([command, root = c.root](const Context& ctx) {
        commandResult r;
        r.command = command;
        if (auto text = performCEC(root, command, ctx); !text) r.err = text.error();
        else r.message = *text;
        (void)sendFromTask(commandResults(), std::move(r), ctx);
    });
    return std::nullopt;
}
outcome performance(controller& c, const Command& command) {
    auto st = startPerformance(c, command.payload.outputId, now());
    return st ? std::nullopt : outcome(st.error());
}
// Staging takes a while (download, checks, unpacking): it runs as a task while playback goes
// on, and a staged result makes the player exit for the supervisor to swap the release in.
outcome update(controller& c, const Command& command) {
    c.updating = true;
    c.tasks->start([command, root = c.root](const Context& ctx) {
        commandResult r;
        r.command = command;
        if (auto st = stageUpdate(root, command); !st) r.err = st.error();
        else r.staged = true;
        (void)sendFromTask(commandResults(), std::move(r), ctx);
    });
    return std::nullopt;
}

constexpr std::array<actionRow, 16> kActions = {{
    {"sync", actionRun::quick, syncNow},
    {"reboot", actionRun::ending, reboot},
    {"cec_scan", actionRun::task, cec},
    {"cec_wake", actionRun::task, cec},
    {"identify", actionRun::quick, identify},
    {"screenshot", actionRun::task, screenshot},
    {"cec_standby", actionRun::task, cec},
    {"maintenance", actionRun::quick, maintenance},
    {"retry_media", actionRun::quick, retryMedia},
    {"configure_wifi", actionRun::task, wifi},
    {"restart_output", actionRun::quick, restartOutputAction},
    {"confirm_display", actionRun::quick, confirmDisplayAction},
    {"quit_application", actionRun::ending, quitApplication},
    {"update_application", actionRun::task, update},
    {"restart_application", actionRun::ending, restartApplication},
    {"performance_diagnostics", actionRun::quick, performance},
}};

}  // namespace

std::span<const actionRow> actionTable() { return kActions; }

const actionRow* findAction(std::string_view name) {
    for (const auto& row : kActions)
        if (row.name == name) return &row;
    return nullptr;
}

void controller::perform(const Command& command) {
    auto complete = [&](const std::optional<Error>& err) { completeMessage(err, "Completed", command); };
    if (updating && command.action != "sync" && command.action != "screenshot") {
        complete(Error{"a player update is already in progress"});
        return;
    }
    const actionRow* row = findAction(command.action);
    if (!row) {
        // execute accepts only the table's actions; anything else is not performed.
        complete(Error{"unknown command action"});
        return;
    }
    auto err = row->handler(*this, command);
    if (row->run == actionRun::quick || err) complete(err);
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

commandHost controller::commandDoor() {
    return commandHost{
        .executions = state.commands,
        .reporting = reporting,
        .cfg = cfg,
        .tasks = *tasks,
        .persist = [this] { return persist(); },
        .incident = [this](const std::string& severity, const std::string& message) { incident("", severity, message); },
        .known = [](const std::string& action) { return findAction(action) != nullptr; },
        .perform = [this](const Command& command) { perform(command); },
        .ending = [this] { return exit; },
        .settle = [this](const commandResult& r) { return settleCommand(r); },
    };
}

bool controller::settleCommand(const commandResult& r) {
    const Command& cmd = r.command;
    if (r.staged) {
        state.maintenanceUntil = unixMillis(now()) + 600000;
        if (auto st = persist(); !st) {
            completeMessage(Error{"could not persist update state"}, "", cmd);
            updating = false;
        } else {
            exit = true;  // the supervisor applies the staged package; the update settling completes it
        }
        return true;
    }
    if (cmd.action == "update_application") updating = false;
    for (const auto& [outputId, at] : r.screenshots)
        if (auto p = players.find(outputId); p != players.end()) p->second.report.ScreenshotAt = at;
    return false;
}

void controller::execute(const Command& command) {
    auto host = commandDoor();
    executeCommand(host, command);
}

void controller::flushCommands() {
    auto host = commandDoor();
    velkor::flushCommands(host);
}

void controller::completeMessage(const std::optional<Error>& err, const std::string& text, const Command& command) {
    auto host = commandDoor();
    completeCommand(host, err, text, command);
}

}  // namespace velkor
