#include "update/apply.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file_store.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/seams.h"
#include "playback/mpv_ipc.h"
#include "update/release_check.h"
#include "update/supervisor.h"

namespace velkor {

namespace {

constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kCheckEvery = std::chrono::seconds(1);
constexpr int kHealthChecks = 30;
// Starts of one update's release inside its health window. A window cut short (a power cut, a
// release that takes the machine down) starts it again at the next start, but not forever.
constexpr int kMaxHealthWindows = 3;

// data/update-pending.json as the applier reads it: only the id matters here.
struct pendingUpdate {
    std::string id;
};

Status fromJSON(const json& j, pendingUpdate& p) { return ObjectReader(j).field("id", p.id).status(); }

// The two keys of data/health.json that prove a player alive.
struct healthRecord {
    int64_t pid = 0;
    int64_t progressAt = 0;
};

Status fromJSON(const json& j, healthRecord& h) {
    return ObjectReader(j).field("pid", h.pid).field("progressAt", h.progressAt).status();
}

// data/update-attempts.json: how many health windows the release of update `id` has had.
struct updateAttempts {
    std::string id;
    int64_t starts = 0;
};

Status fromJSON(const json& j, updateAttempts& a) {
    return ObjectReader(j).field("id", a.id).field("starts", a.starts).status();
}

int64_t startsSoFar(const std::string& root, const std::string& id) {
    updateAttempts a;
    if (!readJSON(updateAttemptsPath(root), a) || a.id != id) return 0;
    return a.starts;
}

void sleepFor(std::chrono::milliseconds d) {
    if (seams().updatePause) return seams().updatePause(d);
    std::this_thread::sleep_for(d);
}

void step(std::string_view name) {
    if (seams().updateStep) seams().updateStep(name);
}

std::optional<ChildProcess> launch(const std::string& root) {
    if (seams().updateStartPlayer) return seams().updateStartPlayer(root);
    return startPlayer(root);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Status moveDir(const std::string& root, const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(osError("rename " + from + " " + to, errno));
    (void)syncDirectory(root);
    return ok();
}

// Removes a release directory deepest entries first, so a cut part-way leaves a smaller tree
// with the same name; `stepName` is announced after each entry. Errors are ignored. A symbolic
// link is removed itself, never followed.
void removeTree(const std::string& path, std::string_view stepName) {
    namespace fs = std::filesystem;
    std::error_code ec;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        std::vector<fs::path> entries;
        for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
            fs::remove(*e, ec);
            step(stepName);
        }
    }
    fs::remove_all(path, ec);
}

// Puts the release in `incoming` in the place of app/ and app/'s release in the place of
// `incoming`, in one step: the service starts the supervisor from app/velkor, so app/ must
// never be missing, not even between two renames. A file system that cannot exchange gets two
// renames instead, app/ straight to `parkAt` first (a cut between them is what
// recoverInterruptedSwap mends).
Status exchangeWithApp(const std::string& root, const std::string& incoming, const std::string& parkAt) {
    const std::string app = appDir(root);
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, app.c_str(), RENAME_EXCHANGE) == 0) {
        (void)syncDirectory(root);
        return ok();
    }
    if (errno != EINVAL && errno != ENOSYS) return fail(osError("rename " + incoming + " " + app, errno));
    if (auto st = moveDir(root, app, parkAt); !st) return st;
    if (auto st = moveDir(root, incoming, app); !st) {
        (void)moveDir(root, parkAt, app);
        return st;
    }
    return ok();
}

void finish(const std::string& root, const std::string& id, const std::string& error) {
    writeUpdateResult(root, id, error);
    step("result-written");
}

// The old release, which the swap's exchange left in next/, becomes previous-app/.
void keepPrevious(const std::string& root) {
    if (!exists(nextDir(root))) return;
    removeTree(previousAppDir(root), "previous-app-removing");
    (void)moveDir(root, nextDir(root), previousAppDir(root));
}

// Starts the release now in app/ and keeps it when it writes a healthy record within the
// checks; otherwise puts previous-app/ back and starts that. A release that has already had
// its windows is rolled back without another start.
std::optional<ChildProcess> startAndWatch(const std::string& root, const std::string& id) {
    const int64_t starts = startsSoFar(root, id);
    const int64_t startedAt = nowMillis();
    std::optional<ChildProcess> child;
    // The count is on disk before the start: a cut inside the window still counts it.
    if (starts < kMaxHealthWindows &&
        atomicJSONValue(updateAttemptsPath(root), ObjectWriter().field("id", id).field("starts", starts + 1).done())) {
        step("window-counted");
        child = launch(root);
    }
    if (child) {
        step("player-started");
        for (int i = 0; i < kHealthChecks; ++i) {
            sleepFor(kCheckEvery);
            if (playerHealthy(root, child->pid, startedAt)) {
                step("healthy");
                finish(root, id, "");
                return child;
            }
        }
        // Only its health counts: whether it already exited makes no difference.
        signalProcess(*child, SIGKILL);
        (void)waitProcess(child->pid);
    }
    step("new-player-stopped");
    killOrphans(root);
    removeTree(failedAppDir(root), "failed-app-removing");
    step("failed-app-removed");
    // Without a previous release to bring back, the one in app/ is better than none.
    if (auto st = exchangeWithApp(root, previousAppDir(root), failedAppDir(root)); !st) {
        finish(root, id, std::string(kRollbackNeedsAttention) + st.error().message);
        return std::nullopt;
    }
    step("previous-exchanged-with-app");
    // The rejected release, which the exchange left in previous-app/, out of the way.
    if (exists(previousAppDir(root))) (void)moveDir(root, previousAppDir(root), failedAppDir(root));
    step("rejected-moved-to-failed");
    finish(root, id, std::string(kPreviousRestored));
    return launch(root);
}

