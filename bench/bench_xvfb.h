// An X server of its own for a bench, and a wait with a limit.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"

namespace velkor::bench {

// Polls a condition up to a time limit, and starts an X server whose display name, such as ":3",
// is parsed from the child's output within 15 seconds.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A last check counts a condition that came true during the final sleep.
    return cond();
}

// Xvfb on a display number it picks itself (reported through -displayfd).
inline std::optional<std::string> startXvfb(ChildProcess& out) {
    auto child = startProcess({.path = "/usr/bin/Xvfb",
                               .args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "+extension", "RANDR", "-nolisten", "tcp"}},
                              true);
    if (!child) return std::nullopt;
    // Set before the display is known, so after a later nullopt the caller still holds the started
    // child.
    out = *child;
    std::string text;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{child->outputFd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(child->outputFd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
        // Parses finished lines only: if "12\n" arrives as "1" then "2\n", the first pass finds no
        // newline, npos + 1 wraps to 0, and ":1" is not returned.
        std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return ":" + line;
    }
    return std::nullopt;
}

}  // namespace velkor::bench
