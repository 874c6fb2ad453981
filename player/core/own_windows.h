// The windows of ours that are meant to be over the playback: the setup window, the update
// screen and the local console. A screen that differs from what mpv plays is no alarm while
// one of them is open.
#pragma once

#include <string>

namespace velkor {

// The report's sentence for the first of them found open, or empty:
//   "Setup window open over playback"   data/setup-window.lock is held (flock) by a process;
//   "Local console open over playback"  the console's window is open;
//   "Update screen open over playback"  data/update-progress.json is not finished and was
//                                       written in the last 10 minutes.
std::string ownWindowOverPlayback(const std::string& root);

// Whether some process holds a flock on the file, as /proc/locks lists it. Only read: a probe
// that took the lock itself could turn the setup window away.
bool flockHeld(const std::string& path);

}  // namespace velkor
