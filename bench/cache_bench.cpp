// Asset cache speed against reference tools on the same data, measured in one run:
//   verification of a cached file        vs  openssl dgst -sha256 of the same file
//   chunked download over loopback HTTPS vs  curl -o of the same file from the same server,
//                                             and curl -o followed by a flush of the file
// and the peak resident memory of the player side during the download.
//
//   bench_cache_bench [--size=BYTES] [benchmark flags]     (default size: 1 GiB)
//
// The test backend runs in a child process forked before any thread exists, so the parent's
// resident memory is the player's alone.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "backend_process.h"
#include "test_backend.h"
#include "base/process.h"
#include "content/cache.h"

namespace {

using namespace velkor;
namespace fs = std::filesystem;

constexpr int64_t kChunk = 8388608;

struct Setup {
    std::string dir;    // temporary directory holding everything below
    std::string file;   // the media file
    std::string root;   // installation root of the player side
    Asset asset;
    Config config;
    bench::BackendProcess server;
};
Setup setup;

// Writes `size` bytes of varied content and builds the asset record with its chunk digests.
void makeMedia(int64_t size) {
    std::string block(size_t(kChunk), '\0');
    std::mt19937_64 gen(42);
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        uint64_t v = gen();
        std::memcpy(&block[i], &v, 8);
    }
    std::ofstream out(setup.file, std::ios::binary);
    Asset& a = setup.asset;
    a.id = "bench";
    a.mime = "video/mp4";
    a.size = size;
    a.path = "/api/device/media/bench";
    a.integrity.algorithm = "sha256-chunks-v1";
    a.integrity.chunkSize = kChunk;
    for (int64_t off = 0, n = 0; off < size; off += kChunk, ++n) {
        std::memcpy(block.data(), &n, sizeof n);  // every chunk differs
        size_t len = size_t(std::min(kChunk, size - off));
        out.write(block.data(), std::streamsize(len));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int dn = 0;
        EVP_Digest(block.data(), len, digest, &dn, EVP_sha256(), nullptr);
        char hex[2 * EVP_MAX_MD_SIZE + 1];
        for (unsigned i = 0; i < dn; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        a.integrity.parts.push_back(Part{int64_t(len), hex});
    }
}

Context benchContext() { return Context::withTimeout(std::chrono::minutes(30)); }

void runTool(benchmark::State& state, const ProcessSpec& launch) {
    auto r = runProcess(benchContext(), launch);
    if (!r.status) state.SkipWithError((launch.path + ": " + r.status.error().text() + " " + r.err).c_str());
}

void verifyPlayer(benchmark::State& state) {
    for (auto _ : state) {
        if (auto st = verifyAsset(setup.file, setup.asset); !st) state.SkipWithError(st.error().text().c_str());
    }
    state.SetBytesProcessed(state.iterations() * setup.asset.size);
}

void verifyOpenssl(benchmark::State& state) {
    ProcessSpec launch{.path = "/usr/bin/openssl", .args = {"dgst", "-sha256", setup.file}};
    for (auto _ : state) runTool(state, launch);
    state.SetBytesProcessed(state.iterations() * setup.asset.size);
}

int64_t peakKiB = 0;

void downloadPlayer(benchmark::State& state) {
    // Resets the peak resident size so the figure is the download's own.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(cachePath(setup.root, setup.asset.id));
        ::sync();  // nothing of an earlier run left to write back
        state.ResumeTiming();
        if (auto st = downloadAsset(benchContext(), setup.root, setup.config, setup.asset); !st)
            state.SkipWithError(st.error().text().c_str());
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    peakKiB = ru.ru_maxrss;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) peakKiB = std::stoll(line.substr(6));
    state.SetBytesProcessed(state.iterations() * setup.asset.size);
}

void downloadCurl(benchmark::State& state) {
    const std::string out = setup.dir + "/curl-copy";
    ProcessSpec launch{.path = "/usr/bin/curl",
                     .args = {"-sS", "--fail", "--cacert", devbackend::testCA().caFile, "-o", out,
                              setup.config.backend + setup.asset.path}};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        ::sync();  // nothing of an earlier run left to write back
        state.ResumeTiming();
        runTool(state, launch);
    }
    state.SetBytesProcessed(state.iterations() * setup.asset.size);
}

// curl -o leaves the file in the page cache; the player flushes every download to stable storage
// before it moves it into place. This pair does the same work as the player: fetch, then flush.
void downloadCurlFlushed(benchmark::State& state) {
    const std::string out = setup.dir + "/curl-copy";
    ProcessSpec fetch{.path = "/usr/bin/curl",
                      .args = {"-sS", "--fail", "--cacert", devbackend::testCA().caFile, "-o", out,
                               setup.config.backend + setup.asset.path}};
    ProcessSpec flush{.path = "/usr/bin/sync", .args = {out}};  // sync FILE: fsync of that file
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        ::sync();  // nothing of an earlier run left to write back
        state.ResumeTiming();
        runTool(state, fetch);
        runTool(state, flush);
    }
    state.SetBytesProcessed(state.iterations() * setup.asset.size);
}

// Keeps the real time per benchmark so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                seconds[r.run_name.function_name] = r.real_accumulated_time / double(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int64_t size = int64_t(1) << 30;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--size=", 7) == 0) size = std::stoll(argv[i] + 7);
        else args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());

    char tmpl[] = "/tmp/velkor-cache-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setup.dir = tmpl;
    setup.file = setup.dir + "/media";
    setup.root = setup.dir + "/root";
    fs::create_directories(setup.root);
    makeMedia(size);
    devbackend::testCA();  // made before the fork, shared by both sides
    setup.server = bench::forkBackend([](devbackend::TestBackend& backend) {
        backend.serveMediaFile(setup.asset.path, setup.file);
    });
    setup.config.backend = setup.server.origin;
    setup.config.token = "bench-token";
    devbackend::trustTestCA();

    // Warm the page cache so both sides of each pair read the same way.
    verifyAsset(setup.file, setup.asset);

    benchmark::RegisterBenchmark("verify/player", verifyPlayer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("verify/openssl_dgst", verifyOpenssl)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("download/player", downloadPlayer)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("download/curl", downloadCurl)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("download/curl_then_fsync", downloadCurlFlushed)
        ->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto ratio = [&](const char* a, const char* b) {
        if (!reporter.seconds.count(a) || !reporter.seconds.count(b)) return;
        std::printf("%-52s %.3fx  (%.3f s vs %.3f s)\n", (std::string(a) + " / " + b).c_str(),
                    reporter.seconds[a] / reporter.seconds[b], reporter.seconds[a], reporter.seconds[b]);
    };
    std::printf("\nfile size: %lld bytes\n", (long long)size);
    ratio("verify/player", "verify/openssl_dgst");
    ratio("download/player", "download/curl");
    ratio("download/player", "download/curl_then_fsync");
    if (reporter.seconds.count("download/player"))
        std::printf("peak resident memory during download/player: %.1f MiB\n", double(peakKiB) / 1024);

    setup.server.stop();
    fs::remove_all(setup.dir);
    return 0;
}
