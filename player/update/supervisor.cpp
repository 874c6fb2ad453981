#include "update/supervisor.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/file_store.h"
#include "base/log.h"
#include "base/paths.h"
#include "playback/mpv_ipc.h"
#include "base/service.h"
#include "base/startup.h"
#include "state/state.h"
#include "update/apply.h"

namespace velkor {

namespace {

constexpr auto kPause = std::chrono::seconds(5);

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool holdsForMaintenance(const std::string& root, const State& state, int64_t nowMs) {
    if (nowMs >= state.maintenanceUntil || fileExists(updatePendingPath(root))) return false;
    // An update cut off after its result was written, before the new player took it in, left
    // the ten minutes of maintenance it set: without a start they would run out in the dark.
    auto result = readJSONValue(updateResultPath(root));
    if (result && result->is_object() && result->contains("id") && (*result)["id"].is_string() &&
        state.commands.contains((*result)["id"].get<std::string>()))
        return false;
    return true;
}

void watchdog(const std::string&) { logLine("Linux recovery is managed by velkor.service."); }

std::optional<ChildProcess> startPlayer(const std::string& root) {
    ProcessSpec launch;
    launch.path = executablePath(root);
    launch.args = {"--root", root};
    launch.inheritOutput = true;
    // The player stays in the service's process group: stopping the service ends both.
    launch.ownGroup = false;
    auto child = startProcess(launch, false);
    if (!child) return std::nullopt;
    return *child;
}

void supervise(const std::string& root) {
    if (::getuid() == 0) {
        logLine("Run the player as the signage user, not root.");
        return;
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        logLine("An X11 graphical session is required.");
        return;
    }
    if (auto st = prepareIPC(root); !st) {
        logLine(st.error().message);
        return;
    }
    auto release = singleInstance(dataDir(root));
    if (!release) {
        logLine("Supervisor: " + release.error().message);
        return;
    }
    notifyService("READY=1");
    // Under our lock, before any start: a power cut in the middle of a swap may have left the
    // installation without app/.
    recoverInterruptedSwap(root);

    const std::string stateFile = statePath(root);
    while (true) {
        State state;
        if (auto st = readJSON(stateFile, state); !st && !isNotFound(st.error())) {
            logLine("Cannot read recovery state: " + st.error().message);
            (*release)();
            return;
        }
        if (holdsForMaintenance(root, state, nowMillis())) {
            notifyService("WATCHDOG=1");
            std::this_thread::sleep_for(kPause);
            continue;
        }
        auto child = fileExists(updatePendingPath(root)) ? applyStagedUpdate(root) : startPlayer(root);
        if (!child) {
            logLine("Controller could not start");
            (*release)();
            return;
        }
        Channel<Status> done(1);
        std::thread waiter([&done, pid = child->pid] { done.send(waitProcess(pid)); });
        std::optional<Status> result;
        while (!(result = done.receiveFor(kPause))) {
            if (readJSON(stateFile, state) && nowMillis() < state.maintenanceUntil) notifyService("WATCHDOG=1");
        }
        waiter.join();
        if (!*result) logLine("Controller exited: " + result->error().message);
        std::this_thread::sleep_for(kPause);
    }
}

}  // namespace velkor
