// The player's side of self-update: the version and offer rules, the start-up update check
// against the test backend, and settling a finished swap at the tick.
#include "core/update.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/digest.h"
#include "base/file_store.h"
#include "base/paths.h"
#include "base/process.h"
#include "core/controller.h"
#include "test_backend.h"
#include "syscall_trace.h"
#include "test_dir.h"
#include "update/progress.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// A well-formed SHA-256 that matches no served package. It suits tests that end before a digest
// could be compared with content.
const std::string kDigest = std::string(64, 'a');

TEST(StartupUpdate, NewerVersionNeedsThreeCanonicalParts) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // Parts compare as numbers: 0.10.0 is newer than 0.9.99, though as text it would sort before
    // it. A leading zero, a sign, a space, a letter or a wrong number of parts makes the answer
    // false, and so does a malformed current version such as 0.7.
    const Case cases[] = {
        {"0.7.17", "0.7.16", true},   {"0.8.0", "0.7.16", true},    {"1.0.0", "0.7.16", true},  {"0.7.16", "0.7.16", false},
        {"0.7.15", "0.7.16", false},  {"0.7.016", "0.7.16", false}, {"0.8", "0.7.16", false},   {"0.7.17.1", "0.7.16", false},
        {"+0.7.17", "0.7.16", false}, {"0.7.17 ", "0.7.16", false}, {"0.7.-1", "0.7.16", false}, {"0.10.0", "0.9.99", true},
        {"0.7.17", "0.7", false},     {"", "0.7.16", false},        {"0.7.1a", "0.7.16", false}, {"10.0.0", "9.99.99", true},
    };
    for (const auto& c : cases) EXPECT_EQ(newerVersion(c.candidate, c.current), c.newer) << c.candidate << " over " << c.current;
}

// The valid offer that each case below spoils in one respect. The last field is the size in bytes.
startupRelease goodOffer() {
    return startupRelease{"0.7.17", "linux/amd64", "https://api.example.com/api/device/releases/0.7.17/velkor-update.zip", kDigest,
                          1000};
}

TEST(StartupUpdate, AnOfferIsValidOnlyUnderTheBackendsOwnReleasePath) {
    const std::string backend = "https://api.example.com";
    struct Case {
        const char* what;
        std::function<void(startupRelease&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"as offered", [](startupRelease&) {}, true},
        {"upper-case digest", [](startupRelease& r) { r.SHA256 = std::string(64, 'F'); }, true},
        {"63-digit digest", [](startupRelease& r) { r.SHA256.pop_back(); }, false},
        {"digest not hexadecimal", [](startupRelease& r) { r.SHA256[3] = 'g'; }, false},
        {"same version as this build", [](startupRelease& r) {
             // The address changes along with the version. Otherwise the mismatch between folder
             // and version would refuse the offer, and the version rule would go untested.
             r.Version = "0.7.16";
             r.URL = "https://api.example.com/api/device/releases/0.7.16/velkor-update.zip";
         }, false},
        {"0.7.016", [](startupRelease& r) {
             // The address matches again, so the leading zero alone is what refuses this offer.
             r.Version = "0.7.016";
             r.URL = "https://api.example.com/api/device/releases/0.7.016/velkor-update.zip";
         }, false},
        {"1.0.0", [](startupRelease& r) {
             // Shows that the expected folder follows the offered version and is not tied to one
             // release.
             r.Version = "1.0.0";
             r.URL = "https://api.example.com/api/device/releases/1.0.0/velkor-update.zip";
         }, true},
        {"another port", [](startupRelease& r) { r.URL = "https://api.example.com:8443/api/device/releases/0.7.17/velkor-update.zip"; }, false},
        {"another host", [](startupRelease& r) { r.URL = "https://cdn.example.com/api/device/releases/0.7.17/velkor-update.zip"; }, false},
        {"http", [](startupRelease& r) { r.URL = "http://api.example.com/api/device/releases/0.7.17/velkor-update.zip"; }, false},
        {"a query", [](startupRelease& r) { r.URL += "?x=1"; }, false},
        {"a fragment", [](startupRelease& r) { r.URL += "#x"; }, false},
        {"user information", [](startupRelease& r) { r.URL = "https://u@api.example.com/api/device/releases/0.7.17/velkor-update.zip"; }, false},
        {"not -update.zip", [](startupRelease& r) { r.URL = "https://api.example.com/api/device/releases/0.7.17/velkor.zip"; }, false},
        {"another version's folder", [](startupRelease& r) { r.URL = "https://api.example.com/api/device/releases/0.7.18/velkor-update.zip"; }, false},
        {"another platform", [](startupRelease& r) { r.Platform = "linux/arm64"; }, false},
        {"size 0", [](startupRelease& r) { r.Size = 0; }, false},
        {"size 512 MiB", [](startupRelease& r) { r.Size = 536870912; }, true},
        {"size 512 MiB + 1", [](startupRelease& r) { r.Size = 536870913; }, false},
    };
    // Every case starts from a fresh good offer, so changes do not add up.
    for (const auto& c : cases) {
        startupRelease r = goodOffer();
        c.change(r);
        EXPECT_EQ(r.valid(backend), c.valid) << c.what;
    }
}

