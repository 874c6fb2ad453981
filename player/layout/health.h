// The health reports the layout page posts to its server, by which the player judges whether
// the browser still works.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkor {

// The page's last health report.
struct layoutHealth {
    bool ready = false;
    bool visible = false;
    std::vector<std::string> errors;
};

// Longest report body taken; a longer one is refused unread.
inline constexpr size_t kHealthLimit = 16384;

// Reads the keys of a report (a JSON object, or null for no change) into `h`: "ready" and
// "visible" booleans, "errors" an array of strings (null clears it). Absent keys leave what
// was there; on an error `h` may hold some of the keys read before it.
Status decodeHealth(std::string_view body, layoutHealth& h);

}  // namespace velkor
