// Playback cost, measured in one run:
//   tick/16_outputs_fake_mpv         one controller tick with 16 playlist outputs, each played by
//                                    the fake mpv (a python script: its replies take a while)
//   tick/16_outputs_display_poll     the same tick when it also queries the displays, which it
//                                    does once every 300 seconds
//   tick/16_outputs_instant_replies  the same 16 outputs with their sockets answered at once by
//                                    this process (goal: median under 5 ms)
//   player/4_picture_outputs         the built executable showing pictures on 4 outputs: its CPU
//                                    use over 60 seconds (goal: under 1 % of one core) and its
//                                    resident memory (goal: under 16 MiB; the players are separate
//                                    processes and so never counted)
//
//   first_picture/after_new_content  a fresh installation syncs 4 picture outputs: from the moment
//                                    the last media file is complete in the cache to the first
//                                    cached file mpv is given (goal: under 1 s)
//   first_picture/after_restart      the same installation started again with everything cached:
//                                    from the start to the first cached file mpv is given (goal:
//                                    the 4-second start-up hold plus under 0.5 s)
//
//   bench_playback_bench [--ticks=N] [--cpu-seconds=S] [benchmark flags]
//
// The test backend runs in a child process forked before any thread exists. The executable runs
// through scripts/private-mounts with the fake mpv and the fake xrandr over the real tools and
// the test CA in the system bundle, and is otherwise run exactly as on a device.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <atomic>

#include "base/digest.h"
#include "backend_process.h"
#include "base/seams.h"
#include "test_backend.h"
#include "base/file_store.h"
#include "base/process.h"
#include "base/tool_paths.h"
#include "content/cache.h"
#include "content/config.h"
#include "content/manifest.h"
#include "core/controller.h"
#include "playback/mpv_ipc.h"
#include "playback/output_player.h"
#include "display/displays.h"
#include "base/service.h"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

const std::string kSource = VELKOR_SOURCE_DIR;
const std::string kFakeMpv = kSource + "/tests/fakes/fake_mpv";
const std::string kFakeXrandr = kSource + "/tests/fakes/fake_xrandr";
const std::string kPrivateMounts = kSource + "/scripts/private-mounts";

// The two players of this run tell the backend apart by their tokens.
const std::string kTickToken = "bench-tick";
const std::string kPlayToken = "bench-play";

struct Setup {
    std::string dir;      // temporary directory holding everything below
    std::string runtime;  // XDG_RUNTIME_DIR: short, mpv socket paths have a length limit
    std::map<std::string, std::string> media;  // asset id -> content
    Manifest tickManifest;                     // 16 outputs, a video and a picture each
    Manifest playManifest;                     // 4 outputs, two pictures each
    std::string origin;
    bench::BackendProcess server;
    int ticks = 150;
    int cpuSeconds = 60;
};
Setup setup;

Asset makeAsset(const std::string& id, const std::string& mime, size_t size, unsigned seed) {
    std::string content(size, '\0');
    std::mt19937 gen(seed);
    for (auto& ch : content) ch = char(gen());
    Asset a;
    a.id = id;
    a.name = id;
    a.mime = mime;
    a.size = int64_t(size);
    a.width = 1920;
    a.height = 1080;
    a.duration = mime.starts_with("video/") ? 10 : 0;  // the fake mpv's files last 10 s
    a.path = std::string(mediaPathPrefix) + id;
    a.integrity.algorithm = std::string(integrityAlgorithm);
    a.integrity.chunkSize = chunkSize;
    a.integrity.parts.push_back(Part{a.size, sha256Hex(content)});
    setup.media[id] = std::move(content);
    return a;
}

std::string displayName(int i) { return "DP-" + std::to_string(i); }

Manifest makeManifest(const std::string& deviceId, int outputs, Playlist playlist, std::vector<Asset> assets) {
    Manifest m;
    m.schemaVersion = manifestSchemaVersion;
    m.revision = "rev-" + deviceId;
    m.deviceId = deviceId;
    m.mode = std::string(independentMode);
    m.assets = std::move(assets);
    for (int i = 1; i <= outputs; i++) {
        Output o;
        o.id = "out-" + std::to_string(i);
        o.name = "Screen " + std::to_string(i);
        o.mode = std::string(independentMode);
        o.displayIds = {"x11-port-" + displayName(i)};  // no EDID in the fake: port ids
        o.defaultPlaylistId = playlist.id;
        m.outputs.push_back(o);
    }
    m.playlists = {std::move(playlist)};
    return m;
}

