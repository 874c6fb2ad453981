// The process log: one per process, each line prefixed with the local date and time
// ("2026/12/15 08:19:04 "). Lines go to standard error until a log file is opened.
// Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor {

// Writes one line (a final line end is added when missing; invalid UTF-8 becomes U+FFFD).
void logLine(std::string_view text);

// Appends further lines to `path` (created 0600). On failure logging stays where it was.
Status openLogFile(const std::string& path);

// Back to standard error; closes the log file.
void closeLogFile();

// The prefix for a given moment, exposed for tests.
std::string logPrefix(time_t when);

}  // namespace velkor
