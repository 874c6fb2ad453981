// The command actions: `perform` dispatches one claimed command. Quick actions run on
// the tick and complete at once; the screenshot runs in a background task that hands its
// commandResult back through the shared queue (completed by flushCommands).
#include "commands/actions.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/file_store.h"
#include "base/process.h"
#include "base/system.h"
#include "base/tool_paths.h"
#include "content/http_client.h"
#include "core/controller.h"
#include "playback/mpv_ipc.h"
#include "playback/output_player.h"
#include "display/display_trials.h"

namespace velkor {

namespace {

constexpr int64_t kMaxMaintenanceMinutes = 1440;
constexpr int64_t kIdentifyMillis = 10000;  // how long identify shows the name
constexpr size_t kUploadBodyLimit = 4096;   // response bytes read and discarded after an upload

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

Error notInThisBuild(const std::string& what) { return Error{what + " is not available in this build"}; }

}  // namespace

std::string capturePath(const std::string& root, const std::string& outputId) {
    return root + "/data/capture-" + outputId + ".jpg";
}

Status uploadScreenshot(const Config& cfg, const std::string& outputId, const std::string& path) {
    struct stat sb{};
    if (::stat(path.c_str(), &sb) != 0) return fail(osError("stat " + path, errno));
    if (sb.st_size > kScreenshotLimit) return fail("screenshot exceeds 2 MB");
    auto bytes = readFile(path);
    if (!bytes) return fail(bytes.error());

    HttpRequest req;
    req.method = "PUT";
    req.url = cfg.backend + "/api/device/screenshots/" + outputId;
    req.headers.push_back({"Authorization", "Bearer " + cfg.token});
    req.headers.push_back({"User-Agent", kUserAgent});
    req.body = std::move(*bytes);

    size_t discarded = 0;
    auto ctx = Context::withTimeout(std::chrono::seconds(20));
    auto resp = HttpClient::shared().exchange(ctx, req, HttpSink{
        .head = [](const HttpResponse& head) { return head.status == 200; },
        .body = [&](std::string_view piece) {
            discarded += piece.size();
            return discarded < kUploadBodyLimit;
        },
    });
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail("screenshot upload HTTP " + std::to_string(resp->status));
    if (resp->bodyError) return fail(*resp->bodyError);
    return ok();
}

void restartOutput(outputPlayer& p) {
    stop(p);
    p.nextRetry = zeroTime;
    p.media.retried = false;
}

bool playerRunning(const outputPlayer& p) { return !p.socket.empty(); }

void controller::perform(const Command& command) {
    const std::string& action = command.action;
    const Payload& payload = command.payload;
    auto completed = [&](const std::optional<Error>& err) { completeMessage(err, "Completed", command); };

    if (updating && action != "sync" && action != "screenshot") {
        completed(Error{"a player update is already in progress"});
        return;
    }

    if (action == "sync") {
        wantSync = true;
        completed(std::nullopt);
    } else if (action == "reboot" || action == "restart_application") {
        // Restart protocol: the record says "awaiting restart" before the process ends, so the
        // next process settles it (restoreExecutions).
        state.commands[command.id].result = "awaiting restart";
        if (auto st = persist(); !st) {
            completed(st.error());
            return;
        }
        if (action == "reboot") {
            if (auto st = requestReboot(); !st) completed(st.error());
            return;  // otherwise the system goes down; nothing more in this run
        }
        exit = true;
    } else if (action == "quit_application") {
        if (auto st = quit(); !st) {
            completed(st.error());
            return;
        }
        completed(std::nullopt);
        // Reported at once: this process ends after the tick, before any report phase.
        auto& e = state.commands[command.id];
        if (sendCommandState(cfg, command.id, e.state, std::string(kClosingText))) {
            state.commands[command.id].reported = true;
            (void)persist();
        }
    } else if (action == "identify") {
        std::optional<Error> last;
        for (const auto& [outputId, p] : players) {
            if (!playerRunning(p)) continue;
            auto r = ipc(p.socket, json::array({"show-text", outputName(active, outputId), kIdentifyMillis}));
            if (!r) last = r.error();
        }
        completed(last);
    } else if (action == "screenshot") {
        std::vector<captureTarget> targets;
        for (const auto& [outputId, p] : players) {
            if (!playerRunning(p)) continue;
            if (payload.outputId.empty() || payload.outputId == outputId) targets.push_back({outputId, p.socket});
        }
        std::thread([command, root = root, cfg = cfg, targets = std::move(targets)] {
            commandResults().send(captureScreenshots(command, root, cfg, targets));
        }).detach();
    } else if (action == "maintenance") {
        if (payload.minutes < 0 || payload.minutes > kMaxMaintenanceMinutes) {
            completed(Error{"invalid maintenance duration"});
            return;
        }
        // Saved by the completion's persist.
        state.maintenanceUntil = nowMillis() + payload.minutes * 60000;
        completed(std::nullopt);
    } else if (action == "retry_media") {
        state.quarantine.erase(payload.mediaId);
        wantSync = true;
        completed(std::nullopt);
    } else if (action == "restart_output") {
        auto it = players.find(payload.outputId);
        if (it == players.end()) {
            completed(Error{"output not active"});
            return;
        }
        restartOutput(it->second);
        completed(std::nullopt);
    } else if (action == "confirm_display") {
        displayTrialHost host{state.displayTrials, displays, [&] { return persist(); }, [&] { lastCheck = zeroTime; }};
        auto st = confirmDisplay(host, payload.outputId, payload.trialId, now());
        completed(st ? std::nullopt : std::optional<Error>(st.error()));
    } else if (action == "configure_wifi") {
        completed(notInThisBuild("wi-fi configuration"));
    } else if (action == "cec_scan" || action == "cec_wake" || action == "cec_standby") {
        completed(notInThisBuild("hdmi-cec control"));
    } else if (action == "performance_diagnostics") {
        completed(notInThisBuild("performance capture"));
    } else if (action == "update_application") {
        completed(notInThisBuild("application update"));
    } else {
        // execute accepts only the actions above; anything else is not performed.
        completed(Error{"unknown command action"});
    }
}

}  // namespace velkor
