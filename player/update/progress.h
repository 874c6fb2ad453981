// The update progress record, data/update-progress.json: every step of an update writes its
// phase there, and the update screen (a separate process) shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_record.h"

namespace velkor {

struct updateProgress {
    std::string Phase;
    int64_t Bytes = 0;      // downloaded so far; 0 outside downloading
    int64_t Total = 0;      // the declared length, -1 when none; 0 outside downloading
    int64_t UpdatedAt = 0;  // Unix milliseconds
    bool Finished = false;  // the attempt is over: the screen may close
};
ojson toJSON(const updateProgress& p);
Status fromJSON(const json& j, updateProgress& p);

// Phases, exactly as the screen shows them.
inline constexpr std::string_view kPhaseChecking = "Checking for updates";
inline constexpr std::string_view kPhaseWaiting = "Waiting for network";
inline constexpr std::string_view kPhasePreparing = "Preparing update";
inline constexpr std::string_view kPhaseDownloading = "Downloading update";
inline constexpr std::string_view kPhaseVerifying = "Verifying update";
inline constexpr std::string_view kPhaseInstalling = "Installing update. Keep power connected";
inline constexpr std::string_view kPhasePostponed = "Update postponed. Resuming playback";
inline constexpr std::string_view kPhaseStarting = "Starting playback";
inline constexpr std::string_view kPhaseComplete = "Update complete. Starting playback";
inline constexpr std::string_view kPhaseRestored = "Update postponed. Previous player restored";

// Writes the record with the current time; a failed write is ignored (the screen is a nicety).
void progressUpdate(const std::string& root, std::string_view phase, int64_t bytes = 0, int64_t total = 0,
                    bool finished = false);

// The record as it is on disk.
Result<updateProgress> readProgress(const std::string& root);

// The sink that follows a release download: "Downloading update" with bytes and total, at most
// every 250 ms, and once more when bytes reach the total.
struct downloadProgress {
    std::string root;
    int64_t bytes = 0;
    int64_t total = 0;
    std::optional<TimePoint> last;

    // Counts the chunk and maybe writes; never fails.
    void write(std::string_view chunk);
};

}  // namespace velkor
