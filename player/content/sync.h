// Content sync: fetch the revision the backend serves, validate it, prune the cache and
// download every asset; the tick switches to it only when all of that succeeded.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/paths.h"
#include "content/config.h"
#include "content/cache.h"
#include "content/manifest.h"

namespace velkor {

// What one sync task hands back: a manifest (maybe with a warning), an error, or neither
// (the backend said the revision is still pending).
struct syncResult {
    std::optional<Manifest> manifest;
    std::optional<Error> err;
    std::string warning;
    // The files this sync downloaded or hashed in full and found right, with their stamps after
    // the check: the player need not read them again before playing them.
    std::vector<assetCheck> verified;
};

inline constexpr const char* kStandbyWarning = "Standby image unavailable; using the bundled velkor screen";

// The sync task: 30 minutes for the manifest request and every download together. `keep`
// holds the asset ids pruning must spare (active, previous, and what outputs show).
syncResult runSync(const Config& cfg, const std::string& root, std::set<std::string> keep,
                   const Context& parent = Context());


// Writes a manifest in its stored form (layout documents as received).
Status storeManifest(const std::string& path, const Manifest& m);

struct storedManifests {
    Manifest active;
    Manifest previous;
};

// Loading at start: an invalid stored manifest falls back to the previous one, and to none
// when that is invalid too. Missing or unreadable files read as empty, silently.
storedManifests loadManifests(const std::string& root, const std::string& deviceId);

}  // namespace velkor
