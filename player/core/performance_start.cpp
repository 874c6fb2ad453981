/*
 * Picks the outputs to capture, then starts one background sampling task for each and a single
 * console for them all. Selection is complete before the first capture begins, so a refused
 * request starts nothing.
 */
#include "core/performance_start.h"

#include <vector>

#include "console/console.h"
#include "core/controller.h"
#include "layout/layout_server.h"
#include "layout/performance.h"

namespace velkor {

namespace {

// A layout output whose browser runs.
bool capturable(const outputPlayer& p) { return p.layout && p.process && !p.process->exited.load(); }

}  // namespace

Status startPerformance(controller& c, const std::string& outputId, TimePoint now) {
    std::vector<outputPlayer*> chosen;
    if (!outputId.empty()) {
        auto it = c.players.find(outputId);
        // An unknown id is not refused here; it leaves chosen empty and gets the general error
        // below.
        if (it != c.players.end()) {
            if (!capturable(it->second)) return fail("performance capture requires an active browser layout");
            chosen.push_back(&it->second);
        }
    } else {
        // chosen points into c.players, so no entry may be erased until the loop below has
        // finished.
        for (auto& [id, p] : c.players)
            if (capturable(p)) chosen.push_back(&p);
    }
    if (chosen.empty()) return fail("no active browser layout available for performance capture");

    for (size_t i = 0; i < chosen.size(); i++) {
        outputPlayer& p = *chosen[i];
        auto [cancel, report] = p.layout->beginPerformance(now);
        p.report.Performance = p.layout->performanceSnapshot();
        // The task holds its own shared pointer, which keeps the layout server alive while
        // sampling.
        c.tasks->start([server = p.layout, cancel, session = report.SessionID](const Context& task) {
            samplePerformance(server, cancel, task, session);
        });
        // One console for the whole command: one keyboard, one person at the screen.
        if (i == 0) {
            // A weak pointer, so the console callback does not prolong the server's life; a notice
            // arriving after it is gone is dropped.
            std::weak_ptr<layoutServer> server = p.layout;
            startDiagnosticConsole(cancel, c.root, now + kPerformanceLength,
                                   [server, session = report.SessionID](const std::string& notice) {
                                       if (auto s = server.lock()) s->setPerformanceConsole(session, notice);
                                   });
        }
    }
    c.lastCheck = zeroTime;
    return ok();
}

}  // namespace velkor
