// The player's side of self-update: the start-up update check (ask the backend for a newer
// release before playback begins and stage it), the update screen it opens, and the rules an
// offer must pass. The controller's startupUpdate and finishUpdate use these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_record.h"

namespace velkor {

// The backend's answer to GET /api/device/update; an empty Version means no update.
struct startupRelease {
    std::string Version;
    std::string Platform;  // "linux/amd64" expected
    std::string URL;
    std::string SHA256;
    int64_t Size = 0;

    // The offer is a release of this platform, newer than this build, under the backend's own
    // /api/device/releases/<version>/…-update.zip, with a 32-byte digest and a size of
    // 1 byte to 512 MiB.
    bool valid(const std::string& backend) const;
};
ojson toJSON(const startupRelease& r);
Status fromJSON(const json& j, startupRelease& r);

// data/startup-update.json: the last offer tried, so the same digest waits 24 hours.
struct startupAttempt {
    std::string sha256;
    int64_t at = 0;
};
ojson toJSON(const startupAttempt& a);
Status fromJSON(const json& j, startupAttempt& a);

// Both MAJOR.MINOR.PATCH in canonical decimal (no sign, no leading zeros, no spaces), and the
// candidate greater. Anything else is false.
bool newerVersion(std::string_view candidate, std::string_view current);

// Copies app/onboard.py and its background picture into data/ and starts it as the update
// screen (python3 from PATH) without waiting; it ends on its own when the progress record says
// finished. Copy failures start nothing; a failed start is logged.
void openUpdateScreen(const std::string& root, const std::string& updateId);

}  // namespace velkor
