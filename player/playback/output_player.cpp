/*
 * Looks after the player process of one output and the things around it: its record and shutdown,
 * the tail of its log, the neutral picture and the X screen saver. newOutputPlayer() makes a
 * record without a process. The record's socket path doubles as the running mark, and stop()
 * clears it once the process has been dealt with.
 */
#include "playback/output_player.h"

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/file_store.h"
#include "base/paths.h"
#include "base/seams.h"
#include "base/tool_paths.h"

namespace velkor {

void playbackLog::write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    // Drops the oldest bytes: 8000 held plus 500 new loses the first 308.
    if (text_.size() > 8192) text_.erase(0, text_.size() - 8192);
}

// Copies at most the last 1000 bytes under the lock and trims white space on the copy, so a writer
// is not held up by the trimming.
std::string playbackLog::tail() const {
    std::string t;
    {
        std::lock_guard lock(mu_);
        t = text_.size() > 1000 ? text_.substr(text_.size() - 1000) : text_;
    }
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t b = 0, e = t.size();
    while (b < e && space(t[b])) b++;
    while (e > b && space(t[e - 1])) e--;
    return t.substr(b, e - b);
}

outputPlayer newOutputPlayer(const Output& output, const State& state, TimePoint now) {
    outputPlayer p;
    p.output = output;
    p.startupUntil = now + std::chrono::seconds(4);
    p.report.ID = output.id;
    p.report.State = "Recovering";
    p.report.Decoder = "unknown";
    // The count comes from the saved state, so a newly made record goes on showing earlier
    // restarts.
    auto r = state.restarts.find(output.id);
    p.report.Restarts = r == state.restarts.end() ? 0 : int64_t(r->second.size());
    return p;
}

// Clears the retry time and retry mark as well as the process. It does not start a new player
// itself.
void restartOutput(outputPlayer& p) {
    stop(p);
    p.nextRetry = zeroTime;
    p.media.retried = false;
}

// Tests the socket path, not the process: a player that has exited still counts as running while
// the path is set.
bool playerRunning(const outputPlayer& p) { return !p.socket.empty(); }

// Each part is checked before it is ended, so a second call finds nothing left to do. The layout
// goes first because its group kill needs the pid in p.process, which is released further down.
void stop(outputPlayer& p) {
    if (p.layout) {
        // A capture ends with its browser; the report keeps its last state.
        p.layout->stopPerformance(now());
        // An empty snapshot leaves the performance data already in the report.
        if (auto snapshot = p.layout->performanceSnapshot(); !snapshot.empty()) p.report.Performance = std::move(snapshot);
        // The browser's helpers (renderers, GPU process) outlive a crashed leader, so the
        // group goes even when the leader itself has already been reaped.
        if (p.process && p.process->child.ownGroup) ::kill(-p.process->child.pid, SIGKILL);
        p.layout->close();
        p.layout.reset();
    }
    if (p.process) {
        // Only while the waiter has not reaped it: a reaped pid may already belong to another.
        if (!p.process->exited.load()) signalProcess(p.process->child, SIGKILL);
        p.process.reset();
    }
    p.socket.clear();
    p.screen.pending.reset();  // its task still delivers into its own channel
}

namespace {

// Writes a 1280x720 picture of one opaque dark grey, creating its directory first.
Status writeNeutralPNG(const std::string& path) {
    if (auto st = makeDirs(path.substr(0, path.find_last_of('/')), 0700); !st) return st;
    FILE* f = std::fopen(path.c_str(), "wb");  // 0666 before the umask
    if (!f) return fail(osError("create " + path, errno));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return fail("png: out of memory");
    }
    // libpng reports an error in the calls below by jumping back to here, so this branch has to
    // release both the PNG structures and the file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return fail("png: encoding failed");
    }
    constexpr int w = 1280, h = 720;
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // All lines are alike, so one row of 1280 pixels at 4 bytes each is filled once and written
    // 720 times.
    std::vector<png_byte> row(w * 4);
    for (int x = 0; x < w; x++) {
        row[size_t(x) * 4 + 0] = 36;
        row[size_t(x) * 4 + 1] = 38;
        row[size_t(x) * 4 + 2] = 36;
        row[size_t(x) * 4 + 3] = 255;
    }
    for (int y = 0; y < h; y++) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at the close, so a full disk can first show up here.
    if (std::fclose(f) != 0) return fail(osError("close " + path, errno));
    return ok();
}

// Copies a file into place through a temporary and a rename, so a cut leaves the old copy.
Status copyInto(const std::string& from, const std::string& to) {
    auto data = readFile(from);
    if (!data) return fail(data.error());
    return atomicWrite(to, *data);
}

}  // namespace

// A splash picture wins and is copied on every call, so a changed one is picked up. Without it an
// existing neutral picture stays, even one copied from a splash since removed; only when both are
// missing is one drawn.
Status neutralImage(const std::string& root) {
    std::string splash = splashPicturePath(root);
    std::string neutral = neutralPicturePath(root);
    struct stat st {};
    if (::stat(splash.c_str(), &st) == 0) return copyInto(splash, neutral);
    if (::stat(neutral.c_str(), &st) == 0) return ok();
    return writeNeutralPNG(neutral);
}

void inhibitSleep(TimePoint now) {
    static TimePoint last{};
    static bool ran = false;
    // Runs at most once in 60 seconds. If the clock was set back, now is before last and the
    // commands run at once instead of waiting for the clock to catch up.
    if (ran && now - last < std::chrono::seconds(60) && now >= last) return;
    ran = true;
    // Noted before the commands run, so a failing xset is not tried again until the next minute.
    last = now;
    for (auto args : {std::vector<std::string>{"s", "off"}, std::vector<std::string>{"s", "noblank"}, std::vector<std::string>{"-dpms"}}) {
        ProcessSpec launch;
        launch.path = tools::xset;
        launch.args = args;
        // Applies to each of the three runs, so a hanging xset holds the caller for about 3
        // seconds in all.
        launch.timeout = std::chrono::seconds(1);
        (void)runProcess(Context(), launch);
    }
}

// A program set through seams() replaces the built-in path; an empty one means no replacement.
std::string mpvProgram() {
    const auto& p = seams().mpvProgram;
    return p.empty() ? std::string(tools::mpv) : p;
}

}  // namespace velkor
