// Shared pieces of the kill harness: the seed and the kill budget, the tally of each scenario and
// its summary, a backend that plays a dashboard (content, commands, incidents, pairing) and
// records what it saw, and the checks of the files a killed player leaves behind.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/ids.h"
#include "e2e/e2e_support.h"

namespace velkor::crash {

using namespace e2e;
using namespace std::chrono_literals;

// A text or boolean member of what should be an object; empty or false for anything else.
inline std::string field(const json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}
inline bool flag(const json& j, const char* key) { return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); }

// ---- seed, budget, tally ------------------------------------------------------------------

// VELKOR_CRASH_SEED replays a run; otherwise a fresh seed, printed once.
inline uint64_t baseSeed() {
    static const uint64_t seed = [] {
        const char* given = std::getenv("VELKOR_CRASH_SEED");
        uint64_t s = given && *given ? std::strtoull(given, nullptr, 10) : (uint64_t(std::random_device()()) << 32) ^ std::random_device()();
        std::printf("crash: seed %llu (replay with VELKOR_CRASH_SEED=%llu)\n", (unsigned long long)s, (unsigned long long)s);
        std::fflush(stdout);
        return s;
    }();
    return seed;
}

// The kills of all scenarios together: VELKOR_CRASH_KILLS, 40 when unset.
inline int totalKills() {
    const char* given = std::getenv("VELKOR_CRASH_KILLS");
    int n = given && *given ? std::atoi(given) : 40;
    return n > 0 ? n : 40;
}

// The share of the kills one scenario makes, by weight out of 100; at least one. The weights
// favour the cheap kills (a sync kill costs about 2 s, an update kill about 15 s), so that 1,000
// kills take about an hour.
inline int killsFor(int weight) { return std::max(1, (totalKills() * weight + 50) / 100); }

struct Tally {
    std::string name;
    int kills = 0;
    long files = 0;
    int corruptions = 0, losses = 0, doubles = 0, stuck = 0, aborts = 0;
    double seconds = 0;
};

inline std::mutex& tallyMutex() {
    static std::mutex mu;
    return mu;
}
inline std::vector<Tally>& tallies() {
    static std::vector<Tally> all;
    return all;
}

// One line per scenario that ran and a total, as `make crash` shows them.
inline void printSummary() {
    std::lock_guard lock(tallyMutex());
    if (tallies().empty()) return;
    Tally total{"total"};
    auto line = [](const Tally& t) {
        std::printf("crash summary %-9s kills %5d  files checked %7ld  corruptions %d  losses %d  double executions %d  not playing %d  aborts %d  time %.0f s\n",
                    t.name.c_str(), t.kills, t.files, t.corruptions, t.losses, t.doubles, t.stuck, t.aborts, t.seconds);
    };
    for (const auto& t : tallies()) {
        line(t);
        total.kills += t.kills;
        total.files += t.files;
        total.corruptions += t.corruptions;
        total.losses += t.losses;
        total.doubles += t.doubles;
        total.stuck += t.stuck;
        total.aborts += t.aborts;
        total.seconds += t.seconds;
    }
    line(total);
    std::fflush(stdout);
}

class SummaryPrinter : public ::testing::Environment {
public:
    void TearDown() override { printSummary(); }
};

enum class Fault { corruption, loss, doubleRun, stuck, abort };

// A scenario's counts and its random source; the tally joins the summary when it ends.
struct Scenario {
    Tally tally;
    uint64_t seed;
    std::mt19937_64 random;
    Clock::time_point began = Clock::now();

