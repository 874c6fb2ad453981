// Screen truth: the comparison of the two thumbnails, the reading that makes them, and the
// watch that runs it for each media-player output.
#include "playback/screen_check.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/bell.h"
#include "base/log.h"
#include "base/tool_paths.h"
#include "playback/mpv_ipc.h"
#include "playback/output_player.h"

namespace velkor {

namespace {

// Grey levels a cell may differ by and still match: JPEG, bilinear scaling and the frames
// between the two readings stay well below it; a window over the picture rarely does.
constexpr int kCellTolerance = 40;
// Share of differing cells above which the two pictures disagree. Identify text on one side
// alone changes under 3 % of the cells of a thumbnail; a dialog a quarter of the screen wide
// and a third high changes more than 5 %.
constexpr double kDifferingShare = 0.04;

}  // namespace

screenVerdict compareScreen(const greyThumb& frame, const greyThumb& screen) {
    screenVerdict v;
    if (frame.width <= 0 || frame.height <= 0 || frame.width != screen.width || frame.height != screen.height ||
        frame.pixels.size() != size_t(frame.width) * size_t(frame.height) || screen.pixels.size() != frame.pixels.size())
        return v;
    int unmatched = 0;
    for (size_t i = 0; i < screen.pixels.size(); i++)
        if (std::abs(int(frame.pixels[i]) - int(screen.pixels[i])) > kCellTolerance) unmatched++;
    v.differing = double(unmatched) / double(screen.width * screen.height);
    v.agree = v.differing <= kDifferingShare;
    return v;
}

std::string grabbableDisplay(const char* display) {
    if (!display) return "";
    std::string_view d(display);
    auto colon = d.find(':');
    if (d.empty() || d.size() > 64 || colon == std::string_view::npos || colon + 1 >= d.size()) return "";
    for (size_t i = 0; i < d.size(); i++) {
        char c = d[i];
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
                  c == '_' || c == '/' || (c == ':' && i == colon);
        if (!ok) return "";
    }
    for (size_t i = colon + 1; i < d.size(); i++)
        if (!((d[i] >= '0' && d[i] <= '9') || d[i] == '.')) return "";
    return std::string(d);
}

Result<screenReading> readScreen(const Context& ctx, const screenCheckRequest& req) {
    ::unlink(req.framePath.c_str());
    // The frame first: the grab that follows sees the screen at most a moment later.
    if (auto r = ipc(req.socket, json::array({"screenshot-to-file", req.framePath, "window"})); !r) return fail(r.error());

    const std::string size = std::to_string(kThumbWidth) + ":" + std::to_string(kThumbHeight);
    // Both go through RGB so that the same conversion makes grey of the JPEG and of the grab.
    const std::string reduce = "format=rgb24,scale=" + size + ":flags=area,format=gray";
    ProcessSpec launch;
    launch.path = tools::ffmpeg;
    launch.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                   std::to_string(req.display.Width) + "x" + std::to_string(req.display.Height), "-i",
                   req.xDisplay + "+" + std::to_string(req.display.X) + "," + std::to_string(req.display.Y), "-i", req.framePath,
                   "-filter_complex", "[1:v]" + reduce + "[f];[0:v]" + reduce + "[s];[f][s]vstack=inputs=2", "-frames:v", "1",
                   "-f", "rawvideo", "pipe:1"};
    launch.env = {"LC_ALL=C"};
    launch.outputCap = 4096;
    launch.timeout = std::chrono::seconds(10);
    auto r = runProcess(ctx, launch);
    ::unlink(req.framePath.c_str());
    if (!r.status) {
        std::string why = r.status.error().message;
        auto err = r.err.substr(0, r.err.find('\n'));
        if (!err.empty()) why += ": " + err;
        return fail("screen grab: " + why);
    }
    const size_t one = size_t(kThumbWidth) * size_t(kThumbHeight);
    if (r.out.size() != 2 * one) return fail("screen grab: short output");
    screenReading reading;
    reading.frame = {kThumbWidth, kThumbHeight, std::vector<uint8_t>(r.out.begin(), r.out.begin() + long(one))};
    reading.screen = {kThumbWidth, kThumbHeight, std::vector<uint8_t>(r.out.begin() + long(one), r.out.end())};
    return reading;
}

