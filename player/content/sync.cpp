/*
 * Brings the device's content up to date and keeps manifests on disk. runSync fetches, decodes and
 * validates a manifest, then prunes the cache and downloads assets, handing back the manifest only
 * at the end. storeManifest and loadManifests write and read the stored form, and loading
 * validates again.
 */
#include "content/sync.h"

#include "base/file_store.h"
#include "content/backend_client.h"
#include "content/cache.h"

namespace velkor {

syncResult runSync(const Config& cfg, const std::string& root, std::set<std::string> keep, const Context& parent) {
    syncResult res;
    auto ctx = Context::withTimeout(parent, std::chrono::minutes(30));
    // Decoded from the response text itself, so layout documents keep their exact bytes.
    std::string text;
    if (auto st = requestText(ctx, "GET", "/api/device/manifest", std::nullopt, cfg, text); !st) {
        res.err = st.error();
        return res;
    }
    auto decoded = decodeManifest(text);
    if (!decoded) {
        res.err = decoded.error();
        return res;
    }
    Manifest m = std::move(*decoded);
    // Neither a manifest nor an error is set, which is how the caller recognises a pending
    // revision.
    if (m.pending) return res;  // nothing validated, pruned or downloaded
    if (auto st = validateManifest(cfg.deviceId, m); !st) {
        res.err = st.error();
        return res;
    }
    // Added before pruning, so files of the new revision that are already cached survive.
    // Validation comes earlier still, so a refused manifest deletes nothing.
    for (const auto& a : m.assets) keep.insert(a.id);
    pruneCache(root, keep);

    for (const auto& a : m.assets) {
        auto st = downloadAsset(ctx, root, cfg, a);
        if (st) {
            if (auto stamp = statAsset(cachePath(root, a.id))) res.verified.push_back(assetCheck{a.id, *stamp, std::nullopt});
            continue;
        }
        // Only a standby image that no playlist uses may fail with a warning; any other failure
        // ends the sync without a manifest.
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

Status storeManifest(const std::string& path, const Manifest& m) { return atomicWrite(path, encodeManifest(m)); }

namespace {
// A missing or undecodable file reads as no manifest. Decoding from the text keeps layout
// documents byte for byte.
Manifest readStoredManifest(const std::string& path) {
    auto text = readFile(path);
    if (!text) return Manifest{};
    auto m = decodeManifest(*text);
    return m ? *m : Manifest{};
}
}  // namespace

storedManifests loadManifests(const std::string& root, const std::string& deviceId) {
    storedManifests s;
    s.active = readStoredManifest(manifestPath(root));
    s.previous = readStoredManifest(previousManifestPath(root));
    if (!s.active.revision.empty() && !validateManifest(deviceId, s.active)) s.active = s.previous;
    // Tests whatever the line above left in place, so a previous manifest that fails too ends as
    // an empty one.
    if (!s.active.revision.empty() && !validateManifest(deviceId, s.active)) s.active = Manifest{};
    return s;
}

}  // namespace velkor
