// The cost of screen truth with 4 outputs: four real mpv show a detailed 1080p picture on an
// Xvfb screen with the player's own arguments, and each output's screen is read (mpv's frame
// and the X grab, both reduced by ffmpeg) and compared as the player does. A still picture
// keeps mpv's own playback near zero, so that what a check costs it (one more rendering of
// its window, and the JPEG) stands out; a video costs it the same per check. The processor time
// of one check counts every process it makes work: this program, ffmpeg, mpv rendering and
// encoding its frame, and the X server answering the grab; mpv's and the X server's own
// playback time, measured over as long a time without checks, is taken off. The figure is
// that time per check over the interval, as a share of one core per output.
//   goal: at most 1 % of one core per output at the default interval
//
//   bench_screen_check_bench [--rounds=N]
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "playback/screen_check.h"

namespace {

using namespace velkor;
using velkor::bench::startXvfb;
using velkor::bench::waitFor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr int kOutputs = 4;

// Processor seconds a process has used (user and system), from /proc/<pid>/stat; -1 if gone.
double cpuOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double ownCPU(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/mpv", "/usr/bin/ffmpeg"})
        if (!fs::exists(tool)) {
            std::printf("screen check: skipped, %s is not installed\n", tool);
            return 0;
        }

    char tmpl[] = "/tmp/vscXXXXXX";  // short: mpv's socket path has a length limit
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    ChildProcess xvfb;
    auto display = startXvfb(xvfb);
    if (!display) {
        std::printf("screen check: Xvfb did not start\n");
        return 1;
    }
    std::string video = dir + "/picture.png";
    auto made = runProcess(Context::withTimeout(120s),
                           {.path = "/usr/bin/ffmpeg",
                            .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=s=1920x1080:d=1:r=1", "-frames:v", "1", video},
                            .mergeOutput = true});
    if (!made.status) {
        std::printf("screen check: could not make the picture: %s\n", made.out.c_str());
        signalProcess(xvfb, SIGKILL);
        return 1;
    }

    Display screen{"", "x11-port-screen", "screen", 0, 0, 1920, 1080};
    Output output;
    output.id = "screen";
    output.displayIds = {screen.ID};
    displayOutput view{output.id, output.displayIds, output.displaySettings, output.fit, output.rotation};
    mpvOptions options = displayFileOptions(playbackFileOptions(false, false, output), view, screen);

    std::vector<ChildProcess> players;
    std::vector<std::string> sockets;
    bool up = true;
    for (int i = 0; i < kOutputs && up; i++) {
        std::string socket = dir + "/s" + std::to_string(i);
        ProcessSpec launch;
        launch.path = tools::mpv;
        launch.args = mpvOutputArgs(socket, options, screenOptions(screen), video);
        launch.env = mpvEnvironment();
        launch.env.push_back("DISPLAY=" + *display);
        auto child = startProcess(launch, false);
        if (!child) {
            up = false;
            break;
        }
        players.push_back(*child);
        sockets.push_back(socket);
        up = waitFor(
            [&] {
                auto pos = ipc(socket, json::array({"get_property", "time-pos"}));
                return pos && pos->is_number();
            },
            30s);
    }
    auto cleanup = [&] {
        for (auto& p : players) {
            signalProcess(p, SIGKILL);
            (void)waitProcess(p.pid);
        }
        signalProcess(xvfb, SIGKILL);
        (void)waitProcess(xvfb.pid);
        fs::remove_all(dir);
    };
    std::this_thread::sleep_for(2s);  // the pictures drawn, mpv at rest
    if (!up) {
        std::printf("screen check: mpv did not play\n");
        cleanup();
        return 1;
    }

    auto others = [&] {
        double sum = cpuOf(xvfb.pid);
        for (auto& p : players) sum += cpuOf(p.pid);
        return sum;
    };

    // Playback alone, for as long as the checks will take.
    auto timed = [&](const std::function<void()>& work) {
        auto t0 = steady::now();
        double o0 = others(), self0 = ownCPU(RUSAGE_SELF), kids0 = ownCPU(RUSAGE_CHILDREN);
        work();
        double seconds = std::chrono::duration<double>(steady::now() - t0).count();
        return std::array<double, 4>{seconds, others() - o0, ownCPU(RUSAGE_SELF) - self0, ownCPU(RUSAGE_CHILDREN) - kids0};
    };
    int checks = 0, failed = 0, disagreed = 0;
    auto checked = timed([&] {
        for (int r = 0; r < rounds; r++)
            for (int i = 0; i < kOutputs; i++) {
                auto reading = readScreen(Context::withTimeout(20s), {sockets[size_t(i)], sockets[size_t(i)] + ".frame.jpg",
                                                                      *display, screen});
                checks++;
                if (!reading) {
                    failed++;
                    std::fprintf(stderr, "screen check: %s\n", reading.error().message.c_str());
                } else if (!compareScreen(reading->frame, reading->screen).agree) {
                    disagreed++;
                }
            }
    });
    auto idle = timed([&] { std::this_thread::sleep_for(std::chrono::duration<double>(checked[0])); });
    cleanup();

    double playback = idle[1] * checked[0] / std::max(idle[0], 1e-9);
    double players_ = std::max(0.0, checked[1] - playback);
    double perCheck = (players_ + checked[2] + checked[3]) / checks;
    double interval = double(kScreenCheckInterval.count());
    std::printf("screen check, %d outputs of 1920x1080 showing a picture, %d checks (%d failed, %d disagreed):\n", kOutputs, checks,
                failed, disagreed);
    std::printf("  processor time per check: %.1f ms (player %.1f, ffmpeg %.1f, mpv and the X server %.1f)\n", perCheck * 1e3,
                checked[2] / checks * 1e3, checked[3] / checks * 1e3, players_ / checks * 1e3);
    std::printf("  per output at the default interval (%.0f s): %.2f %% of one core (goal: at most 1 %%)\n", interval,
                perCheck / interval * 100);
    std::printf("  per output with a new item at every check (every %.0f s at most): %.2f %% of one core\n", interval / 2,
                perCheck / (interval / 2) * 100);
    return failed ? 1 : 0;
}
