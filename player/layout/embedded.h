// Files built into the executable: the layout page's sources, the JavaScript libraries it uses
// and its fonts (the list is VELKOR_EMBEDDED in CMakeLists.txt).
#pragma once

#include <optional>
#include <string_view>

namespace velkor {

// The bytes of the embedded file of that name ("page.html", "hls.light.min.js",
// "fonts/inter.woff2", ...), or nothing for a name that is not embedded.
std::optional<std::string_view> embeddedFile(std::string_view name);

}  // namespace velkor
