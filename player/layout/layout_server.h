// layoutServer: the loopback HTTP server of one layout output. It serves the page and its
// scripts and fonts, a fixed snapshot of the content the page draws, the cached media, "html"
// widget documents and widget data fetched from the backend, and takes the page's health
// reports, by which the player judges whether the browser still works. Only the kiosk browser
// started for the output is meant to reach it: it listens on 127.0.0.1, serves only peers of the
// player's own user, everything lies under a random 48-hex-digit prefix, and a request must name
// the listener's own address as its Host.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_server.h"
#include "content/config.h"
#include "content/manifest.h"
#include "layout/health.h"
#include "layout/performance.h"

namespace velkor {

class layoutServer {
public:
    // Listens on 127.0.0.1 and serves on its own threads. The port is `preferredPort` when it
    // is free (the page's origin, and with it the local storage its widgets keep, survives a
    // browser restart only on the same port), else one of the system's choice. `created`
    // becomes the time of the last report. The listener's error is returned.
    static Result<std::shared_ptr<layoutServer>> start(const std::string& root, const Manifest& active,
                                                       const Output& output, const Config& config, TimePoint created,
                                                       int preferredPort = 0);
    ~layoutServer();

    // "127.0.0.1:<port>".
    const std::string& address() const { return server_->address(); }
    int port() const { return server_->port(); }
    // "/" + 48 lowercase hexadecimal digits + "/".
    const std::string& prefix() const { return prefix_; }
    // The address the browser opens.
    std::string url() const { return "http://" + address() + prefix_; }

    // The last health report and when it arrived (the creation time until the first one).
    std::pair<layoutHealth, TimePoint> health() const;

    // Stops serving: running requests are cancelled and every connection closed.
    void close();

    // ---- performance capture (the tick, the sampler, the console and the route share it) ----
    // Starts a capture: one still running is cancelled, the new report becomes current. Returns
    // the new capture's cancellation and a copy of its report.
    std::pair<Context, PerformanceReport> beginPerformance(TimePoint now);
    // Cancels a running capture; a report not yet completed becomes "interrupted".
    void stopPerformance(TimePoint now);
    // The whole report as JSON text, or empty when there has been no capture.
    std::string performanceSnapshot() const;
    // The local console's last notice, kept while the report is still the capture `sessionId`.
    void setPerformanceConsole(const std::string& sessionId, const std::string& text);
    // Takes one reading of the capture `sessionId`; false when its sampler must stop (cancelled,
    // replaced, or complete with this reading).
    bool addPerformanceSample(const std::string& sessionId, const Context& cancel, const PerformanceSystem& reading);

    // One request, as the server's threads hand it over (public for the route tests).
    void handle(const httpRequest& req, httpResponse& res);

private:
    layoutServer() = default;
    void route(const httpRequest& req, httpResponse& res, const std::string& rest);
    void takeHealth(const httpRequest& req, httpResponse& res);
    void feed(const httpRequest& req, httpResponse& res, const std::string& nodeId);
    void servePerformance(const httpRequest& req, httpResponse& res);

    std::string root_;
    std::string prefix_;
    std::string state_;  // the snapshot, fixed for the server's life
    std::map<std::string, Asset> assets_;
    std::map<std::string, LayoutNode> nodes_;
    Config config_;
    std::string outputId_;
    std::string revision_;

    mutable std::mutex mu_;
    layoutHealth health_;
    TimePoint updated_{};
    std::optional<PerformanceReport> performance_;
    std::optional<Context> performanceCancel_;

    std::unique_ptr<httpServer> server_;
};

// The JSON text of the snapshot the page draws: deviceId, revision, output (its layout
// document as received), playlists and assets.
std::string layoutState(const Manifest& active, const Output& output);

}  // namespace velkor
