#include "setup/pairing.h"

#include <signal.h>
#include <time.h>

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
// After the hold the run ends; the next start runs the setup application first, which shows
// the failure with its own countdown before the player asks again.
constexpr const char* kRetryLine = "The setup window opens in 30 s, then the player tries again · Press a key there to change the address";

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

std::vector<std::string> windowArgs(const std::string& root, size_t index, const std::string& message, const Display& d) {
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
        "--osd-msg1=" + message,
    };
    for (auto& option : screenOptions(d)) args.push_back(std::move(option));
    for (const char* option : {"--vo=gpu", "--gpu-context=x11egl", "--scale=bilinear", "--dscale=bilinear", "--interpolation=no", "--"})
        args.emplace_back(option);
    args.push_back(neutralPicturePath(root));
    return args;
}

// One window per connected display, each showing `message` on the neutral picture. An empty
// display list shows nothing.
Status showWindows(const std::string& root, const std::string& message, const pairingOptions& options, pairingWindows& windows) {
    if (auto st = options.neutralImage(root); !st) return st;
    auto found = displayOps().query();
    if (!found) return fail(found.error());
    for (size_t i = 0; i < found->size(); i++) {
        ProcessSpec launch;
        launch.path = options.mpvPath;
        launch.args = windowArgs(root, i, message, (*found)[i]);
        launch.env = mpvEnvironment();
        auto child = startProcess(launch, false);
        if (!child) return fail(child.error());
        windows.started.push_back(*child);
    }
    return ok();
}

std::string utcStamp(int64_t unixMs) {
    time_t seconds = time_t(unixMs / 1000);
    struct tm parts {};
    char text[32] = "";
    if (::gmtime_r(&seconds, &parts)) ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The pairing request failed: the setup application learns why from the file, and the person
// at the screen from every display until the hold ends (or a stop). Without a display, or when
// a window cannot start, only the file is left.
void holdRequestFailure(const std::string& root, const std::string& backend, const Error& err, const pairingOptions& options) {
    (void)atomicJSON(pairingFailurePath(root), pairingFailure{backend, err.message, utcStamp(nowMillis())});
    pairingWindows windows;
    std::string message = pairingFailureSentence(backend, err.message) + "\n" + kRetryLine;
    if (!showWindows(root, message, options, windows) || windows.started.empty()) return;
    heartbeat(root, 0);
    (void)options.stop.sleepFor(options.failureHold);
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

ojson toJSON(const pairingFailure& f) {
    return ObjectWriter().field("backend", f.backend).field("error", f.error).field("at", f.at).done();
}

std::string pairingFailureSentence(const std::string& backend, const std::string& error) {
    const std::string cannot = "Cannot reach the dashboard at " + backend + ": ";
    constexpr std::string_view httpPrefix = "backend HTTP ";
    if (error.starts_with(httpPrefix)) {
        std::string status = error.substr(httpPrefix.size(), error.find(':') - httpPrefix.size());
        // A web server without the pairing API answers 404: most likely a wrong address.
        if (status == "404") return "The address " + backend + " does not answer as a velkor dashboard";
        return "The dashboard at " + backend + " answered with an error (HTTP " + status + ")";
    }
    if (!error.starts_with("backend connection failed: ")) return "The address " + backend + " does not answer as a velkor dashboard";
    // libcurl's own texts; the full one stays in the log.
    if (contains(error, "Could not resolve")) return cannot + "its name was not found";
    if (contains(error, "certificate")) return cannot + "its certificate is not trusted";
    if (contains(error, "Connection refused")) return cannot + "the connection was refused";
    if (contains(error, "timed out") || contains(error, "Timeout") || contains(error, "deadline exceeded"))
        return cannot + "it did not answer in time";
    if (contains(error, "No route to host") || contains(error, "Network is unreachable")) return cannot + "the network has no route to it";
    if (contains(error, "SSL") || contains(error, "TLS")) return cannot + "no secure connection could be made";
    return cannot + "the connection failed";
}

Status pair(const std::string& root, Config& config, const pairingOptions& options) {
    if (!options.neutralImage) return fail("pairing needs the neutral picture");

    // Lives only in memory and never reaches the log: it is what lets us collect the token.
    const std::string secret = randomID();

    pairingAnswer opened;
    ojson body = ObjectWriter().field("name", config.name).field("secret", secret).done();
    Status asked = request(Context::withTimeout(options.stop, kOpenTimeout), "POST", "/api/pairing", body, config, opened);
    // The id becomes part of the poll's URL path.
    if (asked && !validID(opened.id)) asked = fail("server returned an invalid pairing code");
    if (!asked) {
        if (options.stop.cancelled()) return fail("pairing stopped");
        holdRequestFailure(root, config.backend, asked.error(), options);
        return asked;
    }
    (void)removeFile(pairingFailurePath(root));

    pairingWindows windows;
    if (auto st = showWindows(root, "Pair this player: " + opened.code + "\nOpen Players > Add player in velkor", options, windows); !st)
        return st;

    Config poller = config;
    poller.token = secret;
    const std::string pollPath = "/api/pairing/" + opened.id;
    while (true) {
        if (unixMillis(options.clock()) >= opened.expiresAt) return fail("pairing expired; start the player again");
        heartbeat(root, 0);
        if (!options.stop.sleepFor(options.pollInterval)) return fail("pairing stopped");
        pairingPoll answer;
        // A failed poll is not reported: the network may come back before the code expires.
        if (!request(Context::withTimeout(options.stop, kPollTimeout), "GET", pollPath, std::nullopt, poller, answer)) {
            if (options.stop.cancelled()) return fail("pairing stopped");
            continue;
        }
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
