/*
 * Checks a file lock, the console and the update record in that order, and returns the sentence
 * for the first that applies.
 */
#include "core/own_windows.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>

#include "base/clock.h"
#include "base/file_store.h"
#include "base/paths.h"
#include "console/console.h"
#include "update/progress.h"

namespace velkor {

bool flockHeld(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF".
    char id[64];
    // Built the way the kernel prints it: device numbers in hex, inode in decimal. The spaces at
    // both ends stop inode 567 from matching a line for 5678.
    std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev), (unsigned long long)st.st_ino);
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("FLOCK") != std::string::npos && line.find(id) != std::string::npos) return true;
    return false;
}

std::string ownWindowOverPlayback(const std::string& root) {
    if (flockHeld(setupWindowLockPath(root))) return "Setup window open over playback";
    if (diagnosticConsoleOpen()) return "Local console open over playback";
    updateProgress progress;
    // The age limit keeps a record left unfinished by an interrupted update from counting as an
    // open screen forever.
    if (readJSON(updateProgressPath(root), progress) && !progress.Finished && nowMillis() - progress.UpdatedAt < 600000)
        return "Update screen open over playback";
    return "";
}

}  // namespace velkor
