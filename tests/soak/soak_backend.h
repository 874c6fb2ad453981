// The soak run's backend: the test backend with one handler per endpoint the player uses, and
// a fault in front of every answer while faults are on (30 % of requests: an error status, a
// stall past the player's time limit, a body cut short, or a connection dropped after the
// headers). It keeps what the checks need: the incidents seen and acknowledged, the claims and
// final reports of every command, and the commands it hands out twice and out of order.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "test_backend.h"

namespace velkor::soak {

using nlohmann::json;

enum class Fault { none, error, stall, cut, drop };

inline const char* faultName(Fault f) {
    switch (f) {
        case Fault::error: return "backend: error status";
        case Fault::stall: return "backend: stalled past the time limit";
        case Fault::cut: return "backend: body cut short";
        case Fault::drop: return "backend: connection dropped";
        default: return "";
    }
}

inline int64_t wallMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SoakBackend {
public:
    // Counts of the faults injected, by name (shared with the soak run's own faults).
    std::map<std::string, int> faults;

    struct Command {
        json record;
        int deliveries = 0;  // responses that carried it
    };

    explicit SoakBackend(uint32_t seed)
        : rng_(seed), backend_(devbackend::BackendOptions{devbackend::testCA(), 0, false}) {
        backend_.on("POST", "/api/device/check-in", [this](const httplib::Request& req, httplib::Response& res) { checkIn(req, res); });
        backend_.on("GET", "/api/device/manifest", [this](const httplib::Request&, httplib::Response& res) {
            Fault f = pick();
            if (!begin(f, res)) return;
            {
                std::lock_guard lock(mu_);
                res.set_content(manifest_, "application/json");
            }
            finish(f, res);
        });
        backend_.onPrefix("GET", "/api/device/media/", [this](const httplib::Request& req, httplib::Response& res) { media(req, res); });
        backend_.onPrefix("POST", "/api/device/commands/", [this](const httplib::Request& req, httplib::Response& res) { report(req, res); });
        backend_.onPrefix("POST", "/api/device/screenshots/", [this](const httplib::Request&, httplib::Response& res) {
            Fault f = pick();
            if (!begin(f, res)) return;
            devbackend::replyJSON(res, 200, json::object());
            finish(f, res);
        });
        backend_.on("GET", "/api/device/layout-data", [this](const httplib::Request&, httplib::Response& res) {
            Fault f = pick();
            {
                std::lock_guard lock(mu_);
                feedRequests_++;
            }
            if (!begin(f, res)) return;
            devbackend::replyJSON(res, 200, {{"fetchedAt", wallMillis()}, {"stale", false}, {"items", {"Soak feed item", "Another item"}}});
            finish(f, res);
        });
    }
    ~SoakBackend() { stop(); }

    // Wakes every stalled answer and keeps new ones from stalling (before the backend goes).
    void stop() {
        std::lock_guard lock(mu_);
        stopping_ = true;
        faultsOn_ = false;
        wake_.notify_all();
    }

    std::string origin() const { return backend_.origin(); }

    void setFaults(bool on) {
        std::lock_guard lock(mu_);
        faultsOn_ = on;
    }

    void offer(const std::string& revision, const json& manifest, const std::map<std::string, std::string>& media) {
        std::lock_guard lock(mu_);
        revision_ = revision;
        manifest_ = manifest.dump();
        for (const auto& [id, bytes] : media) media_[id] = bytes;
    }

    void queueCommand(const json& command) {
        std::lock_guard lock(mu_);
        commands_.push_back({command, 0});
    }

    void countFault(const std::string& name) {
        std::lock_guard lock(mu_);
        faults[name]++;
    }

    // Snapshots for the checks and the report.
    struct Tally {
        std::set<std::string> incidentsSeen, incidentsAcked;
        std::map<std::string, int> claims;          // command id -> claims received
        std::map<std::string, json> finals;         // command id -> accepted final report
        std::map<std::string, std::string> actions; // command id -> action
        std::map<std::string, int> faults;
        int checkIns = 0, feedRequests = 0, mediaRequests = 0, undelivered = 0;
    };
    // What the player last said of an output: state, message, restarts; to explain a dark spell.
    std::string lastReport(const std::string& outputId) {
        std::lock_guard lock(mu_);
        auto it = lastReports_.find(outputId);
        if (it == lastReports_.end()) return "no report yet";
        const json& r = it->second;
        auto text = [&](const char* k) { return r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : std::string(); };
        return "last reported " + text("state") + " \"" + text("message") + "\", media \"" + text("mediaId") + "\", " +
               (r.contains("restarts") ? r["restarts"].dump() : std::string("?")) + " restarts";
    }

    Tally tally() {
        std::lock_guard lock(mu_);
        Tally t{incidentsSeen_, incidentsAcked_, claims_, finals_, {}, faults, checkIns_, feedRequests_, mediaRequests_, 0};
        for (const auto& c : commands_) {
            t.actions[c.record.value("id", "")] = c.record.value("action", "");
            if (c.deliveries < 2) t.undelivered++;
        }
        return t;
    }

private:
    Fault pick() {
        std::lock_guard lock(mu_);
        if (!faultsOn_ || std::uniform_real_distribution<double>(0, 1)(rng_) >= 0.30) return Fault::none;
        Fault f = Fault(1 + std::uniform_int_distribution<int>(0, 3)(rng_));
        // A stall holds one of the server's worker threads; a few at a time leave the rest free.
        if (f == Fault::stall && stalled_ >= 3) f = Fault::error;
        faults[faultName(f)]++;
        return f;
    }

    // A body cut short or a connection dropped after the headers spoil an answer that the
    // backend has made: what the request asked for has happened all the same.
    static bool processed(Fault f) { return f == Fault::none || f == Fault::cut || f == Fault::drop; }

    // Applies the faults that come before an answer. False: the request is answered already.
    bool begin(Fault f, httplib::Response& res) {
        if (f == Fault::stall) {
            std::unique_lock lock(mu_);
            stalled_++;
            wake_.wait_for(lock, std::chrono::seconds(35), [&] { return stopping_; });
            stalled_--;
        }
        if (f == Fault::error || f == Fault::stall) {
            static const int statuses[] = {500, 502, 503, 504};
            int status;
            {
                std::lock_guard lock(mu_);
                status = statuses[std::uniform_int_distribution<int>(0, 3)(rng_)];
            }
            res.status = status;
            res.set_content("{\"error\":\"soak fault\"}", "application/json");
            return false;
        }
        return true;
    }

    // Applies the faults that spoil an answer already made: half its body, or none of it.
    static void finish(Fault f, httplib::Response& res) {
        if (f != Fault::cut && f != Fault::drop) return;
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        size_t length = std::max<size_t>(body->size(), 64);
        size_t keep = f == Fault::cut ? body->size() / 2 : 0;
        std::string type = res.get_header_value("Content-Type");
        res.set_content_provider(length, type.empty() ? "application/octet-stream" : type,
                                 [body, keep](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset < keep) return sink.write(body->data() + offset, keep - offset);
                                     return false;  // the connection closes short of the length promised
                                 });
    }

