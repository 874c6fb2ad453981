// Small text helpers shared by the layers: trimming what a person or a tool printed, and
// counting characters the way a person counts them.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkor {

// ASCII white space (space, tab, line ends, vertical tab, form feed) removed at both ends.
std::string_view trimSpace(std::string_view text);

// Characters (Unicode code points of UTF-8 text): the unit names are limited in.
size_t characterCount(std::string_view text);

}  // namespace velkor
