// The machine around the player: free disk space and the reboot request.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velkor {

// Space available to the player on the file system holding `path`, in bytes.
Result<uint64_t> freeSpace(const std::string& path);

// Bytes available to the player on the file system holding `path`; -1 when unreadable.
int64_t diskFree(const std::string& path);

// Asks the operating system to reboot: /usr/bin/sudo -n /usr/bin/systemctl reboot, limited to
// 5 seconds. Error: a non-zero exit status, a time-out or a start failure.
Status requestReboot();

}  // namespace velkor