    void checkIn(const httplib::Request& req, httplib::Response& res) {
        Fault f = pick();
        json body = parseJSON(req.body).value_or(json::object());
        std::vector<std::string> ids;
        if (body.is_object() && body.contains("incidents") && body["incidents"].is_array())
            for (const auto& i : body["incidents"])
                if (i.is_object() && i.contains("id") && i["id"].is_string()) ids.push_back(i["id"].get<std::string>());
        {
            std::lock_guard lock(mu_);
            checkIns_++;
            incidentsSeen_.insert(ids.begin(), ids.end());
            if (body.is_object() && body.contains("outputs") && body["outputs"].is_array())
                for (const auto& o : body["outputs"])
                    if (o.is_object() && o.contains("id") && o["id"].is_string()) lastReports_[o["id"].get<std::string>()] = o;
        }
        if (!begin(f, res)) return;
        json commands = json::array();
        std::string revision;
        {
            std::lock_guard lock(mu_);
            revision = revision_;
            // Each command goes out in two responses, in shuffled order, and now and then one
            // that went out twice long ago comes back once more.
            std::vector<Command*> out;
            for (auto& c : commands_)
                if (c.deliveries < 2) out.push_back(&c);
            if (out.size() > 1) faults["commands: delivered out of order"]++;
            std::shuffle(out.begin(), out.end(), rng_);
            for (auto* c : out) {
                if (processed(f)) {
                    if (++c->deliveries == 2) faults["commands: delivered twice"]++;
                }
                commands.push_back(c->record);
            }
            if (commands_.size() > 2 && std::uniform_real_distribution<double>(0, 1)(rng_) < 0.1) {
                const auto& old = commands_[std::uniform_int_distribution<size_t>(0, commands_.size() - 3)(rng_)];
                if (old.deliveries >= 2) {
                    commands.push_back(old.record);
                    faults["commands: old command delivered again"]++;
                }
            }
            if (processed(f)) incidentsAcked_.insert(ids.begin(), ids.end());
        }
        json acked = json::array();
        for (const auto& id : ids) acked.push_back(id);
        devbackend::replyJSON(res, 200, {{"commands", commands}, {"acceptedIncidentIds", acked}, {"desiredRevision", revision}});
        finish(f, res);
    }

