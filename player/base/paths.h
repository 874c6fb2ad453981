// Every file and folder the player keeps under its installation root, named in one place.
//
//   app/      the installed release: the executable, the setup script, the splash picture
//   data/     settings, recovery state, manifests, logs and the player's own small files
//   cache/    downloaded media, one file per asset id
#pragma once

#include <string>

namespace velkor {

inline std::string appDir(const std::string& root) { return root + "/app"; }
inline std::string dataDir(const std::string& root) { return root + "/data"; }
inline std::string cacheDir(const std::string& root) { return root + "/cache"; }

// app/
inline std::string executablePath(const std::string& root) { return appDir(root) + "/velkor"; }
inline std::string setupScriptPath(const std::string& root) { return appDir(root) + "/onboard.py"; }
inline std::string splashPicturePath(const std::string& root) { return appDir(root) + "/splash.png"; }
inline std::string layoutLogoPath(const std::string& root) { return appDir(root) + "/logo.png"; }

// data/
inline std::string configPath(const std::string& root) { return dataDir(root) + "/config.json"; }
inline std::string startupPrefsPath(const std::string& root) { return dataDir(root) + "/startup.json"; }
inline std::string statePath(const std::string& root) { return dataDir(root) + "/state.json"; }
inline std::string manifestPath(const std::string& root) { return dataDir(root) + "/manifest.json"; }
inline std::string previousManifestPath(const std::string& root) { return dataDir(root) + "/previous-manifest.json"; }
inline std::string healthPath(const std::string& root) { return dataDir(root) + "/health.json"; }
// Held (flock) by the setup window for as long as it is open.
inline std::string setupWindowLockPath(const std::string& root) { return dataDir(root) + "/setup-window.lock"; }
inline std::string updatePendingPath(const std::string& root) { return dataDir(root) + "/update-pending.json"; }
inline std::string updateProgressPath(const std::string& root) { return dataDir(root) + "/update-progress.json"; }
inline std::string updateResultPath(const std::string& root) { return dataDir(root) + "/update-result.json"; }
inline std::string startupUpdatePath(const std::string& root) { return dataDir(root) + "/startup-update.json"; }
inline std::string updateScreenPath(const std::string& root) { return dataDir(root) + "/update-screen.py"; }
inline std::string updateBackgroundPath(const std::string& root) { return dataDir(root) + "/update-background.png"; }
inline std::string neutralPicturePath(const std::string& root) { return dataDir(root) + "/neutral.png"; }
inline std::string playerLogPath(const std::string& root) { return dataDir(root) + "/player.log"; }
// The last failed screen-code pairing request, for the setup application to show.
inline std::string pairingFailurePath(const std::string& root) { return dataDir(root) + "/pairing-failure.json"; }
inline std::string capturePath(const std::string& root, const std::string& outputId) {
    return dataDir(root) + "/capture-" + outputId + ".jpg";
}
// The kiosk browser's profile of a layout output; it outlives browser restarts.
inline std::string layoutProfileDir(const std::string& root, const std::string& outputId) {
    return dataDir(root) + "/layout-browser-" + outputId;
}
// The port of the output's last layout server, so that its page keeps the same origin.
inline std::string layoutPortPath(const std::string& root, const std::string& outputId) {
    return layoutProfileDir(root, outputId) + "/velkor-port";
}

// Update directories beside app/: the staged release, the one before the last swap, the last
// one rolled back, and the package while it downloads.
inline std::string nextDir(const std::string& root) { return root + "/next"; }
inline std::string previousAppDir(const std::string& root) { return root + "/previous-app"; }
inline std::string failedAppDir(const std::string& root) { return root + "/failed-app"; }
inline std::string releaseZipPath(const std::string& root) { return root + "/release.zip"; }
// The id of the update that staged a release, written into it last; it moves with the release
// from next/ to app/ and on to failed-app/. No release package can carry a file of this name.
inline std::string releaseUpdateIdPath(const std::string& releaseDir) { return releaseDir + "/update-id"; }
// How often the applier has started the release of one update inside its health window.
inline std::string updateAttemptsPath(const std::string& root) { return dataDir(root) + "/update-attempts.json"; }

// cache/
inline std::string cachePath(const std::string& root, const std::string& id) { return cacheDir(root) + "/" + id; }

}  // namespace velkor
