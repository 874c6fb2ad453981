// Text that leaves the player (check-ins, command results, incidents, the log) must be valid
// UTF-8: a JSON encoder or reader refuses a whole document for one bad byte in it.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// `text` with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed part
// (the replacement Unicode recommends, and the one browsers make). Valid text comes back as is.
std::string validUTF8(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view text);

}  // namespace velkor
