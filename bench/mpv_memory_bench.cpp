// Memory of a real mpv that shows a picture, measured in one run on an Xvfb screen:
//   fresh          mpv started with the picture
//   after video    mpv started with a short 1080p H.264 video (made with ffmpeg) that plays to
//                  its end, then given the picture with loadfile, as an output moves on
// each with the player's own mpv arguments and environment (GLIBC_TUNABLES from
// mpvEnvironment), and again without the tunable for comparison. Figures are PSS and anonymous
// memory from /proc/PID/smaps_rollup a few seconds after the picture is on screen; the median
// of the rounds is printed. Goal: the picture after a video within 10 % of a fresh picture.
//
//   bench_mpv_memory_bench [--rounds=N]
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "bench_xvfb.h"
#include "base/tool_paths.h"
#include "content/manifest.h"
#include "display/display_trials.h"
#include "display/displays.h"
#include "playback/mpv_ipc.h"
#include "playback/mpv_options.h"
#include "playback/playlist.h"

namespace {

using namespace velkor;
using velkor::bench::startXvfb;
using velkor::bench::waitFor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// Serves twice: as the length ffmpeg encodes and, times four, as the 24-second limit afterVideo
// waits for the end of playback.
constexpr int kVideoSeconds = 6;
constexpr auto kSettle = 4s;  // after the picture first answers, before memory is read

// Filled by Rig::measure from kB figures divided by 1024, so 61440 kB becomes 60.0.
struct Memory {
    double pssMiB = 0;
    double anonMiB = 0;
};

// One field of /proc/<pid>/smaps_rollup in kB, or -1.
long long rollup(pid_t pid, const std::string& name) {
    // A process that is gone leaves nothing to open; the loop then never runs and the result is
    // -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    // The colon is part of the match, so asking for "Pss" does not pick up "Pss_Anon:". stoll
    // skips the padding before the number and stops at the " kB" after it.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
    return -1;
}

// Blocks for at most 120 seconds. Output and errors are merged and printed only on failure, so a
// good run stays quiet.
bool run(const std::string& program, const std::vector<std::string>& args) {
    auto r = runProcess(Context::withTimeout(120s), {.path = program, .args = args, .mergeOutput = true});
    if (!r.status) std::fprintf(stderr, "%s failed: %s\n%s\n", program.c_str(), r.status.error().text().c_str(), r.out.c_str());
    return bool(r.status);
}

// Holds what every measurement shares: the directory, the X display, one described screen and the
// two media files. fresh and afterVideo each start their own mpv, wait on its socket until the
// right file shows, read its memory and kill it, so no player's memory carries over to the next
// figure.
struct Rig {
    std::string dir;
    std::string display;
    Display screen{"", "x11-port-screen", "screen", 0, 0, 1920, 1080};
    Output output;
    std::string video, picture;
    // Numbers the sockets s0, s1 and so on, so a new mpv never meets the path a killed one left
    // behind.
    int serial = 0;

    // Used both for the start arguments and for loadfile, so the picture gets the same options
    // whichever way it reaches mpv. Otherwise the two figures would compare different settings.
    mpvOptions fileOptions(bool isVideo) const {
        displayOutput view{output.id, output.displayIds, output.displaySettings, output.fit, output.rotation};
        return displayFileOptions(playbackFileOptions(false, isVideo, output), view, screen);
    }

