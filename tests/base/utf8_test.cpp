/*
 * Checks how text that is not well-formed UTF-8 is repaired, first with a table of byte sequences,
 * then where text leaves the program. Both JSON encoders and the log file must show U+FFFD in
 * place of a cut-off character and keep the text before it. A parse error's message only has to be
 * valid.
 */
#include "base/utf8.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_store.h"
#include "base/json_record.h"
#include "base/log.h"
#include "test_dir.h"

namespace velkor {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// A truncated but so far correct sequence is one part: E2 82 gives one U+FFFD. In E0 80 AF the 80
// may not follow E0, so no two bytes belong together and each gets its own, three in all.
TEST(ValidUTF8, ReplacesEachMaximalIllFormedPartOnce) {
    struct Case {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"ascii", "plain text", "plain text"},
        {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xBA", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xBA"},
        {"cut after the first of two", "caf\xC3", "caf" + kFFFD},
        {"cut after two of three", "x\xE2\x82", "x" + kFFFD},
        {"cut after three of four, then text", "\xF0\x9F\x93!", kFFFD + "!"},
        {"lone continuation bytes", "a\x80\xBF" "b", "a" + kFFFD + kFFFD + "b"},
        {"never a lead byte", "\xFF\xFE\xC0\xC1\xF5", kFFFD + kFFFD + kFFFD + kFFFD + kFFFD},
        {"overlong three-byte form", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
        {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        {"past U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        {"lead byte followed by ascii", "\xE2(x", kFFFD + "(x"},
        {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(validUTF8(k.in), k.want) << k.name;
        // Ties the two functions together: input counts as valid exactly when the repair leaves it
        // unchanged.
        EXPECT_EQ(isValidUTF8(k.in), k.in == k.want) << k.name;
        EXPECT_TRUE(isValidUTF8(validUTF8(k.in))) << k.name;
    }
}

TEST(ValidUTF8, EncodersAndTheLogNeverPassABadByteOn) {
    // C3 opens a two-byte character, and the string ends before the second byte.
    const std::string bad = "exit status 1: caf\xC3";
    ojson o = ObjectWriter().field("message", bad).done();
    EXPECT_EQ(encodeCompact(o), "{\"message\":\"exit status 1: caf" + kFFFD + "\"}");
    json j = {{"message", bad}};
    EXPECT_EQ(encodeValue(j)["message"], "exit status 1: caf" + kFFFD) << "encoding a json value does not throw";

    auto parsed = parseJSON("{\"a\": \xFF}");
    ASSERT_FALSE(parsed);
    // The message might quote the offending FF byte, so it is checked as well.
    EXPECT_TRUE(isValidUTF8(parsed.error().text())) << parsed.error().text();

    TestDir t;
    ASSERT_TRUE(openLogFile(t.path + "/player.log"));
    logLine("error screen-1 " + bad);
    // Closed before reading back, so the check does not depend on when lines reach the file.
    closeLogFile();
    auto text = readFile(t.path + "/player.log");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->ends_with("error screen-1 exit status 1: caf" + kFFFD + "\n")) << *text;
}

}  // namespace
}  // namespace velkor
