// velkor: the entry point. Reads the command line, finds the installation root and runs the
// first mode of the table whose flag is given; the player itself is the last row. The player
// prepares the data directory, takes the single-instance lock, opens the log, completes the
// configuration, builds the controller and ticks it every 2 seconds until it asks to exit.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/file_store.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/startup.h"
#include "commands/command.h"
#include "content/backend.h"
#include "content/config.h"
#include "content/sync.h"
#include "core/controller.h"
#include "core/flags.h"
#include "core/tick_loop.h"
#include "layout/browser.h"
#include "playback/mpv_ipc.h"
#include "playback/output_player.h"
#include "setup/configure.h"
#include "setup/enroll.h"
#include "setup/native_pairing.h"
#include "setup/pairing.h"
#include "state/state.h"
#include "update/apply.h"
#include "update/supervisor.h"

namespace velkor {
namespace {

// What every mode gets: the parsed flags and the installation root.
struct runContext {
    Flags flags;
    std::string root;
};

// One way to run the executable: the flag that chooses it and what it does.
struct runMode {
    const char* name;
    bool (*chosen)(const Flags& f);
    int (*run)(runContext& ctx);
};

std::string trimTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The start shared by the modes that use the data directory. An exit code ends the run.
std::optional<int> prepareData(const runContext& ctx) {
    if (auto st = makeDirs(dataDir(ctx.root), 0700); !st) {
        std::cerr << "velkor: " << st.error().message << "\n";
        return 1;
    }
    if (ctx.flags.autostart && !autostartEnabled(ctx.root)) return 0;
    return std::nullopt;
}

int resumeRecoveryMode(runContext& ctx) {
    if (auto st = resumeRecovery(ctx.root); !st) {
        logLine(st.error().message);
        return 1;
    }
    return 0;
}

int superviseMode(runContext& ctx) {
    supervise(ctx.root);
    return 0;
}

int watchdogMode(runContext& ctx) {
    watchdog(ctx.root);
    return 0;
}

// The player started here runs on by itself, unsupervised. The supervisor's own rules hold:
// never as root (a root-owned result the player cannot read, a player running as root), and
// only under the supervisor's lock, so two appliers never swap releases under each other.
int applyUpdateMode(runContext& ctx) {
    if (::getuid() == 0) {
        logLine("Run the player as the signage user, not root.");
        return 1;
    }
    auto release = singleInstance(dataDir(ctx.root));
    if (!release) {
        if (isNotFound(release.error())) return 0;  // no data directory: nothing is staged
        logLine("Apply update: " + release.error().message);
        return 1;
    }
    (void)applyStagedUpdate(ctx.root);
    (*release)();
    return 0;
}

// The setup modes that change credentials: the player must be stopped, so the lock first, then
// the step. A failure is the text the setup application shows, on standard error.
int setupStep(runContext& ctx, const std::function<Status()>& step) {
    if (auto code = prepareData(ctx)) return *code;
    auto release = singleInstance(ctx.root);
    if (!release) {
        std::cerr << "Stop the player before setup.\n";
        return 1;
    }
    if (auto st = step(); !st) {
        std::cerr << st.error().message << "\n";
        return 1;
    }
    return 0;
}

int pairConnectMode(runContext& ctx) {
    const Flags& f = ctx.flags;
    return setupStep(ctx, [&] { return pairSetup(ctx.root, f.backend, f.name, f.repairConnect); });
}

int enrollMode(runContext& ctx) {
    return setupStep(ctx, [&]() -> Status {
        if (auto st = enroll(ctx.root, ctx.flags.name, std::cin); !st) return st;
        std::cout << "Player connected. You can manage it from the dashboard.\n";
        return ok();
    });
}

// SIGTERM or SIGINT asks the player to end, so it leaves the normal way: its outputs stopped,
// browser process groups included, which would otherwise outlive it on the screen. Pairing and
// the start-up update check see the request through stopContext, the tick loop at its next beat.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void requestStop(int) { stopRequested.store(true); }

const Context& stopContext() {
    static const Context stop = Context::stoppedBy(stopRequested);
    return stop;
}

void stopOnTerminationSignals() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// -setup has saved the address: an earlier failed pairing request no longer says anything
// about it.
int setupDone(const std::string& root) {
    (void)removeFile(pairingFailurePath(root));
    return 0;
}

// The saved configuration, completed from the flags and by screen-code pairing when it has no
// token yet. An exit code ends the run (-setup ends here too).
std::optional<int> completeConfig(const runContext& ctx, Config& cfg) {
    const Flags& f = ctx.flags;
    const std::string& R = ctx.root;
    if (auto st = readJSON(configPath(R), cfg); !st) {
        if (!isNotFound(st.error())) {
            logLine("Configuration cannot be read; repair config.json before restarting");
            return 0;
        }
        cfg = Config{};
    }
    if (cfg.token.empty()) {
        if (cfg.backend.empty()) {
            if (f.backend.empty()) {
                logLine("Not configured. Open velkor Settings to connect this player.");
                return 0;
            }
            cfg = Config{trimTrailingSlashes(f.backend), "", "", f.name};
        }
        if (cfg.name.empty()) cfg.name = hostName();
        if (auto st = validateBackend(cfg.backend); !st) {
            logLine(st.error().message);
            return 0;
        }
        if (auto st = atomicJSON(configPath(R), cfg); !st) {
            logLine(st.error().message);
            return 0;
        }
        if (f.setup) return setupDone(R);
        if (auto st = pair(R, cfg, pairingOptions{.neutralImage = neutralImage, .stop = stopContext()}); !st) {
            logLine(st.error().message);
            return 0;
        }
        if (auto st = atomicJSON(configPath(R), cfg); !st) {
            logLine(st.error().message);
            return 0;
        }
    }
    if (auto st = validateBackend(cfg.backend); !st) {
        logLine(st.error().message);
        return 0;
    }
    if (f.setup) return setupDone(R);
    return std::nullopt;
}

// The controller as start-up builds it: recovery resumed, state and manifests loaded.
std::optional<controller> buildController(const std::string& R, const Config& cfg) {
    controller c = newController(R, cfg);
    if (auto st = resumeRecovery(R); !st) {
        logLine("Cannot resume player recovery: " + st.error().message);
        return std::nullopt;
    }
    if (auto st = readJSON(statePath(R), c.state); !st) {
        if (!isNotFound(st.error())) {
            logLine(st.error().message);
            return std::nullopt;
        }
        c.state = State{};
    }
    restoreExecutions(c.state.commands, updatesInFlight(R));
    c.incident("", "info", std::string("Player started · version ") + kVersion);
    auto stored = loadManifests(R, cfg.deviceId);
    c.active = std::move(stored.active);
    c.previous = std::move(stored.previous);
    c.verifyAhead(now());
    (void)neutralImage(R);
    return c;
}

// The player (and -setup, which ends once the configuration is saved).
int playerMode(runContext& ctx) {
    const Flags& f = ctx.flags;
    const std::string& R = ctx.root;
    if (auto code = prepareData(ctx)) return *code;

    if (!f.setup) {
        auto reason = f.configure ? setupReason::configure : f.repairConnection ? setupReason::repairConnection : setupReason::none;
        auto stop = configurePlayer(R, reason);
        if (!stop) {
            logLine(stop.error().message);
            return 0;
        }
        if (*stop) return 0;
    }

    auto release = singleInstance(R);
    if (!release) return 0;

    if (auto st = prepareIPC(R); !st) {
        logLine(st.error().message);
        return 0;
    }
    // Only now, with the lock held, so a second instance never touches the first one's players.
    killOrphans(R);
    killOrphanBrowsers(R);

    rotateLog(dataDir(R));
    (void)openLogFile(playerLogPath(R));  // on failure lines stay on standard error

    stopOnTerminationSignals();
    Config cfg;
    if (auto code = completeConfig(ctx, cfg)) return *code;

    auto c = buildController(R, cfg);
    if (!c) return 0;
    // A release staged here ends the run before any tick: the supervisor swaps it in first.
    // A stop during the check ends it before any tick too.
    if (!c->startupUpdate(stopContext()) && !stopRequested.load())
        runTickLoop([&] { c->tick(); }, [&] { return c->exit || stopRequested.load(); }, realTickClock());
    c->stopAll();
    c.reset();  // joins the controller's background tasks while the log is still open
    (*release)();
    closeLogFile();
    return 0;
}

// The modes, first chosen row wins; the player runs when no other flag is given.
constexpr std::array<runMode, 7> kModes = {{
    {"resume-recovery", [](const Flags& f) { return f.resumeRecovery; }, resumeRecoveryMode},
    {"supervise", [](const Flags& f) { return f.supervise; }, superviseMode},
    {"watchdog", [](const Flags& f) { return f.watchdog; }, watchdogMode},
    {"apply-update", [](const Flags& f) { return f.applyUpdate; }, applyUpdateMode},
    {"pair-connect", [](const Flags& f) { return f.pairConnect || f.repairConnect; }, pairConnectMode},
    {"enroll-stdin", [](const Flags& f) { return f.enrollStdin; }, enrollMode},
    {"player", [](const Flags&) { return true; }, playerMode},
}};

int run(const std::vector<std::string>& args) {
    (void)raiseFileLimit();
    auto parsed = parseFlags(args);
    if (parsed.outcome == FlagOutcome::Help) {
        std::cout << usageText("velkor");
        return 0;
    }
    if (parsed.outcome == FlagOutcome::Error) {
        std::cerr << parsed.error << "\n" << usageText("velkor");
        return 2;
    }
    runContext ctx{parsed.flags, ""};
    if (ctx.flags.version) {
        std::cout << kVersion << "\n";
        return 0;
    }

    // Installation root.
    Result<std::string> root = absolutePath(ctx.flags.root);
    if (ctx.flags.root.empty()) {
        char exe[4096];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) {
            std::cerr << "velkor: cannot determine the executable's path\n";
            return 1;
        }
        root = rootFromExecutable(std::string(exe, size_t(n)));
    }
    if (!root) {
        std::cerr << "velkor: " << root.error().message << "\n";
        return 1;
    }
    ctx.root = *root;

    for (const auto& mode : kModes)
        if (mode.chosen(ctx.flags)) return mode.run(ctx);
    return 0;  // the last row always matches
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
    // The player runs for months. Left to itself, glibc raises its mmap threshold after each
    // large buffer is freed and gives each worker thread its own heap, so every download's peak
    // stays resident for good: large blocks go back to the system and workers share two heaps.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_ARENA_MAX, 2);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return velkor::run(args);
}
