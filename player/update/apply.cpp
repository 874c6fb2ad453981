#include "update/apply.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// Makes the directory's entries (renames, removals) durable before anything that depends on
// them: without it a power cut could undo the second of two renames and keep the first.
void syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

Status moveDir(const std::string& root, const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(osError("rename " + from + " " + to, errno));
    syncDir(root);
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

void finish(const std::string& root, const std::string& id, const std::string& error) {
    writeUpdateResult(root, id, error);
    step("result-written");
}

// Starts the release now in app/ and keeps it when it writes a healthy record within the
// checks; otherwise puts previous-app/ back and starts that.
std::optional<ChildProcess> startAndWatch(const std::string& root, const std::string& id) {
    const int64_t startedAt = nowMillis();
    auto child = launch(root);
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
    (void)moveDir(root, appDir(root), failedAppDir(root));
    step("app-moved-to-failed");
    if (auto st = moveDir(root, previousAppDir(root), appDir(root)); !st) {
        finish(root, id, std::string(kRollbackNeedsAttention) + st.error().message);
        return std::nullopt;
    }
    step("previous-moved-to-app");
    finish(root, id, std::string(kPreviousRestored));
    return launch(root);
}

// Removes the pending file however the apply ends.
struct pendingRemoval {
    std::string root;
    ~pendingRemoval() {
        ::unlink(updatePendingPath(root).c_str());
        syncDir(dataDir(root));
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

updateDirs readUpdateDirs(const std::string& root) {
    return {exists(nextDir(root)), exists(previousAppDir(root)), exists(failedAppDir(root))};
}

swapStage stageOf(const updateDirs& dirs) {
    if (dirs.next) return swapStage::fresh;
    if (dirs.previous) return swapStage::swapped;
    // Without a failed-app/ there is nothing the swap could have left: validation reports the
    // missing next/.
    return dirs.failed ? swapStage::rolledBack : swapStage::fresh;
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

    switch (stageOf(readUpdateDirs(root))) {
        case swapStage::swapped:
            return startAndWatch(root, id);
        case swapStage::rolledBack:
            finish(root, id, std::string(kPreviousRestored));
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
    if (auto st = moveDir(root, appDir(root), previousAppDir(root)); !st) {
        finish(root, id, st.error().message);
        return launch(root);
    }
    step("app-moved-to-previous");
    if (auto st = moveDir(root, nextDir(root), appDir(root)); !st) {
        (void)moveDir(root, previousAppDir(root), appDir(root));
        finish(root, id, st.error().message);
        return launch(root);
    }
    step("next-moved-to-app");
    return startAndWatch(root, id);
}

}  // namespace velkor
