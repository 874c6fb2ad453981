// Memory of the kiosk browser showing the sample layout of the development backend: the
// proportional set size (PSS, so shared pages are counted once across its processes) of every
// Chromium process, summed, sampled every 2 seconds for 20 seconds once the page reports
// ready. The same measure of the same browser on an empty page in the same run gives what the
// layout itself costs on top of the browser. For the layout, also the CPU time of those
// processes (user and system) over 60 seconds, as percent of one core.
//
//   bench_browser_memory_bench [benchmark flags]
//
// Chromium reaches for the network on its own, so the program first moves itself into a
// network namespace with only loopback (scripts/loopback-netns), where it starts Xvfb, the
// layout server (in-process, with the sample media in its cache) and the browser through the
// tests' wrapper (which adds --no-sandbox for root and nothing that changes memory).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "../tools/devbackend/dev_backend.h"
#include "base/file_store.h"
#include "base/paths.h"
#include "browser/loopback_entry.h"
#include "e2e/e2e_support.h"
#include "layout/browser.h"
#include "layout/layout_server.h"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// PSS in bytes of one process; 0 when it is gone.
int64_t pssOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Pss:", 0) == 0) return std::atoll(line.c_str() + 4) * 1024;
    return 0;
}

// Every Chromium process of this namespace (the browser's own and its helpers').
int64_t browserPss() {
    int64_t sum = 0;
    for (pid_t p : e2e::allProcesses()) {
        std::string name = e2e::executableName(p);
        if (name == "chromium" || name == "chrome_crashpad_handler") sum += pssOf(p);
    }
    return sum;
}

// User plus system clock ticks of every Chromium process of this namespace, by process.
std::map<pid_t, int64_t> browserTicks() {
    std::map<pid_t, int64_t> out;
    for (pid_t p : e2e::allProcesses()) {
        std::string name = e2e::executableName(p);
        if (name != "chromium" && name != "chrome_crashpad_handler") continue;
        std::ifstream in("/proc/" + std::to_string(p) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name may hold spaces; fields are counted from its closing parenthesis.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        int64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; i++) {
            if (i == 14) utime = std::atoll(field.c_str());
            if (i == 15) stime = std::atoll(field.c_str());
        }
        out[p] = utime + stime;
    }
    return out;
}

// The browser's CPU use over `span`, as percent of one core. Processes that end within the span
// take their time with them; helpers started within it count from zero.
double browserCpuPercent(std::chrono::seconds span) {
    auto before = browserTicks();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    auto after = browserTicks();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int64_t ticks = 0;
    for (auto [pid, t] : after) {
        auto was = before.find(pid);
        ticks += t - (was == before.end() ? 0 : was->second);
    }
    return 100.0 * double(ticks) / double(::sysconf(_SC_CLK_TCK)) / seconds;
}

struct Measured {
    double meanMiB = 0;
    double maxMiB = 0;
    double cpuPercent = -1;  // measured only when asked for
    std::string error;
};

