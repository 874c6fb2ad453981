// The one-use setup code the dashboard hands out: "velkor1." and the URL-safe Base64 (no "=")
// of {"backend": origin, "token": enrollment token}. Also the form every credential the backend
// issues must have.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor {

inline constexpr std::string_view kSetupCodePrefix = "velkor1.";
inline constexpr size_t kSetupCodeLimit = 4096;  // characters, after trimming

// What a setup code carries.
struct setupCode {
    std::string backend;  // https origin, no trailing "/"
    std::string token;    // passes validCredential
};

// True exactly for 64 hexadecimal digits with no uppercase letter (32 bytes).
bool validCredential(std::string_view text);

// Decodes a code as typed or pasted (white space around it is ignored). Errors:
//   "paste the complete setup code from Players → Add player"  too long or no prefix
//   "invalid setup code"  bad Base64, not the JSON object, or a backend or token that fails
//                         validateBackend or validCredential
Result<setupCode> decodeSetupCode(std::string_view text);

// URL-safe Base64 without padding, as the code uses it; fails on any other character,
// a stray "=" or a length that leaves a lone final digit.
Result<std::string> decodeBase64URL(std::string_view text);

}  // namespace velkor