    Scenario(const std::string& name, int index) : seed(baseSeed() + uint64_t(index)), random(seed) { tally.name = name; }
    ~Scenario() {
        tally.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        std::lock_guard lock(tallyMutex());
        tallies().push_back(tally);
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
    std::chrono::milliseconds between(int lowMs, int highMs) { return std::chrono::milliseconds(pick(lowMs, highMs)); }

    void fault(Fault kind, const std::string& what) {
        const char* label = "";
        switch (kind) {
            case Fault::corruption: tally.corruptions++; label = "corruption"; break;
            case Fault::loss: tally.losses++; label = "loss"; break;
            case Fault::doubleRun: tally.doubles++; label = "double execution"; break;
            case Fault::stuck: tally.stuck++; label = "not playing"; break;
            case Fault::abort: tally.aborts++; label = "abort"; break;
        }
        ADD_FAILURE() << tally.name << " after kill " << tally.kills << " (seed " << baseSeed() << "): " << label << ": " << what;
    }
};

// ---- content ----------------------------------------------------------------------------

const std::string kDevice = "dev-crash";
const std::string kToken = "tok-crash";
const std::string kOutput = "lobby";
const std::string kOutputName = "lobby screen";

// Bytes no other asset has: a counter-mode stream of the seed and the id.
inline std::string mediaBytes(uint64_t seed, const std::string& id, size_t size) {
    std::mt19937_64 gen(seed ^ std::hash<std::string>()(id));
    std::string out(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

inline json screenJSON(const std::string& name, int width, int height) {
    std::string mode = std::to_string(width) + "x" + std::to_string(height);
    return {{"name", name},
            {"connected", true},
            {"primary", true},
            {"modes", {{{"name", mode}, {"width", width}, {"height", height}, {"rates", {"60.00"}}, {"preferred", "60.00"}}}},
            {"mode", mode},
            {"rate", "60.00"},
            {"rotation", "normal"},
            {"x", 0},
            {"y", 0}};
}

// One revision for one output: a playlist of `media` (id → bytes, ids unique to the revision) and
// the shared standby picture.
inline json manifestJSON(const std::string& revision, const std::vector<std::pair<std::string, const std::string*>>& media,
                         const std::string& standbyBytes) {
    json items = json::array(), assets = json::array();
    for (const auto& [id, bytes] : media) {
        items.push_back({{"mediaId", id}, {"duration", 3}});
        assets.push_back(assetJSON(id, "image/png", *bytes));
    }
    assets.push_back(assetJSON("standby", "image/png", standbyBytes));
    json output = {{"displaySettings", {{"kind", "auto"}}},
                   {"id", kOutput},
                   {"name", kOutputName},
                   {"mode", "independent"},
                   {"displayIds", {"x11-port-HDMI-1"}},
                   {"defaultPlaylistId", "main"},
                   {"timezone", ""},
                   {"slots", json::array()},
                   {"rotation", 0},
                   {"fit", "contain"},
                   {"volume", 0}};
    return {{"standbyAssetId", "standby"}, {"schemaVersion", 1}, {"revision", revision}, {"deviceId", kDevice},
            {"mode", "independent"},      {"outputs", {output}},  {"playlists", {{{"id", "main"}, {"name", "main"}, {"items", items}}}},
            {"assets", assets}};
}

// ---- the backend ------------------------------------------------------------------------

// A dashboard for one player: it wants one revision, hands out the commands it was given until
// they are claimed, acknowledges some of the incidents it is sent, pairs, and counts what it saw.
// Media is served slowly, in small pieces, so that a kill lands in the middle of a download.
class Dashboard {
public:
    devbackend::TestBackend backend;

    explicit Dashboard(uint64_t seed) : random_(seed * 7 + 1) {
        backend.on("POST", "/api/device/check-in", [this](const httplib::Request& req, httplib::Response& res) { checkIn(req, res); });
        backend.on("GET", "/api/device/manifest", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu_);
            if (!manifests_.count(wanted_)) {
                res.status = 404;
                return;
            }
            res.set_content(manifests_[wanted_].dump(), "application/json");
        });
        backend.onPrefix("GET", "/api/device/media/", [this](const httplib::Request& req, httplib::Response& res) { media(req, res); });
        backend.on("GET", "/api/device/update", [](const httplib::Request&, httplib::Response& res) {
            devbackend::replyJSON(res, 200, {{"version", ""}});
        });
        backend.onPrefix("POST", "/api/device/commands/", [this](const httplib::Request& req, httplib::Response& res) { command(req, res); });
        backend.onPrefix("PUT", "/api/device/screenshots/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        backend.on("POST", "/api/pairing", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu_);
            std::string id = "pair-" + std::to_string(++pairings_);
            devbackend::replyJSON(res, 200, {{"id", id}, {"code", "K" + std::to_string(pairings_)}, {"expiresAt", nowMs() + 600'000}});
        });
        backend.onPrefix("GET", "/api/pairing/", [this](const httplib::Request& req, httplib::Response& res) {
            std::string id = req.path.substr(std::string("/api/pairing/").size());
            std::lock_guard lock(mu_);
            tokens_.insert("tok-" + id);
            devbackend::replyJSON(res, 200, {{"state", "approved"}, {"deviceId", kDevice}, {"token", "tok-" + id}});
        });
    }

    static int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    void addRevision(const std::string& revision, const json& manifest, const std::map<std::string, std::string>& media) {
        std::lock_guard lock(mu_);
        manifests_[revision] = manifest;
        for (const auto& [id, bytes] : media) media_[id] = std::make_shared<const std::string>(bytes);
    }
    void want(const std::string& revision) {
        std::lock_guard lock(mu_);
        wanted_ = revision;
    }
    // Sends the commands with every check-in until each is claimed.
    void issue(const std::vector<json>& commands) {
        std::lock_guard lock(mu_);
        for (const auto& c : commands) {
            issued_.push_back(c);
            actionOf_[c["id"]] = c["action"];
        }
        delivered_ = false;
    }
    // Claims and reports answered after up to this long.
    void answerDelay(std::chrono::milliseconds most) { answerDelay_ = most; }

    bool delivered() const {
        std::lock_guard lock(mu_);
        return delivered_;
    }
    std::map<std::string, int> claims() const {
        std::lock_guard lock(mu_);
        return claims_;
    }
    std::map<std::string, std::vector<json>> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }
    std::string actionOf(const std::string& id) const {
        std::lock_guard lock(mu_);
        auto it = actionOf_.find(id);
        return it == actionOf_.end() ? "" : it->second;
    }
    bool acknowledged(const std::string& incident) const {
        std::lock_guard lock(mu_);
        return accepted_.count(incident) > 0;
    }
    bool issuedToken(const std::string& token) const {
        std::lock_guard lock(mu_);
        return tokens_.count(token) > 0;
    }
    std::shared_ptr<const std::string> mediaOf(const std::string& id) const {
        std::lock_guard lock(mu_);
        auto it = media_.find(id);
        return it == media_.end() ? nullptr : it->second;
    }
    std::optional<json> manifestOf(const std::string& revision) const {
        std::lock_guard lock(mu_);
        auto it = manifests_.find(revision);
        if (it == manifests_.end()) return std::nullopt;
        return it->second;
    }

private:
    void checkIn(const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        std::lock_guard lock(mu_);
        json accepted = json::array();
        if (body.is_object() && body.contains("incidents") && body["incidents"].is_array())
            for (const auto& i : body["incidents"])
                if (i.is_object() && i.contains("id") && i["id"].is_string() &&
                    std::uniform_real_distribution<double>(0, 1)(random_) < acknowledge_) {
                    accepted.push_back(i["id"]);
                    accepted_.insert(i["id"].get<std::string>());
                }
        json commands = json::array();
        for (const auto& c : issued_)
            if (!claims_.count(c["id"])) commands.push_back(c);
        if (!commands.empty()) delivered_ = true;
        devbackend::replyJSON(res, 200, {{"commands", commands}, {"acceptedIncidentIds", accepted}, {"desiredRevision", wanted_}});
    }

    void command(const httplib::Request& req, httplib::Response& res) {
        std::string id = req.path.substr(std::string("/api/device/commands/").size());
        json body = json::parse(req.body, nullptr, false);
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mu_);
            if (body.is_object() && field(body, "state") == "started") claims_[id]++;
            else reports_[id].push_back(body);
            if (answerDelay_.count() > 0)
                delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, int(answerDelay_.count()))(random_));
        }
        std::this_thread::sleep_for(delay);
        devbackend::replyJSON(res, 200, json::object());
    }

    // Range requests answered in 64 KiB pieces with a pause before each: about 2.5 MiB/s.
    void media(const httplib::Request& req, httplib::Response& res) {
        auto bytes = mediaOf(req.path.substr(std::string("/api/device/media/").size()));
        if (!bytes) {
            res.status = 404;
            return;
        }
        uint64_t first = 0, last = bytes->size() - 1;
        std::string range = req.get_header_value("Range");
        if (!range.empty() && !devbackend::parseByteRange(range, bytes->size(), first, last)) {
            res.status = 416;
            return;
        }
        res.status = range.empty() ? 200 : 206;
        if (!range.empty())
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(bytes->size()));
        res.set_content_provider(size_t(last - first + 1), "application/octet-stream",
                                 [bytes, first](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(25ms);
                                     size_t n = std::min<size_t>(length, 64 << 10);
                                     return sink.write(bytes->data() + first + offset, n);
                                 });
    }

    mutable std::mutex mu_;
    std::mt19937_64 random_;
    std::map<std::string, json> manifests_;
    std::map<std::string, std::shared_ptr<const std::string>> media_;
    std::string wanted_;
    std::vector<json> issued_;
    std::map<std::string, std::string> actionOf_;
    bool delivered_ = false;
    std::map<std::string, int> claims_;
    std::map<std::string, std::vector<json>> reports_;
    std::set<std::string> accepted_;
    std::set<std::string> tokens_;
    int pairings_ = 0;
    std::chrono::milliseconds answerDelay_{0};
    const double acknowledge_ = 0.5;  // the share of the incidents each check-in acknowledges
};

