// Shared pieces of the end-to-end tests that run the built player as the service would: in a
// private mount namespace (fake tools over the fixed tool paths, the test CA in the system
// bundle), against the test backend, and cleaned up however a test ends.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/context.h"
#include "base/file_store.h"
#include "base/json_record.h"
#include "base/process.h"
#include "test_backend.h"
#include "no_system_bus.h"
#include "test_dir.h"

extern char** environ;

namespace velkor::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = 100ms) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(step);
    }
    return cond();
}

// Every JSON value of a file written one per line; lines that do not parse are skipped.
// A port on 127.0.0.1 that nobody listens on: it was free a moment ago.
inline int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

inline std::vector<json> jsonLines(const std::string& path) {
    std::vector<json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (auto j = parseJSON(line)) out.push_back(*j);
    return out;
}

// The programs of `paths` that cannot be executed, joined for a failure message.
inline std::string missingPrograms(std::initializer_list<const char*> paths) {
    std::string missing;
    for (const char* p : paths)
        if (::access(p, X_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + p;
    return missing;
}

// An asset record as the backend sends it, for `content` cut into 8 MiB chunks.
inline json assetJSON(const std::string& id, const std::string& mime, const std::string& content, double duration = 0) {
    constexpr size_t chunk = 8388608;
    json parts = json::array();
    for (size_t off = 0; off < content.size(); off += chunk) {
        auto piece = std::string_view(content).substr(off, chunk);
        parts.push_back({{"size", piece.size()}, {"sha256", sha256Hex(piece)}});
    }
    return {{"id", id},
            {"name", id + " name"},
            {"mime", mime},
            {"size", content.size()},
            {"width", 640},
            {"height", 360},
            {"duration", duration},
            {"integrity", {{"algorithm", "sha256-chunks-v1"}, {"chunkSize", chunk}, {"parts", parts}}},
            {"path", "/api/device/media/" + id}};
}

// The bodies of every check-in the backend has received, oldest first.
inline std::vector<json> checkInBodies(const devbackend::TestBackend& backend) {
    std::vector<json> out;
    for (const auto& r : backend.requests())
        if (r.method == "POST" && r.path == "/api/device/check-in")
            if (auto j = parseJSON(r.body)) out.push_back(*j);
    return out;
}

// The report of output `id` in a check-in body; an empty object when it has none.
inline json outputReport(const json& body, const std::string& id) {
    if (body.is_object() && body.contains("outputs") && body["outputs"].is_array())
        for (const auto& o : body["outputs"])
            if (o.is_object() && o.value("id", "") == id) return o;
    return json::object();
}

// A fake tool of tests/fakes by name.
inline std::string fakeTool(const std::string& name) { return std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/" + name; }

// A display name no X server answers to: xset fails at once, and the fake xrandr lists its
// screens all the same.
inline std::string unusedDisplay() {
    for (int n = 200; n < 300; n++)
        if (::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) != 0 &&
            ::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) != 0)
            return ":" + std::to_string(n);
    return ":299";
}

// ---- processes --------------------------------------------------------------------------

inline std::vector<std::string> commandLine(pid_t pid) {
    std::vector<std::string> args;
    auto text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!text) return args;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\0', start);
        if (end == std::string::npos) end = text->size();
        args.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return args;
}

inline std::string executableName(pid_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? "" : target.filename().string();
}

inline std::vector<pid_t> allProcesses() {
    std::vector<pid_t> out;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (end && *end == '\0' && pid > 0) out.push_back(pid_t(pid));
        }
        ::closedir(d);
    }
    return out;
}

// The parent of a process, 0 when it cannot be read. The command name in /proc/<pid>/stat
// may hold spaces and parentheses, so the fields are counted from its last ")".
inline pid_t parentOf(pid_t pid) {
    auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return 0;
    auto close = text->rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text->substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    return pid_t(ppid);
}

inline std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    for (pid_t p : allProcesses())
        if (parentOf(p) == parent) out.push_back(p);
    return out;
}

// A program started in its own process group, its output appended to a file, reaped by us.
class Spawned {
public:
    Spawned() = default;
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    ~Spawned() { terminate(); }

