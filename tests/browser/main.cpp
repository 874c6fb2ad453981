// The browser tests start the real Chromium, which reaches for the network on its own (name
// look-ups, probes). So before any test runs, the program moves itself into a network namespace
// with only loopback (scripts/loopback-netns), whoever started it: ctest or a person. Listing
// the tests starts no browser and stays where it is, so discovery at build time needs no
// namespace.
#include <gtest/gtest.h>

#include <string_view>

#include "browser/loopback_entry.h"
#include "no_system_bus.h"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; i++)
        if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;

    if (!listing) {
        velkor::browser::enterLoopbackNetns(argc, argv, "browser tests");
        if (!velkor::browser::loopbackOnly()) return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
