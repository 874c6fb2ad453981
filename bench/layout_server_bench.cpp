// Media throughput of the layout server against nginx, measured in one run on the same file:
//   a 100 MiB file of random bytes in the cache, fetched whole with GET over loopback from
//     the layout server (its media route, with the Host and prefix the browser uses), and
//     Debian's nginx serving the same file with a minimal static configuration,
// by one small HTTP/1.1 client of our own that reads each reply into a reused buffer. The
// rounds alternate which server goes first, so a drift of the machine touches both alike;
// the figures are the median throughput of each and their ratio. Goal: layout/nginx >= 0.80.
//
//   bench_layout_server_bench [--rounds=N] [--size=BYTES] [benchmark flags]
//
// The layout server runs in a child forked before any thread exists, so that both servers are
// processes of their own and the bench process holds nothing but the client: neither server
// shares an address space or a scheduler group with the reader of its bytes.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "e2e/e2e_support.h"
#include "layout/layout_server.h"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

const char* kNginx = "/usr/sbin/nginx";
const std::string kAsset = "clip";

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string path;  // of the file on this server

    void stop(int sig) {
        if (pid <= 0) return;
        ::kill(pid, sig);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

struct Setup {
    std::string dir;   // temporary directory holding everything below
    std::string root;  // installation root of the layout server; the file is in root/cache
    int64_t size = 0;
    Server layout, nginx;
    std::vector<double> layoutRates, nginxRates;  // bytes per second, one per fetch
    std::string failure;
};
Setup setup;

// Writes `size` random bytes to the asset's cache file.
void makeMedia(int64_t size) {
    fs::create_directories(cacheDir(setup.root));
    std::ofstream out(cachePath(setup.root, kAsset), std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    std::mt19937_64 gen(42);
    for (int64_t left = size; left > 0;) {
        for (auto& v : block) v = gen();
        auto n = std::min<int64_t>(left, int64_t(block.size() * sizeof(uint64_t)));
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
        left -= n;
    }
}

// The layout server in a child of its own; its port and prefix come back through a pipe.
Server forkLayoutServer() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(fds[0]);
        Manifest m;
        m.revision = "bench";
        m.deviceId = "bench";
        Asset clip;
        clip.id = kAsset;
        clip.mime = "video/mp4";
        clip.size = setup.size;
        m.assets = {clip};
        Output o;
        o.id = "bench";
        m.outputs = {o};
        auto s = layoutServer::start(setup.root, m, o, Config{"https://127.0.0.1:9", "", "bench", "bench"}, now());
        std::string reply = s ? std::to_string((*s)->port()) + " " + (*s)->prefix() : "-";
        if (::write(fds[1], reply.data(), reply.size()) != ssize_t(reply.size())) _exit(1);
        ::close(fds[1]);
        while (true) ::pause();
    }
    ::close(fds[1]);
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    Server s{pid};
    std::istringstream in(std::string(buf, size_t(std::max<ssize_t>(n, 0))));
    std::string prefix;
    if (!(in >> s.port >> prefix)) {
        s.stop(SIGKILL);
        return s;
    }
    s.path = prefix + "media/" + kAsset;
    return s;
}

// nginx's defaults for static files, with every path it writes inside the bench's directory so
// it runs alike as root and as an ordinary user. As root its worker becomes nobody, who can
// read the file because the directories are opened up to 0755 before it starts.
std::string nginxConfig(int port) {
    const std::string& d = setup.dir;
    return "worker_processes 1;\n"
           "daemon off;\n"
           "pid " + d + "/nginx.pid;\n"
           "error_log " + d + "/nginx-error.log;\n"
           "events {}\n"
           "http {\n"
           "    default_type application/octet-stream;\n"
           "    sendfile on;\n"
           "    access_log " + d + "/nginx-access.log;\n"
           "    client_body_temp_path " + d + "/nginx-body;\n"
           "    proxy_temp_path " + d + "/nginx-proxy;\n"
           "    fastcgi_temp_path " + d + "/nginx-fastcgi;\n"
           "    uwsgi_temp_path " + d + "/nginx-uwsgi;\n"
           "    scgi_temp_path " + d + "/nginx-scgi;\n"
           "    server {\n"
           "        listen 127.0.0.1:" + std::to_string(port) + ";\n"
           "        root " + cacheDir(setup.root) + ";\n"
           "    }\n"
           "}\n";
}

Server startNginx() {
    Server s;
    s.port = e2e::freeLoopbackPort();
    s.path = "/" + kAsset;
    const std::string conf = setup.dir + "/nginx.conf";
    std::ofstream(conf) << nginxConfig(s.port);
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        // SIGTERM, not SIGKILL: the master then ends its worker too.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const std::string log = setup.dir + "/nginx-error.log";
        // -e: nginx opens its built-in error log before it reads the configuration.
        ::execl(kNginx, kNginx, "-p", setup.dir.c_str(), "-e", log.c_str(), "-c", conf.c_str(), nullptr);
        _exit(127);
    }
    s.pid = pid;
    return s;
}

