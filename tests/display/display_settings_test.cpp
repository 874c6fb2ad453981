/*
 * Pins down which display settings are valid and how they travel through JSON. The validity table
 * walks the limits of each kind from both sides. The encoding table compares exact text and then
 * reads that text back, so writer and reader are held to the same rules. The decoding table covers
 * what the writer would not produce itself: other letter cases, unknown keys, null and values of
 * the wrong type.
 */
#include "display/display_settings.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

// Filled by position: follow, kind, width, height, x, y, refresh. Follow stays unset, which is a
// different state from false.
DisplaySettings mode(int64_t w, int64_t h, double refresh) { return DisplaySettings{std::nullopt, "mode", w, h, 0, 0, refresh}; }

// The helper takes the position first while the struct holds the size first, hence the changed
// order.
DisplaySettings region(int64_t x, int64_t y, int64_t w, int64_t h) { return DisplaySettings{std::nullopt, "region", w, h, x, y, 0}; }

struct ValidityCase {
    const char* name;
    DisplaySettings settings;
    bool valid;
};

TEST(DisplaySettings, Validity) {
    // Adding a width of 8192 to this leaves the signed 64-bit range, so the far-edge check must
    // not rely on a plain x + width.
    const int64_t big = INT64_MAX;
    // Sizes run from 16 to 8192, refresh from 24 to 120, and a region's far edge may reach 16384:
    // 8192 + 8192 passes, 8193 + 8192 does not. An empty kind and "auto" ignore the numbers
    // altogether, and the kind is matched with its letter case.
    const ValidityCase cases[] = {
        {"empty kind with nonsense numbers", DisplaySettings{std::nullopt, "", -5, 99999, -1, -1, 1000}, true},
        {"auto with nonsense numbers", DisplaySettings{false, "auto", 1, 1, -7, big, -3}, true},
        {"other letter case of mode", DisplaySettings{std::nullopt, "Mode", 1920, 1080, 0, 0, 60}, false},
        {"other letter case of auto", DisplaySettings{std::nullopt, "AUTO", 0, 0, 0, 0, 0}, false},
        {"unknown kind", DisplaySettings{std::nullopt, "mirror", 1920, 1080, 0, 0, 60}, false},
        {"mode 1080p60", mode(1920, 1080, 60), true},
        {"mode refresh 23.9", mode(1920, 1080, 23.9), false},
        {"mode refresh 24", mode(1920, 1080, 24), true},
        {"mode refresh 120", mode(1920, 1080, 120), true},
        {"mode refresh 120.01", mode(1920, 1080, 120.01), false},
        {"mode refresh absent", mode(1920, 1080, 0), false},
        {"mode width 8200", mode(8200, 1080, 60), false},
        {"mode width 8192", mode(8192, 1080, 60), true},
        {"mode width 16", mode(16, 16, 60), true},
        {"mode width 15", mode(15, 1080, 60), false},
        {"mode height 15", mode(1920, 15, 60), false},
        {"mode height 8193", mode(1920, 8193, 60), false},
        {"mode ignores x and y", DisplaySettings{std::nullopt, "mode", 1920, 1080, -50, big, 60}, true},
        {"region full hd", region(0, 0, 1920, 1080), true},
        {"region x + width = 16384", region(16384 - 8192, 0, 8192, 1080), true},
        {"region x + width = 16385", region(16385 - 8192, 0, 8192, 1080), false},
        {"region y + height = 16384", region(0, 16384 - 8000, 1920, 8000), true},
        {"region y + height = 16385", region(0, 16385 - 8000, 1920, 8000), false},
        {"region negative x", region(-1, 0, 1920, 1080), false},
        {"region negative y", region(0, -1, 1920, 1080), false},
        {"region width 15", region(0, 0, 15, 1080), false},
        {"region height 8193", region(0, 0, 1920, 8193), false},
        {"region ignores refresh", DisplaySettings{std::nullopt, "region", 1920, 1080, 0, 0, 5}, true},
        {"region x near the 64-bit limit", region(big, 0, 8192, 1080), false},
        {"region y near the 64-bit limit", region(0, big - 100, 1920, 8192), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validDisplaySettings(c.settings), c.valid) << c.name;
    }
}

struct EncodeCase {
    const char* name;
    DisplaySettings settings;
    // Compared as exact text, so the order of keys counts too. The kind is written even when
    // empty, while zero numbers and an unset follow are left out.
    const char* json;
};

TEST(DisplaySettings, EncodesInOrderLeavingOutEmptyKeys) {
    const EncodeCase cases[] = {
        {"all empty", DisplaySettings{}, R"({"kind":""})"},
        {"follow false is written", DisplaySettings{false, "auto", 0, 0, 0, 0, 0}, R"({"follow":false,"kind":"auto"})"},
        {"follow true is written", DisplaySettings{true, "", 0, 0, 0, 0, 0}, R"({"follow":true,"kind":""})"},
        {"mode", mode(1920, 1080, 59.94), R"({"kind":"mode","width":1920,"height":1080,"refresh":59.94})"},
        {"integral refresh", mode(1280, 720, 60), R"({"kind":"mode","width":1280,"height":720,"refresh":60})"},
        {"region", region(10, 20, 800, 600), R"({"kind":"region","width":800,"height":600,"x":10,"y":20})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeCompact(toJSON(c.settings)), c.json) << c.name;
        auto parsed = parseJSON(c.json);
        ASSERT_TRUE(parsed) << c.name;
        // Starts from defaults, because a key left out of the text has to come back as zero or
        // unset for the comparison below to hold.
        DisplaySettings back;
        ASSERT_TRUE(fromJSON(*parsed, back)) << c.name;
        EXPECT_EQ(back, c.settings) << c.name;
    }
}

TEST(DisplaySettings, Decoding) {
    struct Case {
        const char* name;
        const char* json;
        // The text of each row is well-formed JSON, so a refusal has to come from fromJSON and the
        // type of a value.
        bool decodes;
        DisplaySettings want;
    };
    const Case cases[] = {
        {"keys in any letter case", R"({"KIND":"mode","Width":1920,"HEIGHT":1080,"Refresh":60,"FOLLOW":false})", true,
         DisplaySettings{false, "mode", 1920, 1080, 0, 0, 60}},
        {"unknown keys ignored", R"({"kind":"auto","scale":2})", true, DisplaySettings{std::nullopt, "auto", 0, 0, 0, 0, 0}},
        {"null leaves absent", R"({"follow":null,"kind":"auto"})", true, DisplaySettings{std::nullopt, "auto", 0, 0, 0, 0, 0}},
        {"width as text", R"({"kind":"mode","width":"1920"})", false, {}},
        {"width with a fraction", R"({"kind":"mode","width":1920.5})", false, {}},
        {"follow as number", R"({"follow":1})", false, {}},
        {"kind as number", R"({"kind":1})", false, {}},
    };
    for (const auto& c : cases) {
        auto parsed = parseJSON(c.json);
        ASSERT_TRUE(parsed) << c.name;
        DisplaySettings got;
        auto st = fromJSON(*parsed, got);
        EXPECT_EQ(bool(st), c.decodes) << c.name;
        // Refused rows carry an empty want that says nothing about the target, so only decoded
        // rows are compared.
        if (c.decodes && st) {
            EXPECT_EQ(got, c.want) << c.name;
        }
    }
}

}  // namespace
}  // namespace velkor
