#include "setup/pairing.h"

#include <signal.h>

#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file_store.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/process.h"
#include "content/backend_client.h"
#include "playback/mpv_ipc.h"
#include "playback/mpv_options.h"
#include "display/display_trials.h"
#include "display/displays.h"
#include "base/service.h"

namespace velkor {

namespace {

constexpr std::chrono::seconds kOpenTimeout{20};
constexpr std::chrono::seconds kPollTimeout{10};

struct pairingAnswer {
    std::string id;
    std::string code;
    int64_t expiresAt = 0;
};

Status fromJSON(const json& j, pairingAnswer& a) {
    ObjectReader r(j);
    r.field("id", a.id).field("code", a.code).field("expiresAt", a.expiresAt);
    return r.status();
}

// Kills and reaps every pairing window when pairing ends, however it ends.
struct pairingWindows {
    std::vector<ChildProcess> started;

    pairingWindows() = default;
    pairingWindows(const pairingWindows&) = delete;
    pairingWindows& operator=(const pairingWindows&) = delete;
    ~pairingWindows() {
        for (const auto& child : started) {
            signalProcess(child, SIGKILL);
            (void)waitProcess(child.pid);
        }
    }
};

std::vector<std::string> windowArgs(const std::string& root, size_t index, const std::string& code, const Display& d) {
    std::vector<std::string> args = {
        "--no-config",
        "--no-terminal",
        "--input-ipc-server=" + pipePrefix(root) + "pairing-" + std::to_string(index),
        "--fullscreen",
        "--no-border",
        "--osc=no",
        "--cursor-autohide=always",
        "--image-display-duration=inf",
        "--osd-level=1",  // the level that shows --osd-msg1; level 3 shows the time line instead
        "--osd-font-size=52",
        "--osd-msg1=Pair this player: " + code + "\nOpen Players > Add player in velkor",
    };
    for (auto& option : screenOptions(d)) args.push_back(std::move(option));
    for (const char* option : {"--vo=gpu", "--gpu-context=x11egl", "--scale=bilinear", "--dscale=bilinear", "--interpolation=no", "--"})
        args.emplace_back(option);
    args.push_back(neutralPicturePath(root));
    return args;
}

}  // namespace

Status pair(const std::string& root, Config& config, const pairingOptions& options) {
    if (!options.neutralImage) return fail("pairing needs the neutral picture");

    // Lives only in memory and never reaches the log: it is what lets us collect the token.
    const std::string secret = randomID();

    pairingAnswer opened;
    ojson body = ObjectWriter().field("name", config.name).field("secret", secret).done();
    if (auto st = request(Context::withTimeout(kOpenTimeout), "POST", "/api/pairing", body, config, opened); !st) return st;
    // The id becomes part of the poll's URL path.
    if (!validID(opened.id)) return fail("server returned an invalid pairing code");

    if (auto st = options.neutralImage(root); !st) return st;
    auto found = displayOps().query();
    if (!found) return fail(found.error());

    pairingWindows windows;
    for (size_t i = 0; i < found->size(); i++) {
        ProcessSpec launch;
        launch.path = options.mpvPath;
        launch.args = windowArgs(root, i, opened.code, (*found)[i]);
        launch.env = mpvEnvironment();
        auto child = startProcess(launch, false);
        if (!child) return fail(child.error());
        windows.started.push_back(*child);
    }

    Config poller = config;
    poller.token = secret;
    const std::string pollPath = "/api/pairing/" + opened.id;
    while (true) {
        if (unixMillis(options.clock()) >= opened.expiresAt) return fail("pairing expired; start the player again");
        heartbeat(root, 0);
        std::this_thread::sleep_for(options.pollInterval);
        pairingPoll answer;
        // A failed poll is not reported: the network may come back before the code expires.
        if (!request(Context::withTimeout(kPollTimeout), "GET", pollPath, std::nullopt, poller, answer)) continue;
        if (answer.state != "approved") continue;
        // Without a token the player would start unpaired, as if pairing had worked.
        if (!validID(answer.deviceId) || answer.token.empty()) return fail("server returned invalid player credentials");
        config.deviceId = answer.deviceId;
        config.token = answer.token;
        return ok();
    }
}

Status fromJSON(const json& j, pairingPoll& a) {
    ObjectReader r(j);
    r.field("state", a.state).field("deviceId", a.deviceId).field("token", a.token);
    return r.status();
}

}  // namespace velkor
