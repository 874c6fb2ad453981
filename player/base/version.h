// The player's release version, reported in check-ins, performance captures and --version.
#pragma once

namespace velkor {

inline constexpr const char* kVersion = "0.7.16";

}  // namespace velkor
