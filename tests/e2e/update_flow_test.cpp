// A whole update as a dashboard sends it: an update_application command reaches the player
// run by the supervisor (as the signage user "nobody"), the player stages the release and
// exits, the supervisor swaps it in, and the player that runs afterwards reports the command:
// succeeded when the new release proved healthy, failed when it was rolled back.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <signal.h>
#include <mutex>

#include "e2e_support.h"

namespace velkor {
namespace {

using namespace e2e;

// Plays the dashboard's side of an update against a real supervisor. offer() builds the package
// and sets the command, the check-in handler hands it out until the player reports it started, and
// later reports are collected for finalReport(). The tests then compare the first such report with
// the directories and files the swap left behind. offer() has to come before startSupervisor(),
// since a check-in could otherwise hand out an unset command.
constexpr uid_t kNobody = 65534;
const std::string kCommand = "cmd-update-1";

struct UpdateFlow : ::testing::Test {
    TestDir dir;
    std::string root, runtime;
    devbackend::TestBackend backend;
    Spawned supervisor;
    // Guards reports, claimed and command, which the backend's handler threads share with the
    // test's thread.
    std::mutex mu;
    std::vector<json> reports;  // final-state reports of kCommand
    // Set by the "started" report. From then on check-ins return no commands, so a player started
    // after the swap has to finish the command from what is on disk.
    bool claimed = false;
    json command;

    void SetUp() override {
        if (::access("/usr/bin/setpriv", X_OK) != 0 || ::getuid() != 0) GTEST_SKIP() << "needs root and setpriv to act as the signage user";
        // A missing python3 fails the test, unlike missing root or setpriv, which skip it.
        ASSERT_EQ(missingPrograms({"/usr/bin/python3"}), "");
        root = dir.path + "/root";
        char tmpl[] = "/tmp/vuXXXXXX";
        runtime = ::mkdtemp(tmpl);
        ASSERT_TRUE(makeDirs(root + "/app", 0755));
        ASSERT_TRUE(makeDirs(root + "/data", 0700));
        ASSERT_TRUE(atomicWrite(root + "/app/velkor", readFile(VELKOR_EXE).value_or("")));
        ::chmod((root + "/app/velkor").c_str(), 0755);
        json cfg = {{"backend", backend.origin()}, {"token", "secret-token"}, {"deviceId", "dev-up"}, {"name", "updater"}};
        ASSERT_TRUE(atomicWrite(root + "/data/config.json", cfg.dump()));

        backend.on("POST", "/api/device/check-in", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu);
            // Until the command is claimed, every check-in carries it again, so the player may see
            // the same id more than once.
            json commands = claimed ? json::array() : json::array({command});
            devbackend::replyJSON(res, 200, {{"commands", commands}, {"acceptedIncidentIds", json::array()}, {"desiredRevision", ""}});
        });
        backend.on("POST", "/api/device/commands/" + kCommand, [this](const httplib::Request& req, httplib::Response& res) {
            json body = json::parse(req.body, nullptr, false);
            std::lock_guard lock(mu);
            // Whatever state is not "started" is stored as final, including a body without a
            // state.
            if (body.value("state", "") == "started") claimed = true;
            else reports.push_back(body);
            devbackend::replyJSON(res, 200, json::object());
        });
    }
    void TearDown() override {
        // The supervisor goes first, while the runtime directory and the backend it uses still
        // exist. GoogleTest also calls TearDown after a skipped SetUp, when nothing was started
        // and runtime is still empty.
        supervisor.terminate();
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }

