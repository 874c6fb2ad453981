// The kill harness's own main: the scenarios' summary lines come after the last test.
#include <gtest/gtest.h>

#include "crash_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new velkor::crash::SummaryPrinter);
    return RUN_ALL_TESTS();
}
