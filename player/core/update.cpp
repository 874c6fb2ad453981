/*
 * Handles both ends of a self-update: startupUpdate asks the backend for a release before
 * playback, checks and stages it, and finishUpdate later reads the result file and reports how it
 * went. Ids starting with "startup-" tie the two together and set these updates apart from backend
 * commands. State passes through files under the root: the progress record that the update screen
 * follows, the last attempt, which holds back a repeated digest, and the result. While the check
 * blocks the tick loop, beatTask writes the heartbeat in its place.
 */
#include "core/update.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file_store.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/service.h"
#include "content/backend_client.h"
#include "content/url.h"
#include "core/controller.h"
#include "update/progress.h"
#include "update/release_check.h"
#include "update/stage.h"

namespace velkor {

namespace {

constexpr int64_t kMaxReleaseSize = 536870912;
constexpr int64_t kRetryOfferAfterMs = 86400000;   // the same digest is not tried again sooner
constexpr int64_t kInstallingFreshMs = 150000;     // a release staged this recently is being installed
constexpr auto kCheckBudget = std::chrono::seconds(30);
constexpr auto kAttemptLimit = std::chrono::seconds(5);
constexpr auto kAttemptPause = std::chrono::seconds(2);
constexpr auto kBeatEvery = std::chrono::seconds(2);
constexpr const char* kOfferPath = "/api/device/update?platform=linux%2Famd64";

bool hexDigest32(const std::string& text) {
    if (text.size() != 64) return false;
    for (char ch : text)
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

// One canonical decimal part of a version: "0", or digits without a leading zero.
std::optional<uint64_t> versionPart(std::string_view s) {
    // At most 18 digits, so the value always fits in 64 bits and cannot overflow.
    if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is no digit, so "1a" parses as 1 but ends early
    // and is refused here.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::array<uint64_t, 3>> versionParts(std::string_view v) {
    std::array<uint64_t, 3> out{};
    for (int i = 0; i < 3; i++) {
        size_t dot = v.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        auto part = versionPart(v.substr(0, dot));
        if (!part) return std::nullopt;
        out[size_t(i)] = *part;
        v.remove_prefix(i < 2 ? dot + 1 : v.size());
    }
    return out;
}

// Heartbeats every 2 seconds while the start-up check holds the tick loop back; stop() returns
// once the last one is written, so nothing overwrites the record written after it.
class beatTask {
public:
    explicit beatTask(std::string root)
        : thread_([this, root = std::move(root)] {
              std::unique_lock lock(mu_);
              while (!stop_) {
                  // Released during the write, so stop() can set the flag without waiting for the
                  // file.
                  lock.unlock();
                  heartbeat(root, 0);
                  lock.lock();
                  // The predicate is tested before sleeping, so a stop requested during the write
                  // ends the loop without another 2-second wait.
                  cv_.wait_for(lock, kBeatEvery, [this] { return stop_; });
              }
          }) {}
    ~beatTask() { stop(); }
    // Runs twice when finish() has already called it and the destructor follows; joinable() makes
    // the second call harmless.
    void stop() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    // Must remain the last member: the thread starts during construction and uses the mutex, the
    // condition variable and the flag at once, so they have to be initialised before it.
    std::thread thread_;
};

}  // namespace

// The key names here and in fromJSON are those of the backend's answer, so renaming a member must
// not change them.
ojson toJSON(const startupRelease& r) {
    return ObjectWriter()
        .field("version", r.Version)
        .field("platform", r.Platform)
        .field("url", r.URL)
        .field("sha256", r.SHA256)
        .field("size", r.Size)
        .done();
}

Status fromJSON(const json& j, startupRelease& r) {
    ObjectReader reader(j);
    reader.field("version", r.Version).field("platform", r.Platform).field("url", r.URL).field("sha256", r.SHA256).field("size", r.Size);
    return reader.status();
}

ojson toJSON(const startupAttempt& a) { return ObjectWriter().field("sha256", a.sha256).field("at", a.at).done(); }

Status fromJSON(const json& j, startupAttempt& a) {
    ObjectReader reader(j);
    reader.field("sha256", a.sha256).field("at", a.at);
    return reader.status();
}

bool newerVersion(std::string_view candidate, std::string_view current) {
    auto a = versionParts(candidate);
    auto b = versionParts(current);
    // Arrays compare part by part as numbers, so 1.10.0 is newer than 1.9.9. A version that does
    // not parse on either side gives false.
    return a && b && *a > *b;
}

bool startupRelease::valid(const std::string& backend) const {
    auto url = splitUrl(URL);
    auto origin = splitUrl(backend);
    if (!url || !origin || !hexDigest32(SHA256)) return false;
    if (url->scheme != "https" || url->host != origin->host) return false;
    if (url->userInfo || url->query || url->fragment) return false;
    // Ties the path to the offered version: for 2.0.1 it must begin with
    // "/api/device/releases/2.0.1/", so an offer cannot name one version and link to another's
    // directory.
    const std::string prefix = "/api/device/releases/" + Version + "/";
    if (!url->path.starts_with(prefix) || !url->path.ends_with("-update.zip")) return false;
    if (Platform != "linux/amd64") return false;
    if (Size < 1 || Size > kMaxReleaseSize) return false;
    // Also refuses a malformed version, the running version itself and any older one.
    return newerVersion(Version, kVersion);
}

void openUpdateScreen(const std::string& root, const std::string& updateId) {
    std::string background = appDir(root) + "/network-background.png";
    if (::access(background.c_str(), F_OK) != 0) background = appDir(root) + "/pairing.png";
    if (!copyFile(background, updateBackgroundPath(root))) return;
    if (!copyFile(setupScriptPath(root), updateScreenPath(root))) return;
    ProcessSpec launch;
    launch.path = lookPath("python3");
    if (launch.path.empty()) launch.path = "python3";  // fails to start, and says so below
    launch.args = {updateScreenPath(root), "--root", root, "--updating", "--update-id", updateId};
    auto child = startProcess(launch, false);
    if (!child) {
        logLine("Update screen: " + child.error().message);
        return;
    }
    // Reaped in the background and never stopped: the screen closes itself when the progress
    // record says finished, even after this process is gone.
    std::thread([pid = child->pid] { (void)waitProcess(pid); }).detach();
}

// Returns true, with exit set, once a release is staged. Any other end returns false.
bool controller::startupUpdate(const Context& ctx) {
    // A missing preferences file, or a missing or null autoUpdate, leaves updates on. A file that
    // cannot be read or has the wrong shape turns the check off, as an explicit false does.
    if (auto prefs = readJSONValue(startupPrefsPath(root)); prefs) {
        if (!prefs->is_object()) return false;
        const json* autoUpdate = findKey(*prefs, "autoUpdate");
        if (autoUpdate && !autoUpdate->is_null() && !autoUpdate->is_boolean()) return false;
        if (autoUpdate && autoUpdate->is_boolean() && !autoUpdate->get<bool>()) return false;
    } else if (!isNotFound(prefs.error())) {
        return false;
    }
    if (auto p = readProgress(root); p && !p->Finished && p->Phase.starts_with("Installing update") &&
                                        unixMillis(now()) - p->UpdatedAt < kInstallingFreshMs)
        return false;

    Command command;
    command.id = "startup-" + randomID().substr(0, 32);
    command.action = "update_application";
    // Written before the screen opens, because the screen closes itself on a finished record and
    // one may be left from an earlier run.
    progressUpdate(root, kPhaseChecking);
    openUpdateScreen(root, command.id);

    beatTask beats(root);
    // Every return after this point goes through here. The beats stop first, since a late one
    // would replace the heartbeat carrying the time 120 seconds ahead that a staged update leaves
    // behind.
    auto finish = [&](bool staged) {
        beats.stop();
        if (staged) heartbeat(root, unixMillis(now()) + 120000);
        else progressUpdate(root, kPhaseStarting, 0, 0, true);
        return staged;
    };

    // Caps the whole exchange, retries and pauses included. If each attempt runs into its 5-second
    // limit, with 2 seconds between them, attempts start at about 0, 7, 14, 21 and 28 seconds.
    Context budget = Context::withTimeout(ctx, kCheckBudget);
    startupRelease offer;
    while (true) {
        // Cleared on each round so that fields from a failed answer cannot mix with the next one.
        offer = startupRelease{};
        Status asked = request(Context::withTimeout(budget, kAttemptLimit), "GET", kOfferPath, std::nullopt, cfg, offer);
        if (asked) break;
        progressUpdate(root, kPhaseWaiting);
        if (!budget.sleepFor(kAttemptPause)) {
            // A stop request is no network trouble: nothing to report.
            if (!ctx.cancelled()) incident("", "warning", "Startup update check postponed: " + asked.error().message);
            return finish(false);
        }
    }
    if (offer.Version.empty()) return finish(false);
    if (!offer.valid(cfg.backend)) {
        incident("", "warning", "Startup update offer rejected");
        return finish(false);
    }
    const int64_t nowMs = unixMillis(now());
    startupAttempt last;
    const bool hadLast = bool(readJSON(startupUpdatePath(root), last));
    if (hadLast && last.sha256 == offer.SHA256 && nowMs - last.at < kRetryOfferAfterMs) return finish(false);
    // Recorded before staging, so a failed or interrupted attempt still counts and the same digest
    // waits its 24 hours; a different digest is tried at once. If the record cannot be written,
    // nothing is staged.
    if (ctx.cancelled() || !atomicJSON(startupUpdatePath(root), startupAttempt{offer.SHA256, nowMs})) return finish(false);

    command.payload.url = offer.URL;
    command.payload.sha256 = offer.SHA256;
    command.payload.version = offer.Version;
    // Uses ctx and not budget: the 30 seconds cover asking for the offer, not staging it.
    if (auto st = stageUpdate(root, command, ctx); !st) {
        if (ctx.cancelled()) {
            // Stopped, not failed: the offer is tried again at the next start, not a day later.
            if (hadLast) (void)atomicJSON(startupUpdatePath(root), last);
            else (void)removeFile(startupUpdatePath(root));
            return finish(false);
        }
        incident("", "warning", "Startup update postponed: " + st.error().message);
        return finish(false);
    }
    incident("", "info", "Startup update to " + offer.Version + " verified");
    exit = true;
    return finish(true);
}

void controller::finishUpdate() {
    auto value = readJSONValue(updateResultPath(root));
    if (!value) return;
    std::string error, id;
    ObjectReader reader(*value);
    reader.field("error", error).field("id", id);
    if (!reader.status()) return;
    progressUpdate(root, error.empty() ? kPhaseComplete : kPhaseRestored, 0, 0, true);
    // These ids were made by startupUpdate and belong to no backend command, so the outcome is
    // reported as an incident instead of a command completion.
    if (id.starts_with("startup-")) {
        state.maintenanceUntil = 0;
        if (error.empty()) incident("", "info", std::string("Startup update completed · version ") + kVersion);
        else incident("", "warning", "Startup update: " + error);
        (void)removeFile(updateResultPath(root));
        return;
    }
    // The stored execution supplies the action that the completion needs. Until it is found, the
    // result file stays in place.
    auto execution = state.commands.find(id);
    if (execution == state.commands.end()) return;  // a command of a later check-in; looked at again next tick
    state.maintenanceUntil = 0;
    Command command;
    command.id = id;
    command.action = execution->second.action;
    completeMessage(error.empty() ? std::nullopt : std::optional<Error>(Error{error}), "Completed", command);
    (void)removeFile(updateResultPath(root));
}

}  // namespace velkor