    // A package of `exe` as the player with release.json of this version, served by the backend
    // (by `serve` when given, else whole) and named by the update command.
    void offer(const std::string& exe, std::function<void(const std::string& path, std::shared_ptr<const std::string>)> serve = nullptr) {
        std::string package = dir.path + "/package.zip";
        ProcessSpec zip;
        zip.path = "/usr/bin/python3";
        // After -c, Python numbers the remaining arguments from 1, so sys.argv[1] is the package
        // to write and sys.argv[2] the executable to put in it.
        zip.args = {"-c",
                    "import sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                    "    z.write(sys.argv[2], 'velkor')\n"
                    "    z.writestr('release.json', '{\"os\":\"linux\",\"arch\":\"amd64\",\"version\":\"0.7.16\"}')\n",
                    package, exe};
        auto made = runProcess(Context::withTimeout(60s), zip);
        ASSERT_TRUE(made.status) << made.err;
        // Shared ownership, because handlers serve these bytes long after offer() has returned.
        auto bytes = std::make_shared<const std::string>(readFile(package).value_or(""));
        const std::string path = "/api/device/releases/0.7.16/velkor-0.7.16-update.zip";
        if (serve) serve(path, bytes);
        else backend.serveMedia(path, bytes);
        int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::lock_guard lock(mu);
        // The checksum is taken from the very bytes being served, and the version repeats the one
        // in the package's release.json. The command expires 600 seconds from now, well beyond the
        // longest wait for a report, 180 seconds.
        command = {{"id", kCommand},
                   {"action", "update_application"},
                   {"payload", {{"url", backend.origin() + path}, {"sha256", sha256Hex(*bytes)}, {"version", "0.7.16"}}},
                   {"expiresAt", nowMs + 600000}};
    }

    // Hands over the files that exist by now, then starts a chain in which each program runs the
    // next: private-mounts, setpriv, and the installed player as supervisor. Mounting needs
    // privileges that uid 65534 lacks, so the change of user has to come after it.
    void startSupervisor() {
        for (auto& e : std::filesystem::recursive_directory_iterator(dir.path)) (void)::lchown(e.path().c_str(), kNobody, kNobody);
        (void)::chown(dir.path.c_str(), kNobody, kNobody);
        (void)::chown(runtime.c_str(), kNobody, kNobody);
        ::chmod(dir.path.c_str(), 0755);
        // The test CA joins the system bundle in a private mount namespace; then the signage user.
        std::vector<std::string> argv{std::string(VELKOR_SOURCE_DIR) + "/scripts/private-mounts",
                                      "--trust",
                                      devbackend::testCA().caFile,
                                      "--",
                                      "/usr/bin/setpriv",
                                      "--reuid=65534",
                                      "--regid=65534",
                                      "--clear-groups",
                                      root + "/app/velkor",
                                      "-supervise",
                                      "-root",
                                      root};
        auto env = environmentWith({"DISPLAY=:99", "XDG_RUNTIME_DIR=" + runtime, "TMPDIR=" + runtime},
                                   {"SSL_CERT_FILE", "SSL_CERT_DIR", "NOTIFY_SOCKET"});
        ASSERT_TRUE(supervisor.start(argv, env, dir.path + "/supervisor.out"));
    }

    // Waits for the first report that is not "started" and returns a copy taken under the lock, so
    // the caller can read it without locking. Later reports are ignored; an empty result means
    // that none came within the limit.
    std::optional<json> finalReport(std::chrono::seconds limit) {
        std::optional<json> got;
        waitUntil(
            [&] {
                std::lock_guard lock(mu);
                if (!reports.empty()) got = reports.front();
                return got.has_value();
            },
            limit, 250ms);
        return got;
    }
    // Either log may not exist yet when a test fails early; it then shows as empty text.
    std::string diagnostics() const {
        return readFile(dir.path + "/supervisor.out").value_or("") + "\nplayer.log:\n" +
               readFile(root + "/data/player.log").value_or("");
    }
    bool exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }
};

TEST_F(UpdateFlow, AStagedReleaseIsSwappedInAndTheNewPlayerCompletesTheCommand) {
    // The offered executable is the same as the installed one, so comparing binaries could not
    // show a swap. The release.json does: SetUp writes none into app/, so only the package can
    // have brought it.
    offer(VELKOR_EXE);
    startSupervisor();
    auto report = finalReport(150s);
    ASSERT_TRUE(report) << diagnostics();
    EXPECT_EQ((*report)["state"], "succeeded") << report->dump();
    EXPECT_EQ((*report)["result"], "Completed");
    // The package's release runs from app/ (its release.json came with it); the old one waits
    // in previous-app/; nothing of the swap is left over.
    EXPECT_TRUE(exists(root + "/app/release.json"));
    EXPECT_TRUE(exists(root + "/previous-app/velkor"));
    EXPECT_FALSE(exists(root + "/previous-app/release.json"));
    EXPECT_FALSE(exists(root + "/next"));
    EXPECT_FALSE(exists(root + "/data/update-pending.json"));
    EXPECT_FALSE(exists(root + "/release.zip"));
    auto health = readJSONValue(root + "/data/health.json");
    ASSERT_TRUE(health);
    pid_t pid = pid_t((*health)["pid"].get<int64_t>());
    // On Linux this link follows a renamed directory: a player left over from before the swap
    // would show previous-app/velkor here.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), root + "/app/velkor");
    auto progress = readJSONValue(root + "/data/update-progress.json");
    ASSERT_TRUE(progress);
    EXPECT_EQ((*progress)["phase"], "Update complete. Starting playback");
}

