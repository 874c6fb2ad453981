// libFuzzer target for the setup-code decoder, which reads whatever a person pastes. Each input
// is tried three ways: as the pasted text itself, as the JSON inside a well-formed code, and as
// a backend and a token (split at the first line end) in a well-formed record, so the search
// reaches the origin and token checks instead of stopping at Base64 or JSON every time.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/utf8.h"
#include "content/backend.h"
#include "base/text.h"
#include "setup/setup_code.h"
// The tests' writer of setup-code text (URL-safe Base64 without padding).
#include "../tests/base64url.h"

using namespace velkor;

namespace {

// What every accepted code must give: an https origin that passes validateBackend and has no
// trailing "/", and a token of the credential form.
void check(std::string_view text) {
    auto code = decodeSetupCode(text);
    if (!code) {
        const std::string& e = code.error().text();
        if (e != "invalid setup code" && e != "paste the complete setup code from Players → Add player") std::abort();
        return;
    }
    std::string_view trimmed = trimSpace(text);
    if (trimmed.size() > kSetupCodeLimit || !trimmed.starts_with(kSetupCodePrefix)) std::abort();
    if (code->backend.size() < 9 || strncasecmp(code->backend.c_str(), "https://", 8) != 0) std::abort();
    if (code->backend.ends_with('/') || !validateBackend(code->backend)) std::abort();
    if (code->token.size() != 64 || !validCredential(code->token)) std::abort();
    // The same code with other white space around it means the same thing.
    auto again = decodeSetupCode("\n " + std::string(trimmed) + "\t\r\n");
    if (!again || again->backend != code->backend || again->token != code->token) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text);

    // Base64 of the input decodes back to the input.
    std::string digits = base64URL(text);
    auto bytes = decodeBase64URL(digits);
    if (!bytes || *bytes != text) std::abort();
    check(std::string(kSetupCodePrefix) + digits);

    auto split = text.find('\n');
    if (split == std::string_view::npos) return 0;
    std::string backend(text.substr(0, split)), token(text.substr(split + 1));
    ojson record = ObjectWriter().field("backend", backend).field("token", token).done();
    std::string code = std::string(kSetupCodePrefix) + base64URL(encodeCompact(record));
    check(code);
    // An accepted record comes back as it went in, less the origin's trailing slashes (text that
    // is not UTF-8 was changed by the encoder already).
    if (auto decoded = decodeSetupCode(code); decoded && isValidUTF8(backend)) {
        while (backend.ends_with('/')) backend.pop_back();
        if (decoded->backend != backend || decoded->token != token) std::abort();
    }
    return 0;
}
