// The browser tests start the real Chromium, which reaches for the network on its own (name
// look-ups, probes). So before any test runs, the program moves itself into a network namespace
// with only loopback (scripts/loopback-netns), whoever started it: ctest or a person. Listing
// the tests starts no browser and stays where it is, so discovery at build time needs no
// namespace.
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

// True when loopback is the only network interface this process sees.
bool loopbackOnly() {
    struct if_nameindex* list = ::if_nameindex();
    if (!list) return false;
    bool only = true;
    for (auto* i = list; i->if_index != 0; ++i)
        if (std::string_view(i->if_name) != "lo") only = false;
    ::if_freenameindex(list);
    return only;
}

}  // namespace

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; i++)
        if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;

    if (!listing && !loopbackOnly()) {
        // Once only: a namespace that still shows other interfaces must not loop.
        if (::getenv("VELKOR_ENTERED_LOOPBACK_NETNS")) {
            ::fprintf(stderr, "browser tests: still more than loopback after scripts/loopback-netns\n");
            return 1;
        }
        ::setenv("VELKOR_ENTERED_LOOPBACK_NETNS", "1", 1);
        std::error_code ec;
        std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        std::string script = std::string(VELKOR_SOURCE_DIR) + "/scripts/loopback-netns";
        std::vector<char*> args{script.data(), const_cast<char*>("--"), self.data()};
        for (int i = 1; i < argc; i++) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(script.c_str(), args.data());
        ::perror(("browser tests: cannot run " + script).c_str());
        return 1;
    }

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