// The fake xrandr's state: `n` lit 1920x1080 outputs side by side.
void writeXrandrState(const std::string& dir, int n) {
    json outputs = json::array();
    for (int i = 1; i <= n; i++) {
        json modes = json::array({{{"name", "1920x1080"}, {"width", 1920}, {"height", 1080}, {"rates", {"60.00"}}, {"preferred", "60.00"}}});
        outputs.push_back({{"name", displayName(i)}, {"connected", true}, {"modes", modes}, {"mode", "1920x1080"},
                           {"rate", "60.00"}, {"rotation", "normal"}, {"x", 1920 * (i - 1)}, {"y", 0}});
    }
    fs::create_directories(dir);
    std::ofstream(dir + "/state.json") << json{{"outputs", outputs}}.dump();
}

void writeCache(const std::string& root) {
    for (const auto& [id, content] : setup.media) {
        if (!atomicWrite(cachePath(root, id), content)) std::abort();
    }
}

std::string tokenOf(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    return auth.starts_with("Bearer ") ? auth.substr(7) : auth;
}

// Forks the test backend: manifests by token, the media, and check-ins answered with nothing
// to do, each body kept as <dir>/checkin-<token>.json. Returns its origin.
std::string startServer() {
    setup.server = bench::forkBackend([](devbackend::TestBackend& backend) {
        std::map<std::string, std::string> manifests = {{kTickToken, encodeCompact(toJSON(setup.tickManifest))},
                                                        {kPlayToken, encodeCompact(toJSON(setup.playManifest))}};
        backend.on("GET", "/api/device/manifest", [manifests](const httplib::Request& req, httplib::Response& res) {
            auto it = manifests.find(tokenOf(req));
            if (it == manifests.end()) return devbackend::replyJSON(res, 401, json{{"error", "unknown token"}});
            res.set_content(it->second, "application/json");
        });
        backend.on("POST", "/api/device/check-in", [](const httplib::Request& req, httplib::Response& res) {
            std::string path = setup.dir + "/checkin-" + tokenOf(req) + ".json";
            { std::ofstream(path + ".tmp") << req.body; }
            std::rename((path + ".tmp").c_str(), path.c_str());
            devbackend::replyJSON(res, 200, json::object());
        });
        for (const auto& [id, content] : setup.media)
            backend.serveMedia(std::string(mediaPathPrefix) + id, std::make_shared<const std::string>(content));
    });
    return setup.server.origin;
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double msBetween(steady::time_point a, steady::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// ---- The tick, in process ----------------------------------------------------------------

struct TickSample {
    double wallMs = 0;
    double cpuMs = 0;  // the tick thread's own CPU time; the rest is waiting on the fakes
    int loads = 0;     // outputs that loaded a file or started mpv in this tick
    bool checkIn = false;
    bool displayPoll = false;
    // Parts of a tick timed on their own right after it: the position (and end) queries a
    // steady tick sends, straight to the same fakes, and the health.json write.
    double ipcMs = 0;
    int requests = 0;
    double heartbeatMs = 0;
};

// Answers the players' mpv queries at once from one thread of this process. It takes over each
// socket path from its fake mpv (whose process keeps running and keeps its listener on the
// unlinked name), carrying on the file and position the fake had, so that what a query still
// costs is the player's own side of it.
class InstantMpv {
public:
    explicit InstantMpv(const std::vector<std::string>& sockets) {
        for (const auto& path : sockets) {
            Socket s;
            s.path = path;
            auto file = ipc(path, json::array({"get_property", "path"}));
            auto pos = ipc(path, json::array({"get_property", "time-pos"}));
            s.file = file && file->is_string() ? file->get<std::string>() : "";
            s.loaded = steady::now() - std::chrono::duration_cast<steady::duration>(
                                           std::chrono::duration<double>(pos && pos->is_number() ? pos->get<double>() : 0));
            ::unlink(path.c_str());
            s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            path.copy(addr.sun_path, sizeof addr.sun_path - 1);
            if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.fd, 16) != 0)
                std::abort();
            sockets_.push_back(std::move(s));
        }
        if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
        thread_ = std::thread([this] { serve(); });
    }
    ~InstantMpv() {
        stop_ = true;
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        for (auto& s : sockets_) ::close(s.fd);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

private:
    struct Socket {
        std::string path;
        int fd = -1;
        std::string file;
        steady::time_point loaded;
        int64_t entry = 1;
    };
    static constexpr double kDuration = 10;  // like the fake mpv's files

    void serve() {
        std::vector<pollfd> fds;
        for (const auto& s : sockets_) fds.push_back({s.fd, POLLIN, 0});
        fds.push_back({wake_[0], POLLIN, 0});
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
            for (size_t i = 0; i < sockets_.size(); i++)
                if (fds[i].revents & POLLIN) answer(sockets_[i]);
        }
    }

    // One connection, one request, one reply: how the player talks to mpv.
    void answer(Socket& s) {
        int fd = ::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string line;
        char buf[4096];
        while (line.find('\n') == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, size_t(n));
        }
        json request = json::parse(line.substr(0, line.find('\n')), nullptr, false);
        json reply = {{"request_id", request.is_object() ? request.value("request_id", 0) : 0}, {"error", "success"}};
        const json command = request.is_object() ? request.value("command", json::array()) : json::array();
        const std::string name = command.size() > 0 && command[0].is_string() ? command[0].get<std::string>() : "";
        const std::string arg = command.size() > 1 && command[1].is_string() ? command[1].get<std::string>() : "";
        const double pos = std::min(std::chrono::duration<double>(steady::now() - s.loaded).count(), kDuration);
        if (name == "get_property" && arg == "time-pos") reply["data"] = pos;
        else if (name == "get_property" && arg == "duration") reply["data"] = kDuration;
        else if (name == "get_property" && arg == "eof-reached") reply["data"] = pos >= kDuration;
        else if (name == "get_property" && arg == "path") reply["data"] = s.file;
        else if (name == "get_property" && arg == "hwdec-current") reply["data"] = "no";
        else if (name == "loadfile") {
            s.file = arg;
            s.loaded = steady::now();
            reply["data"] = {{"playlist_entry_id", ++s.entry}};
        }
        std::string out = reply.dump() + "\n";
        (void)!::write(fd, out.data(), out.size());
        ::close(fd);
    }

    std::vector<Socket> sockets_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A controller with 16 playlist outputs on the 16 displays of the fake xrandr.
