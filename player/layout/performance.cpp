/*
 * Runs performance captures, each a report filled from two sides. After beginPerformance has
 * created the report and its cancellation, samplePerformance adds a system reading about every
 * second through addPerformanceSample, while the page posts its own part to servePerformance. They
 * meet in performance_ under mu_, and the session id ties a write to its capture, so a late
 * sampler or page cannot write into a newer report. A capture ends as "completed" with the first
 * reading at or past EndsAt, or as "interrupted" when it is stopped earlier.
 */
#include "layout/performance.h"

#include "base/file_store.h"
#include "base/raw_json.h"
#include "layout/layout_server.h"

namespace velkor {

// The short form, for the GET route, drops the list of samples; the full form, for
// performanceSnapshot, keeps it and puts in the page's report when there is one.
std::string encodePerformance(const PerformanceReport& r, bool full) {
    ojson o = writeRecord(r, kPerformanceReportFields);
    if (!full) {
        o.erase("systemSamples");
        // Invalid UTF-8 is replaced, because dump would otherwise throw on it.
        return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
    }
    if (r.Browser.empty()) return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
    o["browser"] = nullptr;  // the place of the page's own text
    return dumpWithRaw(std::move(o), {{"/browser", r.Browser}}, -1);
}

Status fromJSON(const json& j, PerformanceReport& r) {
    if (auto st = readRecord(j, r, kPerformanceReportFields); !st) return st;
    // Browser is kept as JSON text, so the parsed object is dumped again; a value of another type
    // is ignored.
    if (const json* browser = findKey(j, "browser"); browser && browser->is_object()) r.Browser = browser->dump();
    return ok();
}

PerformanceReport newPerformanceReport(TimePoint start) {
    PerformanceReport r;
    r.SessionID = randomID();
    r.StartedAt = unixMillis(start);
    r.EndsAt = unixMillis(start + kPerformanceLength);
    r.State = "collecting";
    r.System = initialPerformanceSystem(start);
    return r;
}

// Runs until either context is done or addPerformanceSample returns false. The shared_ptr keeps
// the server alive for as long as the loop uses it.
void samplePerformance(std::shared_ptr<layoutServer> server, Context cancel, const Context& task, std::string sessionId) {
    const PerformanceNetwork network = collectPerformanceNetwork(now());
    cpuCounters counters;
    // Readings on whole seconds from the first one: 0, 1, ... 60 s, about 61 of them.
    const auto first = std::chrono::steady_clock::now();
    for (int n = 1;; n++) {
        if (cancel.done() || task.done()) return;
        PerformanceSystem reading = samplePerformanceSystem(now(), counters);
        reading.Network = network;
        if (!server->addPerformanceSample(sessionId, cancel, reading)) return;
        // Due times count from the first reading, so the time a reading takes does not add up:
        // after round n = 3 the next is due at first + 3 s. A round that overruns is followed by
        // the next reading at once.
        const auto next = first + std::chrono::seconds(n);
        while (std::chrono::steady_clock::now() < next) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            // The sleep ends early for cancel but does not watch task, hence steps of at most 200
            // ms: with 450 ms left it sleeps 200, 200 and about 50.
            if (!cancel.sleepFor(std::min(left, std::chrono::milliseconds(200))) || task.done()) return;
        }
    }
}

// ---- the server's side ---------------------------------------------------------------------------

std::pair<Context, PerformanceReport> layoutServer::beginPerformance(TimePoint now) {
    std::lock_guard lock(mu_);
    // The old capture is cancelled under the lock that installs the new one, so its sampler cannot
    // add a reading in between.
    if (performanceCancel_) performanceCancel_->cancel();
    Context cancel;
    performanceCancel_ = cancel;
    performance_ = newPerformanceReport(now);
    return {cancel, *performance_};
}

void layoutServer::stopPerformance(TimePoint now) {
    std::lock_guard lock(mu_);
    if (performanceCancel_) {
        performanceCancel_->cancel();
        performanceCancel_.reset();
    }
    // CompletedAt is 0 while a capture runs, so stopping after the end leaves a "completed" report
    // as it is.
    if (performance_ && performance_->CompletedAt == 0) {
        performance_->CompletedAt = unixMillis(now);
        performance_->State = "interrupted";
    }
}

