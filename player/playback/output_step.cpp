// stepOutput: one tick of one playlist output.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"
#include "core/controller.h"
#include "display/display_trials.h"

namespace velkor {

namespace {

bool isVideoAsset(const std::optional<Asset>& a) { return a && isVideo(*a); }

displayOutput displayView(const Output& o) { return displayOutput{o.id, o.displayIds, o.displaySettings, o.fit, o.rotation}; }

mpvOptions fileOptions(bool software, bool video, const Output& o, const Display& d) {
    return displayFileOptions(playbackFileOptions(software, video, o), displayView(o), d);
}

double secondsSince(TimePoint from, TimePoint to) { return std::chrono::duration<double>(to - from).count(); }

json property(const std::string& name) { return json::array({"get_property", name}); }

// Starts mpv for the output; its output is captured and its end delivered by a waiter thread.
Result<std::shared_ptr<watchedProcess>> startMpv(const std::string& socket, const mpvOptions& options, const Display& d,
                                                 const std::string& file, const std::shared_ptr<playbackLog>& log) {
    ProcessSpec launch;
    launch.path = mpvProgram();
    launch.args = mpvOutputArgs(socket, options, screenOptions(d), file);
    launch.env = mpvEnvironment();
    launch.ownGroup = true;
    auto child = startProcess(launch, true);
    if (!child) return fail(child.error());
    auto watched = std::make_shared<watchedProcess>();
    watched->child = *child;
    int fd = child->outputFd;
    watched->child.outputFd = -1;
    std::thread([watched, fd, log] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) log->write(std::string_view(buf, size_t(n)));
        ::close(fd);
        Status st = waitProcess(watched->child.pid);
        watched->exited = true;
        watched->done.send(st);
    }).detach();
    return watched;
}

}  // namespace

