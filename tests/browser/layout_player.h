// The built player with one layout output on an Xvfb screen, shown by the real Chromium (the
// test wrapper first on the player's PATH), against a backend that offers the revision a test
// chooses, keeps every check-in with the time it arrived and sends the commands a test queues.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include "browser_support.h"

namespace velkor::browser {

using namespace e2e;

const std::string kDevice = "dev-layout";
const std::string kOutput = "canvas";
// The output's display, as the fake xrandr reports it, inside a 1600x1000 X screen.
const int kLeft = 200, kTop = 100, kWidth = 1280, kHeight = 720;

inline json layoutManifest(const std::string& revision, int width, int height, const std::string& colour) {
    json document = {{"version", 1}, {"width", width}, {"height", height}, {"background", {{"colour", colour}}}, {"nodes", json::array()}};
    json out = {{"displaySettings", {{"kind", "auto"}}},
                {"id", kOutput},
                {"name", "canvas screen"},
                {"mode", "independent"},
                {"displayIds", {"x11-port-HDMI-1"}},
                {"defaultPlaylistId", ""},
                {"timezone", ""},
                {"slots", json::array()},
                {"rotation", 0},
                {"fit", "contain"},
                {"volume", 0},
                {"layout", {{"id", "welcome"}, {"revision", 1}, {"document", document}}}};
    return {{"standbyAssetId", ""}, {"schemaVersion", 1}, {"revision", revision}, {"deviceId", kDevice}, {"mode", "independent"},
            {"outputs", {out}},     {"playlists", json::array()}, {"assets", json::array()}};
}

struct CheckIn {
    std::chrono::system_clock::time_point at;  // when the backend received it
    json body;
};

inline json reportOf(const CheckIn& c) { return outputReport(c.body, kOutput); }

inline bool hasIncident(const json& body, const std::string& severity, const std::string& message) {
    for (const auto& i : body.value("incidents", json::array()))
        if (i.value("outputId", "") == kOutput && i.value("severity", "") == severity && i.value("message", "") == message) return true;
    return false;
}

inline double secondsBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

inline std::chrono::system_clock::time_point fromUnixMs(int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// The player on an Xvfb screen with one layout output, against a backend that offers the
// revision the test chooses and keeps every check-in with the time it arrived.
struct LayoutPlayer {
    // Declared before the backend: its handlers use them until it has stopped.
    std::mutex mu;
    std::vector<CheckIn> checkIns;
    std::string desired;
    std::map<std::string, std::string> manifests;  // revision -> manifest text
    bool feedRefused = false;                      // layout data answered 503 from now on
    int feedsRefused = 0;
    json pending = json::array();                  // commands for the next check-in
    std::map<std::string, json> commandReports;    // command id -> its final report

    devbackend::TestBackend backend;
    XServer x;
    PlayerRun run;
    std::string record;  // the wrapper's record of each browser start

    LayoutPlayer() {
        record = run.dir.path + "/browser-args";
        backend.on("POST", "/api/device/check-in", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            checkIns.push_back({std::chrono::system_clock::now(), parseJSON(req.body).value_or(json())});
            json commands = json::array();
            commands.swap(pending);
            devbackend::replyJSON(res, 200, {{"commands", commands}, {"acceptedIncidentIds", json::array()}, {"desiredRevision", desired}});
        });
        backend.onPrefix("POST", "/api/device/commands/", [this](const httplib::Request& req, httplib::Response& res) {
            json body = parseJSON(req.body).value_or(json());
            const std::string id = req.path.substr(std::string("/api/device/commands/").size());
            std::lock_guard lock(mu);
            if (body.is_object() && body.value("state", "") != "started") commandReports[id] = body;
            devbackend::replyJSON(res, 200, json::object());
        });
        backend.on("GET", "/api/device/manifest", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu);
            res.set_content(manifests[desired], "application/json");
        });
        backend.on("GET", "/api/device/layout-data", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu);
            if (feedRefused) {
                feedsRefused++;
                res.status = 503;
                return;
            }
            int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
            devbackend::replyJSON(res, 200, {{"fetchedAt", now}, {"stale", false}, {"items", {"Fresh from the feed"}}});
        });
    }
    ~LayoutPlayer() {
        run.stop();
        // A player that had to be killed leaves its browser behind; the next test must not see it.
        for (pid_t p : browserProcesses()) ::kill(p, SIGKILL);
    }

    void offer(const json& manifest) {
        std::lock_guard lock(mu);
        desired = manifest["revision"];
        manifests[desired] = manifest.dump();
    }

    // Empty on success, otherwise why the player could not be started.
    std::string start(const json& manifest) {
        x.size = "1600x1000";  // a window as large as the screen comes out a pixel short
        if (auto why = x.start(run.dir.path + "/xvfb.log"); !why.empty()) return why;
        std::string xrandrDir = run.dir.path + "/xrandr";
        json display = {{"name", "HDMI-1"},
                        {"connected", true},
                        {"primary", true},
                        {"modes", {{{"name", "1280x720"}, {"width", kWidth}, {"height", kHeight}, {"rates", {"60.00"}}, {"preferred", "60.00"}}}},
                        {"mode", "1280x720"},
                        {"rate", "60.00"},
                        {"rotation", "normal"},
                        {"x", kLeft},
                        {"y", kTop}};
        if (!makeDirs(xrandrDir) || !atomicWrite(xrandrDir + "/state.json", json{{"outputs", {display}}, {"newmodes", json::object()}}.dump()))
            return "cannot write the fake xrandr's state";
        offer(manifest);
        run.writeConfig(backend.origin(), kDevice);
        const char* path = ::getenv("PATH");
        // mpv only shows the neutral picture during the start-up hold; the fake spares the screen.
        run.start({"--bind", fakesDir() + "/fake_mpv=/usr/bin/mpv", "--bind", fakesDir() + "/fake_xrandr=/usr/bin/xrandr", "--trust",
                   devbackend::testCA().caFile},
                  {"DISPLAY=" + x.display, "PATH=" + fakesDir() + ":" + (path ? path : "/usr/bin:/bin"), "HOME=" + run.dir.path,
                   "VELKOR_FAKE_XRANDR_DIR=" + xrandrDir, "VELKOR_BROWSER_ARGS=" + record});
        return "";
    }

    // Sends a command with the next check-in.
    void command(const std::string& id, const std::string& action, const json& payload) {
        int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::lock_guard lock(mu);
        pending.push_back({{"id", id}, {"action", action}, {"payload", payload}, {"expiresAt", nowMs + 600000}});
    }
    // The final report of a command, waiting up to `limit` for it.
    std::optional<json> commandReport(const std::string& id, std::chrono::seconds limit) {
        std::optional<json> found;
        waitUntil(
            [&] {
                std::lock_guard lock(mu);
                if (auto it = commandReports.find(id); it != commandReports.end()) found = it->second;
                return found.has_value();
            },
            limit, 200ms);
        return found;
    }

    std::string profile() const { return run.root + "/data/layout-browser-" + kOutput; }
    std::vector<std::vector<std::string>> starts() const { return recordedStarts(record); }

    std::vector<CheckIn> received() {
        std::lock_guard lock(mu);
        return checkIns;
    }
    // The first check-in that satisfies `want`, waiting up to `limit` for it.
    std::optional<CheckIn> checkInWhere(const std::function<bool(const CheckIn&)>& want, std::chrono::seconds limit) {
        std::optional<CheckIn> found;
        waitUntil(
            [&] {
                for (const auto& c : received())
                    if (want(c)) {
                        found = c;
                        return true;
                    }
                return false;
            },
            limit, 200ms);
        return found;
    }

    // The browser's main process: the player's child that runs Chromium.
    pid_t browserPid() const {
        for (pid_t c : childrenOf(run.process.pid()))
            if (executableName(c) == "chromium") return c;
        return 0;
    }

    // The check-ins' reports of the output, for failure messages.
    std::string reports() {
        std::string out;
        for (const auto& c : received()) out += reportOf(c).dump() + "\n";
        return out;
    }
    std::string diagnostics() { return "reports:\n" + reports() + run.output(); }
};

}  // namespace velkor::browser
