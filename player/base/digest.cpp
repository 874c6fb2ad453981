/*
 * Hashes the bytes in one OpenSSL call and writes each digest byte high nibble first, so 0x0a
 * becomes "0a" and leading zeros are kept.
 */
#include "base/digest.h"

#include <openssl/evp.h>

namespace velkor {

std::string sha256Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

}  // namespace velkor