struct TickRig {
    std::string root = setup.dir + "/tick-root";
    controller c;
    std::unique_ptr<InstantMpv> instant;  // once the benchmarks with instant replies begin

    TickRig() {
        setenv("VELKOR_FAKE_XRANDR_DIR", (setup.dir + "/xrandr-tick").c_str(), 1);
        seams().mpvProgram = kFakeMpv;
        seams().xrandrPath = kFakeXrandr;
        resetDisplayDiscoveryForTest();
        writeCache(root);
        c = newController(root, Config{setup.origin, kTickToken, setup.tickManifest.deviceId, "bench"});
        if (!prepareIPC(root) || !neutralImage(root)) std::abort();
        // The content is in place already: a sync is not what this measures.
        c.active = setup.tickManifest;
        c.wantSync = false;
    }
    ~TickRig() {
        instant.reset();
        c.stopAll();
        seams().mpvProgram = "";
        seams().xrandrPath = "";
        resetDisplayDiscoveryForTest();
    }
    int playing() const {
        int n = 0;
        for (const auto& [id, p] : c.players)
            if (p.process && p.report.State == "Playing" && !p.report.MediaID.empty()) n++;
        return n;
    }
    // Outputs whose mpv runs, and the restarts the failure policy counted.
    std::pair<int, int64_t> health() const {
        int running = 0;
        int64_t restarts = 0;
        for (const auto& [id, p] : c.players) {
            running += p.process ? 1 : 0;
            restarts += p.report.Restarts;
        }
        return {running, restarts};
    }
    // Ticks until every output plays its own content (start-up hold, verification, first answer).
    bool warmUp() {
        auto until = steady::now() + 60s;
        while (steady::now() < until) {
            c.tick();
            if (playing() == int(setup.tickManifest.outputs.size())) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    void answerAtOnce() {
        std::vector<std::string> sockets;
        for (const auto& [id, p] : c.players)
            if (p.process) sockets.push_back(p.socket);
        instant = std::make_unique<InstantMpv>(sockets);
    }
    TickSample timedTick(bool parts) {
        std::map<std::string, TimePoint> started;
        for (const auto& [id, p] : c.players) started[id] = p.started;
        const bool wasChecking = c.checking;
        const TimePoint poll = c.lastDisplayPoll;
        TickSample s;
        const double cpu0 = threadCpuMs();
        const auto t0 = steady::now();
        c.tick();
        const auto t1 = steady::now();
        s.cpuMs = threadCpuMs() - cpu0;
        s.wallMs = msBetween(t0, t1);
        for (const auto& [id, p] : c.players)
            if (p.started != started[id]) s.loads++;
        s.checkIn = !wasChecking && c.checking;
        s.displayPoll = c.lastDisplayPoll != poll;
        if (!parts) return s;

        const auto i0 = steady::now();
        for (const auto& [id, p] : c.players) {
            if (!p.process || p.socket.empty()) continue;
            (void)ipc(p.socket, json::array({"get_property", "time-pos"}));
            s.requests++;
            if (p.media.asset && isVideo(*p.media.asset)) {
                (void)ipc(p.socket, json::array({"get_property", "eof-reached"}));
                s.requests++;
            }
        }
        const auto i1 = steady::now();
        heartbeat(root, 0);
        s.ipcMs = msBetween(i0, i1);
        s.heartbeatMs = msBetween(i1, steady::now());
        return s;
    }
};

std::unique_ptr<TickRig> tickRig;
std::map<std::string, std::vector<TickSample>> tickSamples;  // by benchmark name
std::pair<int, int64_t> healthAfterTicks{-1, 0};

enum class TickKind { fakeMpv, displayPoll, instantReplies };

void tickBench(benchmark::State& state, const std::string& name, TickKind kind) {
    if (!tickRig) {
        tickRig = std::make_unique<TickRig>();
        if (!tickRig->warmUp()) {
            state.SkipWithError(("only " + std::to_string(tickRig->playing()) + " of 16 outputs reached Playing").c_str());
            return;
        }
    }
    if (kind == TickKind::instantReplies && !tickRig->instant) tickRig->answerAtOnce();
    auto& samples = tickSamples[name];
    for (auto _ : state) {
        // The tick polls the displays when the last poll is 300 s old; make every tick such a one.
        if (kind == TickKind::displayPoll) tickRig->c.lastDisplayPoll = zeroTime;
        // Every fourth tick its parts are timed on their own as well.
        TickSample s = tickRig->timedTick(kind != TickKind::displayPoll && samples.size() % 4 == 0);
        state.SetIterationTime(s.wallMs / 1e3);
        samples.push_back(s);
        // Spacing between ticks so the fakes' clocks move on and items end as they would.
        std::this_thread::sleep_for(50ms);
    }
    healthAfterTicks = tickRig->health();
}

// ---- The real executable -------------------------------------------------------------------

struct ProcessFigures {
    bool measured = false;
    double seconds = 0;
    double cpuPercent = 0;
    double rssMiB = 0;     // at the end of the window
    double maxRssMiB = 0;  // highest VmRSS seen while sampling
    double hwmMiB = 0;     // VmHWM: peak since start
    double anonMiB = 0;    // RssAnon: heap, stacks and the libraries' written data pages
    double fileMiB = 0;    // RssFile: mapped executable and libraries
    double pssMiB = 0;     // proportional share, libraries shared with other processes divided
    int threads = 0;
    int playingAtEnd = 0;
    double startSeconds = 0;  // from exec to pictures on all four outputs
};
ProcessFigures figures;

struct ProcStat {
    bool ok = false;
    char state = '?';
    long long ticks = 0;  // utime + stime, clock ticks
};

ProcStat readStat(pid_t pid) {
    ProcStat s;
    auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return s;
    // The command name may hold spaces: fields are counted after its closing parenthesis.
    size_t close = text->rfind(')');
    if (close == std::string::npos) return s;
    std::istringstream in(text->substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (in >> field) f.push_back(field);
    if (f.size() < 13) return s;
    s.state = f[0][0];                                 // field 3
    s.ticks = std::stoll(f[11]) + std::stoll(f[12]);  // fields 14 and 15
    s.ok = true;
    return s;
}

// A "Vm...:" or "Threads:" line of /proc/<pid>/status, in its own unit (kB for memory).
long long statusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
    return -1;
}

long long smapsRollup(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
    return -1;
}

// Outputs whose fake mpv shows a cached file (not the neutral picture), asked on their sockets.
int showingContent(const std::string& root, int outputs) {
    int n = 0;
    for (int i = 1; i <= outputs; i++) {
        auto path = ipc(pipePrefix(root) + "out-" + std::to_string(i), json::array({"get_property", "path"}));
        if (path && path->is_string() && path->get<std::string>().starts_with(cacheDir(root) + "/")) n++;
    }
    return n;
}

// Outputs reported playing the revision by the player's latest check-in.
int playingInCheckIn(const std::string& token) {
    auto body = readJSONValue(setup.dir + "/checkin-" + token + ".json");
    if (!body || !body->contains("outputs")) return 0;
    if ((*body)["appliedRevision"] != setup.playManifest.revision) return 0;
    int n = 0;
    for (const auto& o : (*body)["outputs"])
        if (o.value("state", "") == "Playing" && !o.value("mediaId", "").empty()) n++;
    return n;
}

// The fake mpvs of one installation outlive a killed player; they are found by their socket.
void killPlayersOf(const std::string& root) {
    const std::string marker = "--input-ipc-server=" + pipePrefix(root);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename();
        if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        auto cmdline = readFile("/proc/" + pid + "/cmdline");
        if (cmdline && cmdline->find(marker) != std::string::npos) kill(pid_t(std::stol(pid)), SIGKILL);
    }
}

std::string tailOf(const std::string& path, size_t n) {
    auto text = readFile(path);
    if (!text) return "(no " + path + ")";
    return text->size() > n ? text->substr(text->size() - n) : *text;
}

// The executable on 4 fake screens with the fake mpv, saved with the play token: run through
// private-mounts with the fakes over the real tools and the test CA in the system bundle.
// `record` is where the fake mpvs write their records (empty: beside their sockets).
ProcessSpec playerLaunch(const std::string& root, const std::string& name, const std::string& record) {
    const std::string xrandrDir = setup.dir + "/xrandr-" + name;
    writeXrandrState(xrandrDir, 4);
    if (!atomicJSON(configPath(root), Config{setup.origin, kPlayToken, setup.playManifest.deviceId, "bench"})) std::abort();
    ProcessSpec launch;
    launch.path = kPrivateMounts;
    launch.args = {"--bind", kFakeMpv + "=" + tools::mpv,   "--bind", kFakeXrandr + "=" + tools::xrandr,
                   // No screen to keep awake here.
                   "--bind", "/bin/true=" + std::string(tools::xset), "--trust", devbackend::testCA().caFile,
                   "--", VELKOR_EXE, "-root", root};
    launch.env = {"XDG_RUNTIME_DIR=" + setup.runtime, "VELKOR_FAKE_XRANDR_DIR=" + xrandrDir, "FAKE_MPV_RECORD=" + record,
                  "DISPLAY=",
                  // Trust comes from the system bundle only, as on a device.
                  "SSL_CERT_FILE="};
    launch.ownGroup = true;
    return launch;
}

void playerBench(benchmark::State& state) {
    // The 16 fake mpvs of the tick benchmarks would only add noise now.
    tickRig.reset();

    const std::string root = setup.dir + "/play-root";
    ProcessSpec launch = playerLaunch(root, "play", "/dev/null");

    for (auto _ : state) {
        const auto begin = steady::now();
        auto child = startProcess(launch, false);
        if (!child) {
            state.SkipWithError(("cannot start the player: " + child.error().text()).c_str());
            return;
        }
        const pid_t pid = child->pid;
        auto finish = [&] {
            signalProcess(*child, SIGKILL);
            (void)waitProcess(pid);
            killPlayersOf(root);
        };

        // It syncs, verifies its cache and loads the pictures; each fake mpv says what it shows.
        bool ready = false;
        while (steady::now() - begin < 90s) {
            if (!readStat(pid).ok || readStat(pid).state == 'Z') break;
            if (showingContent(root, 4) == 4) {
                ready = true;
                break;
            }
            std::this_thread::sleep_for(250ms);
        }
        if (!ready) {
            finish();
            state.SkipWithError(("the player did not show pictures on 4 outputs; log tail:\n" +
                                 tailOf(root + "/data/player.log", 2000)).c_str());
            return;
        }
        figures.startSeconds = std::chrono::duration<double>(steady::now() - begin).count();
        // Only check-ins made while measured count for the "still playing" check at the end.
        fs::remove(setup.dir + "/checkin-" + kPlayToken + ".json");

        // private-mounts executes in place: the pid must now be the player itself.
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != fs::canonical(VELKOR_EXE)) {
            finish();
            state.SkipWithError("the measured process is not the player");
            return;
        }

        const auto t0 = steady::now();
        const ProcStat s0 = readStat(pid);
        long long maxRss = 0;
        ProcStat s1 = s0;
        auto t1 = t0;
        for (int i = 1; i <= setup.cpuSeconds; i++) {
            std::this_thread::sleep_until(t0 + std::chrono::seconds(i));
            maxRss = std::max(maxRss, statusField(pid, "VmRSS"));
            s1 = readStat(pid);
            t1 = steady::now();
            if (!s1.ok || s1.state == 'Z') break;
        }
        if (!s1.ok || s1.state == 'Z') {
            finish();
            state.SkipWithError(("the player ended while measured; log tail:\n" + tailOf(root + "/data/player.log", 2000)).c_str());
            return;
        }
        figures.seconds = std::chrono::duration<double>(t1 - t0).count();
        figures.cpuPercent = double(s1.ticks - s0.ticks) / double(sysconf(_SC_CLK_TCK)) / figures.seconds * 100;
        figures.rssMiB = double(statusField(pid, "VmRSS")) / 1024;
        figures.maxRssMiB = double(maxRss) / 1024;
        figures.hwmMiB = double(statusField(pid, "VmHWM")) / 1024;
        figures.anonMiB = double(statusField(pid, "RssAnon")) / 1024;
        figures.fileMiB = double(statusField(pid, "RssFile")) / 1024;
        figures.pssMiB = double(smapsRollup(pid, "Pss")) / 1024;
        figures.threads = int(statusField(pid, "Threads"));
        figures.playingAtEnd = playingInCheckIn(kPlayToken);
        figures.measured = true;
        state.SetIterationTime(figures.seconds);
        finish();
    }
    state.counters["cpu_pct"] = figures.cpuPercent;
    state.counters["rss_MiB"] = figures.rssMiB;
    state.counters["hwm_MiB"] = figures.hwmMiB;
}