// One GET of `path` over a fresh connection; the body is read into `buf` and dropped, or kept
// whole in `keep`. The body's length, or nothing with the reason in `why`.
std::optional<int64_t> fetch(int port, const std::string& path, std::vector<char>& buf, std::string* keep, std::string& why) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } guard{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        why = std::string("connect: ") + std::strerror(errno);
        return std::nullopt;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        why = "send failed";
        return std::nullopt;
    }
    std::string head;
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            why = "no reply header";
            return std::nullopt;
        }
        head.append(buf.data(), size_t(n));
    }
    int64_t got = int64_t(head.size() - end - 4);
    if (keep) keep->assign(head, end + 4);
    head.resize(end);
    if (!head.starts_with("HTTP/1.1 200 ")) {
        why = "reply: " + head.substr(0, head.find("\r\n"));
        return std::nullopt;
    }
    int64_t length = -1;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) length = std::atoll(head.c_str() + at + 17);
    if (length < 0) {
        why = "no Content-Length";
        return std::nullopt;
    }
    while (got < length) {
        ssize_t n = ::recv(fd, buf.data(), size_t(std::min<int64_t>(int64_t(buf.size()), length - got)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = "body cut short at " + std::to_string(got) + " of " + std::to_string(length) + " bytes";
            return std::nullopt;
        }
        if (keep) keep->append(buf.data(), size_t(n));
        got += n;
    }
    return length;
}

// Waits until the server answers the file's GET with 200 and the file's exact bytes.
bool ready(const char* name, const Server& s, const std::string& expected, std::chrono::seconds limit) {
    std::vector<char> buf(1 << 16);
    std::string body, why;
    auto end = steady::now() + limit;
    while (true) {
        if (s.pid > 0 && ::waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
            setup.failure = std::string(name) + " exited at start";
            return false;
        }
        if (fetch(s.port, s.path, buf, &body, why)) {
            if (body == expected) return true;
            setup.failure = std::string(name) + " served other bytes";
            return false;
        }
        if (steady::now() > end) {
            setup.failure = std::string(name) + " did not answer: " + why;
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// One timed fetch; bytes per second, or nothing (and the benchmark stops with the reason).
std::optional<double> timedFetch(benchmark::State& state, const char* name, const Server& s, std::vector<char>& buf) {
    std::string why;
    auto t0 = steady::now();
    auto n = fetch(s.port, s.path, buf, nullptr, why);
    double seconds = std::chrono::duration<double>(steady::now() - t0).count();
    if (!n || *n != setup.size) {
        state.SkipWithError((std::string(name) + ": " + (n ? "wrong length" : why)).c_str());
        return std::nullopt;
    }
    return double(*n) / seconds;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each iteration is one round: the file from both servers, in alternating order.
void layoutVsNginx(benchmark::State& state) {
    std::vector<char> buf(1 << 20);
    bool layoutFirst = true;
    for (auto _ : state) {
        auto t0 = steady::now();
        for (int i = 0; i < 2; i++) {
            bool layout = (i == 0) == layoutFirst;
            auto rate = timedFetch(state, layout ? "layout server" : "nginx", layout ? setup.layout : setup.nginx, buf);
            if (!rate) return;
            (layout ? setup.layoutRates : setup.nginxRates).push_back(*rate);
        }
        state.SetIterationTime(std::chrono::duration<double>(steady::now() - t0).count());
        layoutFirst = !layoutFirst;
    }
    const double l = median(setup.layoutRates), n = median(setup.nginxRates);
    state.counters["layout_bytes_per_second"] = l;
    state.counters["nginx_bytes_per_second"] = n;
    state.counters["layout/nginx"] = n > 0 ? l / n : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 30;
    setup.size = int64_t(100) << 20;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strncmp(argv[i], "--size=", 7) == 0) setup.size = std::max(1LL, std::atoll(argv[i] + 7));
        else args.push_back(argv[i]);
    }
    int argn = int(args.size());
    benchmark::Initialize(&argn, args.data());
    if (!fs::exists(kNginx)) {
        std::printf("layout server throughput: skipped, %s is not installed\n", kNginx);
        return 0;
    }

    char tmpl[] = "/tmp/velkor-layout-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setup.dir = tmpl;
    setup.root = setup.dir + "/root";
    makeMedia(setup.size);
    // nginx's worker runs as nobody when the bench is root; it has to reach the file.
    for (const std::string& d : {setup.dir, setup.root, cacheDir(setup.root)}) ::chmod(d.c_str(), 0755);
    ::chmod(cachePath(setup.root, kAsset).c_str(), 0644);

    setup.layout = forkLayoutServer();  // before any thread exists
    if (setup.layout.pid > 0) setup.nginx = startNginx();

    std::string expected;
    {
        std::ifstream in(cachePath(setup.root, kAsset), std::ios::binary);
        expected.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (setup.layout.pid <= 0) setup.failure = "the layout server did not start";
    // Both first answers also warm the page cache and check the bytes served.
    bool up = setup.failure.empty() && ready("layout server", setup.layout, expected, 10s) &&
              ready("nginx", setup.nginx, expected, 10s);
    expected = std::string();

    if (up) {
        benchmark::RegisterBenchmark("media_get/layout_vs_nginx", layoutVsNginx)
            ->Iterations(rounds)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();
    }
    setup.layout.stop(SIGKILL);
    setup.nginx.stop(SIGTERM);

    if (!up) {
        std::printf("layout server throughput: %s\n", setup.failure.c_str());
        std::ifstream log(setup.dir + "/nginx-error.log");
        for (std::string line; std::getline(log, line);) std::printf("  nginx: %s\n", line.c_str());
    } else if (setup.layoutRates.size() == size_t(rounds) && setup.nginxRates.size() == size_t(rounds)) {
        const double l = median(setup.layoutRates), n = median(setup.nginxRates), ratio = l / n;
        std::printf("layout server %.2f GB/s, nginx %.2f GB/s, ratio %.2f (goal >= 0.80: %s; %lld MiB file, median of %d)\n",
                    l / 1e9, n / 1e9, ratio, ratio >= 0.80 ? "met" : "MISSED", (long long)(setup.size >> 20), rounds);
    }
    std::error_code ec;
    fs::remove_all(setup.dir, ec);
    return up ? 0 : 1;
}