    // Starts mpv on `file` as an output's mpv starts; the pid and socket of the child.
    std::optional<std::pair<ChildProcess, std::string>> start(const std::string& file, bool isVideo, bool tunable) {
        std::string socket = dir + "/s" + std::to_string(serial++);
        ProcessSpec launch;
        launch.path = tools::mpv;
        launch.args = mpvOutputArgs(socket, fileOptions(isVideo), screenOptions(screen), file);
        // The comparison run swaps out the whole mpvEnvironment list, not just one entry; DISPLAY
        // is added to either.
        launch.env = tunable ? mpvEnvironment() : std::vector<std::string>{"GLIBC_TUNABLES="};
        launch.env.push_back("DISPLAY=" + display);
        auto child = startProcess(launch, false);
        if (!child) return std::nullopt;
        // Any answer will do, as the value of idle-active is not looked at: this only shows that
        // the socket replies. After 20 seconds without one the child is killed and reaped here,
        // because the caller gets no handle to do it.
        if (!waitFor([&] { return ipc(socket, json::array({"get_property", "idle-active"})).has_value(); }, 20s)) {
            stop(*child);
            return std::nullopt;
        }
        return std::make_pair(*child, socket);
    }

    // SIGKILL cannot be ignored, so the wait that reaps the child ends soon. main also uses this
    // for Xvfb.
    static void stop(ChildProcess& child) {
        signalProcess(child, SIGKILL);
        (void)waitProcess(child.pid);
    }

    // Both checks matter. Just after loadfile the old video may still report a time-pos, so the
    // path must match too; a numeric time-pos shows that the file is really loaded.
    static bool shows(const std::string& socket, const std::string& file) {
        auto pos = ipc(socket, json::array({"get_property", "time-pos"}));
        auto path = ipc(socket, json::array({"get_property", "path"}));
        return pos && pos->is_number() && path && *path == file;
    }

    std::optional<Memory> measure(pid_t pid) {
        std::this_thread::sleep_for(kSettle);
        long long pss = rollup(pid, "Pss"), anon = rollup(pid, "Anonymous");
        // One missing field discards the whole sample, so a -1 never enters a median.
        if (pss < 0 || anon < 0) return std::nullopt;
        return Memory{double(pss) / 1024, double(anon) / 1024};
    }

    std::optional<Memory> fresh(bool tunable) {
        auto m = start(picture, false, tunable);
        if (!m) return std::nullopt;
        auto& [child, socket] = *m;
        std::optional<Memory> r;
        // r stays empty if the picture does not show in time; the player is stopped either way.
        if (waitFor([&] { return shows(socket, picture); }, 20s)) r = measure(child.pid);
        stop(child);
        return r;
    }

    // The same process plays the video and then shows the picture, so whatever it keeps from
    // decoding counts in the figure.
    std::optional<Memory> afterVideo(bool tunable) {
        auto m = start(video, true, tunable);
        if (!m) return std::nullopt;
        auto& [child, socket] = *m;
        std::optional<Memory> r;
        // Playback must be seen to begin before its end is awaited. Loading the picture before
        // eof-reached turns true would cut the video short and change what is measured.
        bool played = waitFor([&] { return shows(socket, video); }, 20s) && waitFor(
                                                                              [&] {
                                                                                  auto eof = ipc(socket, json::array({"get_property", "eof-reached"}));
                                                                                  return eof && *eof == true;
                                                                              },
                                                                              std::chrono::seconds(kVideoSeconds * 4));
        mpvSession session;
        // Each step runs only if the one before succeeded; any failure leaves r empty.
        if (played && mpvLoadFile(session, socket, picture, fileOptions(false)) &&
            waitFor([&] { return shows(socket, picture); }, 20s))
            r = measure(child.pid);
        stop(child);
        return r;
    }
};

// Takes a copy, so sorting leaves the caller's samples in order. {3, 1, 2} gives 2, {1, 2, 3, 4}
// gives 2.5, and no samples give 0, which ratio in main relies on.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    // Zero, negative or non-numeric values end up as 1 round.
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/mpv", "/usr/bin/ffmpeg"})
        if (!fs::exists(tool)) {
            std::printf("mpv memory: skipped, %s is not installed\n", tool);
            // A missing tool counts as a skip, not a failure, hence exit code 0.
            return 0;
        }