// ---- First picture ---------------------------------------------------------------------------

struct FirstPictureFigures {
    double afterNewContentMs = -1;  // last cache file complete -> first cached file given to mpv
    double afterRestartMs = -1;     // player started -> first cached file given to mpv
};
FirstPictureFigures firstPicture;

int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// When the fake mpvs of the installation were first given a cached file (start line or
// loadfile), in Unix ms from their records; -1 while none was.
int64_t firstCachedLoadMs(const std::string& root, int outputs) {
    const std::string cache = cacheDir(root) + "/";
    int64_t first = -1;
    for (int i = 1; i <= outputs; i++) {
        auto text = readFile(pipePrefix(root) + "out-" + std::to_string(i) + ".record");
        if (!text) continue;
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) {
            auto r = json::parse(line, nullptr, false);
            if (!r.is_object()) continue;
            std::string file;
            if (r.value("kind", "") == "start" && r["argv"].is_array() && !r["argv"].empty() && r["argv"].back().is_string())
                file = r["argv"].back().get<std::string>();
            else if (r.value("kind", "") == "request" && r["request"]["command"].is_array() && r["request"]["command"].size() > 1 &&
                     r["request"]["command"][0] == "loadfile" && r["request"]["command"][1].is_string())
                file = r["request"]["command"][1].get<std::string>();
            if (!file.starts_with(cache)) continue;
            int64_t t = r.value("time", int64_t(-1));
            if (t >= 0 && (first < 0 || t < first)) first = t;
        }
    }
    return first;
}

