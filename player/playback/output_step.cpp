// stepOutput: one tick of one playlist output, in four phases: its display, the hold, watching
// the running mpv, and loading the next item.
#include <algorithm>
#include <optional>

#include "base/log.h"
#include "display/display_trials.h"
#include "playback/mpv_options.h"
#include "playback/output_player.h"

namespace velkor {

namespace {

bool isVideoAsset(const std::optional<Asset>& a) { return a && isVideo(*a); }

displayOutput displayView(const Output& o) { return displayOutput{o.id, o.displayIds, o.displaySettings, o.fit, o.rotation}; }

mpvOptions fileOptions(bool software, bool video, const Output& o, const Display& d) {
    return displayFileOptions(playbackFileOptions(software, video, o), displayView(o), d);
}

double secondsSince(TimePoint from, TimePoint to) { return std::chrono::duration<double>(to - from).count(); }

json property(const std::string& name) { return json::array({"get_property", name}); }

// Starts mpv for the output; its output is captured and its end delivered by a waiter task.
Result<std::shared_ptr<watchedProcess>> startMpv(taskGroup& tasks, const std::string& socket, const mpvOptions& options,
                                                 const Display& d, const std::string& file,
                                                 const std::shared_ptr<playbackLog>& log) {
    ProcessSpec launch;
    launch.path = mpvProgram();
    launch.args = mpvOutputArgs(socket, options, screenOptions(d), file);
    launch.env = mpvEnvironment();
    launch.ownGroup = true;
    auto child = startProcess(launch, true);
    if (!child) return fail(child.error());
    return watchChild(tasks, *child, [log](std::string_view bytes) { log->write(bytes); });
}

// What one tick knows about the output once its display is settled.
struct stepView {
    const Output& output;
    TimePoint now;
    bool inMaint = false;  // the maintenance window is open
    bool hold = false;     // maintenance or the start-up hold: the standby picture only
    Display shownOn;       // the display as it is after configuration
    int index = 0;         // its position in the display list
};

std::optional<std::pair<Display, int>> findDisplay(playbackHost& host, const Output& output) {
    return displayFor(host.displays, host.active.outputs.size(), output);
}

void confirmRevision(playbackHost& host, outputPlayer& p) {
    if (p.revision != p.pendingRevision) {
        p.revision = p.pendingRevision;
        host.checkInSoon();
    }
}

// Watching a running mpv: its end, its position, the end of the item, stalls. Returns whether
// the next item is due (the item ended or the playlist changed).
bool watchPlayer(playbackHost& host, outputPlayer& p, const stepView& v, bool changed) {
    const TimePoint now = v.now;
    if (selectedPlaylist(now, p.output) != p.media.playlist) {
        p.media.retried = false;
        changed = true;
    }
    if (auto ended = p.process->done.tryReceive()) {
        p.process.reset();
        p.socket.clear();
        std::string msg = "Playback process exited unexpectedly";
        if (!*ended) msg += ": " + ended->error().message;
        playbackFailed(host, p, msg, now);
        return changed;
    }
    if (now - p.started <= std::chrono::seconds(2)) return changed;

    auto pos = ipc(p.socket, property("time-pos"));
    if (!pos || !pos->is_number()) {
        // One missed answer is an IPC hiccup; only 20 seconds of silence (since the load or the
        // last answer) mean mpv is gone.
        if (now - std::max(p.started, p.answered) > std::chrono::seconds(20) && !v.inMaint) {
            stop(p);
            playbackFailed(host, p, "Playback did not become responsive", now);
        }
        return changed;
    }

    double position = pos->get<double>();
    p.answered = now;
    if (p.shown == zeroTime) {
        p.shown = now;
        confirmRevision(host, p);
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
    if (p.maintenance && !v.inMaint) {
        // The standby picture of the start-up hold says nothing about the content yet.
        p.report.State = "Recovering";
        p.report.Message = "Starting playback";
    } else if (!p.maintenance && p.firstReportDue) {
        // The first item after the hold answers: the dashboard hears of it now, not at the next
        // regular check-in.
        p.firstReportDue = false;
        host.checkInSoon();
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
        !v.inMaint) {
        stop(p);
        playbackFailed(host, p, "Video progress stalled", now);
    }
    return changed;
}

// Loading: chooses the next item and hands it to the running mpv, or starts one.
void loadNext(playbackHost& host, outputPlayer& p, const stepView& v, bool changed) {
    const TimePoint now = v.now;
    const Output& output = v.output;
    mpvOptions oldOptions = fileOptions(p.software, isVideoAsset(p.media.asset), p.output, p.display);
    if (changed) p.software = false;
    applyQueueLifetime(p.media, p.pendingRevision, host.active.revision, p.output, now);
    p.output = output;
    p.pendingRevision = host.active.revision;
    p.report.ID = output.id;
    p.awaiting.clear();
    auto ready = [&](const Asset& a) {
        if (host.assetReady(a)) return true;
        if (host.verificationPending && host.verificationPending(a)) p.awaiting.push_back(a);
        return false;
    };
    chooseMedia(p.media, output, now, v.hold, mediaSources{host.active, host.root, host.state.quarantine, ready});
    if (!p.media.fallback) p.awaiting.clear();
    p.maintenance = v.hold;
    std::string file = playbackFile(host.root, p.media);
    if (p.media.asset) {
        p.report.MediaID = p.media.asset->id;
        p.report.Duration = isVideo(*p.media.asset) ? p.media.asset->duration : p.media.item.duration;
    } else {
        p.report.MediaID.clear();
        p.report.Duration = 10;
        p.report.State = "Degraded";
        p.report.Message = "No playable content; showing the velkor screen";
    }
    if (v.inMaint) {
        p.report.State = "Maintenance";
        p.report.Message = "Showing standby screen until maintenance ends";
    } else if (v.hold) {
        p.report.State = "Recovering";
        p.report.Message = "Starting playback";
    }
    const bool video = isVideoAsset(p.media.asset);
    mpvOptions newOptions = fileOptions(p.software, video, output, v.shownOn);

    if (p.process) {
        if (file == p.filePath && !video && newOptions == oldOptions) {
            // The same picture stays on screen: no reload, a new pass of its duration.
            p.shown = now;
            p.report.Progress = 0;
            confirmRevision(host, p);
            return;
        }
        if (auto st = mpvLoadFile(p.session, p.socket, file, newOptions); !st) {
            stop(p);
            playbackFailed(host, p, "Could not load next item: " + st.error().message, now);
            return;
        }
    } else {
        p.socket = pipePrefix(host.root) + output.id;
        p.logTail = std::make_shared<playbackLog>();
        auto started = startMpv(host.tasks, p.socket, newOptions, v.shownOn, file, p.logTail);
        if (!started) {
            p.socket.clear();
            playbackFailed(host, p, "Could not start mpv: " + started.error().message, now);
            return;
        }
        p.process = *started;
        p.session = mpvSession{};
        p.display = v.shownOn;
        p.screenIndex = v.index;
    }
    p.filePath = file;
    p.shown = zeroTime;
    p.started = now;
    p.progressed = now;
    p.answered = zeroTime;
    p.position = -1;
    p.report.Progress = 0;
    p.report.Decoder = "unknown";
    // A screen that does not show the playback stays reported through the loads until a check
    // sees it again.
    if (p.media.asset && !v.inMaint && !p.screen.episode) p.report.State = "Recovering";
}

}  // namespace

std::optional<std::pair<Display, int>> displayFor(const std::vector<Display>& displays, size_t outputCount, const Output& output) {
    if (output.displayIds.size() == 1) {
        for (size_t i = 0; i < displays.size(); i++)
            if (displays[i].ID == output.displayIds[0]) return std::pair{displays[i], int(i)};
    }
    bool follow = !output.displaySettings.follow.has_value() || *output.displaySettings.follow;
    if (outputCount == 1 && displays.size() == 1 && follow) return std::pair{displays[0], 0};
    return std::nullopt;
}

void stepOutput(playbackHost& host, outputPlayer& p, TimePoint now, const Output& output) {
    stepView v{output, now};
    v.inMaint = inMaintenance(host.state, unixMillis(now));

    // Display.
    auto found = findDisplay(host, output);
    if (!found) {
        stop(p);
        p.report.State = "Degraded";
        p.report.Message = "Assigned display disconnected; mapping retained";
        p.fallbackSince = zeroTime;
        return;
    }
    v.index = found->second;
    v.shownOn = configureDisplay(host.trials, displayView(output), now, found->first, [&p] { stop(p); }, p.report.Display);
    if (p.process && (!(v.shownOn == p.display) || v.index != p.screenIndex)) {
        stop(p);
        p.media.retried = false;
    }

    // Hold.
    v.hold = v.inMaint || now < p.startupUntil;
    if (output.layout && !v.hold) {
        stepLayout(host, p, v.index, now, output, v.shownOn);
        return;
    }
    // Leaving layout playback, or held: the standby picture plays through mpv.
    if (p.layout) stop(p);
    bool changed = v.hold != p.maintenance;
    // A fallback chosen only because a file was still being verified ends as soon as one lands.
    if (!v.hold && p.media.fallback && !p.awaiting.empty()) {
        for (const Asset& a : p.awaiting)
            if (!host.verificationPending(a)) changed = true;
        if (changed) p.awaiting.clear();
    }

    // Watching.
    if (p.process) changed = watchPlayer(host, p, v, changed);
    if (p.process && !v.hold) watchScreen(host, p, now, changed);
    if (v.inMaint) {
        p.report.State = "Maintenance";
        p.report.Message = "Showing standby screen until maintenance ends";
    }
    if ((p.process && !changed) || now < p.nextRetry) return;

    // Loading.
    loadNext(host, p, v, changed);
}

}  // namespace velkor
