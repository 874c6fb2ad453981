// Loaded into the player by the soak run (LD_PRELOAD) to step its wall clock the way NTP or a
// person at the BIOS would: CLOCK_REALTIME readings get the offset, in milliseconds, that the
// file named by VELKOR_CLOCK_SHIFT_FILE holds, read again at most twice a second. The monotonic
// clocks are left alone. Only the velkor executable is shifted, and it drops the variables at
// load so that the programs it starts (mpv, the browser) run on the true clock.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

using clockFn = int (*)(clockid_t, struct timespec*);

char shiftFile[4096];
bool active = false;
std::atomic<int64_t> offsetMs{0};
std::atomic<int64_t> lastReadNs{-1000000000};  // the first reading looks the file up

clockFn realClock() {
    static clockFn fn = reinterpret_cast<clockFn>(::dlsym(RTLD_NEXT, "clock_gettime"));
    return fn;
}

int64_t monotonicNs() {
    struct timespec ts {};
    realClock()(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// No allocation and no locks: this runs inside every wall-clock reading of every thread.
void refresh() {
    int64_t now = monotonicNs();
    int64_t last = lastReadNs.load(std::memory_order_relaxed);
    if (now - last < 500000000) return;
    if (!lastReadNs.compare_exchange_strong(last, now)) return;  // another thread reads it
    int fd = ::open(shiftFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[32] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) offsetMs.store(::strtoll(buf, nullptr, 10), std::memory_order_relaxed);
}

void shift(struct timespec* ts) {
    refresh();
    int64_t ns = int64_t(ts->tv_sec) * 1000000000 + ts->tv_nsec + offsetMs.load(std::memory_order_relaxed) * 1000000;
    ts->tv_sec = time_t(ns / 1000000000);
    ts->tv_nsec = long(ns % 1000000000);
    if (ts->tv_nsec < 0) {
        ts->tv_nsec += 1000000000;
        ts->tv_sec -= 1;
    }
}

__attribute__((constructor)) void load() {
    char exe[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    const char* base = n > 0 ? strrchr(exe, '/') : nullptr;
    const char* file = ::getenv("VELKOR_CLOCK_SHIFT_FILE");
    if (!base || strcmp(base + 1, "velkor") != 0 || !file || strlen(file) >= sizeof shiftFile) return;
    strcpy(shiftFile, file);
    active = true;
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("VELKOR_CLOCK_SHIFT_FILE");
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
    int r = realClock()(id, ts);
    if (r == 0 && active && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) shift(ts);
    return r;
}

extern "C" int gettimeofday(struct timeval* tv, void*) {
    struct timespec ts {};
    int r = clock_gettime(CLOCK_REALTIME, &ts);
    if (r == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return r;
}

extern "C" time_t time(time_t* out) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}
