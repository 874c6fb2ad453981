// The layout page and its scripts and fonts, as the layout server serves them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor {

// The page served at the access prefix: the template with the widget style sheet in place of
// its "/* WIDGET_STYLES */" comment and the performance script loaded before runtime.js.
const std::string& layoutPage();

// runtime.js: hls.js (light build), the online sources module, qrcode-generator, the widgets
// module and the composition runtime, in this order, joined by "\n;\n".
const std::string& runtimeScript();

// performance.js as embedded.
const std::string& performanceScript();

// A font by its route path: "font.woff2" (Archivo), "fonts/inter.woff2", "fonts/noto-serif.woff2",
// "fonts/roboto-mono.woff2"; nothing for any other name.
std::optional<std::string_view> fontResource(std::string_view path);

}  // namespace velkor
