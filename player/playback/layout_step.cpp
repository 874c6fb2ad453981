// Layout outputs: a kiosk browser on the output's display, pointed at the output's own layout
// server, watched through the health reports its page posts every 2 seconds.
#include <signal.h>

#include <charconv>

#include "base/file_store.h"
#include "base/log.h"
#include "base/paths.h"
#include "layout/browser.h"
#include "layout/layout_server.h"
#include "playback/output_player.h"

namespace velkor {

namespace {

constexpr auto kSilence = std::chrono::seconds(20);   // no health report for longer: hung
constexpr auto kNotReady = std::chrono::seconds(30);  // still not ready after this: hung

// The port the output's last layout server had, or 0.
int rememberedPort(const std::string& root, const std::string& outputId) {
    auto text = readFile(layoutPortPath(root, outputId));
    int port = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), port).ec != std::errc{}) return 0;
    return port;
}

void restartLater(playbackHost& host, outputPlayer& p, TimePoint now, std::string message) {
    stop(p);
    outputRetry(host.state, p, now);
    p.report.State = "Recovering";
    p.report.Message = std::move(message);
}

}  // namespace

Status startLayout(playbackHost& host, outputPlayer& p, TimePoint now, const Output& output, const Display& display) {
    std::string browser = compositionBrowser();
    if (browser.empty()) return fail("layout playback needs Microsoft Edge or Chromium");
    int remembered = rememberedPort(host.root, output.id);
    auto server = layoutServer::start(host.root, host.active, output, host.config, now, remembered);
    if (!server) return fail(server.error());
    p.layout = *server;
    // Remembered so that the page's origin, and the widget data it keeps in local storage,
    // outlives this browser and this process. Losing the file only costs that cache.
    if (p.layout->port() != remembered) {
        Status saved = makeDirs(layoutProfileDir(host.root, output.id));
        if (saved) saved = atomicWrite(layoutPortPath(host.root, output.id), std::to_string(p.layout->port()));
        if (!saved) logLine("layout: cannot remember the port of " + output.id + ": " + saved.error().message);
    }

    ProcessSpec launch;
    launch.path = browser;
    launch.args = layoutBrowserArgs(layoutProfileDir(host.root, output.id), display.X, display.Y, display.Width,
                                    display.Height, p.layout->url());
    launch.ownGroup = true;
    auto child = startProcess(launch, true);
    if (!child) {
        p.layout->close();
        p.layout.reset();
        return fail(child.error());
    }
    p.logTail = std::make_shared<playbackLog>();
    p.process = watchChild(host.tasks, *child, [log = p.logTail](std::string_view bytes) { log->write(bytes); });
    p.started = now;
    p.display = display;
    p.output = output;
    p.pendingRevision = host.active.revision;
    p.media.asset.reset();
    p.report.MediaID.clear();
    // What the standby picture of the start-up hold reported is not the layout's.
    p.report.Progress = 0;
    p.report.Duration = 0;
    p.report.State = "Recovering";
    p.report.Message = "Opening layout";
    p.firstReportDue = true;
    return ok();
}

void stepLayout(playbackHost& host, outputPlayer& p, int screenIndex, TimePoint now, const Output& output,
                const Display& display) {
    if (p.process && (!p.layout || p.pendingRevision != host.active.revision || !(display == p.display) ||
                      screenIndex != p.screenIndex))
        stop(p);
    p.screenIndex = screenIndex;

    if (!p.process) {
        if (now < p.nextRetry) return;
        if (auto st = startLayout(host, p, now, output, display); !st) {
            outputRetry(host.state, p, now);
            p.report.State = "Needs attention";
            p.report.Message = st.error().message;
            host.incident(output.id, "error", st.error().message);
            return;
        }
    }

    if (auto ended = p.process->done.tryReceive()) {
        std::string message = "Layout process exited";
        if (!*ended) message += ": " + ended->error().message;
        restartLater(host, p, now, std::move(message));
        // No incident saves the state on this path; the counted restart must not be lost.
        (void)host.persist();
        return;
    }

    if (auto snapshot = p.layout->performanceSnapshot(); !snapshot.empty()) p.report.Performance = std::move(snapshot);
    auto [health, updated] = p.layout->health();
    if (now - updated > kSilence || (!health.ready && now - p.started > kNotReady)) {
        restartLater(host, p, now, "Layout stopped responding; restarting");
        host.incident(output.id, "warning", "Layout stopped responding; restarting");
        return;
    }
    if (!health.ready || !health.visible) return;  // still loading

    // The page's first ready report is checked in at once, like a newly confirmed revision.
    if (p.revision != p.pendingRevision || p.firstReportDue) {
        p.revision = p.pendingRevision;
        p.firstReportDue = false;
        host.checkInSoon();
    }
    p.report.State = "Playing";
    p.report.Message.clear();
    p.report.Decoder = "browser";
    if (!health.errors.empty()) {
        p.report.State = "Degraded";
        p.report.Message = health.errors.back();
    }
}

}  // namespace velkor