void controller::stepOutput(outputPlayer& p, TimePoint now, const Output& output) {
    const bool inMaint = inMaintenance(state, unixMillis(now));

    // Display: the named one, or the only one when there is just one output and one display.
    std::optional<Display> display;
    int index = 0;
    if (output.displayIds.size() == 1) {
        for (size_t i = 0; i < displays.size(); i++)
            if (displays[i].ID == output.displayIds[0]) {
                display = displays[i];
                index = int(i);
            }
    }
    bool follow = !output.displaySettings.follow.has_value() || *output.displaySettings.follow;
    if (!display && active.outputs.size() == 1 && displays.size() == 1 && follow) {
        display = displays[0];
        index = 0;
    }
    if (!display) {
        stop(p);
        p.report.State = "Degraded";
        p.report.Message = "Assigned display disconnected; mapping retained";
        p.fallbackSince = zeroTime;
        return;
    }
    displayTrialHost host{state.displayTrials, displays, [this] { return persist(); }, [this] { lastCheck = zeroTime; }};
    Display shownOn = configureDisplay(host, displayView(output), now, *display, [&p] { stop(p); }, p.report.Display);
    if (p.process && (!(shownOn == p.display) || index != p.screenIndex)) {
        stop(p);
        p.media.retried = false;
    }

    // Hold.
    const bool hold = inMaint || now < p.startupUntil;
    if (output.layout && !hold) {
        // Browser layouts join with the layout subsystem; until then say so plainly.
        stop(p);
        p.report.State = "Needs attention";
        p.report.Message = "Layout playback is not available in this build";
        return;
    }
    bool changed = hold != p.maintenance;

    // Watching a running mpv.
    if (p.process) {
        if (selectedPlaylist(now, p.output) != p.media.playlist) {
            p.media.retried = false;
            changed = true;
        }
        if (auto ended = p.process->done.tryReceive()) {
            p.process.reset();
            p.socket.clear();
            std::string msg = "Playback process exited unexpectedly";
            if (!*ended) msg += ": " + ended->error().message;
            playbackFailed(p, msg, now);
        } else if (now - p.started > std::chrono::seconds(2)) {
            auto pos = ipc(p.socket, property("time-pos"));
            if (pos && pos->is_number()) {
                double position = pos->get<double>();
                if (p.shown == zeroTime) {
                    p.shown = now;
                    if (p.revision != p.pendingRevision) {
                        p.revision = p.pendingRevision;
                        lastCheck = zeroTime;
                    }
                }
                if (position > p.position + 0.01) {
                    p.position = position;
                    p.progressed = now;
                }
                p.report.Progress = position;
                p.report.State = "Playing";
                p.report.Message.clear();
                const bool video = isVideoAsset(p.media.asset);
                bool ended = false;
                if (video) {
                    if (p.report.Duration <= 0) {
                        auto d = ipc(p.socket, property("duration"));
                        if (d && d->is_number() && d->get<double>() > 0) p.report.Duration = d->get<double>();
                    }
                    auto eof = ipc(p.socket, property("eof-reached"));
                    ended = eof && eof->is_boolean() && eof->get<bool>();
                } else {
                    p.report.Progress = std::min(secondsSince(p.shown, now), p.report.Duration);
                }
                if (!changed) {
                    if (!video) ended = secondsSince(p.shown, now) >= p.report.Duration;
                    if (ended) {
                        if (auto* q = p.media.currentQueue()) q->advance();
                        p.media.retried = false;
                        changed = true;
                    }
                }
                if (p.media.fallback) {
                    p.report.State = "Degraded";
                    p.report.Message = "No playable content; showing the velkor screen";
                }
                p.fallbackSince = zeroTime;
                if (p.report.Decoder == "unknown") {
                    auto hw = ipc(p.socket, property("hwdec-current"));
                    if (hw) {
                        bool software = !hw->is_string() || hw->get<std::string>().empty() || hw->get<std::string>() == "no";
                        p.report.Decoder = software ? "software" : "hardware";
                    }
                }
                if (video && !changed && now - p.progressed > std::chrono::seconds(10) && now - p.started > std::chrono::seconds(20) &&
                    !inMaint) {
                    stop(p);
                    playbackFailed(p, "Video progress stalled", now);
                }
            } else if (now - p.started > std::chrono::seconds(20) && !inMaint) {
                stop(p);
                playbackFailed(p, "Playback did not become responsive", now);
            }
        }
    }
    if (inMaint) {
        p.report.State = "Maintenance";
        p.report.Message = "Showing standby screen until maintenance ends";
    }
    if ((p.process && !changed) || now < p.nextRetry) return;

    // Loading.
    mpvOptions oldOptions = fileOptions(p.software, isVideoAsset(p.media.asset), p.output, p.display);
    if (changed) p.software = false;
    applyQueueLifetime(p.media, p.pendingRevision, active.revision, p.output, now);
    p.output = output;
    p.pendingRevision = active.revision;
    p.report.ID = output.id;
    chooseMedia(p.media, output, now, hold, mediaSources{active, root, state.quarantine, [this](const Asset& a) { return assetReady(a); }});
    p.maintenance = hold;
    std::string file = playbackFile(root, p.media);
    if (p.media.asset) {
        p.report.MediaID = p.media.asset->id;
        p.report.Duration = isVideo(*p.media.asset) ? p.media.asset->duration : p.media.item.duration;
    } else {
        p.report.MediaID.clear();
        p.report.Duration = 10;
        p.report.State = "Degraded";
        p.report.Message = "No playable content; showing the velkor screen";
    }
    if (inMaint) {
        p.report.State = "Maintenance";
        p.report.Message = "Showing standby screen until maintenance ends";
    } else if (hold) {
        p.report.State = "Recovering";
        p.report.Message = "Starting playback";
    }
    const bool video = isVideoAsset(p.media.asset);
    mpvOptions newOptions = fileOptions(p.software, video, output, shownOn);

    if (p.process) {
        if (file == p.filePath && !video && newOptions == oldOptions) {
            // The same picture stays on screen: no reload, a new pass of its duration.
            p.shown = now;
            p.report.Progress = 0;
            if (p.revision != p.pendingRevision) {
                p.revision = p.pendingRevision;
                lastCheck = zeroTime;
            }
            return;
        }
        if (auto st = mpvLoadFile(p.session, p.socket, file, newOptions); !st) {
            stop(p);
            playbackFailed(p, "Could not load next item: " + st.error().message, now);
            return;
        }
    } else {
        p.socket = pipePrefix(root) + output.id;
        p.logTail = std::make_shared<playbackLog>();
        auto started = startMpv(p.socket, newOptions, shownOn, file, p.logTail);
        if (!started) {
            p.socket.clear();
            playbackFailed(p, "Could not start mpv: " + started.error().message, now);
            return;
        }
        p.process = *started;
        p.session = mpvSession{};
        p.display = shownOn;
        p.screenIndex = index;
    }
    p.filePath = file;
    p.shown = zeroTime;
    p.started = now;
    p.progressed = now;
    p.position = -1;
    p.report.Progress = 0;
    p.report.Decoder = "unknown";
    if (p.media.asset && !inMaint) p.report.State = "Recovering";
}

}  // namespace velkor