// A command as the dashboard sends it, valid for ten minutes.
inline json commandJSON(const std::string& id, const std::string& action, json payload = json::object()) {
    return {{"id", id}, {"action", action}, {"payload", payload}, {"expiresAt", Dashboard::nowMs() + 600'000}};
}

// ---- what the player said ---------------------------------------------------------------

// Reports the lines of an output file, added since the last look, that tell of a process
// ending by itself: an uncaught exception, a sanitizer's report, a player that the supervisor
// saw die of SIGABRT or SIGSEGV.
class OutputWatch {
public:
    explicit OutputWatch(std::string path) : path_(std::move(path)) {}
    std::string fresh() {
        auto text = readFile(path_);
        if (!text || text->size() <= pos_) return "";
        std::string added = text->substr(pos_);
        pos_ = text->size();
        std::string found;
        for (const char* sign : {"terminate called", "AddressSanitizer", "runtime error:", "signal: aborted", "signal: segmentation fault"}) {
            auto at = added.find(sign);
            if (at != std::string::npos) found += added.substr(at, added.find('\n', at) - at) + "\n";
        }
        return found;
    }

private:
    std::string path_;
    size_t pos_ = 0;
};

// ---- what the fake mpv saw --------------------------------------------------------------

// The fake mpv's record, one file for every media player of the run, read on from where the
// last look ended.
class MpvRecord {
public:
    explicit MpvRecord(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // The records added since the last call.
    std::vector<json> fresh() {
        std::vector<json> out;
        auto text = readFile(path_);
        if (!text || text->size() < pos_) return out;
        size_t end = text->rfind('\n');
        if (end == std::string::npos || end + 1 <= pos_) return out;
        std::string chunk = text->substr(pos_, end + 1 - pos_);
        pos_ = end + 1;
        size_t start = 0;
        while (start < chunk.size()) {
            size_t nl = chunk.find('\n', start);
            if (auto j = parseJSON(chunk.substr(start, nl - start)); j && j->is_object()) out.push_back(*j);
            start = nl + 1;
        }
        for (const auto& r : out) count(r);
        return out;
    }
    // Requests seen so far of "identify" (show-text with the output's name or id) and
    // "screenshot" (screenshot-to-file).
    int requests(const std::string& name) const {
        auto it = counts_.find(name);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    void count(const json& r) {
        if (r.value("kind", "") != "request" || !r.contains("request")) return;
        const json& cmd = r["request"].value("command", json());
        if (!cmd.is_array() || cmd.empty() || !cmd[0].is_string()) return;
        std::string name = cmd[0];
        if (name == "show-text" && cmd.size() > 1 && (cmd[1] == kOutputName || cmd[1] == kOutput)) counts_["identify"]++;
        if (name == "screenshot-to-file") counts_["screenshot"]++;
    }

    std::string path_;
    size_t pos_ = 0;
    std::map<std::string, int> counts_;
};

// A picture handed to a media player: the file a fake mpv started with, or a file it was told
// to load. Empty when the record is neither.
inline std::string shownFile(const json& r) {
    std::string kind = r.value("kind", "");
    if (kind == "start" && r.contains("file") && r["file"].is_string()) return r["file"];
    if (kind == "request" && r.contains("request") && r["request"].is_object()) {
        const json& cmd = r["request"].value("command", json());
        if (cmd.is_array() && cmd.size() > 1 && cmd[0] == "loadfile" && cmd[1].is_string()) return cmd[1];
    }
    return "";
}

// ---- the files a killed player leaves -----------------------------------------------------

// What the harness has seen durable on disk over a scenario: it must stay.
struct Durable {
    std::map<std::string, json> commands;  // id → the last record seen
    std::set<std::string> incidents;       // ids seen, not yet gone
    std::set<std::string> files;           // data files that existed
    std::string token, deviceId;           // credentials once paired
};

inline bool verbose() {
    const char* v = std::getenv("VELKOR_CRASH_VERBOSE");
    return v && *v && std::string(v) != "0";
}

inline bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline bool finalState(const json& e) {
    std::string s = field(e, "state");
    return s == "succeeded" || s == "failed";
}

// Checks one root after a kill against what was durable before it, and takes in what is
// durable now. `dash` answers which incidents were acknowledged and which media is right.
class FileChecker {
public:
    FileChecker(Scenario& s, const Dashboard& dash, std::string root) : s_(s), dash_(dash), root_(std::move(root)) {}

    Durable durable;

    // Reads what is there now without judging it: the record of what must survive.
    void remember() {
        if (auto cfg = readJSONValue(root_ + "/data/config.json"); cfg && cfg->is_object()) {
            std::string token = cfg->value("token", "");
            if (!token.empty() && durable.token.empty()) {
                durable.token = token;
                durable.deviceId = cfg->value("deviceId", "");
            }
        }
        for (const char* name : kRecords)
            if (fileExists(root_ + "/data/" + name)) durable.files.insert(name);
        if (auto state = readJSONValue(root_ + "/data/state.json"); state && state->is_object()) takeState(*state);
    }

    // What the kill left, in a few words: the stored revisions, downloads in the middle, and
    // commands by state. Printed per kill when VELKOR_CRASH_VERBOSE is set.
    std::string describe() const {
        std::string out;
        for (const char* name : {"manifest.json", "previous-manifest.json"}) {
            auto m = readJSONValue(root_ + "/data/" + name);
            out += std::string(name).substr(0, std::string(name).find('.')) + "=" + (m && m->is_object() ? m->value("revision", "?") : "-") + " ";
        }
        int parts = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(root_ + "/cache", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".part") parts++;
        out += "parts=" + std::to_string(parts);
        std::map<std::string, int> states;
        if (auto state = readJSONValue(root_ + "/data/state.json"); state && state->is_object()) {
            const json commands = state->value("commands", json::object());
            for (const auto& [id, e] : commands.items())
                if (e.is_object()) states[e.value("state", "?") + (flag(e, "reported") ? "+reported" : "")]++;
        }
        for (const auto& [st, n] : states) out += " " + st + "=" + std::to_string(n);
        for (const char* name : {"update-pending.json", "update-result.json"})
            if (fileExists(root_ + "/data/" + name)) out += std::string(" ") + name;
        for (const char* dir : {"app", "next", "previous-app", "failed-app"})
            if (fileExists(root_ + "/" + dir)) out += std::string(" ") + dir + "/";
        return out;
    }

    // Judges what the kill left and returns the command ids it left in the middle.
    std::vector<std::string> check() {
        checkConfig();
        for (const char* name : kRecords) checkRecord(name);
        checkManifests();
        checkCache();
        return interrupted_;
    }

    // The commands the kill interrupted must be settled by the next start, and not replayed.
    void checkSettled(const std::vector<std::string>& ids) {
        auto state = readJSONValue(root_ + "/data/state.json");
        if (!state || !state->is_object()) return;
        const json commands = state->value("commands", json::object());
        for (const auto& id : ids) {
            if (!commands.contains(id)) continue;  // its loss is counted by check()
            const json& e = commands[id];
            if (field(e, "action") == "update_application") continue;  // settled by the update
            if (field(e, "state") != "failed" || field(e, "result") != "Interrupted; not replayed")
                s_.fault(Fault::loss, "interrupted command " + id + " was not settled as interrupted: " + e.dump());
        }
    }

    // Files that must parse when they exist.
    static constexpr const char* kRecords[] = {"config.json", "state.json", "manifest.json", "previous-manifest.json",
                                               "health.json", "update-progress.json", "startup-update.json",
                                               "update-result.json", "update-pending.json", "update-attempts.json"};

private:
    void takeState(const json& state) {
        const json commands = state.value("commands", json::object());
        if (commands.is_object())
            for (const auto& [id, e] : commands.items()) durable.commands[id] = e;
        const json incidents = state.value("incidents", json::array());
        if (incidents.is_array())
            for (const auto& i : incidents)
                if (i.is_object() && i.contains("id") && i["id"].is_string()) durable.incidents.insert(i["id"].get<std::string>());
    }

    void checkConfig() {
        s_.tally.files++;
        auto cfg = readJSONValue(root_ + "/data/config.json");
        if (!cfg || !cfg->is_object()) {
            s_.fault(Fault::corruption, "data/config.json does not parse");
            return;
        }
        std::string token = cfg->value("token", "");
        if (!durable.token.empty() && (token != durable.token || cfg->value("deviceId", "") != durable.deviceId))
            s_.fault(Fault::loss, "the player was paired as " + durable.deviceId + " and now has " + cfg->dump());
    }

    void checkRecord(const std::string& name) {
        const std::string path = root_ + "/data/" + name;
        if (!fileExists(path)) {
            // The update records come and go by design; the player's own records stay.
            bool stays = name == "config.json" || name == "state.json" || name == "manifest.json" || name == "previous-manifest.json";
            if (stays && durable.files.count(name)) s_.fault(Fault::loss, "data/" + name + " is gone");
            return;
        }
        s_.tally.files++;
        auto value = readJSONValue(path);
        if (!value) {
            s_.fault(Fault::corruption, "data/" + name + " does not parse");
            return;
        }
        if (name == "state.json") checkState(*value);
        if (value->is_object()) durable.files.insert(name);
    }

    void checkState(const json& state) {
        interrupted_.clear();
        const json commands = state.value("commands", json::object());
        for (const auto& [id, before] : durable.commands) {
            if (!commands.is_object() || !commands.contains(id)) {
                s_.fault(Fault::loss, "command record " + id + " is gone (was " + before.dump() + ")");
                continue;
            }
            const json& now = commands[id];
            if (finalState(before) && field(now, "state") != field(before, "state"))
                s_.fault(Fault::loss, "command " + id + " went from " + before.dump() + " to " + now.dump());
        }
        if (commands.is_object())
            for (const auto& [id, e] : commands.items()) {
                std::string st = field(e, "state");
                if (st == "claiming" || st == "started") interrupted_.push_back(id);
            }
        std::set<std::string> present;
        const json incidents = state.value("incidents", json::array());
        if (incidents.is_array())
            for (const auto& i : incidents)
                if (i.is_object() && i.contains("id") && i["id"].is_string()) present.insert(i["id"].get<std::string>());
        for (auto it = durable.incidents.begin(); it != durable.incidents.end();) {
            if (present.count(*it) || dash_.acknowledged(*it)) {
                ++it;
                continue;
            }
            s_.fault(Fault::loss, "incident " + *it + " is gone but was never acknowledged");
            it = durable.incidents.erase(it);
        }
        takeState(state);
    }

    // A stored revision is one the dashboard sent, whole, and every file it names is in the cache.
    void checkManifests() {
        for (const char* name : {"manifest.json", "previous-manifest.json"}) {
            auto stored = readJSONValue(root_ + "/data/" + name);
            if (!stored || !stored->is_object()) continue;
            std::string revision = stored->value("revision", "");
            auto sent = dash_.manifestOf(revision);
            if (!sent) {
                s_.fault(Fault::corruption, std::string("data/") + name + " holds revision \"" + revision + "\" that was never sent");
                continue;
            }
            if (assetDigests(stored->value("assets", json())) != assetDigests((*sent)["assets"]) ||
                stored->value("outputs", json()).size() != (*sent)["outputs"].size())
                s_.fault(Fault::corruption, std::string("data/") + name + " differs from revision " + revision + " as sent");
            for (const auto& a : (*sent)["assets"]) {
                std::string id = a["id"];
                if (!fileExists(root_ + "/cache/" + id))
                    s_.fault(Fault::loss, std::string("data/") + name + " (" + revision + ") names " + id + ", which is not in the cache");
            }
        }
    }

    // Each asset's id with the digests of its parts, as the two sides both spell them.
    static std::vector<std::string> assetDigests(const json& assets) {
        std::vector<std::string> out;
        if (!assets.is_array()) return out;
        for (const auto& a : assets) {
            if (!a.is_object()) continue;
            std::string line = a.value("id", "") + ":" + std::to_string(a.value("size", int64_t(0)));
            const json integrity = a.value("integrity", json::object());
            for (const auto& p : integrity.value("parts", json::array()))
                if (p.is_object()) line += ":" + p.value("sha256", "");
            out.push_back(line);
        }
        return out;
    }

    // Every finished cache file holds exactly the dashboard's bytes.
    void checkCache() {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(root_ + "/cache", ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (!validID(name) || !it->is_regular_file()) continue;
            auto want = dash_.mediaOf(name);
            if (!want) continue;
            s_.tally.files++;
            auto have = readFile(it->path().string());
            if (!have || *have != *want)
                s_.fault(Fault::corruption, "cache/" + name + " holds " + std::to_string(have ? have->size() : 0) +
                                                " bytes that are not the dashboard's " + std::to_string(want->size()));
        }
    }

    Scenario& s_;
    const Dashboard& dash_;
    std::string root_;
    std::vector<std::string> interrupted_;
};

// Kills every process whose command line gives an IPC socket under `runtime`: the media
// players of a run, which live in process groups of their own.
inline void killMediaPlayers(const std::string& runtime) {
    const std::string marker = "--input-ipc-server=" + runtime + "/";
    for (pid_t p : allProcesses())
        for (const auto& arg : commandLine(p))
            if (arg.starts_with(marker)) {
                ::kill(p, SIGKILL);
                break;
            }
}

}  // namespace velkor::crash
