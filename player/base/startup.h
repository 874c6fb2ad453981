// Start-up helpers: the installation root, the single-instance lock, the log rotation, the
// descriptor limit and the host name.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace velkor {

// The root when -root is empty: two levels above the executable (it lives in <root>/app/).
Result<std::string> rootFromExecutable(const std::string& exePath);

// Makes a path absolute against the current directory (no symlinks resolved).
Result<std::string> absolutePath(const std::string& path);

// An exclusive, non-blocking lock on <dir>/controller.lock. The returned operation releases
// it (only the first call acts). Held elsewhere: "player is already running".
Result<std::function<void()>> singleInstance(const std::string& dir);

// At start only: data/player.log larger than 5,242,880 bytes becomes data/player.log.1,
// replacing an older one.
void rotateLog(const std::string& dataDir);

// Raises the soft limit on open descriptors to the hard one, so that a burst of connections
// or files cannot run the player out of them at the usual 1,024. Children started afterwards
// get the limit the player started with back (programs using select() need it). An error
// leaves the limit as it was.
Status raiseFileLimit();

// The machine's host name; empty when it cannot be read.
std::string hostName();

}  // namespace velkor
