// Identifiers that arrive from outside and reach file names, URLs or maps.
#pragma once

#include <string_view>

namespace velkor {

// 1 to 64 characters from A-Z, a-z, 0-9, "-" and "_".
bool validID(std::string_view id);

}  // namespace velkor
