/*
 * Assembles the layout page, its scripts and its fonts from the embedded files. The page and both
 * scripts are built in function-local statics on first use, which C++ initializes once even when
 * several threads arrive together; callers then share the same strings. If building throws, the
 * static stays uninitialized and the next call tries again.
 */
#include "layout/page.h"

#include <array>
#include <stdexcept>

#include "layout/embedded.h"

namespace velkor {

namespace {

// Every name asked for here is in the build's list, so a miss is a build fault.
std::string_view embedded(std::string_view name) {
    auto bytes = embeddedFile(name);
    if (!bytes) throw std::logic_error("layout page: " + std::string(name) + " is not embedded");
    return *bytes;
}

// Replaces the first occurrence only. A marker missing from the template throws, so no page goes
// out without its styles or performance script.
void replaceOnce(std::string& text, std::string_view from, std::string_view to) {
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("layout page: the template has no " + std::string(from));
    text.replace(at, from.size(), to);
}

}  // namespace

const std::string& layoutPage() {
    static const std::string page = [] {
        std::string text(embedded("page.html"));
        replaceOnce(text, "/* WIDGET_STYLES */", embedded("widgets.css"));
        replaceOnce(text, R"(<script src="runtime.js"></script>)",
                    R"(<script src="performance.js"></script><script src="runtime.js"></script>)");
        return text;
    }();
    return page;
}

const std::string& runtimeScript() {
    static const std::string script = [] {
        std::string text;
        // Empty before the first file. Later the newline ends a trailing line comment and the
        // semicolon an open statement, so one file cannot run into the next.
        std::string_view separator;
        for (const char* name : {"hls.light.min.js", "online.js", "qrcode.js", "widgets.js", "composition.js"}) {
            text += separator;
            text += embedded(name);
            separator = "\n;\n";
        }
        return text;
    }();
    return script;
}

const std::string& performanceScript() {
    static const std::string script(embedded("performance.js"));
    return script;
}

std::optional<std::string_view> fontResource(std::string_view path) {
    // Request paths are matched against this list first, because embedded throws for an unknown
    // name.
    static constexpr std::array<std::string_view, 4> fonts = {"font.woff2", "fonts/inter.woff2",
                                                              "fonts/noto-serif.woff2", "fonts/roboto-mono.woff2"};
    for (std::string_view name : fonts) {
        if (name == path) return embedded(name);
    }
    return std::nullopt;
}

}  // namespace velkor
