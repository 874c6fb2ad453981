/*
 * Checks that the page, scripts and fonts built into the program match the files in the source
 * tree. Each test reads the originals from disk, repeats the expected assembly and compares the
 * bytes with what the page functions return. The tests therefore need the source tree, including
 * the installed node modules, at run time.
 */
#include "layout/page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace velkor {
namespace {

// The bytes of a file of the source tree, as the build embedded them.
std::string sourceFile(const std::string& relative) {
    // Binary mode keeps the bytes as stored, which the fonts need. A file that cannot be opened
    // records a failure and yields an empty string, so callers carry on.
    std::ifstream in(std::string(VELKOR_SOURCE_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in) << relative;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

size_t occurrences(std::string_view text, std::string_view what) {
    size_t n = 0;
    // Steps one character past each match, so overlapping matches count too. An empty search text
    // would match at every position; callers pass fixed, non-empty ones.
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(RuntimeScript, JoinsTheFivePiecesInOrder) {
    const char* pieces[] = {"node_modules/hls.js/dist/hls.light.min.js", "player/web/online.js",
                            "node_modules/qrcode-generator/dist/qrcode.js", "player/web/widgets.js",
                            "player/web/composition.js"};
    std::string_view script = runtimeScript();
    // Offset of the first byte not yet accounted for. Ending at the script's size proves that
    // nothing stands between or after the pieces except the separators.
    size_t at = 0;
    for (size_t i = 0; i < std::size(pieces); ++i) {
        if (i > 0) {
            // The newline ends a trailing line comment and the semicolon ends an unfinished
            // statement, so one piece cannot run into the next.
            ASSERT_EQ(script.substr(at, 3), "\n;\n") << "before " << pieces[i];
            at += 3;
        }
        std::string piece = sourceFile(pieces[i]);
        ASSERT_FALSE(piece.empty()) << pieces[i];
        ASSERT_TRUE(script.substr(at, piece.size()) == piece) << pieces[i] << " is not at offset " << at;
        at += piece.size();
    }
    EXPECT_EQ(at, script.size()) << "bytes after the composition runtime";
    // Equal addresses mean both calls return a reference to the same object.
    EXPECT_EQ(&runtimeScript(), &runtimeScript()) << "assembled once";
}

TEST(LayoutPage, TemplateWithWidgetStylesAndThePerformanceScriptFirst) {
    const std::string placeholder = "/* WIDGET_STYLES */";
    const std::string runtime = R"(<script src="runtime.js"></script>)";
    const std::string scripts = R"(<script src="performance.js"></script><script src="runtime.js"></script>)";
    std::string page = sourceFile("player/web/page.html");
    // Exactly one occurrence each, because the replacements below change just the first match and
    // find() must not return npos.
    ASSERT_EQ(occurrences(page, placeholder), 1u);
    ASSERT_EQ(occurrences(page, runtime), 1u);
    std::string expected = page;
    expected.replace(expected.find(placeholder), placeholder.size(), sourceFile("player/web/widgets.css"));
    expected.replace(expected.find(runtime), runtime.size(), scripts);

    EXPECT_EQ(layoutPage(), expected);
    EXPECT_EQ(occurrences(layoutPage(), scripts), 1u);
    // Still one after the replacement, since the new text contains the original runtime tag.
    EXPECT_EQ(occurrences(layoutPage(), runtime), 1u);
    EXPECT_EQ(occurrences(layoutPage(), placeholder), 0u);
    EXPECT_EQ(performanceScript(), sourceFile("player/web/performance.js"));
}

TEST(FontResource, ServesTheFourFontsByRoute) {
    struct Case {
        const char* route;
        const char* file;
    };
    const Case cases[] = {
        {"font.woff2", "archivo"},
        {"fonts/inter.woff2", "inter"},
        {"fonts/noto-serif.woff2", "noto-serif"},
        {"fonts/roboto-mono.woff2", "roboto-mono"},
    };
    for (const Case& c : cases) {
        std::string file = sourceFile(std::string("node_modules/@fontsource-variable/") + c.file + "/files/" + c.file +
                                      "-latin-wght-normal.woff2");
        auto font = fontResource(c.route);
        ASSERT_TRUE(font) << c.route;
        // "wOF2" is the signature that opens a WOFF2 file.
        EXPECT_TRUE(font->starts_with("wOF2")) << c.route;
        // Compares inside EXPECT_TRUE so that a mismatch prints the two sizes and not the binary
        // contents.
        EXPECT_TRUE(*font == file) << c.route << ": " << font->size() << " bytes, the file has " << file.size();
    }
}

TEST(FontResource, NothingForOtherNames) {
    // Mostly near misses of real routes: an extra slash, a different case, a parent step, or a
    // missing directory. Archivo is served as "font.woff2" and has no route under its own name,
    // and the page and scripts are not available through the font lookup.
    for (const char* route : {"", "fonts/", "fonts/archivo.woff2", "inter.woff2", "fonts/inter.woff2/", "/font.woff2",
                              "fonts/../font.woff2", "FONT.woff2", "page.html", "runtime.js", "performance.js"}) {
        EXPECT_FALSE(fontResource(route)) << '"' << route << '"';
    }
}

}  // namespace
}  // namespace velkor
