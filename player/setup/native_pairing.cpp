/*
 * Pairs the player by opening an attempt at the backend, or taking up a saved one, publishing its
 * code in one file and polling until approval or expiry. The secret lives in a second file, so
 * that a restarted run can go on with the same code. After approval a repair first clears the old
 * registration's entries from the recovery state; then the new credentials are saved and both
 * pairing files are removed.
 */
#include "setup/native_pairing.h"

#include <strings.h>
#include <unistd.h>

#include "base/context.h"
#include "base/file_store.h"
#include "base/ids.h"
#include "base/startup.h"
#include "base/text.h"
#include "content/backend.h"
#include "content/backend_client.h"
#include "content/config.h"
#include "setup/pairing.h"
#include "setup/setup_code.h"

namespace velkor {

namespace {

constexpr std::chrono::seconds kOpenTimeout{20};
constexpr std::chrono::seconds kPollTimeout{10};
constexpr size_t kNameLimit = 120;
constexpr size_t kCodeBytes = 5;

// The saved attempt, when it can be taken up again at `origin` now.
bool reusable(const PendingPair& saved, const std::string& origin, int64_t nowMs) {
    // A default PendingPair, used when no file was found, has ExpiresAt 0 and so fails the time
    // test. An attempt expiring at 60000 can be taken up at 59999 but not at 60000, the same limit
    // at which polling gives up.
    return saved.Backend == origin && nowMs < saved.ExpiresAt && validCredential(saved.Secret) && validID(saved.ID);
}

// Opens a new attempt at the backend and saves it, secret included, before anything is shown.
Result<PendingPair> openAttempt(const std::string& root, const std::string& origin, const std::string& name, const pairSetupOptions& o) {
    // The secret is made here and sent to the backend; the id, code and expiry stay blank until
    // the answer fills them in.
    PendingPair attempt{origin, "", "", randomID(), 0};
    json answer;
    const Config anonymous{origin, "", "", ""};
    ojson body = ObjectWriter().field("name", name).field("secret", attempt.Secret).done();
    if (auto st = request(Context::withTimeout(kOpenTimeout), "POST", "/api/pairing", body, anonymous, answer); !st)
        return fail(wrap("cannot reach velkor; check the network and retry", st.error()));
    ObjectReader r(answer);
    r.field("id", attempt.ID).field("code", attempt.Code).field("expiresAt", attempt.ExpiresAt);
    // The id goes into the poll's URL path, and the code is read off a screen.
    if (!r.status() || !validID(attempt.ID) || attempt.Code.size() != kCodeBytes || attempt.ExpiresAt <= o.clock())
        return fail("server returned an invalid pairing code");
    if (auto st = atomicJSON(pairingSecretPath(root), attempt); !st) return fail(st.error());
    return attempt;
}

// Polls until the attempt is approved (at once, then every interval) or expires.
Result<pairingPoll> awaitApproval(const std::string& root, const PendingPair& attempt, const pairSetupOptions& o) {
    // The attempt's secret takes the place of the token in this config, since the player has no
    // credentials of its own yet.
    const Config poller{attempt.Backend, attempt.Secret, "", ""};
    const std::string path = "/api/pairing/" + attempt.ID;
    while (true) {
        // Expiry is the loop's only way out besides approval; any other answered state just leads
        // to another poll. The test comes before the request, so a poll begun just before expiry
        // may still bring back an approval. The secret file stays, but reusable() turns it down on
        // the next run.
        if (o.clock() >= attempt.ExpiresAt) {
            (void)::unlink(pairingCodePath(root).c_str());
            return fail("code expired; request a new code");
        }
        // Declared inside the loop so that each poll starts from a blank answer and nothing
        // carries over from an earlier one.
        pairingPoll answer;
        // A failed poll is not reported: the network may come back before the code expires.
        if (request(Context::withTimeout(kPollTimeout), "GET", path, std::nullopt, poller, answer) && answer.state == "approved")
            return answer;
        // A poll may take its full 10 seconds before this wait, so with the default 5-second
        // interval two polls can start about 15 seconds apart.
        o.sleep(o.pollInterval);
    }
}

// Drops what belonged to the old registration (its commands, incidents and maintenance time)
// and keeps everything about this machine's screens. Keys are matched as the state is read.
Status forgetRegistration(const std::string& root) {
    // With no state file this empty object is what gets written at the end.
    ojson state = ojson::object();
    auto text = readFile(statePath(root));
    if (!text && !isNotFound(text.error())) return fail(wrap("saved recovery state cannot be read", text.error()));
    if (text) {
        try {
            state = ojson::parse(*text);
        } catch (const std::exception& e) {
            return fail(wrap("saved recovery state cannot be read", Error{std::string("invalid JSON: ") + e.what()}));
        }
        if (!state.is_object()) return fail(wrap("saved recovery state cannot be read", Error{"not a JSON object"}));
    }
    for (auto it = state.begin(); it != state.end();) {
        const std::string& key = it.key();
        bool drop = strcasecmp(key.c_str(), "commands") == 0 || strcasecmp(key.c_str(), "incidents") == 0 ||
                    strcasecmp(key.c_str(), "maintenanceUntil") == 0;
        // erase returns the iterator after the removed entry, so the loop must not advance again
        // in that case; otherwise the following key would be skipped.
        it = drop ? state.erase(it) : std::next(it);
    }
    return atomicJSONValue(statePath(root), state);
}

}  // namespace

ojson toJSON(const PendingPair& p) {
    return ObjectWriter()
        .field("backend", p.Backend)
        .field("id", p.ID)
        .field("code", p.Code)
        .field("secret", p.Secret)
        .field("expiresAt", p.ExpiresAt)
        .done();
}

Status fromJSON(const json& j, PendingPair& p) {
    ObjectReader r(j);
    r.field("backend", p.Backend).field("id", p.ID).field("code", p.Code).field("secret", p.Secret).field("expiresAt", p.ExpiresAt);
    return r.status();
}

Status pairSetup(const std::string& root, const std::string& backend, const std::string& name, bool repair,
                 const pairSetupOptions& options) {
    Config saved;
    if (auto st = readJSON(configPath(root), saved); !st) {
        if (!isNotFound(st.error())) return fail("saved player settings cannot be read");
        saved = Config{};
    }
    if (!saved.token.empty() && !repair) return ok();

    std::string origin = !backend.empty() ? backend : !saved.backend.empty() ? saved.backend : std::string(kDefaultBackend);
    while (origin.ends_with('/')) origin.pop_back();
    if (auto st = validateBackend(origin); !st) return st;

    const std::string playerName = name.empty() ? hostName() : name;
    if (characterCount(playerName) > kNameLimit) return fail("player name must be at most 120 characters");

    PendingPair attempt;
    if (auto st = readJSON(pairingSecretPath(root), attempt); !st) {
        if (!isNotFound(st.error())) return fail("saved pairing attempt cannot be read");
        attempt = PendingPair{};
    }
    if (!reusable(attempt, origin, options.clock())) {
        auto opened = openAttempt(root, origin, playerName, options);
        if (!opened) return fail(opened.error());
        attempt = std::move(*opened);
    }

    // Written for a resumed attempt as well, since the file may have been removed or never written
    // by the run that opened it.
    ojson shown = ObjectWriter().field("backend", attempt.Backend).field("code", attempt.Code).field("expiresAt", attempt.ExpiresAt).done();
    if (auto st = atomicJSONValue(pairingCodePath(root), shown); !st) return st;

    auto approved = awaitApproval(root, attempt, options);
    if (!approved) return fail(approved.error());
    if (!validID(approved->deviceId) || !validCredential(approved->token)) return fail("server returned invalid player credentials");

    if (repair) {
        // Done before the config is replaced: if the state cannot be read or written, the old
        // credentials stay in place and the saved attempt can be taken up again until it expires.
        if (auto st = forgetRegistration(root); !st) return st;
    }
    // The pairing files go only after this write succeeds, so a failure here leaves the secret for
    // another run.
    if (auto st = atomicJSON(configPath(root), Config{origin, approved->token, approved->deviceId, playerName}); !st) return st;
    (void)::unlink(pairingCodePath(root).c_str());
    (void)::unlink(pairingSecretPath(root).c_str());
    return ok();
}

}  // namespace velkor
