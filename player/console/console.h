// The local diagnostic console. While a performance capture runs, the D key of the keyboard on
// the X display is grabbed (by the key-capture script run with /usr/bin/python3); pressing it
// opens an xterm over the playback in which the person at the screen signs in as the local
// administration account through su. Short notices tell that person what to do.
//
// One process-wide state behind the console lock: the cancel of the current key capture and the
// open console window. At most one window exists at a time; it outlives the capture that opened
// it. The background tasks belong to a process-wide task group that is joined at exit, which
// kills a key capture still waiting and a window still open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velkor {

inline constexpr const char* kConsoleAccount = "velkor-admin";
inline constexpr size_t kTerminalPayloadMemberLimit = 4194304;  // bytes read of one member
inline constexpr std::chrono::seconds kTerminalCheckLimit{2};   // the payload xterm's -version run

inline constexpr const char* kConsoleReady = "Keyboard: press D to open the local console.";
inline constexpr const char* kConsoleOpen = "Console open. Sign in locally; close the window to return to playback.";
inline constexpr const char* kConsoleAlreadyOpen = "Console already open. Close it to return to playback.";
inline constexpr const char* kConsoleUnavailable = "Console unavailable. Press Ctrl+Alt+F3 for Linux sign-in.";
inline constexpr const char* kConsoleShortcutUnavailable =
    "Console shortcut unavailable. Press Ctrl+Alt+F3 for Linux sign-in.";
inline constexpr const char* kConsoleCouldNotOpen = "Console could not open. Press Ctrl+Alt+F3 for Linux sign-in.";

// Offers the console during one capture, until `deadline` or until `capture` ends. Returns at
// once; the work runs on a background task, which sends its notices to `notice` (from that
// task's thread). Silent when the capture has ended, the deadline has passed, DISPLAY is unset
// or empty, or the process runs as root. A new call cancels the previous call's key capture.
void startDiagnosticConsole(const Context& capture, const std::string& root, TimePoint deadline,
                            std::function<void(const std::string&)> notice);

// The terminal program and the environment entries it runs with, added to the player's own
// (empty: the player's environment unchanged).
struct terminalProgram {
    std::string path;
    std::vector<std::string> env;
};

// /usr/bin/xterm when it is installed; otherwise the xterm of the payload built into the
// player, unpacked once under data/ and checked with a "-version" run.
Result<terminalProgram> diagnosticTerminal(const Context& ctx, const std::string& root);

// Where a payload unpacks: data/console-<first 16 hex digits of its SHA-256>.
std::string terminalPayloadDir(const std::string& root, std::string_view payload);

// Unpacks the ZIP `payload` into terminalPayloadDir unless that already holds an xterm, and
// returns the directory. The members must be exactly xterm, libutempter.so.0,
// xterm-copyright.txt and libutempter0-copyright.txt ("invalid terminal payload"), each
// at most 4 MiB and as long as it declares ("invalid terminal payload size"). Unpacking goes
// through a temporary data/.console-* directory, renamed into place when complete and removed
// otherwise.
Result<std::string> unpackTerminalPayload(const std::string& root, std::string_view payload);

// Whether the console window is open over the playback.
bool diagnosticConsoleOpen();

// Tests: waits up to `limit` until no key capture runs; false when one still does.
bool waitDiagnosticConsoleIdleForTest(std::chrono::milliseconds limit);

// Tests: the open console window's process id, or -1.
pid_t diagnosticConsoleWindowForTest();

// Tests: ends the current key capture and closes the open console window (if any), waiting
// until the window is forgotten.
void closeDiagnosticConsoleForTest();

}  // namespace velkor
