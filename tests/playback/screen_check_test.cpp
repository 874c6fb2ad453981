// The screen comparison: pairs of mpv's frame and the screen, drawn at full size from one
// picture function and reduced the way the reading reduces them (area average to 32 x 18).
#include "playback/screen_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace velkor {
namespace {

// A grey level for a point of the screen, u and v from 0 to 1.
using picture = std::function<double(double u, double v)>;

// The picture drawn at w x h pixels, then area-averaged down to a thumbnail.
greyThumb thumbOf(const picture& pic, int w, int h) {
    std::vector<double> sum(size_t(kThumbWidth) * kThumbHeight, 0), count(sum.size(), 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double g = std::clamp(pic((x + 0.5) / w, (y + 0.5) / h), 0.0, 255.0);
            size_t c = size_t(y * kThumbHeight / h) * kThumbWidth + size_t(x * kThumbWidth / w);
            sum[c] += g;
            count[c] += 1;
        }
    greyThumb t{kThumbWidth, kThumbHeight, {}};
    for (size_t i = 0; i < sum.size(); i++) t.pixels.push_back(uint8_t(std::lround(sum[i] / count[i])));
    return t;
}

// Content with detail at several scales: waves, a bright block, a dark disc.
double scene(double u, double v) {
    double g = 120 + 60 * std::sin(u * 9) * std::cos(v * 7) + 30 * std::sin(u * 31 + v * 5);
    if (u > 0.6 && u < 0.8 && v > 0.2 && v < 0.5) g = 235;
    if ((u - 0.3) * (u - 0.3) + (v - 0.65) * (v - 0.65) < 0.02) g = 20;
    return g;
}

// The scene placed between black bars, as a 4:3 picture sits on a 16:9 screen.
double pillarboxed(double u, double v) { return (u < 0.125 || u > 0.875) ? 0 : scene((u - 0.125) / 0.75, v); }

// The scene at a tenth of its brightness: a dark shot.
double dark(double u, double v) { return scene(u, v) / 10; }

// White identify text on a dark box in the top left corner: strokes two pixels in eight.
picture withText(picture under) {
    return [under](double u, double v) {
        if (u > 0.02 && u < 0.3 && v > 0.03 && v < 0.1) return std::fmod(u * 400, 8) < 2 ? 250.0 : 10.0;
        return under(u, v);
    };
}

// An opaque window of the given colour over the part of the screen from (u0, v0) to (u1, v1).
picture covered(picture under, double u0, double v0, double u1, double v1, double colour) {
    return [=](double u, double v) { return (u >= u0 && u < u1 && v >= v0 && v < v1) ? colour : under(u, v); };
}

picture shifted(picture under, double du) {
    return [=](double u, double v) { return under(std::clamp(u - du, 0.0, 1.0), v); };
}

picture flat(double g) {
    return [g](double, double) { return g; };
}

TEST(CompareScreen, AgreesWhenTheScreenShowsTheFrameAndNotOtherwise) {
    struct Case {
        const char* name;
        picture frame;
        int fw, fh;  // mpv's rendering of its window
        picture screen;
        int sw, sh;  // the X grab
        bool agree;
    } cases[] = {
        {"same", scene, 640, 360, scene, 640, 360, true},
        {"scaled: a 1080p window against a 720p grab", scene, 1920, 1080, scene, 1280, 720, true},
        {"letterboxed by the output's fit", pillarboxed, 1280, 720, pillarboxed, 1920, 1080, true},
        {"identify text on the screen only", scene, 1280, 720, withText(scene), 1280, 720, true},
        {"identify text in both", withText(scene), 1280, 720, withText(scene), 1280, 720, true},
        {"shifted by a few pixels", scene, 1280, 720, shifted(scene, 0.004), 1280, 720, true},
        {"a black picture", flat(0), 1280, 720, flat(0), 1280, 720, true},
        {"a dark scene", dark, 1280, 720, dark, 1920, 1080, true},
        {"a fade between the two readings", scene, 1280, 720, [](double u, double v) { return scene(u, v) - 20; }, 1280, 720,
         true},
        {"dark scene against a screen gone black", dark, 1280, 720, flat(0), 1280, 720, true},
        {"covered by a window over the middle", scene, 1280, 720, covered(scene, 0.3, 0.3, 0.7, 0.7, 255), 1280, 720, false},
        {"covered by a dialog a quarter of the screen wide", scene, 1920, 1080, covered(scene, 0.35, 0.35, 0.6, 0.65, 210),
         1920, 1080, false},
        {"a black picture under a grey window", flat(0), 1280, 720, covered(flat(0), 0.1, 0.1, 0.6, 0.8, 190), 1280, 720, false},
        {"a picture not presented: the screen stays black", scene, 1280, 720, flat(0), 1280, 720, false},
        {"bars where the frame has none", scene, 1280, 720, pillarboxed, 1280, 720, false},
        {"shifted by a quarter of the screen", scene, 1280, 720, shifted(scene, 0.25), 1280, 720, false},
    };
    for (const auto& c : cases) {
        auto v = compareScreen(thumbOf(c.frame, c.fw, c.fh), thumbOf(c.screen, c.sw, c.sh));
        EXPECT_EQ(v.agree, c.agree) << c.name << " (differing " << v.differing << ")";
    }
}

TEST(CompareScreen, ThumbnailsOfAnotherSizeCannotBeJudged) {
    greyThumb small{2, 2, {0, 0, 0, 0}};
    auto v = compareScreen(small, thumbOf(flat(255), 64, 36));
    EXPECT_TRUE(v.agree);
    EXPECT_EQ(v.differing, 0);
    EXPECT_TRUE(compareScreen(greyThumb{}, greyThumb{}).agree);
}

TEST(GrabbableDisplay, OnlyPlainDisplayNamesGoToTheGrab) {
    struct Case {
        const char* in;
        std::string want;
    } cases[] = {
        {":0", ":0"},
        {":1.0", ":1.0"},
        {"localhost:10.0", "localhost:10.0"},
        {"/tmp/launch-x/org.xquartz:0", "/tmp/launch-x/org.xquartz:0"},
        {nullptr, ""},
        {"", ""},
        {":", ""},
        {"0", ""},
        {":0+100,100", ""},
        {":0 -i /etc/passwd", ""},
        {"a:b:0", ""},
        {":x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(grabbableDisplay(c.in), c.want) << (c.in ? c.in : "(unset)");
}

}  // namespace
}  // namespace velkor
