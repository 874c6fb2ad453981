// Screen truth: whether what an output's mpv plays is what the X screen shows there. Now and
// then mpv renders its window into a picture (its own frame, scaled and placed as it presents
// it, OSD included) and the X server's root window is read in the output's rectangle; both are
// reduced to small grey thumbnails and compared. Two disagreeing checks in a row make the
// output "Degraded" with one warning incident; the first agreeing check ends the episode.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "display/displays.h"

namespace velkor {

inline constexpr int kThumbWidth = 32;
inline constexpr int kThumbHeight = 18;
// Between two regular checks of one output; a new item is checked sooner, a first
// disagreement is confirmed sooner still.
inline constexpr std::chrono::seconds kScreenCheckInterval{60};

inline constexpr const char* kScreenNotShown = "Screen does not show the playing item: covered or not presented";
inline constexpr const char* kScreenShownAgain = "Screen shows the playing item again";

// A small grey picture, row after row, one byte a pixel.
struct greyThumb {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    bool operator==(const greyThumb&) const = default;
};

struct screenVerdict {
    bool agree = true;
    double differing = 0;  // share of the cells that differ by more than the tolerance
};

// Compares mpv's frame with what the screen shows, both thumbnails of the same size (other
// sizes cannot be judged and agree). Cells are averages over a thirty-second of the width, so
// scaling, a placement off by a few pixels, JPEG and the frames between the two readings move
// them by far less than the tolerance; the two disagree only when more than a small share of
// cells differ, which OSD text on one side alone stays below and a covering window does not.
// Dark pictures are compared like any other: black against black agrees, and a dark scene
// against a black screen too (never an alarm for a dark picture).
screenVerdict compareScreen(const greyThumb& frame, const greyThumb& screen);

// What one check reads, copied from the tick for the task.
struct screenCheckRequest {
    std::string socket;     // the output's mpv IPC socket
    std::string framePath;  // where mpv writes its frame; removed afterwards
    std::string xDisplay;   // the X display the grab reads, as DISPLAY names it
    Display display;        // the output's rectangle on that screen
};

struct screenReading {
    greyThumb frame;   // mpv's own rendering of its window
    greyThumb screen;  // what the X server shows in the output's rectangle
};

// mpv's frame (its "screenshot-to-file" of the window) and the X grab of the rectangle, both
// reduced by /usr/bin/ffmpeg in one short run. Blocks for up to a few seconds: run it on a
// task. Errors: the IPC error, ffmpeg's ("screen grab: " and its status and message), or
// "screen grab: short output".
Result<screenReading> readScreen(const Context& ctx, const screenCheckRequest& req);

// A DISPLAY value that may go to ffmpeg as its input name: ":N", ":N.S" or "host:N" of
// letters, digits and ".-_/"; anything else is refused (empty).
std::string grabbableDisplay(const char* display);

// One output's screen watch, kept by its player on the tick.
struct screenWatch {
    std::shared_ptr<Channel<Result<screenReading>>> pending;  // the running check's result
    TimePoint pendingFor{};   // the load the running check belongs to (`started` of the player)
    TimePoint lastStart{};    // when the last check started
    TimePoint nextCheck{};    // when the next regular check is due; zero: at the first chance
    TimePoint itemShown{};    // the first answer of the item last seen, to check each new item
    int disagreements = 0;    // in a row
    bool episode = false;     // "Degraded" because the screen disagrees, warned once
    std::string lastError;    // the last reading error, logged once until it changes
    std::string ownWindow;    // the window of ours last said to cover the screen
};

}  // namespace velkor