// When the last media file of the manifest was complete in the cache (its modification time).
int64_t lastCacheWriteMs(const std::string& root, const Manifest& m) {
    int64_t last = -1;
    for (const auto& a : m.assets) {
        struct stat st{};
        if (::stat(cachePath(root, a.id).c_str(), &st) != 0) return -1;
        last = std::max<int64_t>(last, int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
    }
    return last;
}

void firstPictureBench(benchmark::State& state) {
    tickRig.reset();
    const std::string root = setup.dir + "/first-root";
    std::error_code ec;
    fs::remove_all(root, ec);
    // The fake mpvs keep their records beside their sockets: the load times are read there.
    ProcessSpec launch = playerLaunch(root, "first", "");

    // One run of the player until a cached file is given to mpv; the Unix ms of the start and of
    // that load, or an error text.
    auto runOnce = [&](int64_t& startMs, int64_t& loadMs) -> std::string {
        for (int i = 1; i <= 4; i++) fs::remove(pipePrefix(root) + "out-" + std::to_string(i) + ".record", ec);
        startMs = wallMs();
        auto child = startProcess(launch, false);
        if (!child) return "cannot start the player: " + child.error().text();
        const auto begin = steady::now();
        loadMs = -1;
        while (steady::now() - begin < 90s && loadMs < 0) {
            std::this_thread::sleep_for(20ms);
            loadMs = firstCachedLoadMs(root, 4);
        }
        signalProcess(*child, SIGKILL);
        (void)waitProcess(child->pid);
        killPlayersOf(root);
        if (loadMs < 0) return "no cached file reached mpv; log tail:\n" + tailOf(root + "/data/player.log", 2000);
        return "";
    };

    for (auto _ : state) {
        int64_t startMs = 0, loadMs = 0;
        if (auto err = runOnce(startMs, loadMs); !err.empty()) {
            state.SkipWithError(err.c_str());
            return;
        }
        const int64_t written = lastCacheWriteMs(root, setup.playManifest);
        if (written < 0) {
            state.SkipWithError("the cache does not hold every file of the manifest");
            return;
        }
        firstPicture.afterNewContentMs = double(loadMs - written);

        if (auto err = runOnce(startMs, loadMs); !err.empty()) {
            state.SkipWithError(err.c_str());
            return;
        }
        firstPicture.afterRestartMs = double(loadMs - startMs);
        state.SetIterationTime(firstPicture.afterRestartMs / 1000);
    }
    state.counters["new_content_ms"] = firstPicture.afterNewContentMs;
    state.counters["restart_ms"] = firstPicture.afterRestartMs;
}

// ---- Summary -------------------------------------------------------------------------------

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(std::ceil(p * double(v.size())));
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

struct Summary {
    size_t n = 0;
    double median = 0, p90 = 0, max = 0, cpuMedian = 0;
};

Summary summarise(const std::vector<TickSample>& samples, const std::function<bool(const TickSample&)>& keep) {
    std::vector<double> wall, cpu;
    for (const auto& s : samples)
        if (keep(s)) {
            wall.push_back(s.wallMs);
            cpu.push_back(s.cpuMs);
        }
    Summary r;
    r.n = wall.size();
    if (r.n == 0) return r;
    r.median = percentile(wall, 0.5);
    r.p90 = percentile(wall, 0.9);
    r.max = percentile(wall, 1.0);
    r.cpuMedian = percentile(cpu, 0.5);
    return r;
}

const char* verdict(bool met) { return met ? "MET" : "MISSED"; }

void printTickLine(const char* label, const Summary& s) {
    if (s.n == 0) return;
    std::printf("  %-34s n=%-4zu median %7.2f ms  p90 %7.2f ms  max %7.2f ms  (tick thread CPU median %.2f ms)\n", label, s.n,
                s.median, s.p90, s.max, s.cpuMedian);
}

void printTicks(const char* title, const std::vector<TickSample>& samples) {
    if (samples.empty()) return;
    Summary all = summarise(samples, [](const TickSample&) { return true; });
    std::printf("%s\n", title);
    printTickLine("all ticks", all);
    printTickLine("ticks without item loads", summarise(samples, [](const TickSample& s) { return s.loads == 0; }));
    printTickLine("ticks loading the next item", summarise(samples, [](const TickSample& s) { return s.loads > 0; }));
    printTickLine("ticks starting a check-in", summarise(samples, [](const TickSample& s) { return s.checkIn; }));
    printTickLine("ticks that polled displays", summarise(samples, [](const TickSample& s) { return s.displayPoll; }));
    std::vector<double> ipcMs, heartMs;
    int requests = 0;
    for (const auto& s : samples) {
        if (s.requests == 0) continue;
        ipcMs.push_back(s.ipcMs);
        heartMs.push_back(s.heartbeatMs);
        requests = std::max(requests, s.requests);
    }
    if (!ipcMs.empty())
        std::printf("  timed alone (n=%zu): the tick's %d mpv queries median %.2f ms (p90 %.2f ms); "
                    "the health.json write (2 fsyncs) median %.2f ms (p90 %.2f ms)\n",
                    ipcMs.size(), requests, percentile(ipcMs, 0.5), percentile(ipcMs, 0.9), percentile(heartMs, 0.5),
                    percentile(heartMs, 0.9));
    std::printf("  goal: median under 5 ms .......... %s (%.2f ms)\n", verdict(all.median < 5), all.median);
}

void printSummary() {
    std::printf("\n");
    printTicks("tick, 16 playlist outputs, each mpv the fake (python, one thread per connection):",
               tickSamples["tick/16_outputs_fake_mpv"]);
    printTicks("tick, 16 playlist outputs, the fakes' sockets answered at once by this process:",
               tickSamples["tick/16_outputs_instant_replies"]);
    if (healthAfterTicks.first >= 0)
        std::printf("  after the ticks: mpv running on %d of 16 outputs, %lld restarts counted\n", healthAfterTicks.first,
                    (long long)healthAfterTicks.second);
    const auto& polled = tickSamples["tick/16_outputs_display_poll"];
    if (!polled.empty()) {
        std::printf("tick that also queries the displays (once every 300 s; xrandr is the fake, a python script):\n");
        printTickLine("display-poll ticks", summarise(polled, [](const TickSample&) { return true; }));
        if (auto obs = lastDisplayQuery()) std::printf("  the last xrandr run itself took %.2f ms\n", obs->ms);
    }
    if (figures.measured) {
        std::printf("player process (%s), 4 picture outputs, measured over %.1f s after %.1f s to reach playing:\n", VELKOR_EXE,
                    figures.seconds, figures.startSeconds);
        std::printf("  CPU use ........................... %.3f %% of one core   goal under 1 %%: %s\n", figures.cpuPercent,
                    verdict(figures.cpuPercent < 1));
        std::printf("  resident memory VmRSS at the end .. %.2f MiB (highest sampled %.2f MiB)   goal under 16 MiB: %s\n",
                    figures.rssMiB, figures.maxRssMiB, verdict(figures.maxRssMiB < 16));
        std::printf("  peak resident memory VmHWM ........ %.2f MiB (start-up and sync included)   goal under 16 MiB: %s\n",
                    figures.hwmMiB, verdict(figures.hwmMiB < 16));
        std::printf("  VmRSS = %.2f MiB anonymous (heap, stacks, written library data) + %.2f MiB file-backed (code); Pss %.2f MiB\n",
                    figures.anonMiB, figures.fileMiB, figures.pssMiB);
        std::printf("  threads at the end: %d; outputs playing at the last check-in while measured: %d of 4\n", figures.threads,
                    figures.playingAtEnd);
    }
    if (firstPicture.afterRestartMs >= 0) {
        std::printf("first picture (the executable, 4 picture outputs, the fake mpv):\n");
        std::printf("  last media file complete -> first cached file in mpv ... %.0f ms   goal under 1000 ms: %s\n",
                    firstPicture.afterNewContentMs, verdict(firstPicture.afterNewContentMs < 1000));
        std::printf("  restart with everything cached -> first cached file .... %.0f ms   goal under 4500 ms: %s\n",
                    firstPicture.afterRestartMs, verdict(firstPicture.afterRestartMs < 4500));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--ticks=", 8) == 0) setup.ticks = std::stoi(argv[i] + 8);
        else if (std::strncmp(argv[i], "--cpu-seconds=", 14) == 0) setup.cpuSeconds = std::stoi(argv[i] + 14);
        else args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());

    char tmpl[] = "/tmp/velkor-playback-bench-XXXXXX";
    char runtimeTmpl[] = "/tmp/vpbXXXXXX";
    if (!mkdtemp(tmpl) || !mkdtemp(runtimeTmpl)) return 1;
    setup.dir = tmpl;
    setup.runtime = runtimeTmpl;
    chmod(setup.runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", setup.runtime.c_str(), 1);
    setenv("FAKE_MPV_RECORD", "/dev/null", 1);
    // Nothing here may touch a real screen (the in-process tick runs xset once a minute).
    unsetenv("DISPLAY");

    Asset clip = makeAsset("clip", "video/mp4", 256 * 1024, 1);
    Asset posterA = makeAsset("poster-a", "image/png", 48 * 1024, 2);
    Asset posterB = makeAsset("poster-b", "image/jpeg", 64 * 1024, 3);
    setup.tickManifest = makeManifest("device-tick", 16, Playlist{false, "mixed", "Mixed", {Item{"clip", 10}, Item{"poster-a", 5}}},
                                      {clip, posterA});
    setup.playManifest = makeManifest("device-play", 4, Playlist{false, "slides", "Slides", {Item{"poster-a", 10}, Item{"poster-b", 10}}},
                                      {posterA, posterB});
    for (const auto* m : {&setup.tickManifest, &setup.playManifest})
        if (auto st = validateManifest(m->deviceId, *m); !st) {
            std::fprintf(stderr, "bench manifest invalid: %s\n", st.error().text().c_str());
            return 1;
        }
    writeXrandrState(setup.dir + "/xrandr-tick", 16);

    devbackend::testCA();  // made before the fork, shared by both sides
    setup.origin = startServer();
    devbackend::trustTestCA();  // the in-process controller's check-ins

    // Registered in this order on purpose: the instant replies take the sockets over for good.
    const std::pair<const char*, TickKind> ticks[] = {{"tick/16_outputs_fake_mpv", TickKind::fakeMpv},
                                                      {"tick/16_outputs_display_poll", TickKind::displayPoll},
                                                      {"tick/16_outputs_instant_replies", TickKind::instantReplies}};
    for (const auto& [name, kind] : ticks) {
        benchmark::RegisterBenchmark(name, [name = std::string(name), kind = kind](benchmark::State& s) { tickBench(s, name, kind); })
            ->Iterations(kind == TickKind::displayPoll ? 20 : setup.ticks)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("player/4_picture_outputs", playerBench)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("first_picture", firstPictureBench)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    tickRig.reset();

    printSummary();

    setup.server.stop();
    std::error_code ec;
    fs::remove_all(setup.dir, ec);
    fs::remove_all(setup.runtime, ec);
    return 0;
}
