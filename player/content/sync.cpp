#include "content/sync.h"

#include "base/file_store.h"
#include "content/backend_client.h"
#include "content/cache.h"

namespace velkor {

std::string manifestPath(const std::string& root) { return root + "/data/manifest.json"; }
std::string previousManifestPath(const std::string& root) { return root + "/data/previous-manifest.json"; }

syncResult runSync(const Config& cfg, const std::string& root, std::set<std::string> keep) {
    syncResult res;
    auto ctx = Context::withTimeout(std::chrono::minutes(30));
    Manifest m;
    if (auto st = request(ctx, "GET", "/api/device/manifest", std::nullopt, cfg, m); !st) {
        res.err = st.error();
        return res;
    }
    if (m.pending) return res;  // nothing validated, pruned or downloaded
    if (auto st = validateManifest(cfg.deviceId, m); !st) {
        res.err = st.error();
        return res;
    }
    for (const auto& a : m.assets) keep.insert(a.id);
    pruneCache(root, keep);

    for (const auto& a : m.assets) {
        auto st = downloadAsset(ctx, root, cfg, a);
        if (st) continue;
        if (a.id == m.standbyAssetId && !playlistUses(m, a.id)) {
            res.warning = kStandbyWarning;
            continue;
        }
        res.err = st.error();
        return res;
    }
    res.manifest = std::move(m);
    return res;
}

storedManifests loadManifests(const std::string& root, const std::string& deviceId) {
    storedManifests s;
    if (!readJSON(manifestPath(root), s.active)) s.active = Manifest{};
    if (!readJSON(previousManifestPath(root), s.previous)) s.previous = Manifest{};
    if (!s.active.revision.empty() && !validateManifest(deviceId, s.active)) s.active = s.previous;
    if (!s.active.revision.empty() && !validateManifest(deviceId, s.active)) s.active = Manifest{};
    return s;
}

}  // namespace velkor
