// velkor: the entry point. Reads the command line, finds the installation root, picks the
// mode of the run, prepares the data directory, takes the single-instance lock, opens the log,
// completes the configuration, builds the controller and ticks it every 2 seconds until it
// asks to exit.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_store.h"
#include "base/log.h"
#include "commands/command.h"
#include "content/backend.h"
#include "content/config.h"
#include "content/sync.h"
#include "core/controller.h"
#include "core/flags.h"
#include "playback/mpv_ipc.h"
#include "playback/output_player.h"
#include "setup/pairing.h"
#include "base/startup.h"
#include "setup/configure.h"
#include "core/tick_loop.h"
#include "update/supervisor.h"
#include "state/state.h"

namespace velkor {
namespace {

// A mode or step whose subsystem is not part of this build: say so plainly, never pretend.
int notAvailable(const std::string& what) {
    std::string text = what + " is not available in this build";
    logLine(text);
    return 1;
}

std::string trimTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

int run(const std::vector<std::string>& args) {
    auto parsed = parseFlags(args);
    if (parsed.outcome == FlagOutcome::Help) {
        std::cout << usageText("velkor");
        return 0;
    }
    if (parsed.outcome == FlagOutcome::Error) {
        std::cerr << parsed.error << "\n" << usageText("velkor");
        return 2;
    }
    Flags f = parsed.flags;

    if (f.version) {
        std::cout << kVersion << "\n";
        return 0;
    }

    // Installation root.
    Result<std::string> root = absolutePath(f.root);
    if (f.root.empty()) {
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
    const std::string R = *root;
    const std::string dataDir = R + "/data";

    // Mode flags, first one present decides.
    if (f.resumeRecovery) {
        if (auto st = resumeRecovery(R); !st) {
            logLine(st.error().message);
            return 1;
        }
        return 0;
    }
    if (f.supervise) {
        supervise(R);
        return 0;
    }
    if (f.watchdog) {
        watchdog(R);
        return 0;
    }
    if (f.applyUpdate) return notAvailable("Applying a staged update (-apply-update)");

    if (auto st = makeDirs(dataDir, 0700); !st) {
        std::cerr << "velkor: " << st.error().message << "\n";
        return 1;
    }

    if (f.autostart && !autostartEnabled(R)) return 0;
    if (f.repairConnect) f.pairConnect = true;

    if (!f.enrollStdin && !f.setup && !f.pairConnect) {
        auto stop = configurePlayer(R, f.configure || f.repairConnection);
        if (!stop) {
            logLine(stop.error().message);
            return 0;
        }
        if (*stop) return 0;
    }

    auto release = singleInstance(R);
    if (!release) {
        if (f.enrollStdin || f.pairConnect) {
            std::cerr << "Stop the player before setup.\n";
            return 1;
        }
        return 0;
    }

    if (f.pairConnect) {
        std::cerr << "native-setup pairing is not available in this build\n";
        return 1;
    }
    if (f.enrollStdin) {
        std::cerr << "setup-code enrollment is not available in this build\n";
        return 1;
    }

    if (auto st = prepareIPC(R); !st) {
        logLine(st.error().message);
        return 0;
    }
    // Only now, with the lock held, so a second instance never touches the first one's players.
    killOrphans(R);

    rotateLog(dataDir);
    (void)openLogFile(dataDir + "/player.log");  // on failure lines stay on standard error

    Config cfg;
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
        if (f.setup) return 0;
        if (auto st = pair(R, cfg, pairingOptions{.neutralImage = neutralImage}); !st) {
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
    if (f.setup) return 0;

    controller c = newController(R, cfg);

    if (auto st = resumeRecovery(R); !st) {
        logLine("Cannot resume player recovery: " + st.error().message);
        return 0;
    }
    if (auto st = readJSON(statePath(R), c.state); !st) {
        if (!isNotFound(st.error())) {
            logLine(st.error().message);
            return 0;
        }
        c.state = State{};
    }

    restoreExecutions(c.state.commands);
    c.incident("", "info", std::string("Player started · version ") + kVersion);

    auto stored = loadManifests(R, cfg.deviceId);
    c.active = std::move(stored.active);
    c.previous = std::move(stored.previous);
    (void)neutralImage(R);

    runTickLoop([&] { c.tick(); }, [&] { return c.exit; }, realTickClock());

    c.stopAll();
    (*release)();
    closeLogFile();
    return 0;
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return velkor::run(args);
}