    char tmpl[] = "/tmp/vmmXXXXXX";  // short: mpv's socket path has a length limit
    if (!mkdtemp(tmpl)) return 1;
    Rig rig;
    rig.dir = tmpl;
    rig.output.id = "screen-1";
    rig.output.displayIds = {rig.screen.ID};
    rig.video = rig.dir + "/video.mp4";
    rig.picture = rig.dir + "/picture.png";
    if (!run("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t",
                                 std::to_string(kVideoSeconds), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                                 "-y", rig.video}) ||
        !run("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=1920x1080", "-frames:v", "1", "-y", rig.picture}))
        return 1;

    ChildProcess xvfb;
    auto display = startXvfb(xvfb);
    if (!display) {
        std::printf("mpv memory: Xvfb did not start\n");
        return 1;
    }
    rig.display = *display;

    // Kinds interleaved within each round, so a drift of the machine touches all of them alike.
    struct Kind {
        // Also the key into the sample maps. The ratio calls below repeat these texts literally,
        // so a changed label must be changed there too, or its median reads as 0.
        const char* label;
        bool afterVideo;
        bool tunable;
    };
    const Kind kinds[] = {{"fresh, player environment", false, true},
                          {"after video, player environment", true, true},
                          {"fresh, no tunable", false, false},
                          {"after video, no tunable", true, false}};
    std::map<std::string, std::vector<double>> pss, anon;
    int failures = 0;
    for (int round = 0; round < rounds; round++) {
        for (const auto& k : kinds) {
            auto m = k.afterVideo ? rig.afterVideo(k.tunable) : rig.fresh(k.tunable);
            // A failed run only drops its own sample, so n in the table can be lower than the
            // number of rounds.
            if (!m) {
                failures++;
                std::fprintf(stderr, "round %d, %s: no measurement\n", round + 1, k.label);
                continue;
            }
            pss[k.label].push_back(m->pssMiB);
            anon[k.label].push_back(m->anonMiB);
        }
    }
    // Only now, since every mpv above draws on this one display.
    Rig::stop(xvfb);
    ::close(xvfb.outputFd);
    std::error_code ec;
    fs::remove_all(rig.dir, ec);

    std::printf("\nmpv memory showing a 1920x1080 picture on Xvfb, player's mpv arguments, median of %d rounds%s:\n", rounds,
                failures ? " (some runs failed, see above)" : "");
    for (const auto& k : kinds)
        std::printf("  %-34s PSS %7.1f MiB   anonymous %7.1f MiB   (n=%zu)\n", k.label, median(pss[k.label]),
                    median(anon[k.label]), pss[k.label].size());
    // Divides the medians, not the figures round by round. Without fresh samples it returns 0
    // instead of dividing by zero.
    auto ratio = [&](const char* after, const char* fresh, std::map<std::string, std::vector<double>>& v) {
        double f = median(v[fresh]);
        return f > 0 ? median(v[after]) / f : 0;
    };
    const double pssRatio = ratio("after video, player environment", "fresh, player environment", pss);
    const double anonRatio = ratio("after video, player environment", "fresh, player environment", anon);
    std::printf("  with the player's environment: after video / fresh = %.2f (PSS), %.2f (anonymous)\n", pssRatio, anonRatio);
    std::printf("  without the tunable:           after video / fresh = %.2f (PSS), %.2f (anonymous)\n",
                ratio("after video, no tunable", "fresh, no tunable", pss), ratio("after video, no tunable", "fresh, no tunable", anon));
    // A ratio of 0 means no data and would pass the upper limit, hence the lower bound. One failed
    // run is enough for MISSED. Medians of 60 and 63 MiB give 1.05 and pass; 60 and 69 give 1.15
    // and do not.
    const bool met = failures == 0 && pssRatio > 0 && pssRatio <= 1.10 && anonRatio <= 1.10;
    std::printf("  goal: picture after video within 10 %% of fresh (PSS and anonymous) .... %s\n", met ? "MET" : "MISSED");
    // A missed goal is only printed; the exit code stays 0.
    return 0;
}
