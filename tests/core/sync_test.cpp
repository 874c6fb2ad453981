// Content sync through the controller's own duties, against the test backend.
#include "base/digest.h"
#include "content/sync.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/file_store.h"
#include "core/controller.h"
#include "test_backend.h"
#include "test_dir.h"

namespace velkor {
namespace {

using devbackend::TestBackend;

// The standard fixes the sequence of mt19937, so the same length and seed give the same bytes in
// every run. The shared pointer to const lets the media map and the backend hold the content
// without a second copy of 16 MiB.
std::shared_ptr<const std::string> bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    auto s = std::make_shared<std::string>(n, '\0');
    for (auto& c : *s) c = char(gen());
    return s;
}

// Describes content the way a manifest does: the total size, then one part with length and SHA-256
// for each chunk. With 8 MiB chunks the clip of 2 * 8388608 + 1234 bytes gives parts of 8388608,
// 8388608 and 1234 bytes. Empty content would give no parts.
Asset assetFor(const std::string& id, const std::string& content, const std::string& mime) {
    Asset a;
    a.id = id;
    a.name = id;
    a.mime = mime;
    a.size = int64_t(content.size());
    a.path = "/api/device/media/" + id;
    a.integrity.algorithm = "sha256-chunks-v1";
    a.integrity.chunkSize = chunkSize;
    for (size_t off = 0; off < content.size(); off += size_t(chunkSize)) {
        // substr cuts the count off at the end of the content, so a short last chunk needs no case
        // of its own.
        auto chunk = std::string_view(content).substr(off, size_t(chunkSize));
        a.integrity.parts.push_back(Part{int64_t(chunk.size()), sha256Hex(chunk)});
    }
    return a;
}

// A backend serving one revision of three assets; one is larger than a chunk.
struct Fixture {
    // Members are destroyed in reverse order, so the controller goes before the backend it talks
    // to and the directory it writes to.
    TestDir dir;
    TestBackend backend;
    std::map<std::string, std::shared_ptr<const std::string>> media;
    Manifest manifest;
    controller c;