TEST_F(UpdateFlow, AReleaseThatNeverBecomesHealthyIsRolledBackAndTheCommandFails) {
    // This program exits at once and writes no health record, so the new release can never prove
    // healthy.
    offer("/bin/false");
    startSupervisor();
    // Longer than for the successful update, since the failed health check has to run its course
    // before the old player is restored and can report.
    auto report = finalReport(180s);
    ASSERT_TRUE(report) << diagnostics();
    EXPECT_EQ((*report)["state"], "failed") << report->dump();
    EXPECT_EQ((*report)["result"], "New player did not become healthy; previous release restored");
    // The two fallbacks differ on purpose: if neither file could be read, "" against "-" still
    // fails the check.
    EXPECT_EQ(readFile(root + "/failed-app/velkor").value_or(""), readFile("/bin/false").value_or("-"));
    EXPECT_EQ(readFile(root + "/app/velkor").value_or(""), readFile(VELKOR_EXE).value_or("-"));
    // The rollback moves the old release back into app/, so no previous-app/ may remain.
    EXPECT_FALSE(exists(root + "/previous-app"));
    auto progress = readJSONValue(root + "/data/update-progress.json");
    ASSERT_TRUE(progress);
    EXPECT_EQ((*progress)["phase"], "Update postponed. Previous player restored");
}

// The player dies while it downloads the release, before any marker exists: the next player
// completes the command as failed instead of leaving it "started" for ever.
TEST_F(UpdateFlow, APlayerKilledWhileStagingFailsTheCommandAtItsNextStart) {
    // Set and read on different threads: the handler raises downloading, and the test raises
    // release.
    std::atomic<bool> downloading{false}, release{false};
    offer(VELKOR_EXE, [&](const std::string& path, std::shared_ptr<const std::string> bytes) {
        backend.on("GET", path, [&, bytes](const httplib::Request&, httplib::Response& res) {
            // The full size is announced but at most 65536 bytes are sent. With a package of
            // 1,000,000 bytes, the call at offset 0 sends 65536, and the call at offset 65536
            // raises the flag and holds the transfer. The package must be larger than one piece,
            // or there would be no second call.
            res.set_content_provider(bytes->size(), "application/zip", [&, bytes](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset > 0) {
                    // An offset above 0 means that the first piece has been written, so the player
                    // is in the middle of its download.
                    downloading = true;
                    // Held until the player is gone, bounded like every wait of a test.
                    for (int i = 0; i < 600 && !release; i++) std::this_thread::sleep_for(100ms);
                    // Breaks the transfer off, also when the 60 seconds of waiting (600 times 100
                    // ms) run out, so this handler never delivers a complete package.
                    return false;
                }
                sink.write(bytes->data(), std::min<size_t>(bytes->size(), 65536));
                return true;
            });
        });
    });
    startSupervisor();
    ASSERT_TRUE(waitUntil([&] { return downloading.load(); }, 90s)) << diagnostics();
    auto health = readJSONValue(root + "/data/health.json");
    ASSERT_TRUE(health) << diagnostics();
    const pid_t player = pid_t((*health)["pid"].get<int64_t>());
    ASSERT_EQ(::kill(player, SIGKILL), 0);
    // Only after the kill: a player still alive would see the broken transfer and could report the
    // failure itself, and the next start would not be what is tested.
    release = true;

    auto report = finalReport(90s);
    ASSERT_TRUE(report) << diagnostics();
    EXPECT_EQ((*report)["state"], "failed") << report->dump();
    // This text sets the case apart from a rollback: the release was never swapped in, so neither
    // a pending marker nor a result file may exist.
    EXPECT_EQ((*report)["result"], "Interrupted while preparing the update; not applied");
    EXPECT_EQ(readFile(root + "/app/velkor").value_or(""), readFile(VELKOR_EXE).value_or("-"));
    EXPECT_FALSE(exists(root + "/data/update-pending.json"));
    EXPECT_FALSE(exists(root + "/data/update-result.json"));
}

}  // namespace
}  // namespace velkor
