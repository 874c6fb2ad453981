// The parts of display discovery that run xrandr.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/process.h"
#include "base/seams.h"
#include "base/tool_paths.h"
#include "display/displays.h"
#include "base/text.h"
#include "display/displays_internal.h"

namespace velkor {

namespace {

std::string xrandrPath() {
    const auto& p = seams().xrandrPath;
    return p.empty() ? std::string(tools::xrandr) : p;
}

// Only touched from the query path, which runs on one task at a time.
std::optional<TimePoint>& lastActivation() {
    static std::optional<TimePoint> at;
    return at;
}

ProcessSpec xrandrSpec(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    ProcessSpec launch;
    launch.path = xrandrPath();
    launch.args = std::move(args);
    launch.env = {"LC_ALL=C"};  // the parsed output must not be localised
    launch.timeout = timeout;
    return launch;
}

}  // namespace

void resetDisplayDiscoveryForTest() {
    lastActivation().reset();
    resetDisplayQueryObservation();
}

Result<std::string> xrandr(const std::vector<std::string>& args) {
    ProcessSpec launch = xrandrSpec(args, xrandrTimeout);
    launch.mergeOutput = true;
    ProcessResult res = runProcess(Context(), launch);
    if (!res.status || res.timedOut) {
        std::string_view out(res.out);
        out = trimSpace(out.substr(0, 300));
        return fail("xrandr rejected this mode (" + std::string(out) + ")");
    }
    return std::move(res.out);
}

bool activateConnectedDisplays(std::string_view text) {
    TimePoint t = now();
    auto& last = lastActivation();
    // A clock set back must not keep dark screens dark until it catches up again.
    if (last && t >= *last && t - *last < displayActivationSpacing) return false;

    const int64_t edge = lightingEdge(text);
    for (const std::string& name : darkOutputs(text)) {
        last = now();
        char at[32];
        std::snprintf(at, sizeof at, "%lldx0", static_cast<long long>(edge));
        if (xrandr({"--output", name, "--auto", "--pos", at})) return true;
    }
    return false;
}

Result<std::vector<Display>> displays() {
    TimePoint start = now();
    auto began = std::chrono::steady_clock::now();
    ProcessResult res = runProcess(Context(), xrandrSpec({"--current", "--props"}, displayQueryTimeout));
    recordDisplayQuery(start, std::chrono::steady_clock::now() - began);
    if (res.timedOut) return fail("cannot enumerate X11 displays: timed out after 1.5 seconds");
    if (!res.status) return fail(wrap("cannot enumerate X11 displays", res.status.error()));

    std::string text = std::move(res.out);
    if (activateConnectedDisplays(text)) {
        // A failed re-query keeps the first listing; the new display shows from the next poll.
        if (auto again = xrandr({"--current", "--props"})) text = std::move(*again);
    }
    return parseDisplays(text);
}

}  // namespace velkor
