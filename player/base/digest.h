// SHA-256 of a piece of memory, for ids, names and integrity records.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace velkor
