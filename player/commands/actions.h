// Helpers of the command actions and of the command lifecycle that other
// units may reuse: the command-state request, the screenshot upload, the reboot request and
// the restart of one output's player.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "content/config.h"

namespace velkor {

struct outputPlayer;

inline constexpr int64_t kScreenshotLimit = 2097152;  // largest screenshot uploaded (2 MiB)

// The text the backend receives for a quit_application command (the stored result stays
// "Completed").
inline constexpr const char* kClosingText =
    "App closing. Open velkor on the device to reconnect and resume automatic recovery.";

// POST /api/device/commands/<id> with {"state": state} (a claim) or, when `result` is given,
// {"state": state, "result": result} (a final-state report); 10-second deadline, through
// `request`. The response body is not read; any 2xx status is success.
Status sendCommandState(const Config& cfg, const std::string& commandId, const std::string& state,
                        const std::optional<std::string>& result);

// PUTs the JPEG at `path` to <backend>/api/device/screenshots/<outputId> (no Content-Type),
// 20-second deadline. Errors: the file look-up error as is, "screenshot exceeds 2 MB",
// the read error, the exchange error as is, "screenshot upload HTTP %d" for any status but
// 200, the response body's read error.
Status uploadScreenshot(const Config& cfg, const std::string& outputId, const std::string& path);

// The file an output's screenshot is written to: <root>/data/capture-<outputId>.jpg.
std::string capturePath(const std::string& root, const std::string& outputId);

// Makes an output's player start afresh on the next tick: stops it and clears its
// retry time and its retry mark.
void restartOutput(outputPlayer& p);

// Whether the output's media-player process runs (the screenshot and identify actions talk
// only to those).
bool playerRunning(const outputPlayer& p);

}  // namespace velkor