// Removes the pending file however the apply ends, and then the window count that belonged to it.
struct pendingRemoval {
    std::string root;
    ~pendingRemoval() {
        (void)removeFile(updatePendingPath(root));
        (void)removeFile(updateAttemptsPath(root));
    }
};

}  // namespace

void writeUpdateResult(const std::string& root, const std::string& id, const std::string& error) {
    (void)atomicJSONValue(updateResultPath(root), ObjectWriter().field("error", error).field("id", id).done());
}

bool recoverInterruptedSwap(const std::string& root) {
    if (exists(appDir(root)) || !exists(previousAppDir(root))) return false;
    if (!moveDir(root, previousAppDir(root), appDir(root))) return false;
    logLine("An update was interrupted; the previous release is back in app");
    return true;
}

std::optional<std::string> releaseUpdateId(const std::string& releaseDir) {
    auto text = readFile(releaseUpdateIdPath(releaseDir), 64);
    if (!text) return std::nullopt;
    return *text;
}

swapStage stageOf(const std::string& root, const std::string& id) {
    // First app/: once it holds the update's release, next/ holds the old one until it moves on.
    if (releaseUpdateId(appDir(root)) == id) return swapStage::swapped;
    if (exists(nextDir(root))) {
        auto staged = releaseUpdateId(nextDir(root));
        // A release staged by an earlier version carries no id; it was validated as it is.
        if (!staged && !exists(releaseUpdateIdPath(nextDir(root)))) return swapStage::fresh;
        if (staged == id) return swapStage::fresh;
    }
    if (releaseUpdateId(failedAppDir(root)) == id || releaseUpdateId(previousAppDir(root)) == id) return swapStage::rolledBack;
    return swapStage::missing;
}

std::set<std::string> updatesInFlight(const std::string& root) {
    std::set<std::string> ids;
    for (const std::string& path : {updatePendingPath(root), updateResultPath(root)}) {
        pendingUpdate named;
        if (readJSON(path, named) && !named.id.empty()) ids.insert(named.id);
    }
    return ids;
}

bool playerHealthy(const std::string& root, pid_t pid, int64_t since) {
    healthRecord h;
    if (!readJSON(healthPath(root), h)) return false;
    return h.pid == pid && h.progressAt > since;
}

std::optional<ChildProcess> applyStagedUpdate(const std::string& root) {
    recoverInterruptedSwap(root);
    pendingUpdate pending;
    if (!readJSON(updatePendingPath(root), pending) || !validID(pending.id)) return std::nullopt;
    pendingRemoval removal{root};
    const std::string& id = pending.id;
    step("pending-read");

    // The player that staged the release has only just exited: let its media players go.
    sleepFor(kSettle);
    killOrphans(root);
    step("orphans-killed");

    switch (stageOf(root, id)) {
        case swapStage::swapped:
            // Cut between the swap's exchange and the move: the old release waits in next/.
            keepPrevious(root);
            return startAndWatch(root, id);
        case swapStage::rolledBack:
            // Cut between the rollback's exchange and the move: the rejected release waits in
            // previous-app/.
            if (releaseUpdateId(previousAppDir(root)) == id) (void)moveDir(root, previousAppDir(root), failedAppDir(root));
            finish(root, id, std::string(kPreviousRestored));
            return launch(root);
        case swapStage::missing:
            finish(root, id, std::string(kInvalidStagedRelease) + std::string(kNoStagedRelease));
            return launch(root);
        case swapStage::fresh:
            break;
    }

    if (auto st = validateRelease(nextDir(root), kReleaseOS, kReleaseArch); !st) {
        finish(root, id, std::string(kInvalidStagedRelease) + st.error().message);
        return launch(root);
    }
    step("validated");
    removeTree(previousAppDir(root), "previous-app-removing");
    step("previous-app-removed");
    if (auto st = exchangeWithApp(root, nextDir(root), previousAppDir(root)); !st) {
        finish(root, id, st.error().message);
        return launch(root);
    }
    step("next-exchanged-with-app");
    keepPrevious(root);
    step("old-app-moved-to-previous");
    return startAndWatch(root, id);
}

}  // namespace velkor
