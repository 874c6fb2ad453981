#include "setup/setup_code.h"

#include "base/json_record.h"
#include "base/text.h"
#include "content/backend.h"

namespace velkor {

namespace {

constexpr std::string_view kIncomplete = "paste the complete setup code from Players → Add player";
constexpr std::string_view kInvalid = "invalid setup code";

// The value of a URL-safe Base64 digit, or -1.
int digitValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

bool validCredential(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<std::string> decodeBase64URL(std::string_view text) {
    // One digit alone cannot carry a whole byte: such a length means the text was cut.
    if (text.size() % 4 == 1) return fail("base64: truncated input");
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        int v = digitValue(c);
        if (v < 0) return fail("base64: illegal character");
        bits = (bits << 6) | uint32_t(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(char((bits >> held) & 0xff));
        }
    }
    return out;
}

Result<setupCode> decodeSetupCode(std::string_view text) {
    text = trimSpace(text);
    if (text.size() > kSetupCodeLimit || !text.starts_with(kSetupCodePrefix)) return fail(std::string(kIncomplete));
    auto bytes = decodeBase64URL(text.substr(kSetupCodePrefix.size()));
    if (!bytes) return fail(std::string(kInvalid));
    // JSON never holds a raw NUL, and the parser would take one as the end of the text.
    if (bytes->find('\0') != std::string::npos) return fail(std::string(kInvalid));
    auto parsed = parseJSON(*bytes);
    if (!parsed || !parsed->is_object()) return fail(std::string(kInvalid));
    setupCode code;
    ObjectReader r(*parsed);
    r.field("backend", code.backend).field("token", code.token);
    if (!r.status() || !validateBackend(code.backend) || !validCredential(code.token)) return fail(std::string(kInvalid));
    while (code.backend.ends_with('/')) code.backend.pop_back();
    return code;
}

}  // namespace velkor
