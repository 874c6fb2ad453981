// Applying a staged release once no player runs: next/ is swapped in as app/, the new player
// must write a healthy data/health.json within 30 seconds or the old release comes back, and the
// outcome is left in data/update-result.json for whichever player then runs.
//
// The swap and the rollback each exchange two directories with app/ in one step, so app/velkor,
// which the service starts, is always a whole release. A power cut can stop them between any
// two of their steps. Everything needed to finish is read from where the release carrying the
// pending update's id now lies (next/, app/, previous-app/ or failed-app/), and from
// data/update-attempts.json, which counts the new release's health windows so that one cut
// short again and again is rolled back after a few.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/process.h"

namespace velkor {

// Result texts, exactly as the dashboard shows them.
inline constexpr std::string_view kInvalidStagedRelease = "Invalid staged release: ";
inline constexpr std::string_view kPreviousRestored = "New player did not become healthy; previous release restored";
inline constexpr std::string_view kRollbackNeedsAttention = "Update failed and rollback needs manual attention: ";
// After kInvalidStagedRelease, when the pending file names an update whose release is not staged.
inline constexpr std::string_view kNoStagedRelease = "no release staged for this update";

// Applies the update named by data/update-pending.json and returns the player it started (the
// new release, or the old one after a refusal or a rollback). None, with nothing changed and
// the pending file kept, when that file cannot be read or its id is unusable; none also when
// the rollback itself fails or no player could be started. Blocks for about 3 seconds, plus up
// to 30 while the new player proves itself. Runs recoverInterruptedSwap first.
// REQUIRES: the caller holds the supervisor's lock (data/controller.lock), so no other applier
// works on this root.
std::optional<ChildProcess> applyStagedUpdate(const std::string& root);

// Writes data/update-result.json {"error", "id"}; a failed write is ignored.
void writeUpdateResult(const std::string& root, const std::string& id, const std::string& error);

// When app/ is missing and previous-app/ exists, a swap or a rollback was cut off between two
// renames (an earlier version's, or those of a file system that cannot exchange):
// previous-app/ (the release that ran before) becomes app/ again. True when it did.
// REQUIRES: no other supervisor or applier works on this root.
bool recoverInterruptedSwap(const std::string& root);

// The id of the update that staged the release in `releaseDir` (its update-id file), or none.
std::optional<std::string> releaseUpdateId(const std::string& releaseDir);

// Where the update whose pending file names `id` stands, once app/ is back in place, read from
// the update id that each release carries:
//   swapped     app/ holds it: the swap is done (next/, if still there, holds the old release
//               on its way to previous-app/) and its health check never finished
//   fresh       next/ holds this update's release (or one that an earlier version staged
//               without an id): the swap starts from the beginning
//   rolledBack  failed-app/ holds it, or previous-app/ on its way there: only the result and
//               the pending file's removal are missing
//   missing     no release of this update is anywhere (a marker that outlived its staging, or a
//               next/ that another staging left): nothing is swapped in
enum class swapStage { fresh, swapped, rolledBack, missing };
swapStage stageOf(const std::string& root, const std::string& id);

// The update ids that data/update-pending.json and data/update-result.json name: updates
// that the applier has yet to finish or whose result the player has yet to take in.
std::set<std::string> updatesInFlight(const std::string& root);

// Whether data/health.json reads and was written by process `pid` after `since` (Unix
// milliseconds): a record of another process or an older one never counts.
bool playerHealthy(const std::string& root, pid_t pid, int64_t since);

}  // namespace velkor
