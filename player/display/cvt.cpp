/*
 * Computes a mode line in one pass: the refresh rate gives the line period, the line period gives
 * the blanking, and the totals then give the pixel clock. For 1920x1080 at 60 Hz the result is
 * 173.00 MHz, 1920 2048 2248 2576, 1080 1083 1088 1120.
 */
#include "display/cvt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace velkor {

namespace {

// Vertical sync width in lines: CVT encodes the aspect ratio in it.
int verticalSyncLines(int w, int h) {
    // The remainder test comes first so that the integer division is exact. 1920x1080 matches 16:9
    // and gives 5; a shape that fits none gives 10.
    if (h % 3 == 0 && w == h * 4 / 3) return 4;
    if (h % 9 == 0 && w == h * 16 / 9) return 5;
    if (h % 10 == 0 && w == h * 16 / 10) return 6;
    if (h % 4 == 0 && w == h * 5 / 4) return 7;
    if (h % 9 == 0 && w == h * 15 / 9) return 7;
    return 10;
}

}  // namespace

Result<cvtModeLine> cvtTiming(const DisplaySettings& s) {
    if (s.kind != "mode" || !validDisplaySettings(s)) return fail("invalid resolution");
    const int w = int(s.width);
    const int h = int(s.height);
    if (w % 8 != 0) return fail("custom HDMI timing requires a width divisible by 8; use a content area for this width");

    // The precision of each step is deliberate: monitors and other CVT tools expect exactly
    // these values, and single-precision rounding changes the last digits.
    constexpr double minVSyncBackPorchUs = 550;
    constexpr int verticalFrontPorch = 3;
    const int vsync = verticalSyncLines(w, h);
    // At 1080 lines and 60 Hz: (16666.67 - 550) / 1083, about 14.88 microseconds.
    const float linePeriod = float(1000000.0 / s.refresh - minVSyncBackPorchUs) / float(h + verticalFrontPorch);
    const int syncBackPorchLines = int(float(minVSyncBackPorchUs) / linePeriod) + 1;
    float duty = 30.0f - 300.0f * linePeriod / 1000.0f;
    if (duty < 20.0f) duty = 20.0f;
    // In the same example the duty is about 25.54 percent, giving 658, rounded down to 656.
    int hblank = int(float(w) * duty / (100.0f - duty));
    hblank -= hblank % 16;
    const int htotal = w + hblank;
    int hsync = htotal * 8 / 100;
    hsync -= hsync % 8;
    const int hsyncEnd = w + hblank / 2;
    const int hsyncStart = hsyncEnd - hsync;
    int64_t clockKHz = int64_t(double(htotal) * 1000.0 / double(linePeriod));
    clockKHz -= clockKHz % 250;

    const int vsyncStart = h + verticalFrontPorch;
    const int vsyncEnd = vsyncStart + vsync;
    // Leaves at least 6 lines after the sync pulse, even when the minimum time needs fewer.
    const int vtotal = vsyncStart + std::max(vsync + 6, syncBackPorchLines);

    char clock[32];
    std::snprintf(clock, sizeof clock, "%.2f", double(clockKHz) / 1000.0);
    auto n = [](int v) { return std::to_string(v); };
    return cvtModeLine{clock,           n(w),        n(hsyncStart), n(hsyncEnd), n(htotal), n(h),
                       n(vsyncStart), n(vsyncEnd), n(vtotal),     "-hsync",    "+vsync"};
}

}  // namespace velkor
