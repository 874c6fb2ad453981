// What happens when an output's playback fails: restarts counted and spaced, a failing item
// retried once with software decoding and then quarantined, and a screen that cannot even
// show the neutral picture rebooted at most once a day.
#include "base/process.h"
#include "base/system.h"
#include "base/tool_paths.h"
#include "base/utf8.h"
#include "playback/output_player.h"

namespace velkor {

namespace {

constexpr int64_t kRebootSpacingMs = 24LL * 3600 * 1000;
constexpr int64_t kRebootFreeBytes = 104857600;  // diskFree gives -1 when unreadable: counts as none
}  // namespace

void outputRetry(State& state, outputPlayer& p, TimePoint now) {
    size_t recent = recordRestart(state, p.report.ID.empty() ? p.output.id : p.report.ID, unixMillis(now));
    p.report.Restarts++;
    p.nextRetry = now + (recent >= 3 ? std::chrono::seconds(60) : std::chrono::seconds(2));
}

void playbackFailed(playbackHost& host, outputPlayer& p, std::string message, TimePoint now) {
    State& state = host.state;
    const int64_t nowMs = unixMillis(now);
    if (inMaintenance(state, nowMs)) {
        p.nextRetry = now + std::chrono::seconds(60);
        return;
    }
    outputRetry(state, p, now);
    if (p.logTail) {
        std::string tail = p.logTail->tail();
        // The last 1,000 bytes may begin inside a character: drop what is left of it.
        size_t cut = 0;
        while (cut < 3 && cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) cut++;
        if (cut < tail.size()) message += ": " + tail.substr(cut);
    }
    // No stray byte of mpv's output may reach the report, the quarantine list or an incident.
    message = validUTF8(message);
    p.report.State = "Recovering";
    p.report.Message = message;
    const std::string& outputId = p.report.ID.empty() ? p.output.id : p.report.ID;

    if (p.media.asset) {
        if (p.media.retried) {
            state.quarantine[p.media.asset->id] = message;
            p.media.retried = false;
            if (auto* q = p.media.currentQueue()) q->advance();
            host.incident(outputId, "error", "Quarantined " + p.media.asset->name + ": " + message);
        } else {
            p.software = true;
            p.media.retried = true;
            host.incident(outputId, "warning", message + "; retrying with software decoding");
        }
    } else {
        if (p.fallbackSince == zeroTime) p.fallbackSince = now;
        host.incident(outputId, "error", message + " while rendering neutral fallback");
        if (now - p.fallbackSince >= std::chrono::minutes(10)) {
            p.report.State = "Needs attention";
            if (!host.updating && nowMs - state.lastReboot >= kRebootSpacingMs && diskFree(host.root) > kRebootFreeBytes) {
                state.lastReboot = nowMs;
                state.rebootReason = "Connected output cannot render neutral fallback";
                if (host.persist() && host.reboot) (void)host.reboot();
            }
        }
    }
    (void)host.persist();
}

}  // namespace velkor