    Fixture() {
        media["clip"] = bytes(size_t(chunkSize) * 2 + 1234, 1);
        media["logo"] = bytes(300, 2);
        media["photo"] = bytes(5000, 3);
        // The device id here must equal the one in the Config below, or the sync refuses the
        // manifest as unsupported.
        manifest.schemaVersion = 1;
        manifest.revision = "rev-1";
        manifest.deviceId = "device-1";
        manifest.mode = "independent";
        manifest.assets = {assetFor("clip", *media["clip"], "video/mp4"), assetFor("logo", *media["logo"], "image/png"),
                           assetFor("photo", *media["photo"], "image/jpeg")};
        // Playback uses clip and photo but not logo. The standby test depends on that difference.
        manifest.playlists = {Playlist{false, "main", "Main", {Item{"clip", 10}, Item{"photo", 5}}}};
        Output o;
        o.id = "out-1";
        o.name = "Screen";
        o.mode = "independent";
        o.displayIds = {"x11-port-HDMI-1"};
        o.defaultPlaylistId = "main";
        manifest.outputs = {o};
        for (auto& [id, content] : media) backend.serveMedia("/api/device/media/" + id, content);
        serveManifest();
        c = newController(dir.path, Config{backend.origin(), "tok", "device-1", "lobby"});
    }
    // Encodes the manifest now and captures the text by value. A later change to the manifest
    // member reaches the controller only after another call, so tests edit first, then call this,
    // then sync.
    void serveManifest() {
        std::string text = encodeCompact(toJSON(manifest));
        backend.on("GET", "/api/device/manifest", [text](const httplib::Request&, httplib::Response& res) {
            res.set_content(text, "application/json");
        });
    }
    // Starts a sync the way the tick does and takes its result in.
    void sync() {
        c.wantSync = true;
        c.startSync();
        EXPECT_EQ(c.download, "Downloading content");
        // The transfer reports through syncCh, and takeSyncResult applies the outcome on this
        // thread. The limit of 60 seconds turns a hang into a failure. A failed ASSERT leaves only
        // this helper, and the calling test goes on.
        auto r = c.syncCh->receiveFor(std::chrono::seconds(60));
        ASSERT_TRUE(r);
        c.takeSyncResult(std::move(*r));
    }
    // Compares the whole message, so a text with an added detail does not count as found.
    bool hasIncident(const std::string& message) const {
        for (const auto& i : c.state.incidents)
            if (i.message == message) return true;
        return false;
    }
};

TEST(Sync, DownloadsEveryAssetAndSwitches) {
    Fixture f;
    f.sync();
    EXPECT_EQ(f.c.download, "Ready");
    EXPECT_EQ(f.c.active.revision, "rev-1");
    EXPECT_TRUE(f.hasIncident("Complete content revision downloaded"));
    for (auto& [id, content] : f.media) EXPECT_EQ(*readFile(f.dir.path + "/cache/" + id), *content) << id;
    Manifest stored;
    ASSERT_TRUE(readJSON(manifestPath(f.dir.path), stored));
    EXPECT_EQ(stored.revision, "rev-1");
    EXPECT_FALSE(readFile(previousManifestPath(f.dir.path))) << "nothing was active before";
    // The clip spans two full chunks and a rest of 1234 bytes, hence three requests.
    int ranges = 0;
    for (const auto& r : f.backend.requests())
        if (r.path == "/api/device/media/clip") ranges++;
    EXPECT_EQ(ranges, 3) << "one range request per 8 MiB chunk";

    // The next revision keeps the old one as the fallback.
    f.manifest.revision = "rev-2";
    f.serveManifest();
    f.sync();
    EXPECT_EQ(f.c.active.revision, "rev-2");
    EXPECT_EQ(f.c.previous.revision, "rev-1");
    ASSERT_TRUE(readJSON(previousManifestPath(f.dir.path), stored));
    EXPECT_EQ(stored.revision, "rev-1");
}

TEST(Sync, SameRevisionPendingAndForeignDeviceChangeNothing) {
    Fixture f;
    f.sync();
    ASSERT_EQ(f.c.active.revision, "rev-1");

    // Same revision with other outputs: not applied.
    f.manifest.outputs[0].name = "Renamed";
    f.serveManifest();
    f.sync();
    EXPECT_EQ(f.c.download, "Ready");
    EXPECT_EQ(f.c.active.outputs[0].name, "Screen");
    // No fallback file may appear either: saving one here would mean that rev-1 had been replaced
    // by itself.
    EXPECT_FALSE(readFile(previousManifestPath(f.dir.path)));

    f.manifest.revision = "rev-2";
    f.manifest.pending = true;
    f.serveManifest();
    f.sync();
    // A pending manifest ends the sync without a verdict, so the text set by startSync stays,
    // neither "Ready" nor an error.
    EXPECT_EQ(f.c.download, "Downloading content");
    EXPECT_EQ(f.c.active.revision, "rev-1");

    f.manifest.pending = false;
    // The revision is still rev-2 and no longer pending, so the device id is the one reason left
    // to refuse it.
    f.manifest.deviceId = "another-device";
    f.serveManifest();
    f.sync();
    EXPECT_EQ(f.c.download, "unsupported player configuration");
    EXPECT_TRUE(f.hasIncident("unsupported player configuration"));
    EXPECT_EQ(f.c.active.revision, "rev-1");
}

TEST(Sync, FailedFallbackWriteKeepsTheOldRevision) {
    Fixture f;
    f.sync();
    // A file cannot take the place of a directory even for root, so the failure does not depend on
    // the user that runs the test.
    ASSERT_TRUE(makeDirs(previousManifestPath(f.dir.path)));  // a directory where the file goes
    f.manifest.revision = "rev-2";
    f.serveManifest();
    f.sync();
    EXPECT_EQ(f.c.download, "Cannot save fallback configuration");
    EXPECT_EQ(f.c.active.revision, "rev-1");
    // The manifest on disk must not have moved on either, or a restart would load rev-2 with no
    // fallback behind it.
    Manifest stored;
    ASSERT_TRUE(readJSON(manifestPath(f.dir.path), stored));
    EXPECT_EQ(stored.revision, "rev-1");
}

TEST(Sync, UnusedStandbyImageMayFailButAUsedOneMayNot) {
    Fixture f;
    f.manifest.standbyAssetId = "logo";
    // Registered after the constructor has served the real logo, so that the download meets the
    // 404.
    f.backend.on("GET", "/api/device/media/logo",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    f.serveManifest();
    f.sync();
    EXPECT_EQ(f.c.active.revision, "rev-1");
    EXPECT_TRUE(f.hasIncident(kStandbyWarning));

    // A second fixture starts with an empty cache and no active revision. In the first one a
    // failure could hide behind content already there.
    Fixture g;
    g.manifest.standbyAssetId = "photo";  // played by the playlist too
    g.backend.on("GET", "/api/device/media/photo",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    g.serveManifest();
    g.sync();
    EXPECT_TRUE(g.c.active.revision.empty());
    EXPECT_EQ(g.c.download, "media range request HTTP 404");
}

TEST(Sync, LoadingAtStartFallsBackToAValidManifest) {
    Fixture f;
    Manifest foreign = f.manifest;
    foreign.deviceId = "another-device";
    foreign.revision = "rev-9";
    // The current manifest parses but belongs to another device, so loading has to reject it by
    // content and take the previous one.
    ASSERT_TRUE(atomicJSON(manifestPath(f.dir.path), foreign));
    ASSERT_TRUE(atomicJSON(previousManifestPath(f.dir.path), f.manifest));
    auto s = loadManifests(f.dir.path, "device-1");
    EXPECT_EQ(s.active.revision, "rev-1");

    // Now both files are foreign. Nothing becomes active, though the previous manifest is still
    // handed back as read.
    ASSERT_TRUE(atomicJSON(previousManifestPath(f.dir.path), foreign));
    s = loadManifests(f.dir.path, "device-1");
    EXPECT_TRUE(s.active.revision.empty());
    EXPECT_EQ(s.previous.revision, "rev-9") << "the previous manifest itself is not validated";

    ASSERT_TRUE(atomicWrite(manifestPath(f.dir.path), "{not json"));
    s = loadManifests(f.dir.path, "device-1");
    EXPECT_TRUE(s.active.revision.empty());
}

TEST(AssetReady, VerifiesOncePerFileStateAndAsksForSyncWhenBroken) {
    Fixture f;
    f.sync();
    // Index 2 is the photo by the order in the fixture. The reference points into the active
    // manifest and stays good because no further sync replaces that manifest in this test.
    const Asset& photo = f.c.active.assets[2];
    EXPECT_TRUE(f.c.assetReady(photo)) << "the sync hashed it: no second reading";
    EXPECT_FALSE(f.c.verifying);
    // Forgets which files were checked, while the files themselves stay in the cache.
    f.c.verified.clear();  // as after a restart
    // assetReady only starts a check. Its verdict counts once it has been received from verifyCh
    // and passed to takeAssetCheck, so this runs between two calls of assetReady.
    auto intake = [&] {
        auto check = f.c.verifyCh->receiveFor(std::chrono::seconds(10));
        ASSERT_TRUE(check);
        f.c.takeAssetCheck(std::move(*check));
    };
    // Cleared so that a later true can only come from the asset checks.
    f.c.wantSync = false;
    EXPECT_FALSE(f.c.assetReady(photo)) << "unverified: a verification starts";
    EXPECT_TRUE(f.c.verifying);
    intake();
    EXPECT_TRUE(f.c.assetReady(photo));
    EXPECT_FALSE(f.c.wantSync);

    // The file rots on disk (one byte more): not ready, a new download is asked for.
    std::string path = f.dir.path + "/cache/photo";
    // The earlier good verdict belonged to the old file state. The changed file has to be hashed
    // again before it can be called bad.
    ASSERT_TRUE(atomicWrite(path, *f.media["photo"] + "x"));
    EXPECT_FALSE(f.c.assetReady(photo));
    intake();
    EXPECT_FALSE(f.c.assetReady(photo));
    EXPECT_FALSE(f.c.verifying) << "no new verification for an unchanged bad file";
    EXPECT_TRUE(f.c.wantSync);
    EXPECT_TRUE(f.hasIncident("Cached media needs another download"));

    f.c.wantSync = false;
    // No intake follows: absence is seen at once, without a background check.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_FALSE(f.c.assetReady(photo));
    EXPECT_TRUE(f.c.wantSync) << "a missing file asks for a sync";
}

}  // namespace
}  // namespace velkor
