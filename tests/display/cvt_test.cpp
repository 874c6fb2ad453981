/*
 * Checks cvtTiming from a requested size and refresh to the finished mode line. The mode helper
 * builds each request, and joined flattens the returned tokens so that a whole line compares as
 * one string. One table holds accepted sizes at 60 Hz, the other holds refusals with their exact
 * wording.
 */
#include "display/cvt.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

DisplaySettings mode(int64_t w, int64_t h, double refresh) {
    DisplaySettings s;
    s.kind = "mode";
    s.width = w;
    s.height = h;
    s.refresh = refresh;
    return s;
}

std::string joined(const cvtModeLine& line) {
    std::string out;
    for (const auto& v : line) out += (out.empty() ? "" : " ") + v;
    return out;
}

TEST(CvtTiming, StandardModes) {
    struct Case {
        int64_t w, h;
        // Pixel clock in MHz, four horizontal values, four vertical values, then the sync signs.
        // 173.00 MHz over 2576 x 1120 gives about 59.96 Hz, so the requested 60 is met only
        // nearly.
        std::string want;
    } cases[] = {
        {1920, 1080, "173.00 1920 2048 2248 2576 1080 1083 1088 1120 -hsync +vsync"},
        {1280, 720, "74.50 1280 1344 1472 1664 720 723 728 748 -hsync +vsync"},
        {1024, 768, "63.50 1024 1072 1176 1328 768 771 775 798 -hsync +vsync"},
        {1360, 768, "84.75 1360 1432 1568 1776 768 771 781 798 -hsync +vsync"},
        {1920, 1200, "193.25 1920 2056 2256 2592 1200 1203 1209 1245 -hsync +vsync"},
    };
    for (const auto& c : cases) {
        auto got = cvtTiming(mode(c.w, c.h, 60));
        ASSERT_TRUE(got) << c.w << "x" << c.h << ": " << got.error().text();
        EXPECT_EQ(joined(*got), c.want) << c.w << "x" << c.h;
    }
}

TEST(CvtTiming, Refusals) {
    struct Case {
        DisplaySettings s;
        // 1366 leaves 6 after division by 8; 8200 divides evenly, so only its size is refused.
        std::string want;
    } cases[] = {
        {mode(1366, 768, 60), "custom HDMI timing requires a width divisible by 8; use a content area for this width"},
        {mode(1920, 1080, 23.9), "invalid resolution"},
        {mode(8200, 1080, 60), "invalid resolution"},
        {[] {
             auto s = mode(1920, 1080, 60);
             s.kind = "region";
             return s;
         }(),
         "invalid resolution"},
    };
    for (const auto& c : cases) {
        auto got = cvtTiming(c.s);
        ASSERT_FALSE(got) << c.s.width << "x" << c.s.height;
        EXPECT_EQ(got.error().text(), c.want);
    }
}

}  // namespace
}  // namespace velkor