namespace {

// VELKOR_SCREEN_CHECK_SECONDS, from 2 to 3600, sets another interval for the whole run (the
// end-to-end tests cannot wait minutes); anything else leaves the default.
std::chrono::milliseconds checkInterval() {
    static const std::chrono::milliseconds interval = [] {
        const char* set = std::getenv("VELKOR_SCREEN_CHECK_SECONDS");
        char* end = nullptr;
        long seconds = set ? std::strtol(set, &end, 10) : 0;
        if (set && *set && end && *end == '\0' && seconds >= 2 && seconds <= 3600) return std::chrono::milliseconds(seconds * 1000);
        return std::chrono::duration_cast<std::chrono::milliseconds>(kScreenCheckInterval);
    }();
    return interval;
}

// A reading taken in: counts disagreements, opens and ends the episode.
void judge(playbackHost& host, outputPlayer& p, const Result<screenReading>& r, TimePoint now) {
    screenWatch& w = p.screen;
    const auto interval = checkInterval();
    if (!r) {
        if (r.error().message != w.lastError) logLine("Screen check " + p.report.ID + ": " + r.error().message);
        w.lastError = r.error().message;
        return;
    }
    w.lastError.clear();
    auto verdict = compareScreen(r->frame, r->screen);
    if (verdict.agree) {
        w.disagreements = 0;
        w.ownWindow.clear();
        if (w.episode) {
            w.episode = false;
            host.incident(p.report.ID, "info", kScreenShownAgain);
        }
        return;
    }
    // A window of ours that is meant to be over the playback (setup, update screen, console):
    // the report names it and nothing is raised; an episode already open stays open.
    std::string ours = host.ownWindow ? host.ownWindow() : "";
    if (!ours.empty()) {
        w.disagreements = 0;
        w.ownWindow = ours;
        return;
    }
    w.ownWindow.clear();
    w.disagreements++;
    if (w.disagreements == 1) {
        // A cut between the two readings looks like this too: look again in a few seconds.
        w.nextCheck = std::min(w.nextCheck, now + interval / 20);
    } else if (!w.episode) {
        w.episode = true;
        host.incident(p.report.ID, "warning", kScreenNotShown);
    }
}

}  // namespace

void watchScreen(playbackHost& host, outputPlayer& p, TimePoint now, bool itemEnding) {
    screenWatch& w = p.screen;
    const auto interval = checkInterval();
    if (w.pending) {
        if (auto r = w.pending->tryReceive()) {
            w.pending.reset();
            // A reading that straddles a load compares two different items.
            if (w.pendingFor == p.started && p.process) judge(host, p, *r, now);
        }
    }
    // Only a file that answers and is no standby picture is judged; the rest of the step
    // reports the other states.
    bool playing = p.process && p.shown != zeroTime && !p.maintenance && p.report.State == "Playing";
    if (!playing) return;
    if (!w.ownWindow.empty()) {
        p.report.Message = w.ownWindow;
    } else if (w.episode) {
        p.report.State = "Degraded";
        p.report.Message = kScreenNotShown;
    }
    if (p.shown != w.itemShown) {
        // Once soon after each new item, but not more often than every half interval.
        w.itemShown = p.shown;
        w.nextCheck = std::min(w.nextCheck == zeroTime ? now + interval : w.nextCheck,
                               std::max(p.shown + interval / 20, w.lastStart + interval / 2));
    }
    // A check started as the item ends would read the next one's first frames.
    if (itemEnding || w.pending || now < w.nextCheck || now - p.shown < interval / 20) return;
    std::string xDisplay = grabbableDisplay(std::getenv("DISPLAY"));
    if (xDisplay.empty() || p.socket.empty() || p.display.Width <= 0 || p.display.Height <= 0) return;

    screenCheckRequest req{p.socket, p.socket + ".frame.jpg", xDisplay, p.display};
    w.pending = std::make_shared<Channel<Result<screenReading>>>(1);
    w.pendingFor = p.started;
    w.lastStart = now;
    w.nextCheck = now + interval;
    host.tasks.start([req, ch = w.pending](const Context& ctx) {
        ch->send(readScreen(ctx, req));
        tickBell().ring();
    });
}

}  // namespace velkor