// A controller of a paired player whose backend is the test backend.
struct UpdateRig {
    // The order of members matters: the controller is built from the directory's path and the
    // backend's origin, so both must exist before it. They also outlive it, as destruction runs
    // backwards.
    TestDir dir;
    devbackend::TestBackend backend;
    controller c;
    // The data directory is made here because tests put preference, progress and result files
    // there before the controller runs.
    UpdateRig() : c(newController(dir.path, Config{backend.origin(), "tok", "dev-1", "n"})) { (void)makeDirs(dataDir(dir.path)); }

    // Joins severity and message so that a test can compare the whole list at once. Such a
    // comparison also fails on an extra incident, which a search for one message would miss.
    std::vector<std::string> incidents() const {
        std::vector<std::string> out;
        for (const auto& i : c.state.incidents) out.push_back(i.severity + " " + i.message);
        return out;
    }
    // Tells whether the check reached the backend at all. The return value of startupUpdate cannot
    // show it, being false both for a skipped check and for one that found nothing.
    bool asked() const {
        for (const auto& r : backend.requests())
            if (r.path == "/api/device/update") return true;
        return false;
    }
    // Empty when no record can be read, which is how a skipped check is recognised.
    std::optional<updateProgress> progress() const {
        auto p = readProgress(dir.path);
        return p ? std::optional(*p) : std::nullopt;
    }
    // Answers the update request and also pins its query: the slash in the platform has to arrive
    // as %2F.
    void offer(const json& answer, int status = 200) {
        backend.on("GET", "/api/device/update", [answer, status](const httplib::Request& req, httplib::Response& res) {
            EXPECT_EQ(req.target, "/api/device/update?platform=linux%2Famd64");
            devbackend::replyJSON(res, status, answer);
        });
    }
    // The address starts with this backend's own origin, since an offer that points elsewhere is
    // invalid. The port is known only once the backend runs, so the text cannot be a constant.
    json offerFor(const std::string& version, const std::string& digest) const {
        return {{"version", version},
                {"platform", "linux/amd64"},
                {"url", backend.origin() + "/api/device/releases/" + version + "/velkor-" + version + "-update.zip"},
                {"sha256", digest},
                {"size", 1000}};
    }
};

