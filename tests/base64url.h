// URL-safe Base64 without padding, for tests that write setup codes the way the dashboard does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor {

inline std::string base64URL(std::string_view bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out.push_back(digits[(bits >> held) & 63]);
        }
    }
    if (held > 0) out.push_back(digits[(bits << (6 - held)) & 63]);
    return out;
}

}  // namespace velkor
