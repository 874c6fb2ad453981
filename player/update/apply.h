// Applying a staged release once no player runs: next/ is swapped in as app/, the new player
// must write a healthy data/health.json within 30 seconds or the old release comes back, and the
// outcome is left in data/update-result.json for whichever player then runs.
//
// A power cut can stop the swap between any two of its renames. Everything needed to finish it
// is read from which of app/, next/, previous-app/ and failed-app/ exist while
// data/update-pending.json is still there; no other record is kept.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"

namespace velkor {

// Result texts, exactly as the dashboard shows them.
inline constexpr std::string_view kInvalidStagedRelease = "Invalid staged release: ";
inline constexpr std::string_view kPreviousRestored = "New player did not become healthy; previous release restored";
inline constexpr std::string_view kRollbackNeedsAttention = "Update failed and rollback needs manual attention: ";

// Applies the update named by data/update-pending.json and returns the player it started (the
// new release, or the old one after a refusal or a rollback). None, with nothing changed and
// the pending file kept, when that file cannot be read or its id is unusable; none also when
// the rollback itself fails or no player could be started. Blocks for about 3 seconds, plus up
// to 30 while the new player proves itself. Runs recoverInterruptedSwap first.
std::optional<ChildProcess> applyStagedUpdate(const std::string& root);

// Writes data/update-result.json {"error", "id"}; a failed write is ignored.
void writeUpdateResult(const std::string& root, const std::string& id, const std::string& error);

// When app/ is missing and previous-app/ exists, a swap or a rollback was cut off between its
// two renames: previous-app/ (the release that ran before) becomes app/ again. True when it
// did. REQUIRES: no other supervisor or applier works on this root.
bool recoverInterruptedSwap(const std::string& root);

// Which update directories exist beside app/.
struct updateDirs {
    bool next = false;
    bool previous = false;
    bool failed = false;
};
updateDirs readUpdateDirs(const std::string& root);

// Where an update whose pending file is still there stands, once app/ is back in place:
//   fresh       next/ is there: the swap starts from the beginning (a cut before it changed
//               anything, or inside the removal of the old previous-app/)
//   swapped     next/ is gone and previous-app/ holds the old release: app/ is the new release
//               and its health check never finished
//   rolledBack  next/ and previous-app/ are gone and failed-app/ holds the new release: the
//               rollback is done and only its result and the pending file's removal are missing
enum class swapStage { fresh, swapped, rolledBack };
swapStage stageOf(const updateDirs& dirs);

// Whether data/health.json reads and was written by process `pid` after `since` (Unix
// milliseconds): a record of another process or an older one never counts.
bool playerHealthy(const std::string& root, pid_t pid, int64_t since);

}  // namespace velkor
