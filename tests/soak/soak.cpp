// The soak run: the built player for a given time against a backend that fails 30 % of its
// answers, while its media player and browser are killed, its cache files spoiled, its displays
// unplugged, its commands repeated and reordered and its wall clock stepped, on a schedule
// printed at the start. One output plays a playlist (the fake mpv, or the real one on Xvfb),
// the other a layout in the real Chromium; this program runs in a network namespace with only
// loopback, like every test that starts the browser. Every 10 seconds it samples the memory
// (PSS), descriptors and threads of the player and the browser. It ends with a report (a table,
// the samples and a plot) and exits 1 when a check failed: growth after warm-up, a command
// executed twice or never settled, an incident lost, an output dark for longer than its retry
// policy allows, or a player that ended by itself.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <regex>

#include "browser/browser_support.h"
#include "browser/loopback_entry.h"
#include "soak/soak_backend.h"

namespace velkor::soak {
namespace {

using namespace e2e;
using browser::browserProcesses;
using browser::fakesDir;

// The same id goes into the manifest and into the player's configuration in setUp(), so the
// content offered names the device that asks for it.
const std::string kDevice = "dev-soak";
// The two output ids tie several places together: the manifest's output records, the mpv socket
// that mediaPlayerOf() looks for, the payload of restart_output and the backend's lastReport().
// The connector names in screens() have to match the x11-port ids in manifest().
const std::string kWall = "wall";    // the playlist output, on HDMI-1
const std::string kBoard = "board";  // the layout output, on HDMI-2
// Size of one display. The Xvfb screen is two of these wide (1280x360), and screens() puts HDMI-2
// at x = 640, where HDMI-1 ends.
const int kScreenW = 640, kScreenH = 360;
// The longest an output may stay dark: the slow retry delay (60 s) and time for the start.
const double kDarkLimit = 90;

// Filled by main() from the command line and then fixed for the run. The seed feeds both the
// backend and the choices made by Soak.
struct Options {
    double minutes = 5;
    bool realMpv = false;
    // main() puts a default directory here when it is empty, because setUp() creates it and the
    // report, samples and plot are written below it.
    std::string out;
    uint32_t seed = 0;
};

// Measured on the harness's own Clock. The preloaded clock shift goes into the player's
// environment only, so stepping the player's clock does not move the schedule.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- processes and their resources ---------------------------------------------------------

struct Usage {
    // PSS divides a shared page among the processes that map it, so adding up a browser's many
    // processes does not count their common pages several times over, as RSS would.
    double pssMiB = 0;
    int fds = 0, threads = 0, processes = 0;
};

// Reads one process from /proc. The process may exit between any two reads; a part that cannot be
// read stays 0 instead of failing the run. The processes field is set to 1 even then.
Usage usageOf(pid_t pid) {
    Usage u;
    std::string proc = "/proc/" + std::to_string(pid);
    if (auto text = readFile(proc + "/smaps_rollup")) {
        // The leading newline keeps the search from stopping at SwapPss:, which ends in the same
        // text. The pattern is 5 characters long, hence at + 5. The kernel gives kB, so a value of
        // 51200 becomes 50.0 MiB.
        auto at = text->find("\nPss:");
        if (at != std::string::npos) u.pssMiB = std::strtod(text->c_str() + at + 5, nullptr) / 1024.0;
    }
    if (auto text = readFile(proc + "/status")) {
        // Same scheme as above with a pattern of 9 characters; atoi skips the tab before the
        // number.
        auto at = text->find("\nThreads:");
        if (at != std::string::npos) u.threads = std::atoi(text->c_str() + at + 9);
    }
    std::error_code ec;
    // The error_code forms are used because the directory can vanish while it is listed, and a
    // throwing iterator would end the whole soak. The count reached so far is kept.
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        u.fds++;
    u.processes = 1;
    return u;
}

// `root` and all its descendants, summed.
Usage treeUsage(pid_t root) {
    // An absent root (0) gives an all-zero Usage. Its processes field of 0 is what mean() later
    // uses to leave out samples taken while no browser ran.
    Usage sum;
    if (root <= 0) return sum;
    // One pass over the process list builds the parent-to-children map, so the walk below works on
    // a single snapshot. A process started after that pass is not counted.
    std::map<pid_t, std::vector<pid_t>> children;
    for (pid_t p : allProcesses()) children[parentOf(p)].push_back(p);
    std::vector<pid_t> todo{root};
    // Depth-first walk with an explicit stack. For a root with children A and B, where B has child
    // C, the order is root, B, C, A; the order does not affect the sums.
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        Usage u = usageOf(p);
        sum.pssMiB += u.pssMiB;
        sum.fds += u.fds;
        sum.threads += u.threads;
        sum.processes++;
        for (pid_t c : children[p]) todo.push_back(c);
    }
    return sum;
}

// The media player of an output: a process whose IPC socket is the output's.
pid_t mediaPlayerOf(const PlayerRun& run, const std::string& outputId) {
    // Matching the whole argument tells the two outputs' media players apart, since both are
    // children of the same player process. It also fits the fake and the real mpv alike, because
    // the name of the program is not looked at.
    std::string want = "--input-ipc-server=" + run.socketOf(outputId);
    for (pid_t c : childrenOf(run.process.pid()))
        for (const auto& arg : commandLine(c))
            if (arg == want) return c;
    // 0 stands for no such process. Callers test for it before kill(), where pid 0 would mean the
    // harness's own process group.
    return 0;
}

// Finds the chromium that is a direct child of the player; Chromium's own helper processes sit
// deeper and are reached through treeUsage().
pid_t browserOf(const PlayerRun& run) {
    for (pid_t c : childrenOf(run.process.pid()))
        if (executableName(c) == "chromium") return c;
    return 0;
}

// ---- content -------------------------------------------------------------------------------

json outputRecord(const std::string& id, const std::string& display, const std::string& playlist) {
    // Slots are empty and the default playlist is the one passed in. The layout output passes an
    // empty playlist and gets its layout added by manifest() afterwards.
    return {{"displaySettings", {{"kind", "auto"}}}, {"id", id},       {"name", id + " screen"}, {"mode", "independent"},
            {"displayIds", {display}},               {"defaultPlaylistId", playlist},           {"timezone", ""},
            {"slots", json::array()},                {"rotation", 0},  {"fit", "contain"},      {"volume", 0}};
}

// The properties common to the layout's nodes. The id doubles as the name, and manifest() merges
// the type's own properties in with update().
json box(const std::string& id, const std::string& type, double x, double y, double w, double h) {
    return {{"id", id}, {"type", type}, {"name", id}, {"visible", true}, {"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

struct Content {
    // make() has to fill both maps before manifest() is called: manifest() walks media and looks
    // up each id with mime.at(), which throws for an id that has no entry.
    std::map<std::string, std::string> media;  // asset id -> bytes
    std::map<std::string, std::string> mime;

    // Pictures with detail (so their files run to hundreds of KiB) and a short video.
    std::string make(const std::string& dir) {
        // Returns an empty string on success and otherwise the program's path with its output, the
        // same convention that make() and setUp() use, so a failure travels up unchanged to run().
        // stderr is merged so that the reason is in that text.
        auto run = [](std::string path, std::vector<std::string> args) -> std::string {
            ProcessSpec launch;
            launch.path = std::move(path);
            launch.args = std::move(args);
            launch.timeout = std::chrono::seconds(120);
            launch.mergeOutput = true;
            auto r = runProcess(Context(), launch);
            return r.status ? "" : launch.path + ": " + r.out;
        };
        struct Picture {
            const char* id;
            std::vector<std::string> args;
        };
        // Fixed plasma seeds keep the picture recipes the same from run to run, independent of the
        // soak's own seed. The ids are used again in manifest() and in the retry_media command, so
        // renaming one means changing those too.
        std::vector<Picture> pictures = {
            {"standby", {"-size", "640x360", "xc:#203040"}},
            {"north", {"-size", "640x360", "-seed", "1", "plasma:red-yellow"}},
            {"south", {"-size", "640x360", "-seed", "2", "plasma:blue-cyan"}},
            {"east", {"-size", "640x360", "-seed", "3", "plasma:green-black"}},
        };
        for (auto& p : pictures) {
            auto args = p.args;
            args.push_back(dir + "/" + p.id + ".png");
            if (auto why = run("/usr/bin/convert", args); !why.empty()) return why;
            // A failed read is stored as empty bytes here and caught by the loop at the end of
            // make(), which can then name the asset.
            media[p.id] = readFile(dir + "/" + p.id + ".png").value_or("");
            mime[p.id] = "image/png";
        }
        // The 4 seconds of video (d=4) agree with the duration given for the clip in the playlist
        // and in the asset list of manifest().
        if (auto why = run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                               "testsrc=s=640x360:d=4:r=15", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                               "yuv420p", dir + "/clip.mp4"});
            !why.empty())
            return why;
        media["clip"] = readFile(dir + "/clip.mp4").value_or("");
        mime["clip"] = "video/mp4";
        for (auto& [id, bytes] : media)
            if (bytes.empty()) return "could not read the media made for " + id;
        return "";
    }

    // Revision n: the playlist rotates through the pictures; the layout shows a clock and a
    // ticker fed through the backend (which fails its share of those requests too).
    json manifest(int n) const {
        // n % 3 picks the order, so successive revisions differ in playback order and not just in
        // name: revision 1 gives east, north, south; revision 2 south, east, north; revision 3
        // north, south, east. n must not be negative.
        static const char* order[][3] = {{"north", "south", "east"}, {"east", "north", "south"}, {"south", "east", "north"}};
        const auto& o = order[n % 3];
        json items = json::array();
        for (const char* id : o) items.push_back({{"mediaId", id}, {"duration", 8}});
        items.push_back({{"mediaId", "clip"}, {"duration", 4}});
        // The playlist id carries the revision too, so each revision brings a new playlist and the
        // wall output's defaultPlaylistId changes with it.
        std::string playlist = "loop-" + std::to_string(n);
        json clock = box("clock", "clock", 5, 5, 40, 30);
        clock.update({{"timezone", "UTC"}, {"clockShowSeconds", true}, {"background", "#20a040"}, {"fontSize", 48}});
        // The .invalid domain is reserved and does not resolve, so the feed cannot come from a
        // real host. Until a feed arrives, the ticker has its text property.
        json ticker = box("news", "ticker", 0, 80, 100, 20);
        ticker.update({{"feedType", "rss"}, {"feedUrl", "https://feeds.velkor-soak.invalid/news.xml"}, {"text", "Waiting for the feed"},
                       {"speed", 80}, {"maxAge", 900}, {"fontSize", 40}, {"background", "#1040e0"}, {"colour", "#ffffff"}});
        json document = {{"version", 1}, {"width", 1280}, {"height", 720}, {"background", {{"colour", "#102030"}}}, {"nodes", {clock, ticker}}};
        json board = outputRecord(kBoard, "x11-port-HDMI-2", "");
        // The layout keeps one id while its revision number rises with n, so a new revision is an
        // update of the same layout.
        board["layout"] = {{"id", "soak-board"}, {"revision", n}, {"document", document}};
        json assets = json::array();
        // The asset list covers all of media, including the standby picture, which is in no
        // playlist and is referred to by standbyAssetId alone. The last argument is 4 for the clip
        // and 0 for the pictures.
        for (const auto& [id, bytes] : media)
            assets.push_back(assetJSON(id, mime.at(id), bytes, id == "clip" ? 4 : 0));
        return {{"standbyAssetId", "standby"},
                {"schemaVersion", 1},
                {"revision", "rev-" + std::to_string(n)},
                {"deviceId", kDevice},
                {"mode", "independent"},
                {"outputs", {outputRecord(kWall, "x11-port-HDMI-1", playlist), board}},
                {"playlists", {{{"id", playlist}, {"name", playlist}, {"items", items}}}},
                {"assets", assets}};
    }
};

// The two displays as the fake xrandr reports them, side by side on one Xvfb screen.
json screens(bool wallConnected, bool boardConnected) {
    // An unplugged connector is still listed, but as not connected and without modes. For a
    // connected one, x decides both the position and whether it is primary: HDMI-1 at 0 is, HDMI-2
    // at 640 is not.
    auto one = [](const std::string& name, int x, bool connected) -> json {
        if (!connected) return {{"name", name}, {"connected", false}, {"modes", json::array()}};
        std::string mode = std::to_string(kScreenW) + "x" + std::to_string(kScreenH);
        return {{"name", name},
                {"connected", true},
                {"primary", x == 0},
                {"modes", {{{"name", mode}, {"width", kScreenW}, {"height", kScreenH}, {"rates", {"60.00"}}, {"preferred", "60.00"}}}},
                {"mode", mode},
                {"rate", "60.00"},
                {"rotation", "normal"},
                {"x", x},
                {"y", 0}};
    };
    return {{"outputs", {one("HDMI-1", 0, wallConnected), one("HDMI-2", kScreenW, boardConnected)}}, {"newmodes", json::object()}};
}

// ---- the schedule --------------------------------------------------------------------------

struct Periodic {
    // The name is a key as well as a label: run() keeps the next due time under it and inject()
    // compares it literally. Names must therefore be unique and equal to the strings in inject(),
    // which does nothing for a name it does not know.
    std::string name;
    int first, every;  // seconds from the start
};

// Seconds count from the moment the faults begin, not from the start of the player. Entries due in
// the same pass run in the order listed. With the default 5 minutes, those first due at 240 s or
// earlier and repeated after 300 s or more run once.
const std::vector<Periodic> kSchedule = {
    {"kill the media player", 30, 30},       {"new command", 20, 45},           {"step the clock", 100, 180},
    {"corrupt a cache file", 60, 240},        {"truncate a cache file", 180, 240}, {"unplug HDMI-1 for 20 s", 90, 300},
    {"kill the browser", 150, 300},           {"unplug HDMI-2 for 20 s", 200, 420}, {"new content revision", 240, 600},
};

// ---- one output's darkness and restarts ----------------------------------------------------

struct OutputWatch {
    std::string name;
    std::string id;  // the output's id in the manifest and the check-in reports
    // Set by unplug() and cleared by replug(). While it is set no dark spell is open, so after
    // replugging the output gets the full time limit again.
    bool unplugged = false;
    // lit means that a process for the output exists, not that its pixels were checked. everLit
    // does not go back to false; until it is true, darkness is not counted, and run() reports an
    // output that never got there.
    bool lit = false, everLit = false;
    // Holds a value just while a dark spell is open.
    std::optional<Clock::time_point> darkSince;
    double longestDark = 0;
    int darkSpells = 0;
    // The last process seen, kept through a dark spell so that the next one can be recognised as a
    // replacement.
    pid_t shownBy = 0;
    std::vector<Clock::time_point> starts;  // of the process that shows it (after the first)

    // Called with the pid now showing the output, or 0 for none. Times are as fine as the calls
    // are frequent: about 1 s once the faults run.
    void observe(pid_t pid, Clock::time_point now) {
        // A start is a change from one non-zero pid to another, with or without a gap seen between
        // them. The pids 100, 0, 0, 140 give one start, at 140; the first pid ever seen gives
        // none.
        if (pid != 0 && pid != shownBy && shownBy != 0) starts.push_back(now);
        if (pid != 0) shownBy = pid;
        lit = pid != 0;
        if (lit) everLit = true;
        // Light, an unplugged display or an output that has not shown anything yet closes the open
        // spell. If it went dark at 30 s and is lit at 33 s, longestDark becomes at least 3.
        if (lit || unplugged || !everLit) {
            if (darkSince) longestDark = std::max(longestDark, std::chrono::duration<double>(now - *darkSince).count());
            darkSince.reset();
            return;
        }
        if (!darkSince) {
            darkSince = now;
            darkSpells++;
        }
    }
    // Length of the spell still open, which longestDark does not contain yet; 0 when there is
    // none.
    double currentDark(Clock::time_point now) const {
        return darkSince ? std::chrono::duration<double>(now - *darkSince).count() : 0;
    }
};

// The minute is fractional and counts from the start of the faults. The player's Usage is its own
// process alone, while the browser's is a sum over its process tree.
struct Sample {
    double minute;
    Usage player, browser;
};

// ---- the run -------------------------------------------------------------------------------

class Soak {
public:
    // opt_ is declared before backend_ and rng_ and so is initialised first, which lets both read
    // opt_.seed after o has been moved from. The XOR gives this generator another starting state
    // than the plain seed handed to the backend.
    explicit Soak(Options o) : opt_(std::move(o)), backend_(opt_.seed), rng_(opt_.seed ^ 0x5eed) {}

    // Drives the whole run in order: set up, wait for the first picture, inject faults, drain,
    // report. Returns 2 when the run could not start, and otherwise what report() returns: 0 for
    // passed, 1 for failed.
    int run() {
        std::string why = setUp();
        if (!why.empty()) {
            std::fprintf(stderr, "soak: cannot start: %s\n", why.c_str());
            return 2;
        }
        printSchedule();
        // The first sync runs on a sound network, as an installer's first start does: the
        // schedule's clock starts once both outputs show something (at most 180 s).
        started_ = Clock::now();
        // watch() is called here too, because it is what sets everLit. The loop also stops when
        // the player exits, so a player that dies early does not cost the full 180 s.
        while (!(wall_.everLit && board_.everLit) && secondsSince(started_) < 180 && run_.process.running()) {
            watch();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        note("both outputs showing; faults begin");
        // The clock restarts here, so schedule times, sample minutes and the duration leave out
        // the first sync.
        started_ = Clock::now();
        backend_.setFaults(true);
        const double duration = opt_.minutes * 60;
        std::map<std::string, int> nextAt;
        for (const auto& p : kSchedule) nextAt[p.name] = p.first;
        // -10 / 10 is -1, which differs from 0 / 10, so the first pass takes a sample at once.
        int lastSample = -10;
        while (secondsSince(started_) < duration) {
            double t = secondsSince(started_);
            watch();  // first: a media player that came up since the last look counts as shown before it is killed
            for (const auto& p : kSchedule)
                if (t >= nextAt[p.name]) {
                    // The next time is added to the planned time and not to the current one, so
                    // delays in a pass do not add up. An entry that has fallen several periods
                    // behind catches up by one injection per pass.
                    inject(p.name);
                    nextAt[p.name] += p.every;
                }
            replug(t);
            // Compares the number of the 10-second slot, not the remainder, so a pass that jumps
            // from 9 s to 11 s still samples, and two passes within one slot do not sample twice.
            if (int(t) / 10 != lastSample / 10) {
                lastSample = int(t);
                sample();
            }
            // A dead player ends the loop but not the run: drain() and report() still follow, so
            // the failure appears in the report with the samples taken so far.
            if (!run_.process.running()) {
                failures_.push_back("the player ended by itself after " + std::to_string(int(t)) + " s (wait status " +
                                    std::to_string(run_.process.waitStatus()) + ")");
                break;
            }
            for (auto* w : {&wall_, &board_})
                if (double dark = w->currentDark(Clock::now()); dark > kDarkLimit) {
                    // The spell is recorded by hand because the reset below bypasses observe(),
                    // which would otherwise do it.
                    w->longestDark = std::max(w->longestDark, dark);
                    failures_.push_back(w->name + " stayed dark for more than " + std::to_string(int(kDarkLimit)) + " s at " +
                                        std::to_string(int(t)) + " s (" + backend_.lastReport(w->id) + ")");
                    note(failures_.back());
                    // Without this reset the same failure would be added every second. The next
                    // watch() opens a new spell, so an output that stays dark is reported again
                    // only after another 90 s, and darkSpells counts it once more.
                    w->darkSince.reset();
                }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (!wall_.everLit) failures_.push_back("the playlist output never showed anything");
        if (!board_.everLit) failures_.push_back("the layout output never showed anything");
        drain();
        return report();
    }

private:
    std::string setUp() {
        // Checked first so that a missing tool is named at once and not after minutes of running;
        // gnuplot, for one, is not needed until the report.
        if (auto m = missingPrograms({"/usr/bin/Xvfb", "/usr/bin/chromium", "/usr/bin/convert", "/usr/bin/ffmpeg", "/usr/bin/gnuplot"});
            !m.empty())
            return "missing programs (scripts/bootstrap installs them): " + m;
        if (!makeDirs(opt_.out)) return "cannot create " + opt_.out;
        x_.size = std::to_string(2 * kScreenW) + "x" + std::to_string(kScreenH);
        // The X server has to be up before the player is started, since its display name goes into
        // the player's environment below.
        if (auto why = x_.start(run_.dir.path + "/xvfb.log"); !why.empty()) return why;
        std::string made = run_.dir.path + "/media";
        if (!makeDirs(made)) return "cannot create " + made;
        // The media must exist before the first manifest is built from it.
        if (auto why = content_.make(made); !why.empty()) return why;
        backend_.offer("rev-1", content_.manifest(1), content_.media);
        xrandrDir_ = run_.dir.path + "/xrandr";
        shiftFile_ = run_.dir.path + "/clock-shift";
        // Both files are written before the player starts: the fake xrandr's state with both
        // displays connected, and a clock offset of 0, the same value clockOffset_ starts with.
        if (!makeDirs(xrandrDir_) || !atomicWrite(xrandrDir_ + "/state.json", screens(true, true).dump()) || !atomicWrite(shiftFile_, "0"))
            return "cannot write the fakes' state";
        run_.writeConfig(backend_.origin(), kDevice);
        std::vector<std::string> mounts = {"--bind", fakesDir() + "/fake_xrandr=/usr/bin/xrandr", "--trust", devbackend::testCA().caFile};
        // Only the fake is bound over /usr/bin/mpv; with real mpv the path is left as it is and
        // the player starts the installed program.
        if (!opt_.realMpv) mounts.insert(mounts.begin(), {"--bind", fakesDir() + "/fake_mpv=/usr/bin/mpv"});
        const char* path = ::getenv("PATH");
        run_.start(mounts, {"DISPLAY=" + x_.display, "PATH=" + fakesDir() + ":" + (path ? path : "/usr/bin:/bin"), "HOME=" + run_.dir.path,
                            "VELKOR_FAKE_XRANDR_DIR=" + xrandrDir_, "LD_PRELOAD=" + std::string(VELKOR_CLOCK_SHIFT),
                            "VELKOR_CLOCK_SHIFT_FILE=" + shiftFile_});
        return run_.process.pid() > 0 ? "" : "the player did not start";
    }

    void printSchedule() {
        const double duration = opt_.minutes * 60;
        std::printf("soak: %.1f minutes, %s mpv, seed %u, report in %s\n", opt_.minutes, opt_.realMpv ? "real" : "fake", opt_.seed,
                    opt_.out.c_str());
        std::printf("soak: faults begin once both outputs show something after the first sync (at most 180 s after the start)\n");
        std::printf("soak: backend faults on 30 %% of requests throughout (error status, stall past the time limit, body cut short,\n"
                    "      connection dropped); every command is delivered twice in shuffled order, an old one now and then again\n");
        for (const auto& p : kSchedule) {
            // Counts the times first, first + every and so on that lie before the end. For 300 s,
            // first 30 and every 30, int(269 / 30) + 1 = 9: at 30 to 270 s, since the loop stops
            // at 300. The - 1 keeps a time equal to the end from being counted.
            int times = p.first < duration ? int((duration - p.first - 1) / p.every) + 1 : 0;
            std::printf("soak: at %4d s, then every %3d s (%3d times): %s\n", p.first, p.every, times, p.name.c_str());
        }
        std::fflush(stdout);
    }

    void note(const std::string& what) {
        std::printf("soak: %6.0f s  %s\n", secondsSince(started_), what.c_str());
        std::fflush(stdout);
    }

    // Runs one scheduled fault. A fault is counted when it has been carried out: with no media
    // player or browser to kill at that moment, nothing is counted and the entry waits for its
    // next time.
    void inject(const std::string& name) {
        auto count = [&](const std::string& fault) { backend_.countFault(fault); };
        if (name == "kill the media player") {
            if (pid_t p = mediaPlayerOf(run_, kWall)) {
                ::kill(p, SIGKILL);
                count("media player killed");
            }
        } else if (name == "kill the browser") {
            if (pid_t p = browserOf(run_)) {
                ::kill(p, SIGKILL);
                count("browser killed");
                note("browser killed");
            }
        } else if (name == "new command") {
            newCommand();
        } else if (name == "step the clock") {
            // A step is 60 to 300 s in whole seconds, kept in milliseconds because that is the
            // unit of the shift file.
            int64_t step = std::uniform_int_distribution<int64_t>(60, 300)(rng_) * 1000;
            // Keeps the offset within 600 s either way. At +500 s a step of 200 s would reach 700,
            // so it is turned to -200. At -500 s stepping back would reach -700, so it stays
            // positive. In between a coin decides. As a step is at most 300 s, one direction
            // always fits.
            if (clockOffset_ + step > 600000 || (clockOffset_ - step >= -600000 && std::uniform_int_distribution<int>(0, 1)(rng_) == 0))
                step = -step;
            clockOffset_ += step;
            // The file holds the total offset, not the step, so the player ends up right even if
            // it misses a value in between.
            atomicWrite(shiftFile_, std::to_string(clockOffset_));
            count("wall clock stepped");
            note("wall clock stepped by " + std::to_string(step / 1000) + " s (now " + std::to_string(clockOffset_ / 1000) + " s off)");
        } else if (name == "corrupt a cache file" || name == "truncate a cache file") {
            spoilCacheFile(name == "truncate a cache file");
        } else if (name == "unplug HDMI-1 for 20 s") {
            unplug(wall_, 20);
        } else if (name == "unplug HDMI-2 for 20 s") {
            unplug(board_, 20);
        } else if (name == "new content revision") {
            // Revision 1 was offered in setUp(), so the first one offered here is rev-2. The media
            // stay the same; the order and the ids change.
            revision_++;
            backend_.offer("rev-" + std::to_string(revision_), content_.manifest(revision_), content_.media);
            count("new content revision");
            note("offering rev-" + std::to_string(revision_));
        }
    }

    void newCommand() {
        static const char* actions[] = {"identify", "screenshot", "sync", "retry_media", "restart_output"};
        std::string action = actions[std::uniform_int_distribution<int>(0, 4)(rng_)];
        json payload = json::object();
        if (action == "retry_media") {
            static const char* ids[] = {"north", "south", "east", "clip"};
            payload["mediaId"] = ids[std::uniform_int_distribution<int>(0, 3)(rng_)];
        } else if (action == "restart_output") {
            payload["outputId"] = std::uniform_int_distribution<int>(0, 1)(rng_) ? kWall : kBoard;
        }
        // The counter makes each id unique, which the check for double execution relies on, since
        // the backend's tally counts claims by id. The counter is also the number of queued
        // commands in the report.
        std::string id = "soak-" + std::to_string(++commands_) + "-" + action;
        // A quarter of an hour to live, so that a clock stepped by up to ten minutes keeps it valid.
        backend_.queueCommand({{"id", id}, {"action", action}, {"payload", payload}, {"expiresAt", wallMillis() + 900000}});
    }

    void spoilCacheFile(bool truncate) {
        // Empty files are left out, as there is nothing in them to spoil.
        std::vector<std::string> files;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(run_.root + "/cache", ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec) && it->file_size(ec) > 0) files.push_back(it->path().string());
        if (files.empty()) return;
        // Directory order is unspecified; sorting makes the choice depend on the set of files and
        // the generator alone.
        std::sort(files.begin(), files.end());
        std::string file = files[std::uniform_int_distribution<size_t>(0, files.size() - 1)(rng_)];
        // Read again because the player may have replaced or removed the file since the listing;
        // if it is gone, this fault is skipped.
        auto size = std::filesystem::file_size(file, ec);
        if (ec) return;
        if (truncate) {
            // Cutting to half changes the size, whereas the overwrite in the other branch leaves
            // the size as it was, so the two need different checks to be noticed.
            if (::truncate(file.c_str(), off_t(size / 2)) != 0) return;
            backend_.countFault("cache file truncated");
        } else {
            int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            // At most 256 bytes, fewer for a smaller file, so that the write stays within it. For
            // 1000 bytes the offset is drawn from 0 to 744; for 100 bytes the junk covers the
            // whole file from offset 0.
            std::string junk(std::min<uintmax_t>(256, size), '\0');
            for (auto& c : junk) c = char(rng_());
            off_t at = off_t(std::uniform_int_distribution<uintmax_t>(0, size - junk.size())(rng_));
            bool wrote = ::pwrite(fd, junk.data(), junk.size(), at) == ssize_t(junk.size());
            ::close(fd);
            // A failed or short write is not counted as a fault.
            if (!wrote) return;
            backend_.countFault("cache file corrupted");
        }
        note(std::string(truncate ? "truncated " : "corrupted ") + std::filesystem::path(file).filename().string());
    }

    void unplug(OutputWatch& w, int seconds) {
        // The flag has to be set before screens() is called, because the new state file is built
        // from the flags of both outputs. That way a display that is already unplugged stays so
        // when the other one changes.
        w.unplugged = true;
        replugAt_[&w] = secondsSince(started_) + seconds;
        atomicWrite(xrandrDir_ + "/state.json", screens(!wall_.unplugged, !board_.unplugged).dump());
        backend_.countFault("display unplugged");
        note(w.name + " display unplugged");
    }

    // Plugs displays back in once their time has come. It is called on each pass of the main loop,
    // so the 20 s are met to within about a pass.
    void replug(double t) {
        for (auto it = replugAt_.begin(); it != replugAt_.end();) {
            if (t < it->second) {
                ++it;
                continue;
            }
            // The output is used through the iterator before erase() invalidates it; erase()
            // returns the next entry to look at.
            it->first->unplugged = false;
            it = replugAt_.erase(it);
            atomicWrite(xrandrDir_ + "/state.json", screens(!wall_.unplugged, !board_.unplugged).dump());
        }
    }

    void watch() {
        auto now = Clock::now();
        wall_.observe(mediaPlayerOf(run_, kWall), now);
        // Looked up once and used twice: for the layout output's state, and in browser_ for the
        // next sample().
        pid_t browser = browserOf(run_);
        // Before its layout has arrived, the layout output shows the neutral picture through mpv.
        board_.observe(browser ? browser : mediaPlayerOf(run_, kBoard), now);
        browser_ = browser;
    }

    void sample() {
        // When no browser runs, browser_ is 0 and treeUsage() returns zeros, with processes at 0
        // as the mark.
        Sample s{secondsSince(started_) / 60, usageOf(run_.process.pid()), treeUsage(browser_)};
        samples_.push_back(s);
    }

    // With the faults off, the player gets every report and incident through; then the checks.
    void drain() {
        backend_.setFaults(false);
        if (clockOffset_ != 0) {
            // The player's clock goes back to the true time, so a leftover offset plays no part
            // while the backlog drains.
            clockOffset_ = 0;
            atomicWrite(shiftFile_, "0");
        }
        note("faults off; waiting for the backlog of reports and incidents");
        auto settled = [&] {
            // An unreadable or unparsable state counts as not settled and is tried again at the
            // next poll. A missing, null or empty incident list counts as empty.
            auto state = parseJSON(readFile(run_.root + "/data/state.json").value_or(""));
            bool incidentsEmpty = state && state->is_object() &&
                                  (!state->contains("incidents") || (*state)["incidents"].is_null() || (*state)["incidents"].empty());
            auto t = backend_.tally();
            // Each claimed command needs a final state. Commands that were queued but not claimed
            // do not hold up the drain.
            bool reported = std::all_of(t.claims.begin(), t.claims.end(), [&](auto& c) { return t.finals.count(c.first) > 0; });
            return incidentsEmpty && reported;
        };
        bool ok = waitUntil(settled, std::chrono::seconds(180), std::chrono::milliseconds(500));
        drainSeconds_ = secondsSince(started_) - opt_.minutes * 60;
        if (!ok) failures_.push_back("the backlog did not drain within 180 s of the faults ending");
        if (run_.process.running()) {
            // Taken after the wait and before the player is stopped. They stay empty when the
            // player is no longer running, and report() then skips its incident checks, which
            // would have nothing to compare.
            stateAtEnd_ = parseJSON(readFile(run_.root + "/data/state.json").value_or("")).value_or(json::object());
            logAtEnd_ = readFile(run_.root + "/data/player.log").value_or("");
            atomicWrite(opt_.out + "/player.log", logAtEnd_);
            atomicWrite(opt_.out + "/state.json", stateAtEnd_.dump(2));
        } else if (failures_.empty() || failures_.front().find("ended by itself") == std::string::npos) {
            failures_.push_back("the player ended by itself during the drain");
        }
        run_.stop();
        // Ends browser processes that are still there after the player has stopped.
        for (pid_t p : browserProcesses()) ::kill(p, SIGKILL);
    }

    static std::string spacing(const std::vector<Clock::time_point>& starts) {
        // A spacing needs two starts; below that the text says just how many there were.
        if (starts.size() < 2) return starts.empty() ? "none" : "1 restart";
        std::vector<double> gaps;
        for (size_t i = 1; i < starts.size(); i++) gaps.push_back(std::chrono::duration<double>(starts[i] - starts[i - 1]).count());
        // Sorted for the minimum, median and maximum. With an even number of gaps the median is
        // the upper of the middle two: 30, 31, 60, 90 gives 60.
        std::sort(gaps.begin(), gaps.end());
        char buf[96];
        std::snprintf(buf, sizeof buf, "%zu restarts; spacing min %.0f s, median %.0f s, max %.0f s", starts.size(), gaps.front(),
                      gaps[gaps.size() / 2], gaps.back());
        return buf;
    }

    // Mean of a field over the samples whose minute lies in [from, to); for the browser's
    // measures only the samples taken while it ran (a killed one leaves a sample of nothing).
    template <class F>
    double mean(double from, double to, F field, bool browserOnly) const {
        double sum = 0;
        int n = 0;
        for (const auto& s : samples_)
            if (s.minute >= from && s.minute < to && (!browserOnly || s.browser.processes > 0)) {
                sum += field(s);
                n++;
            }
        // NaN marks an interval without samples. The growth check tests for it and does not fail
        // the run on it.
        return n ? sum / n : std::nan("");
    }

    int report() {
        // A copy for the whole report, so that the checks and the table rows use the same figures.
        auto t = backend_.tally();
        std::string table;
        auto row = [&](const std::string& what, const std::string& value) { table += "| " + what + " | " + value + " |\n"; };

        // Incidents: every one the player logged must have reached the backend or still wait
        // in its state, and every one the backend saw but never acknowledged must still wait.
        std::regex incidentLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (info|warning|error) )");
        // Counts log lines that begin with a timestamp and a level. No id is taken from the lines,
        // so the comparison below is by number only.
        int raised = 0;
        std::istringstream log(logAtEnd_);
        for (std::string line; std::getline(log, line);)
            if (std::regex_search(line, incidentLine)) raised++;
        std::set<std::string> waiting;
        if (stateAtEnd_.contains("incidents") && stateAtEnd_["incidents"].is_array())
            for (const auto& i : stateAtEnd_["incidents"]) waiting.insert(i.value("id", ""));
        // A union, so an incident that was sent and is still waiting counts once. Seen a and b,
        // waiting b and c makes 3 known; with 4 raised, 1 is reported as lost.
        std::set<std::string> known = t.incidentsSeen;
        known.insert(waiting.begin(), waiting.end());
        int vanished = 0;
        // The opposite direction, by id: the player may drop an incident from its state only once
        // the backend has acknowledged it.
        for (const auto& id : t.incidentsSeen)
            if (!t.incidentsAcked.count(id) && !waiting.count(id)) vanished++;
        if (!logAtEnd_.empty()) {
            if (raised > int(known.size()))
                failures_.push_back(std::to_string(raised - int(known.size())) + " incident(s) logged but never sent nor kept");
            if (vanished) failures_.push_back(std::to_string(vanished) + " incident(s) sent, never acknowledged, and gone from the state");
        }

        // Commands: claimed at most once, and settled.
        int twice = 0, unsettled = 0, succeeded = 0, failed = 0;
        std::map<std::string, int> byAction;
        for (const auto& [id, n] : t.claims) {
            if (n > 1) {
                twice++;
                failures_.push_back("command " + id + " was claimed " + std::to_string(n) + " times");
            }
            // Commands without a final state add up to one failure below, while each repeated
            // claim above is a failure of its own with its id.
            if (!t.finals.count(id)) unsettled++;
        }
        for (const auto& [id, body] : t.finals) {
            (body.value("state", "") == "succeeded" ? succeeded : failed)++;
            byAction[t.actions[id]]++;
        }
        if (unsettled) failures_.push_back(std::to_string(unsettled) + " claimed command(s) never reported a final state");

        // Growth after warm-up: the mean of the last tenth against the mean just after warm-up.
        const double minutes = opt_.minutes;
        // For 5 minutes: warm 1.5, window 1, so [1.5, 2.5) is compared with minute 4 onwards. For
        // 60 minutes: warm 10, window 6, so [10, 16) against minute 54 onwards.
        const double warm = std::min(10.0, minutes * 0.3), window = std::max(1.0, minutes * 0.1);
        struct Bound {
            const char* name;
            std::function<double(const Sample&)> field;
            // The limit is early * factor + slack. A player at 100 MiB after warm-up may reach
            // 124; one with 40 descriptors may reach 48. The slack keeps small numbers from
            // failing on a few units, and the browser gets wider bounds.
            double factor, slack;
        };
        std::vector<Bound> bounds = {
            {"player PSS (MiB)", [](const Sample& s) { return s.player.pssMiB; }, 1.2, 4},
            {"player descriptors", [](const Sample& s) { return double(s.player.fds); }, 1.0, 8},
            {"player threads", [](const Sample& s) { return double(s.player.threads); }, 1.0, 8},
            {"browser PSS (MiB)", [](const Sample& s) { return s.browser.pssMiB; }, 1.5, 64},
            {"browser descriptors", [](const Sample& s) { return double(s.browser.fds); }, 1.5, 40},
            {"browser threads", [](const Sample& s) { return double(s.browser.threads); }, 1.5, 20},
        };
        std::string growth;
        for (const auto& b : bounds) {
            // The name decides which samples count, so a measure of the browser has to begin with
            // that word.
            bool browserOnly = std::string_view(b.name).starts_with("browser");
            // The upper end is one minute past the planned duration, so a last sample taken
            // slightly late still falls in.
            double early = mean(warm, warm + window, b.field, browserOnly), late = mean(minutes - window, minutes + 1, b.field, browserOnly);
            double limit = early * b.factor + b.slack;
            bool over = !std::isnan(early) && !std::isnan(late) && late > limit;
            char buf[200];
            std::snprintf(buf, sizeof buf, "| %s | %.1f | %.1f | %.1f | %s |\n", b.name, early, late, limit, over ? "**over**" : "ok");
            growth += buf;
            if (over) failures_.push_back(std::string(b.name) + " grew past its bound after warm-up (" + buf + ")");
        }

        for (const auto& [name, n] : t.faults) row("fault: " + name, std::to_string(n));
        row("check-ins received", std::to_string(t.checkIns));
        row("media requests", std::to_string(t.mediaRequests));
        row("feed requests", std::to_string(t.feedRequests));
        row("incidents raised (player log)", std::to_string(raised));
        row("incidents received / acknowledged", std::to_string(t.incidentsSeen.size()) + " / " + std::to_string(t.incidentsAcked.size()));
        row("incidents waiting at the end", std::to_string(waiting.size()));
        row("commands queued / claimed", std::to_string(commands_) + " / " + std::to_string(t.claims.size()));
        std::string actions;
        for (const auto& [a, n] : byAction) actions += (actions.empty() ? "" : ", ") + a + " " + std::to_string(n);
        row("commands executed (succeeded / failed)", std::to_string(succeeded) + " / " + std::to_string(failed) + " (" + actions + ")");
        row("commands claimed more than once", std::to_string(twice));
        row("media player restarts (playlist output)", spacing(wall_.starts));
        row("browser restarts (layout output)", spacing(board_.starts));
        char dark[160];
        std::snprintf(dark, sizeof dark, "playlist %.0f s (%d spells), layout %.0f s (%d spells); limit %.0f s", wall_.longestDark,
                      wall_.darkSpells, board_.longestDark, board_.darkSpells, kDarkLimit);
        row("longest dark spell (display plugged in)", dark);
        row("backlog drained in", std::to_string(int(drainSeconds_)) + " s");
        int downloaded = 0;
        // Counts the player's own log message by its exact text, so this has to follow any change
        // of that wording. The figure is for information and is not checked.
        for (size_t at = logAtEnd_.find("Complete content revision downloaded"); at != std::string::npos;
             at = logAtEnd_.find("Complete content revision downloaded", at + 1))
            downloaded++;
        row("content revisions offered / downloaded completely", std::to_string(revision_) + " / " + std::to_string(downloaded));

        // %g prints 5 as 5 and 1.5 as 1.5, without the trailing zeros that std::to_string would
        // add.
        auto fixed = [](double v) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%g", v);
            return std::string(buf);
        };
        std::string md = "# Soak report\n\n" + fixed(minutes) + " minutes, " + (opt_.realMpv ? "real" : "fake") +
                         " mpv, seed " + std::to_string(opt_.seed) + "\n\n| | |\n|---|---|\n" + table +
                         "\n## Growth after warm-up (" + fixed(warm) + " min)\n\n| measure | after warm-up | last " +
                         fixed(window) + " min | bound | |\n|---|---|---|---|---|\n" + growth + "\n## Result\n\n";
        if (failures_.empty()) md += "PASSED\n";
        for (const auto& f : failures_) md += "- FAILED: " + f + "\n";
        // The samples have to be written before plot(), whose script reads the CSV file.
        writeSamples();
        plot();
        atomicWrite(opt_.out + "/report.md", md);
        std::printf("\n%s\nsoak: report, samples and plot in %s\n", md.c_str(), opt_.out.c_str());
        if (!failures_.empty()) {
            std::string tail = run_.output();
            // Keeps the last 8000 bytes, where the cause of a failure is most likely to be.
            if (tail.size() > 8000) tail = tail.substr(tail.size() - 8000);
            std::printf("soak: the end of the player's output:\n%s\n", tail.c_str());
        }
        return failures_.empty() ? 0 : 1;
    }

    void writeSamples() {
        // plot() addresses these columns by number: 1 is the minute, 2 to 4 the player, 5 to 7 the
        // browser. Inserting a column means changing the script as well.
        std::string csv = "minute,player_pss_mib,player_fds,player_threads,browser_pss_mib,browser_fds,browser_threads,browser_processes\n";
        for (const auto& s : samples_) {
            char buf[200];
            std::snprintf(buf, sizeof buf, "%.3f,%.1f,%d,%d,%.1f,%d,%d,%d\n", s.minute, s.player.pssMiB, s.player.fds, s.player.threads,
                          s.browser.pssMiB, s.browser.fds, s.browser.threads, s.browser.processes);
            csv += buf;
        }
        atomicWrite(opt_.out + "/samples.csv", csv);
    }

    void plot() {
        // Three graphs share the minutes axis. The browser is drawn against the right-hand axis
        // (x1y2) so that its larger figures do not flatten the player's curve. skip 1 passes over
        // the header, and the empty file name reuses the one before it.
        std::string script = "set terminal pngcairo size 1000,900 noenhanced\nset output '" + opt_.out + "/plot.png'\n" +
                             "set datafile separator ','\nset key outside right\nset grid\nset multiplot layout 3,1 title 'velkor soak'\n"
                             "set xlabel 'minutes'\n"
                             "set ytics nomirror\nset y2tics\n"
                             "set ylabel 'PSS (MiB)'\nset y2label 'browser PSS (MiB)'\nplot '" + opt_.out + "/samples.csv' skip 1 using 1:2 with lines title 'player', '' skip 1 using 1:5 axes x1y2 with lines title 'browser (right)'\n"
                             "set ylabel 'descriptors'\nset y2label 'browser descriptors'\nplot '" + opt_.out + "/samples.csv' skip 1 using 1:3 with lines title 'player', '' skip 1 using 1:6 axes x1y2 with lines title 'browser (right)'\n"
                             "set ylabel 'threads'\nset y2label 'browser threads'\nplot '" + opt_.out + "/samples.csv' skip 1 using 1:4 with lines title 'player', '' skip 1 using 1:7 axes x1y2 with lines title 'browser (right)'\n"
                             "unset multiplot\n";
        // The script is kept beside the data, so the plot can be drawn again by hand.
        atomicWrite(opt_.out + "/plot.gp", script);
        ProcessSpec launch;
        launch.path = "/usr/bin/gnuplot";
        launch.args = {opt_.out + "/plot.gp"};
        launch.timeout = std::chrono::seconds(60);
        launch.mergeOutput = true;
        auto r = runProcess(Context(), launch);
        if (!r.status) failures_.push_back("gnuplot could not draw the plot: " + r.out);
    }

    Options opt_;
    SoakBackend backend_;
    std::mt19937 rng_;
    // Members are destroyed in reverse order, so run_ goes before the X server and the backend
    // that the player uses.
    XServer x_;
    PlayerRun run_;
    Content content_;
    std::string xrandrDir_, shiftFile_;
    Clock::time_point started_;
    OutputWatch wall_{"playlist output (HDMI-1)", kWall}, board_{"layout output (HDMI-2)", kBoard};
    // Keyed by the address of wall_ or board_, so a Soak must not be copied or moved while a
    // display is unplugged.
    std::map<OutputWatch*, double> replugAt_;
    pid_t browser_ = 0;
    // In milliseconds, and equal to what was last written to the shift file.
    int64_t clockOffset_ = 0;
    int revision_ = 1, commands_ = 0;
    double drainSeconds_ = 0;
    std::vector<Sample> samples_;
    std::vector<std::string> failures_;
    json stateAtEnd_ = json::object();
    std::string logAtEnd_;
};

}  // namespace
}  // namespace velkor::soak

