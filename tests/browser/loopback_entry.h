// Moving a program that starts Chromium into a network namespace with only loopback (and the
// closed pair of scripts/loopback-netns --closed-link, which lets the browser count itself
// online), whoever started it: Chromium reaches for the network on its own (name look-ups,
// probes).
#pragma once

#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::browser {

// True when loopback and the closed pair are the only network interfaces this process sees.
inline bool loopbackOnly() {
    struct if_nameindex* list = ::if_nameindex();
    if (!list) return false;
    bool only = true;
    for (auto* i = list; i->if_index != 0; ++i) {
        std::string_view name(i->if_name);
        if (name != "lo" && name != "velkor-a" && name != "velkor-b") only = false;
    }
    ::if_freenameindex(list);
    return only;
}

// Returns when the program already sees only loopback. Otherwise executes it again, with the
// same arguments, through scripts/loopback-netns, and returns only when that fails (after
// saying why on standard error, prefixed by `who`).
inline void enterLoopbackNetns(int argc, char** argv, const char* who) {
    if (loopbackOnly()) return;
    // Once only: a namespace that still shows other interfaces must not loop.
    if (::getenv("VELKOR_ENTERED_LOOPBACK_NETNS")) {
        ::fprintf(stderr, "%s: still more than loopback after scripts/loopback-netns\n", who);
        return;
    }
    ::setenv("VELKOR_ENTERED_LOOPBACK_NETNS", "1", 1);
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    std::string script = std::string(VELKOR_SOURCE_DIR) + "/scripts/loopback-netns";
    std::vector<char*> args{script.data(), const_cast<char*>("--closed-link"), const_cast<char*>("--"), self.data()};
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(script.c_str(), args.data());
    ::fprintf(stderr, "%s: cannot run %s\n", who, script.c_str());
}

}  // namespace velkor::browser