// Starts the browser on `url` in a 1280 x 720 kiosk window, waits until `ready` says so, then
// samples for 20 seconds, then, when `cpu` is set, its CPU use over 60 seconds; the browser's
// group is killed at the end.
Measured measure(const std::string& dir, const std::string& display, const std::string& name, const std::string& url,
                 const std::function<bool()>& ready, bool cpu = false) {
    Measured m;
    e2e::Spawned browser;
    std::vector<std::string> argv{std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/chromium"};
    for (auto& a : layoutBrowserArgs(dir + "/profile-" + name, 100, 100, 1280, 720, url)) argv.push_back(a);
    if (!browser.start(argv, e2e::environmentWith({"DISPLAY=" + display, "HOME=" + dir}, {}), dir + "/" + name + ".log")) {
        m.error = "cannot start the browser";
        return m;
    }
    if (!e2e::waitUntil(ready, 90s, 200ms)) {
        m.error = name + ": the page never got ready";
        return m;
    }
    std::this_thread::sleep_for(5s);  // past the first paint and the first media loads
    double sum = 0;
    int n = 0;
    for (int i = 0; i < 10; i++) {
        double mib = double(browserPss()) / 1048576.0;
        sum += mib;
        m.maxMiB = std::max(m.maxMiB, mib);
        n++;
        std::this_thread::sleep_for(2s);
    }
    m.meanMiB = sum / n;
    if (cpu) m.cpuPercent = browserCpuPercent(60s);
    browser.terminate(0ms);
    e2e::waitUntil([] { return browserPss() == 0; }, 10s, 100ms);
    return m;
}

// The sample layout and the same layout with one thing taken away, each measured on its own
// browser in the same run, so what each widget costs is the difference to the full layout.
struct Variant {
    const char* name;
    const char* what;
    std::function<void(nlohmann::json& nodes)> change;
};

nlohmann::json* nodeById(nlohmann::json& nodes, const std::string& id) {
    for (auto& n : nodes)
        if (n.value("id", "") == id) return &n;
    return nullptr;
}

void dropNode(nlohmann::json& nodes, const std::string& id) {
    for (auto it = nodes.begin(); it != nodes.end(); ++it)
        if (it->value("id", "") == id) {
            nodes.erase(it);
            return;
        }
}

const std::vector<Variant>& variants() {
    static const std::vector<Variant> all{
        {"sample", "the sample layout", [](nlohmann::json&) {}},
        {"no-ticker", "without the ticker", [](nlohmann::json& n) { dropNode(n, "ticker"); }},
        {"no-progress", "without progress indicators",
         [](nlohmann::json& n) {
             for (const char* id : {"pictures", "video"})
                 if (auto* node = nodeById(n, id)) (*node)["showProgress"] = false;
         }},
        {"square-video", "video without rounded corners",
         [](nlohmann::json& n) {
             if (auto* node = nodeById(n, "video")) (*node)["cornerRadius"] = 0;
         }},
        {"clock-no-seconds", "clock without seconds",
         [](nlohmann::json& n) {
             if (auto* node = nodeById(n, "clock")) (*node)["clockShowSeconds"] = false;
         }},
        {"no-pictures", "without the picture region", [](nlohmann::json& n) { dropNode(n, "pictures"); }},
        {"video-only", "only the video region",
         [](nlohmann::json& n) {
             nlohmann::json kept = nlohmann::json::array();
             if (auto* node = nodeById(n, "video")) kept.push_back(*node);
             n = kept;
         }},
    };
    return all;
}

// VELKOR_BENCH_VARIANTS=sample,no-ticker measures only those (the empty page always).
bool wanted(const std::string& name) {
    const char* list = std::getenv("VELKOR_BENCH_VARIANTS");
    if (!list || !*list) return true;
    std::string s = std::string(",") + list + ",";
    return s.find("," + name + ",") != std::string::npos;
}

void BM_BrowserMemory(benchmark::State& st) {
    const std::string dir = fs::temp_directory_path() / ("velkor-browser-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir + "/root/cache");
    fs::create_directories(dir + "/root/data");
    for (auto _ : st) {
        e2e::XServer x;
        x.size = "1600x1000";
        if (auto err = x.start(dir + "/xvfb.log"); !err.empty()) {
            st.SkipWithError(err.c_str());
            break;
        }
        std::ostringstream log;
        auto media = devbackend::prepareSampleMedia(dir + "/media", log);
        for (const auto& a : media) fs::copy_file(a.file, cachePath(dir + "/root", a.id), fs::copy_options::overwrite_existing);
        auto sample = devbackend::sampleManifest("device-1", {"x11-port-screen"}, media, devbackend::SampleContent::layout);

        std::string error;
        std::vector<std::pair<const Variant*, Measured>> rows;
        Measured empty;
        for (size_t i = 0; i < variants().size() && error.empty(); i++) {
            const Variant& variant = variants()[i];
            // The sample's server also serves the empty page: its own origin, a route that answers
            // with nothing.
            bool first = i == 0;
            if (!first && !wanted(variant.name)) continue;
            auto doc = sample;
            variant.change(doc["outputs"][0]["layout"]["document"]["nodes"]);
            auto manifest = decodeManifest(doc.dump());
            if (!manifest) {
                error = manifest.error().message;
                break;
            }
            auto server = layoutServer::start(dir + "/root", *manifest, manifest->outputs[0], Config{}, now());
            if (!server) {
                error = server.error().message;
                break;
            }
            if (first) {
                empty = measure(dir, x.display, "empty", (*server)->url() + "nothing", [] { return browserPss() > 0; }, true);
                error = empty.error;
            }
            if (error.empty() && wanted(variant.name)) {
                Measured m = measure(dir, x.display, variant.name, (*server)->url(),
                                     [&] { return (*server)->health().first.ready; }, true);
                error = m.error;
                rows.emplace_back(&variant, m);
            }
            (*server)->close();
        }
        if (!error.empty()) {
            st.SkipWithError(error.c_str());
            break;
        }
        const Measured* full = nullptr;
        const Measured* videoOnly = nullptr;
        for (const auto& [v, m] : rows) {
            if (std::string(v->name) == "sample") full = &m;
            if (std::string(v->name) == "video-only") videoOnly = &m;
        }
        std::printf("\nbrowser, 1280 x 720 kiosk window on Xvfb, CPU over 60 s (%% of one core), PSS mean of 10 samples\n");
        std::printf("%-18s %-32s %8s %10s %9s\n", "variant", "", "CPU %", "vs sample", "PSS MiB");
        std::printf("%-18s %-32s %8.1f %10s %9.1f\n", "empty", "an empty page", empty.cpuPercent, "", empty.meanMiB);
        for (const auto& [v, m] : rows) {
            std::string delta = full && &m != full ? std::to_string(full->cpuPercent - m.cpuPercent).substr(0, 5) : "";
            std::printf("%-18s %-32s %8.1f %10s %9.1f\n", v->name, v->what, m.cpuPercent, delta.c_str(), m.meanMiB);
            st.counters[std::string(v->name) + "_cpu_percent"] = m.cpuPercent;
        }
        // The goals, side by side in this run: each widget costs at most 2 % of a core, the whole
        // layout at most 1.2 x its video region alone, and its memory at most 1.15 x an empty page.
        if (full) {
            for (const auto& [v, m] : rows)
                if (&m != full && &m != videoOnly)
                    std::printf("goal: %-30s adds %5.1f %% of a core (at most 2): %s\n", v->what,
                                full->cpuPercent - m.cpuPercent, full->cpuPercent - m.cpuPercent <= 2 ? "met" : "NOT met");
            if (videoOnly)
                std::printf("goal: sample / video only CPU %.2f (at most 1.2): %s\n", full->cpuPercent / videoOnly->cpuPercent,
                            full->cpuPercent <= 1.2 * videoOnly->cpuPercent ? "met" : "NOT met");
            std::printf("goal: sample / empty PSS %.2f (at most 1.15): %s\n", full->meanMiB / empty.meanMiB,
                        full->meanMiB <= 1.15 * empty.meanMiB ? "met" : "NOT met");
            st.counters["layout_pss_MiB"] = full->meanMiB;
            st.counters["empty_pss_MiB"] = empty.meanMiB;
            st.counters["layout/empty"] = full->meanMiB / empty.meanMiB;
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_BrowserMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    velkor::browser::enterLoopbackNetns(argc, argv, "browser memory bench");
    if (!velkor::browser::loopbackOnly()) return 1;
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/chromium", "/usr/bin/ffmpeg", "/usr/bin/convert"}) {
        if (::access(tool, X_OK) != 0) {
            std::printf("browser memory bench: skipped, %s is missing (make deps installs it)\n", tool);
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