int main(int argc, char** argv) {
    // Comes before the options are read, with the untouched arguments; the check after it refuses
    // to run with more than loopback.
    velkor::browser::enterLoopbackNetns(argc, argv, "soak");
    if (!velkor::browser::loopbackOnly()) return 2;
    velkor::soak::Options o;
    // The default seed differs from run to run. printSchedule() prints it, so the same seed can be
    // given again with --seed.
    o.seed = uint32_t(std::chrono::system_clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it. At the end of the line it gives an empty
        // string: --minutes then becomes 0 and is refused below, and --out falls back to its
        // default.
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--minutes") o.minutes = std::atof(value().c_str());
        else if (a == "--mpv") o.realMpv = value() == "real";
        else if (a == "--out") o.out = value();
        else if (a == "--seed") o.seed = uint32_t(std::strtoul(value().c_str(), nullptr, 10));
        else {
            std::fprintf(stderr, "usage: %s [--minutes N] [--mpv fake|real] [--out DIR] [--seed N]\n", argv[0]);
            return 2;
        }
    }
    if (o.minutes <= 0) {
        std::fprintf(stderr, "soak: --minutes must be above 0\n");
        return 2;
    }
    if (o.out.empty()) o.out = std::string(VELKOR_BINARY_DIR) + "/soak";
    return velkor::soak::Soak(o).run();
}