    // `env` is the complete environment of the child.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath) {
        std::vector<char*> a, e;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0) return false;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        ::close(log);
        if (pid < 0) return false;
        reaped_ = false;
        status_ = 0;
        ::setpgid(pid, pid);  // also here, so a signal to the group cannot come before the child's own call
        pid_ = pid;
        return true;
    }

    pid_t pid() const { return pid_; }

    bool running() {
        if (pid_ <= 0 || reaped_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = status;
            return false;
        }
        return true;
    }
    int waitStatus() const { return status_; }

    // SIGTERM to the whole group, SIGKILL to it after `grace`, and the child reaped.
    void terminate(std::chrono::milliseconds grace = 2s) {
        if (pid_ <= 0) return;
        if (running()) {
            ::kill(-pid_, SIGTERM);
            waitUntil([&] { return !running(); }, grace, 20ms);
        }
        ::kill(-pid_, SIGKILL);  // whatever else is left in the group
        if (!reaped_ && ::waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// This process's environment without `drop` (and without anything `set` names), plus `set`.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& set, const std::vector<std::string>& drop) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::set<std::string> gone(drop.begin(), drop.end());
    for (const auto& s : set) gone.insert(nameOf(s));
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (!gone.count(nameOf(*e))) env.emplace_back(*e);
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

// ---- the player -------------------------------------------------------------------------

// One installation root with a paired configuration, and the player run on it. Whatever the
// test does, the destructor ends the player and every media player it started.
class PlayerRun {
public:
    TestDir dir;
    std::string root;
    std::string runtime;  // XDG_RUNTIME_DIR of the player: short, for mpv's socket path limit
    Spawned process;

    PlayerRun() {
        root = dir.path + "/root";
        char tmpl[] = "/tmp/vpXXXXXX";
        runtime = ::mkdtemp(tmpl) ? tmpl : "";
        EXPECT_FALSE(runtime.empty());
        EXPECT_TRUE(makeDirs(root + "/data", 0700));
    }
    ~PlayerRun() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }

    void writeConfig(const std::string& backend, const std::string& deviceId) {
        json cfg = {{"backend", backend}, {"token", "secret-token"}, {"deviceId", deviceId}, {"name", "e2e"}};
        ASSERT_TRUE(atomicWrite(root + "/data/config.json", cfg.dump()));
    }

    // Starts the plain player run through scripts/private-mounts with the given mount
    // arguments (--bind ..., --trust ...) and extra environment entries. The test's own
    // SSL_CERT_FILE never reaches the player: it must trust the CA through the system bundle.
    void start(const std::vector<std::string>& mounts, const std::vector<std::string>& env) {
        std::vector<std::string> argv{std::string(VELKOR_SOURCE_DIR) + "/scripts/private-mounts"};
        argv.insert(argv.end(), mounts.begin(), mounts.end());
        argv.insert(argv.end(), {"--", VELKOR_EXE, "-root", root});
        std::vector<std::string> set = env;
        set.push_back("XDG_RUNTIME_DIR=" + runtime);
        auto full = environmentWith(set, {"SSL_CERT_FILE", "SSL_CERT_DIR", "TMPDIR", "DISPLAY", "FAKE_MPV_SETTINGS",
                                          "FAKE_MPV_CONTROL", "FAKE_MPV_RECORD", "VELKOR_FAKE_XRANDR_DIR", "NOTIFY_SOCKET"});
        ASSERT_TRUE(process.start(argv, full, dir.path + "/player.out"));
    }

    // Ends the player (its group: SIGTERM, then SIGKILL) and then every media player of this
    // installation, which run in process groups of their own and would outlive it.
    void stop() {
        process.terminate();
        std::string marker = "--input-ipc-server=" + ipcDirectory() + "/";
        for (pid_t p : allProcesses())
            for (const auto& arg : commandLine(p))
                if (arg.starts_with(marker)) {
                    ::kill(p, SIGKILL);
                    break;
                }
    }

    // The private mpv socket directory: runtime + "/velkor-<uid>-<first 4 bytes of the
    // root's SHA-256 in hex>".
    std::string ipcDirectory() const {
        return runtime + "/velkor-" + std::to_string(::getuid()) + "-" + sha256Hex(root).substr(0, 8);
    }
    std::string socketOf(const std::string& outputId) const { return ipcDirectory() + "/" + outputId; }

    // The media players the player runs now: its children with an IPC socket argument.
    std::vector<pid_t> mediaPlayers() const {
        std::vector<pid_t> out;
        for (pid_t c : childrenOf(process.pid()))
            for (const auto& arg : commandLine(c))
                if (arg.starts_with("--input-ipc-server=")) {
                    out.push_back(c);
                    break;
                }
        return out;
    }

    std::string output() const {
        auto log = readFile(root + "/data/player.log");
        auto out = readFile(dir.path + "/player.out");
        return "player.log:\n" + (log ? *log : std::string("(none)")) + "\nprocess output:\n" + (out ? *out : std::string("(none)"));
    }
};

// A backend that wants `revision` and serves `manifest` and the media.
inline void serveContent(devbackend::TestBackend& backend, const std::string& revision, const json& manifest,
                         const std::map<std::string, std::string>& media) {
    backend.on("POST", "/api/device/check-in", [revision](const httplib::Request&, httplib::Response& res) {
        devbackend::replyJSON(res, 200, {{"commands", json::array()}, {"acceptedIncidentIds", json::array()}, {"desiredRevision", revision}});
    });
    std::string text = manifest.dump();
    backend.on("GET", "/api/device/manifest",
               [text](const httplib::Request&, httplib::Response& res) { res.set_content(text, "application/json"); });
    for (const auto& [id, bytes] : media)
        backend.serveMedia("/api/device/media/" + id, std::make_shared<const std::string>(bytes));
}

// ---- an X server ------------------------------------------------------------------------

// Xvfb on the first free display number from 91 on, with RandR and a black root.
class XServer {
public:
    std::string display;          // ":N"
    std::string size = "640x360";  // of the screen, set before start
    std::vector<std::string> options;  // more Xvfb options (-dpi 144), set before start
    Spawned process;

    // Empty on success, otherwise why it could not start.
    std::string start(const std::string& logPath) {
        for (int n = 91; n < 140; n++) {
            std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
            std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            if (::access(sock.c_str(), F_OK) == 0 || ::access(lock.c_str(), F_OK) == 0) continue;
            Spawned& p = process;
            std::vector<std::string> argv{"/usr/bin/Xvfb", ":" + std::to_string(n), "-screen", "0", size + "x24",
                                          "+extension", "RANDR", "-nolisten", "tcp", "-br"};
            argv.insert(argv.end(), options.begin(), options.end());
            if (!p.start(argv, environmentWith({}, {}), logPath))
                return "cannot start /usr/bin/Xvfb";
            // Two tests may pick the same free number at once. The socket then appears for both,
            // but the lock file names the one server that won it.
            auto ours = [&] {
                auto text = readFile(lock);
                return text && std::atoi(text->c_str()) == p.pid();
            };
            bool up = waitUntil([&] { return !p.running() || (::access(sock.c_str(), F_OK) == 0 && ours()); }, 10s, 50ms);
            if (up && p.running()) {
                display = ":" + std::to_string(n);
                return "";
            }
            p.terminate();  // lost the number to someone else: try the next one
        }
        return "no free X display number";
    }
};

struct Pixel {
    int r = -1, g = -1, b = -1;
};

// The colours of a rectangle of the X screen, row by row, 0-255 per channel; empty when it
// cannot be read.
inline std::vector<Pixel> screenRegion(const std::string& display, int x, int y, int w, int h) {
    ProcessSpec launch;
    launch.path = "/usr/bin/import";
    launch.args = {"-display", display, "-window", "root", "-crop",
                   std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y), "txt:-"};
    launch.timeout = 10s;
    launch.outputCap = 64u << 20;
    auto r = runProcess(Context(), launch);
    // "# ImageMagick pixel enumeration: 1,1,65535,srgb\n0,0: (65535,0,0)  #FFFF00000000  red\n..."
    std::vector<Pixel> out;
    double max = 0;
    int iw = 0, ih = 0;
    auto header = r.out.find("enumeration: ");
    if (header == std::string::npos || std::sscanf(r.out.c_str() + header + 13, "%d,%d,%lf", &iw, &ih, &max) != 3 || max <= 0)
        return out;
    for (auto open = r.out.find(": (", header + 13); open != std::string::npos; open = r.out.find(": (", open + 3)) {
        double c[3];
        if (std::sscanf(r.out.c_str() + open + 3, "%lf,%lf,%lf", &c[0], &c[1], &c[2]) != 3) return {};
        out.push_back({int(c[0] * 255 / max + 0.5), int(c[1] * 255 / max + 0.5), int(c[2] * 255 / max + 0.5)});
    }
    return out;
}

// The colour of one pixel of the X screen; r = -1 when it cannot be read.
inline Pixel screenPixel(const std::string& display, int x, int y) {
    auto px = screenRegion(display, x, y, 1, 1);
    return px.size() == 1 ? px[0] : Pixel{};
}

// "red", "green", "blue" for a strong primary; "black" for the bare root window; "grey" for
// the player's neutral picture (36, 38, 36); "other" for anything else (frames between files).
inline std::string colourName(const Pixel& p) {
    if (p.r < 0) return "unreadable";
    auto low = [](int v) { return v < 110; };
    if (p.r > 150 && low(p.g) && low(p.b)) return "red";
    if (p.g > 150 && low(p.r) && low(p.b)) return "green";
    if (p.b > 150 && low(p.r) && low(p.g)) return "blue";
    if (p.r < 16 && p.g < 16 && p.b < 16) return "black";
    if (std::abs(p.r - 36) < 14 && std::abs(p.g - 38) < 14 && std::abs(p.b - 36) < 14) return "grey";
    return "other";
}

}  // namespace velkor::e2e
