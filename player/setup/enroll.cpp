/*
 * Turns a setup code read from a stream into saved player credentials. The code is decoded into a
 * backend and a token, and a secret tied to that pair is on disk before the backend is asked to
 * register the player. Credentials that pass the checks go to the config file, and the attempt
 * file is removed after that, so a run that fails earlier leaves the secret for a retry.
 */
#include "setup/enroll.h"

#include <unistd.h>

#include <chrono>

#include "base/context.h"
#include "base/digest.h"
#include "base/file_store.h"
#include "base/ids.h"
#include "base/startup.h"
#include "base/text.h"
#include "content/backend_client.h"
#include "content/config.h"
#include "setup/setup_code.h"

namespace velkor {

namespace {

constexpr std::chrono::seconds kEnrollTimeout{30};
constexpr size_t kNameLimit = 120;

struct enrollAnswer {
    std::string deviceId;
    std::string token;
    std::string name;
};

Status fromJSON(const json& j, enrollAnswer& a) {
    ObjectReader r(j);
    r.field("deviceId", a.deviceId).field("token", a.token).field("name", a.name);
    return r.status();
}

// One byte past the longest code, so an over-long paste is still seen as too long.
Result<std::string> readCode(std::istream& input) {
    std::string text(kSetupCodeLimit + 1, '\0');
    input.read(text.data(), std::streamsize(text.size()));
    // Input shorter than the buffer sets eofbit and failbit, which is the normal case here, so
    // only badbit counts as a failure. gcount then cuts the buffer to the bytes that arrived;
    // empty input gives an empty string and is left to the decoder.
    if (input.bad()) return fail("cannot read setup code");
    text.resize(size_t(input.gcount()));
    return text;
}

// The secret for this code: the saved one when the saved attempt is for the same code,
// otherwise a new one, saved before it is ever sent.
Result<std::string> attemptSecret(const std::string& root, const setupCode& code) {
    EnrollmentAttempt saved;
    if (auto st = readJSON(enrollmentPath(root), saved); !st) {
        // A missing file means there is no attempt yet. Any other failure stops here, because
        // going on would overwrite a secret the backend may already have received.
        if (!isNotFound(st.error())) return fail("saved setup attempt cannot be read");
        saved = EnrollmentAttempt{};
    }
    // Backend and token are hashed together, so the same token at another backend counts as a
    // different attempt and gets its own secret.
    const std::string hash = sha256Hex(code.backend + code.token);
    if (saved.codeHash == hash && validCredential(saved.secret)) return saved.secret;
    EnrollmentAttempt fresh{hash, randomID()};
    if (auto st = atomicJSON(enrollmentPath(root), fresh); !st) return fail(wrap("cannot save setup attempt", st.error()));
    return fresh.secret;
}

}  // namespace

ojson toJSON(const EnrollmentAttempt& a) { return ObjectWriter().field("codeHash", a.codeHash).field("secret", a.secret).done(); }

Status fromJSON(const json& j, EnrollmentAttempt& a) {
    ObjectReader r(j);
    r.field("codeHash", a.codeHash).field("secret", a.secret);
    return r.status();
}

Status enroll(const std::string& root, const std::string& name, std::istream& input) {
    auto text = readCode(input);
    if (!text) return fail(text.error());
    auto code = decodeSetupCode(*text);
    if (!code) return fail(code.error());

    Config existing;
    if (auto st = readJSON(configPath(root), existing); !st) {
        if (!isNotFound(st.error())) return fail("existing player settings cannot be read");
        existing = Config{};
    }
    // A second registration would orphan the first one on the dashboard.
    if (!existing.token.empty()) return fail("this player is already connected; manage it from the dashboard");

    const std::string playerName(trimSpace(name.empty() ? hostName() : name));
    // Checked after trimming, so a name of spaces fails, and so does a blank host name.
    if (playerName.empty() || characterCount(playerName) > kNameLimit) return fail("enter a player name of 1–120 characters");

    auto secret = attemptSecret(root, *code);
    if (!secret) return fail(secret.error());

    const Config target{code->backend, "", "", ""};
    ojson body = ObjectWriter().field("token", code->token).field("secret", *secret).field("name", playerName).done();
    enrollAnswer answer;
    if (auto st = request(Context::withTimeout(kEnrollTimeout), "POST", "/api/enroll", body, target, answer); !st) return st;
    if (!validID(answer.deviceId) || !validCredential(answer.token)) return fail("server returned invalid player credentials");

    const Config enrolled{code->backend, answer.token, answer.deviceId, answer.name};
    // The attempt file still exists if this write fails, so a rerun with the same code sends the
    // same secret.
    if (auto st = atomicJSON(configPath(root), enrolled); !st) return fail(wrap("cannot save player settings; retry the same code", st.error()));
    (void)::unlink(enrollmentPath(root).c_str());
    return ok();
}

}  // namespace velkor