TEST(StartupUpdate, PreferencesAndARecentStagingDecideWhetherTheCheckRuns) {
    struct Case {
        const char* what;
        // No value means that the file is not written, which differs from a file with bad content:
        // the first allows the check, the second prevents it.
        std::optional<std::string> startupJson;
        std::optional<int64_t> installingAgoMs;
        bool checks;
    };
    // A missing or null autoUpdate counts as yes, while a file that cannot be understood counts as
    // no. The limit for a running installation is 150 s and the limit itself already allows the
    // check. Time passing during the test only makes the record older, so the 150 s case cannot
    // slip below the limit, and the 149 s case has one second to spare.
    const Case cases[] = {
        {"no startup.json", std::nullopt, std::nullopt, true},
        {"autoUpdate true", R"({"autoRun":true,"autoUpdate":true})", std::nullopt, true},
        {"autoUpdate null", R"({"autoUpdate":null})", std::nullopt, true},
        {"autoUpdate false", R"({"autoRun":true,"autoUpdate":false})", std::nullopt, false},
        {"malformed", "{not json", std::nullopt, false},
        {"autoUpdate of the wrong type", R"({"autoUpdate":"yes"})", std::nullopt, false},
        {"installing for 149 s", std::nullopt, 149000, false},
        {"installing for 150 s", std::nullopt, 150000, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        UpdateRig r;
        if (k.startupJson) {
            ASSERT_TRUE(atomicWrite(startupPrefsPath(r.dir.path), *k.startupJson));
        }
        if (k.installingAgoMs) {
            // The record is unfinished and in the installing phase, as a staged update leaves it.
            ASSERT_TRUE(atomicJSON(updateProgressPath(r.dir.path),
                                   updateProgress{std::string(kPhaseInstalling), 0, 0, unixMillis(now()) - *k.installingAgoMs, false}));
        }
        // This test registers no answer for the update address, so even a check that runs stages
        // nothing and does not ask the player to exit.
        EXPECT_FALSE(r.c.startupUpdate(Context()));
        EXPECT_EQ(r.asked(), k.checks);
        EXPECT_FALSE(r.c.exit);
        auto p = r.progress();
        if (k.checks) {
            // A check that ran closes its record: the phase is back at starting and the record is
            // finished, so no update screen stays up.
            ASSERT_TRUE(p);
            EXPECT_EQ(p->Phase, kPhaseStarting);
            EXPECT_TRUE(p->Finished);
        } else if (!k.installingAgoMs) {
            EXPECT_FALSE(p) << "no progress record when the check does not run";
        }
        EXPECT_EQ(r.incidents(), std::vector<std::string>{}) << "no offer, no incident";
    }
}

TEST(StartupUpdate, AnInvalidOfferOrOneTriedWithin24HoursIsNotStaged) {
    {
        UpdateRig r;
        // Well formed and under the right address, so only the version speaks against it.
        json bad = r.offerFor("0.7.16", kDigest);  // not newer than this build
        r.offer(bad);
        EXPECT_FALSE(r.c.startupUpdate(Context()));
        EXPECT_EQ(r.incidents(), std::vector<std::string>{"warning Startup update offer rejected"});
        EXPECT_EQ(r.progress()->Phase, kPhaseStarting);
    }
    // Both sides of the limit: 23 hours is still too soon, exactly 24 hours is enough.
    for (int64_t ago : {int64_t(23) * 3600000, int64_t(24) * 3600000}) {
        SCOPED_TRACE(ago);
        UpdateRig r;
        r.offer(r.offerFor("0.7.17", kDigest));
        // The recorded digest is the offered one. The waiting time applies to that release, not to
        // updates as a whole.
        ASSERT_TRUE(atomicJSON(startupUpdatePath(r.dir.path), startupAttempt{kDigest, unixMillis(now()) - ago}));
        EXPECT_FALSE(r.c.startupUpdate(Context()));
        startupAttempt after;
        ASSERT_TRUE(readJSON(startupUpdatePath(r.dir.path), after));
        bool retried = ago >= 24 * 3600000;
        // Tried again after 24 hours: the attempt is recorded anew, and staging (nothing is served
        // at the package address) fails with an incident.
        EXPECT_EQ(after.at > unixMillis(now()) - 60000, retried);
        if (retried) {
            ASSERT_EQ(r.incidents().size(), 1u);
            EXPECT_TRUE(r.incidents()[0].starts_with("warning Startup update postponed: release HTTP 404")) << r.incidents()[0];
        } else {
            EXPECT_EQ(r.incidents(), std::vector<std::string>{}) << "skipped silently";
        }
    }
}

TEST(StartupUpdate, ABackendThatDoesNotAnswerHoldsPlaybackBackAtMost30Seconds) {
    UpdateRig r;
    std::vector<std::string> phases;
    // The handler runs on a thread of the test server, while the test reads the list on its own.
    std::mutex mu;
    r.backend.on("GET", "/api/device/update", [&](const httplib::Request&, httplib::Response& res) {
        // Reads the record while the request is open, which shows the phase on disk at the moment
        // of each attempt.
        if (auto p = readProgress(r.dir.path)) {
            std::lock_guard lock(mu);
            phases.push_back(p->Phase);
        }
        devbackend::replyJSON(res, 503, {{"error", "down"}});
    });
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(r.c.startupUpdate(Context()));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The lower bound shows that the check goes on trying for nearly the full 30 seconds, the
    // upper one that a last attempt adds little.
    EXPECT_GE(took, 29.0);
    EXPECT_LE(took, 33.0);
    EXPECT_EQ(r.incidents(), std::vector<std::string>{"warning Startup update check postponed: backend HTTP 503: down"});
    std::lock_guard lock(mu);
    // Thirty seconds at this pace make about 15 attempts. Asking for 8 leaves room for a slow
    // machine.
    ASSERT_GE(phases.size(), 8u) << "one attempt about every 2 seconds";
    EXPECT_EQ(phases[0], kPhaseChecking);
    EXPECT_EQ(phases[1], kPhaseWaiting) << "written after each failed attempt";
    EXPECT_EQ(r.progress()->Phase, kPhaseStarting);
    // Heartbeats went on during the wait, for the supervisor and the watchdog.
    auto health = readJSONValue(healthPath(r.dir.path));
    ASSERT_TRUE(health);
    EXPECT_EQ((*health)["pid"], getpid());
    // Zero, because no swap follows and the watchdog has no reason to hold off.
    EXPECT_EQ((*health)["maintenanceUntil"], 0);
}

// A release package of version `version` made with Python's zipfile: this test program's own
// executable stands in for the player (an x86-64 ELF file is all the checks look at).
std::string makePackage(const std::string& dir, const std::string& version) {
    ProcessSpec launch;
    launch.path = "/usr/bin/python3";
    // After -c the script sees the target path as sys.argv[1] and the version as sys.argv[2].
    launch.args = {"-c",
                   "import sys, zipfile\n"
                   "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                   "    z.write('/proc/self/exe', 'velkor')\n"
                   "    z.writestr('release.json', '{\"os\":\"linux\",\"arch\":\"amd64\",\"version\":\"' + sys.argv[2] + '\"}')\n",
                   dir + "/package.zip", version};
    auto r = runProcess(Context::withTimeout(60s), launch);
    // The empty string is the sign of failure that the caller checks before it reads the package.
    return r.status ? dir + "/package.zip" : "";
}

TEST(StartupUpdate, AValidNewerOfferIsStagedAndThePlayerHandsOver) {
    UpdateRig r;
    // The package is built outside the player's directory, so the player can get it only by
    // downloading it.
    TestDir made;
    std::string package = makePackage(made.path, "0.7.17");
    ASSERT_NE(package, "");
    std::string bytes = readFile(package).value_or("");
    // Taken from the very bytes that are served, since staging compares the download with the
    // offered digest.
    std::string digest = sha256Hex(bytes);
    json offer = r.offerFor("0.7.17", digest);
    r.offer(offer);
    // This path has to match the one that offerFor builds, or the download ends in a 404.
    r.backend.serveMedia("/api/device/releases/0.7.17/velkor-0.7.17-update.zip", std::make_shared<const std::string>(bytes));

    // True together with exit is the handover: the player must leave so that its files can be
    // swapped. Every other ending in these tests returns false and leaves exit unset.
    EXPECT_TRUE(r.c.startupUpdate(Context()));
    EXPECT_TRUE(r.c.exit);
    EXPECT_EQ(r.incidents(), std::vector<std::string>{"info Startup update to 0.7.17 verified"});
    auto pending = readJSONValue(updatePendingPath(r.dir.path));
    ASSERT_TRUE(pending);
    // The prefix has 8 characters and 32 more follow. finishUpdate later tells a startup update
    // from a backend command by this prefix.
    EXPECT_TRUE((*pending)["id"].get<std::string>().starts_with("startup-"));
    EXPECT_EQ((*pending)["id"].get<std::string>().size(), 8u + 32u);
    EXPECT_EQ((*pending)["sha256"], digest);
    // Unlike the other endings this one leaves the record unfinished, because the swap is still to
    // come.
    EXPECT_EQ(r.progress()->Phase, kPhaseInstalling);
    EXPECT_FALSE(r.progress()->Finished);
    // The last heartbeat holds the watchdog off for the swap.
    auto health = readJSONValue(healthPath(r.dir.path));
    ASSERT_TRUE(health);
    // The hold was set to at most 120 s ahead and shrinks as the test runs, so up to 20 s may have
    // passed since the heartbeat.
    int64_t held = (*health)["maintenanceUntil"].get<int64_t>() - unixMillis(now());
    EXPECT_GT(held, 100000);
    EXPECT_LE(held, 120000);
    // A successful staging is recorded as an attempt too, which keeps the same package from being
    // staged again within 24 hours if the swap fails.
    startupAttempt attempt;
    ASSERT_TRUE(readJSON(startupUpdatePath(r.dir.path), attempt));
    EXPECT_EQ(attempt.sha256, digest);
}

// A stop (SIGTERM) while the package downloads ends the check at once, with no incident, and
// leaves the attempt record as it was: a stop is no failed release, so the next start tries the
// same offer again instead of waiting a day.
TEST(StartupUpdate, AStopDuringTheDownloadEndsTheCheckAndKeepsTheOfferForTheNextStart) {
    for (bool earlierAttempt : {false, true}) {
        SCOPED_TRACE(earlierAttempt ? "an earlier attempt of another release" : "no earlier attempt");
        // Declared before the rig so that they outlive the backend, whose handler refers to them.
        std::atomic<bool> downloading{false}, stopFlag{false};
        UpdateRig r;
        // Differs from the offered digest, so the 24-hour rule does not skip the offer. The stamp
        // 7 is far from any current time and would betray a rewrite.
        const std::string other = std::string(64, 'b');
        if (earlierAttempt) {
            ASSERT_TRUE(atomicJSON(startupUpdatePath(r.dir.path), startupAttempt{other, 7}));
        }
        r.offer(r.offerFor("0.7.17", kDigest));
        r.backend.on("GET", "/api/device/releases/0.7.17/velkor-0.7.17-update.zip",
                     [&](const httplib::Request&, httplib::Response& res) {
                         downloading = true;
                         // The limit of 20 seconds keeps the handler from waiting forever if the
                         // stop never comes.
                         auto until = std::chrono::steady_clock::now() + 20s;
                         while (!stopFlag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
                         std::this_thread::sleep_for(3s);  // still holding the download after the stop
                         res.status = 404;
                     });
        std::chrono::steady_clock::time_point stopAt;
        std::thread stopper([&] {
            auto until = std::chrono::steady_clock::now() + 20s;
            while (!downloading && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
            // Taken before the flag is raised, so the measured time covers the whole reaction. The
            // main thread reads stopAt only after join, which is why it needs no lock.
            stopAt = std::chrono::steady_clock::now();
            stopFlag = true;
        });
        bool staged = r.c.startupUpdate(Context::stoppedBy(stopFlag));
        auto ended = std::chrono::steady_clock::now();
        stopper.join();
        EXPECT_LT(ended - stopAt, 3s) << "the download gives up without waiting for the backend";
        // Proves that the stop hit a running download and not an earlier step after the stopper
        // had run out of time.
        EXPECT_TRUE(downloading);
        EXPECT_FALSE(staged);
        EXPECT_FALSE(r.c.exit);
        EXPECT_EQ(r.incidents(), std::vector<std::string>{});
        EXPECT_EQ(r.progress()->Phase, kPhaseStarting);
        startupAttempt after;
        if (earlierAttempt) {
            ASSERT_TRUE(readJSON(startupUpdatePath(r.dir.path), after));
            // The earlier record must survive untouched. Had the new attempt been written and then
            // simply deleted, this one would be lost.
            EXPECT_EQ(after.sha256, other);
            EXPECT_EQ(after.at, 7);
        } else {
            EXPECT_FALSE(readJSON(startupUpdatePath(r.dir.path), after)) << "no attempt left on record";
        }
    }
}

TEST(FinishUpdate, SettlesAStartupUpdateOrItsCommandAndWaitsForAnUnknownOne) {
    {
        UpdateRig r;
        // Set ahead so that the zero below shows a reset and not a value that was never set.
        r.c.state.maintenanceUntil = unixMillis(now()) + 100000;
        // An empty error means success, and the prefix of the id marks a startup update, which is
        // reported as an incident because no command waits for it.
        ASSERT_TRUE(atomicWrite(updateResultPath(r.dir.path), R"({"error":"","id":"startup-0123456789abcdef0123456789abcdef"})"));
        r.c.finishUpdate();
        // The result file holds only an error and an id, so the version in this text comes from
        // the running build.
        EXPECT_EQ(r.incidents(), std::vector<std::string>{"info Startup update completed · version 0.7.16"});
        EXPECT_EQ(r.c.state.maintenanceUntil, 0);
        EXPECT_EQ(r.progress()->Phase, kPhaseComplete);
        EXPECT_TRUE(r.progress()->Finished);
        EXPECT_NE(::access(updateResultPath(r.dir.path).c_str(), F_OK), 0) << "consumed";
    }
    {
        UpdateRig r;
        // A non-empty error goes into the incident word for word, and the phase says that the
        // previous release is back.
        ASSERT_TRUE(atomicWrite(updateResultPath(r.dir.path), R"({"error":"boom","id":"startup-0123456789abcdef0123456789abcdef"})"));
        r.c.finishUpdate();
        EXPECT_EQ(r.incidents(), std::vector<std::string>{"warning Startup update: boom"});
        EXPECT_EQ(r.progress()->Phase, kPhaseRestored);
    }
    {
        UpdateRig r;
        // The result can be matched because the command is in the state under the same id, started
        // and not yet settled.
        r.c.state.commands["cmd-9"] = Execution{kStarted, "", "update_application", false, 1};
        r.c.state.maintenanceUntil = unixMillis(now()) + 100000;
        ASSERT_TRUE(atomicWrite(updateResultPath(r.dir.path),
                                R"({"error":"New player did not become healthy; previous release restored","id":"cmd-9"})"));
        r.c.finishUpdate();
        const Execution& e = r.c.state.commands["cmd-9"];
        // The error text becomes the command's result, and the maintenance hold ends even though
        // the update failed.
        EXPECT_EQ(e.state, kFailed);
        EXPECT_EQ(e.result, "New player did not become healthy; previous release restored");
        EXPECT_EQ(r.c.state.maintenanceUntil, 0);
        EXPECT_EQ(r.progress()->Phase, kPhaseRestored);
        EXPECT_NE(::access(updateResultPath(r.dir.path).c_str(), F_OK), 0);
    }
    {
        UpdateRig r;
        // This id has no startup prefix and belongs to no known command, so there is nobody to
        // report to yet.
        ASSERT_TRUE(atomicWrite(updateResultPath(r.dir.path), R"({"error":"","id":"cmd-unknown"})"));
        r.c.finishUpdate();
        // The second call stands for the next tick: it must neither consume the file nor add an
        // incident. The progress record is settled all the same, so the update screen does not
        // wait for the command.
        r.c.finishUpdate();
        EXPECT_EQ(::access(updateResultPath(r.dir.path).c_str(), F_OK), 0) << "kept for a later tick";
        EXPECT_EQ(r.progress()->Phase, kPhaseComplete);
        EXPECT_EQ(r.incidents(), std::vector<std::string>{});
    }
}

// A consumed result must stay gone after a power cut, or the command is reported twice.
TEST(FinishUpdate, RemovesTheResultDurably) {
    if (!straceAvailable()) GTEST_SKIP() << "needs /usr/bin/strace";
    // Runs the test above under strace and records only these calls. The test is named by text, so
    // a new name there has to be repeated here. An fsync shows a descriptor and no path, which is
    // why openat is recorded as well.
    auto trace = traceTest("FinishUpdate.SettlesAStartupUpdateOrItsCommandAndWaitsForAnUnknownOne", "openat,unlink,fsync");
    ASSERT_FALSE(trace.empty());
    // Removing a file changes its directory, and the removal is sure to survive a power cut only
    // once that directory has been synced. An fsync before the unlink would not do.
    EXPECT_TRUE(syncedAfter(trace, "unlink", "/data/update-result.json"));
}

}  // namespace
}  // namespace velkor