    void report(const httplib::Request& req, httplib::Response& res) {
        Fault f = pick();
        std::string id = req.path.substr(std::string("/api/device/commands/").size());
        json body = parseJSON(req.body).value_or(json::object());
        bool claim = body.is_object() && body.value("state", "") == "started";
        {
            std::lock_guard lock(mu_);
            if (claim) claims_[id]++;
        }
        if (!begin(f, res)) return;
        if (!claim && processed(f)) {
            std::lock_guard lock(mu_);
            finals_[id] = body;
        }
        devbackend::replyJSON(res, 200, json::object());
        finish(f, res);
    }

    void media(const httplib::Request& req, httplib::Response& res) {
        Fault f = pick();
        std::string id = req.path.substr(std::string("/api/device/media/").size());
        std::shared_ptr<const std::string> bytes;
        {
            std::lock_guard lock(mu_);
            mediaRequests_++;
            if (auto it = media_.find(id); it != media_.end()) bytes = std::make_shared<const std::string>(it->second);
        }
        if (!begin(f, res)) return;
        if (!bytes) {
            res.status = 404;
            return;
        }
        std::string range = req.get_header_value("Range");
        uint64_t first = 0, last = bytes->empty() ? 0 : bytes->size() - 1;
        if (!range.empty()) {
            if (!devbackend::parseByteRange(range, bytes->size(), first, last)) {
                res.status = 416;
                return;
            }
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(bytes->size()));
        }
        res.set_content(bytes->substr(first, last - first + 1), "application/octet-stream");
        finish(f, res);
    }

    std::mutex mu_;
    std::map<std::string, json> lastReports_;  // by output id, from the latest check-in that had it
    std::condition_variable wake_;
    std::mt19937 rng_;
    bool faultsOn_ = false, stopping_ = false;
    int stalled_ = 0;
    std::string revision_, manifest_;
    std::map<std::string, std::string> media_;
    std::vector<Command> commands_;
    std::set<std::string> incidentsSeen_, incidentsAcked_;
    std::map<std::string, int> claims_;
    std::map<std::string, json> finals_;
    int checkIns_ = 0, feedRequests_ = 0, mediaRequests_ = 0;
    // Last: its handlers use everything above until it has stopped.
    devbackend::TestBackend backend_;
};

}  // namespace velkor::soak