std::string layoutServer::performanceSnapshot() const {
    std::lock_guard lock(mu_);
    return performance_ ? encodePerformance(*performance_, true) : "";
}

void layoutServer::setPerformanceConsole(const std::string& sessionId, const std::string& text) {
    std::lock_guard lock(mu_);
    if (performance_ && performance_->SessionID == sessionId) performance_->LocalConsole = text;
}

bool layoutServer::addPerformanceSample(const std::string& sessionId, const Context& cancel, const PerformanceSystem& reading) {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the write: a sampler whose capture was replaced since its
    // last reading is refused here.
    if (cancel.done() || !performance_ || performance_->SessionID != sessionId) return false;
    performance_->System = reading;
    // At the cap the list stops growing, while System still follows the newest reading.
    if (performance_->SystemSamples.size() < kPerformanceMaxSamples) performance_->SystemSamples.push_back(sampleOf(reading));
    // The closing reading is already stored at this point; returning false ends the sampler.
    if (reading.SampledAt >= performance_->EndsAt) {
        performance_->CompletedAt = reading.SampledAt;
        performance_->State = "completed";
        return false;
    }
    return true;
}

void layoutServer::servePerformance(const httpRequest& req, httpResponse& res) {
    if (req.method == "GET") {
        std::lock_guard lock(mu_);
        res.status = 200;
        res.set("Content-Type", "application/json");
        // An empty sessionId tells the page that there has been no capture.
        res.body = performance_ ? encodePerformance(*performance_, false) + "\n" : R"({"sessionId":""})";
        return;
    }
    if (req.method != "POST") {
        res.set("Allow", "GET, POST");
        return res.text(405, "Method not allowed");
    }
    if (req.header("Origin") != "http://" + req.header("Host")) return res.text(403, "Forbidden");

    // Strictly {sessionId, browser}: anything else is not a report of this page.
    if (req.body.size() > kPerformanceBodyLimit) return res.text(400, "Invalid performance report");
    auto body = parseJSON(req.body);
    if (!body || !body->is_object()) return res.text(400, "Invalid performance report");
    // Compared by address: a member passes only if it is the very one findKey picks for either
    // name, so an extra key refuses the whole report.
    for (const auto& [key, value] : body->items())
        if (findKey(*body, "sessionId") != &value && findKey(*body, "browser") != &value)
            return res.text(400, "Invalid performance report");
    const json* session = findKey(*body, "sessionId");
    const json* browser = findKey(*body, "browser");
    // A missing or null sessionId is read as empty below, while browser is required.
    if ((session && !session->is_null() && !session->is_string()) || !browser || browser->is_null())
        return res.text(400, "Invalid performance report");
    const std::string sessionId = session && session->is_string() ? session->get<std::string>() : "";
    if (sessionId.size() > kPerformanceSessionLimit) return res.text(400, "Invalid performance report");
    if (!browser->is_object()) return res.text(400, "Invalid browser report");
    // The page's own text, byte for byte, as the member the parser chose.
    std::string raw = browser->dump();
    // Finds the name under which the chosen member stands in the body and takes its raw text;
    // without one, the dumped form stays.
    for (const auto& [key, value] : body->items())
        if (&value == browser)
            if (auto text = rawMember(rawTrim(req.body), key)) raw = std::string(*text);

    std::lock_guard lock(mu_);
    // A completed report still accepts the page's part until kPerformanceLateMillis after EndsAt,
    // so the page may post after the last reading; an interrupted one does not.
    if (!performance_ || performance_->SessionID != sessionId || performance_->State == "interrupted" ||
        unixMillis(now()) > performance_->EndsAt + kPerformanceLateMillis)
        return res.text(409, "Performance session expired");
    performance_->Browser = std::move(raw);
    res.status = 204;
    res.body.clear();
}

}  // namespace velkor
