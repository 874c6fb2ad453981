/*
 * Checks how a setup code is decoded and how enrolling with it changes a player's data directory.
 * The decoding tests call the parser directly, while the fixture tests feed a code through a
 * stream into `enroll` against a local HTTP backend whose reply each test can alter. They then
 * compare three things: the returned error text, the requests the backend recorded, and the two
 * files `config.json` and `enrollment.json`. The second file carries an attempt's secret from a
 * failed run to the next one, and it is gone once the credentials are saved.
 */
#include "setup/enroll.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/file_store.h"
#include "base/startup.h"
#include "content/config.h"
#include "setup/setup_code.h"
#include "test_backend.h"
#include "test_dir.h"
#include "base64url.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Differs from kToken so that a test can tell the token the backend answers with from the one
// inside the setup code.
const std::string kIssued = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// The two messages split the failures: this one is for text that is empty, lacks the exact prefix
// or is too long, and kInvalid is for text that passes those checks but has unusable contents.
const std::string kIncomplete = "paste the complete setup code from Players → Add player";
const std::string kInvalid = "invalid setup code";

// Takes the payload as raw bytes, so tests can also encode text that is not JSON. A string literal
// must be wrapped in std::string, since it would convert equally well to json and make the call
// ambiguous.
std::string codeFor(const std::string& payload) { return "velkor1." + base64URL(payload); }
std::string codeFor(const json& payload) { return codeFor(payload.dump()); }

// Lengths 0 to 39 cover the empty string and all three remainders modulo 3, which decide how many
// digits the last group has.
TEST(SetupCode, Base64RoundTripsEveryLength) {
    std::string bytes;
    for (int i = 0; i < 40; i++) {
        auto back = decodeBase64URL(base64URL(bytes));
        ASSERT_TRUE(back) << i;
        EXPECT_EQ(*back, bytes);
        // The values wrap around as bytes: 200, 237, then 274 becomes 18. Bytes above 127 are
        // therefore included, where a signed char could spoil the shifts.
        bytes.push_back(char(i * 37 + 200));
    }
}

TEST(SetupCode, AcceptedCodesGiveTheOriginWithoutTrailingSlashAndTheToken) {
    struct Case {
        const char* name;
        std::string text;
        std::string backend;
    };
    const std::string plain = codeFor(json{{"backend", "https://signs.example:8443"}, {"token", kToken}});
    const Case cases[] = {
        {"plain", plain, "https://signs.example:8443"},
        {"blank lines and spaces around it", "\n\n  " + plain + " \t\r\n\n", "https://signs.example:8443"},
        {"trailing slash and other key case", codeFor(json{{"Backend", "HTTPS://signs.example/"}, {"TOKEN", kToken}, {"x", 1}}),
         "HTTPS://signs.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto code = decodeSetupCode(c.text);
        ASSERT_TRUE(code) << code.error().text();
        EXPECT_EQ(code->backend, c.backend);
        EXPECT_EQ(code->token, kToken);
    }
}

TEST(SetupCode, LengthLimitCountsTheTrimmedCode) {
    // 3066 bytes of JSON are 4088 Base64 digits: with the prefix, exactly 4096 characters.
    json payload{{"backend", "https://signs.example"}, {"token", kToken}, {"pad", ""}};
    // The empty pad is already in the payload when its size is taken, so its key and quotes are
    // counted and only the missing bytes are added.
    payload["pad"] = std::string(3066 - payload.dump().size(), 'p');
    const std::string longest = codeFor(payload);
    ASSERT_EQ(longest.size(), 4096u);
    // With the spaces and the newline the input is 4099 characters, so a limit applied before
    // trimming would refuse it.
    EXPECT_TRUE(decodeSetupCode("  " + longest + "\n"));
    // At 4097 characters the extra digit also breaks the Base64, so getting kIncomplete shows that
    // the length is checked before decoding.
    auto over = decodeSetupCode(longest + "A");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), kIncomplete);
}

TEST(SetupCode, CredentialForm) {
    EXPECT_TRUE(validCredential(kToken));
    // The last three values still have 64 characters, so they fail for a character outside 0-9 and
    // a-f and not for their length.
    for (const std::string& bad : {std::string(), kToken.substr(1), kToken + "0", "0123456789ABCDEF" + kToken.substr(16),
                                   "g" + kToken.substr(1), " " + kToken.substr(1)})
        EXPECT_FALSE(validCredential(bad)) << bad;
}

// Members are initialized in the order they are declared: `root` needs `dir`, and `code` needs the
// origin of the running `backend`, so these must not be reordered.
struct EnrollTest : ::testing::Test {
    TestDir dir;
    std::string root = dir.path + "/root";
    devbackend::TestBackend backend;
    // The slash after the origin is deliberate: the saved settings and the attempt's hash are both
    // expected to use the origin without it.
    std::string code = codeFor(json{{"backend", backend.origin() + "/"}, {"token", kToken}});
    json answer = {{"deviceId", "dev-9"}, {"token", kIssued}, {"name", "Lobby (east)"}};
    int status = 200;
    std::function<void()> onEnroll;

    void SetUp() override {
        ASSERT_TRUE(makeDirs(root + "/data"));
        // The handler reads `status`, `answer` and `onEnroll` when a request arrives, so a test
        // may change them between two runs. `onEnroll` runs before the reply, while `enroll` is
        // still waiting.
        backend.on("POST", "/api/enroll", [this](const httplib::Request&, httplib::Response& res) {
            if (onEnroll) onEnroll();
            devbackend::replyJSON(res, status, answer);
        });
    }

    Status run(const std::string& text, const std::string& name = "Lobby") {
        std::istringstream input(text);
        return enroll(root, name, input);
    }

    // Parses every recorded body as JSON, in order of arrival, so a body that is not JSON throws
    // and fails the test.
    std::vector<json> posts() {
        std::vector<json> out;
        for (const auto& r : backend.requests()) out.push_back(json::parse(r.body));
        return out;
    }

    bool exists(const std::string& name) { return fs::exists(root + "/data/" + name); }
};

TEST_F(EnrollTest, GoodCodeSavesTheCredentialsAndTheAnsweredName) {
    auto st = run("\n  " + code + "  \n\n");
    ASSERT_TRUE(st) << st.error().text();

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has("Authorization")) << "enrollment has no credentials yet";
    json sent = json::parse(requests[0].body);
    EXPECT_EQ(sent["token"], kToken);
    EXPECT_EQ(sent["name"], "Lobby");
    EXPECT_TRUE(std::regex_match(sent["secret"].get<std::string>(), std::regex("[0-9a-f]{64}")));

    auto saved = readJSONValue(root + "/data/config.json");
    ASSERT_TRUE(saved);
    // Comparing the whole object also catches extra fields, such as a leftover secret. The name is
    // the one from the answer, not the "Lobby" that was sent.
    EXPECT_EQ(*saved, (json{{"backend", backend.origin()}, {"token", kIssued}, {"deviceId", "dev-9"}, {"name", "Lobby (east)"}}));
    struct stat info {};
    ASSERT_EQ(::stat((root + "/data/config.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(exists("enrollment.json")) << "the attempt is done";
}

TEST_F(EnrollTest, NameDefaultsToTheHostNameAndIsTrimmed) {
    ASSERT_FALSE(hostName().empty()) << "this test needs a host name";
    struct Case {
        std::string option;
        std::string sent;
    };
    for (const Case& c : {Case{"", hostName()}, Case{"  Hall  ", "Hall"}}) {
        SCOPED_TRACE(c.option);
        // The previous round left the player connected, and a connected player is refused before
        // any request is sent.
        fs::remove(root + "/data/config.json");
        backend.clearRequests();
        ASSERT_TRUE(run(code, c.option));
        ASSERT_EQ(posts().size(), 1u);
        EXPECT_EQ(posts()[0]["name"], c.sent);
    }
}

TEST_F(EnrollTest, ARetryWithTheSameCodeSendsTheSameSecret) {
    status = 503;
    answer = {{"error", "enrollment paused"}};
    auto first = run(code);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "backend HTTP 503: enrollment paused");
    auto attempt = readJSONValue(root + "/data/enrollment.json");
    ASSERT_TRUE(attempt) << "the failed attempt is kept";
    // The hash covers the decoded origin and token, not the pasted text, which is why the retry
    // below may have different whitespace around the code and still find its secret.
    EXPECT_EQ((*attempt)["codeHash"], sha256Hex(backend.origin() + kToken));
    EXPECT_FALSE(exists("config.json"));

    status = 200;
    answer = {{"deviceId", "dev-9"}, {"token", kIssued}, {"name", "Lobby"}};
    ASSERT_TRUE(run("  " + code + "\n"));
    auto sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["secret"], sent[0]["secret"]);
    EXPECT_EQ(sent[0]["secret"], (*attempt)["secret"]);
}

TEST_F(EnrollTest, ADifferentCodeReplacesTheSavedSecret) {
    std::string old(64, 'a');
    // Same origin but another token, so the stored hash does not match this code and the old
    // secret must not be reused.
    ASSERT_TRUE(atomicJSONValue(root + "/data/enrollment.json", ojson{{"codeHash", sha256Hex(backend.origin() + kIssued)}, {"secret", old}}));
    ASSERT_TRUE(run(code));
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_NE(posts()[0]["secret"], old);
}

TEST_F(EnrollTest, MalformedCodesFailBeforeAnythingIsSentOrSaved) {
    auto payload = [](std::string backendValue, std::string token) { return json{{"backend", backendValue}, {"token", token}}; };
    // Loopback with a closed port: a case that wrongly passed would still send nothing away.
    const std::string good = "https://127.0.0.1:1";
    std::string upper = kToken;
    upper[10] = 'A';
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // The first four cases fail on the outer form and the rest on the contents. For "a Base64
    // digit too many", the 108 bytes of JSON are 144 digits; a 145th stands alone in its group and
    // cannot form a byte.
    const Case cases[] = {
        {"empty input", "", kIncomplete},
        {"no prefix", base64URL(payload(good, kToken).dump()), kIncomplete},
        {"older prefix", "velkor0." + base64URL(payload(good, kToken).dump()), kIncomplete},
        {"too long", codeFor(payload(good, kToken)) + std::string(4096, 'A'), kIncomplete},
        {"padded Base64", codeFor(payload(good, kToken).dump() + " ") + "=", kInvalid},
        {"standard Base64 alphabet", "velkor1.+/" + base64URL(payload(good, kToken).dump()).substr(2), kInvalid},
        {"a Base64 digit too many", codeFor(payload(good, kToken)) + "A", kInvalid},
        {"not JSON", codeFor(std::string("backend=https://127.0.0.1:1")), kInvalid},
        {"JSON with a NUL after it", codeFor(payload(good, kToken).dump() + std::string(1, '\0') + "x"), kInvalid},
        {"JSON array", codeFor(json::array({good, kToken})), kInvalid},
        {"token of another type", codeFor(json{{"backend", good}, {"token", 5}}), kInvalid},
        {"unencrypted backend", codeFor(payload("http://127.0.0.1:1", kToken)), kInvalid},
        {"backend with a path", codeFor(payload("https://127.0.0.1:1/api", kToken)), kInvalid},
        {"backend with user information", codeFor(payload("https://me@127.0.0.1:1", kToken)), kInvalid},
        {"no backend", codeFor(json{{"token", kToken}}), kInvalid},
        {"uppercase token", codeFor(payload(good, upper)), kInvalid},
        {"short token", codeFor(payload(good, kToken.substr(2))), kInvalid},
        {"long token", codeFor(payload(good, kToken + "00")), kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = run(c.text);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.error);
    }
    // Nothing is cleared inside the loop, so these three checks cover all the cases together.
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_FALSE(exists("config.json"));
    EXPECT_FALSE(exists("enrollment.json"));
}

TEST_F(EnrollTest, RefusalsBeforeTheRequest) {
    struct Case {
        const char* name;
        // Prepares the files for one case. An ASSERT that fails in here leaves only the lambda,
        // and the loop goes on.
        std::function<void(EnrollTest&)> arrange;
        std::string playerName;
        std::string error;
    };
    const Case cases[] = {
        {"already connected",
         [](EnrollTest& t) {
             ASSERT_TRUE(atomicJSON(t.root + "/data/config.json", Config{"https://127.0.0.1:1", kIssued, "dev-1", "Hall"}));
         },
         "Lobby", "this player is already connected; manage it from the dashboard"},
        {"settings not JSON", [](EnrollTest& t) { ASSERT_TRUE(atomicWrite(t.root + "/data/config.json", "{backend")); }, "Lobby",
         "existing player settings cannot be read"},
        {"name of 121 characters", [](EnrollTest&) {}, std::string(120, 'n') + "!", "enter a player name of 1–120 characters"},
        {"name of spaces only", [](EnrollTest&) {}, "   \t ", "enter a player name of 1–120 characters"},
        {"saved attempt not JSON", [](EnrollTest& t) { ASSERT_TRUE(atomicWrite(t.root + "/data/enrollment.json", "[")); }, "Lobby",
         "saved setup attempt cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go before each case, since one left by an earlier case would cause its own
        // refusal and hide the one under test.
        fs::remove(root + "/data/config.json");
        fs::remove(root + "/data/enrollment.json");
        c.arrange(*this);
        auto before = readFile(root + "/data/config.json");
        auto st = run(code, c.playerName);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.error);
        EXPECT_EQ(readFile(root + "/data/config.json").value_or("(none)"), before.value_or("(none)")) << "settings untouched";
    }
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(EnrollTest, NameLimitCountsCharactersNotBytes) {
    std::string name;
    // Each "é" is two bytes in UTF-8, so the name is 240 bytes long but 120 characters, exactly at
    // the limit.
    for (int i = 0; i < 120; i++) name += "é";
    ASSERT_TRUE(run(code, name));
    EXPECT_EQ(posts().at(0)["name"], name);
}

TEST_F(EnrollTest, UnreadableInput) {
    std::istringstream input(code);
    // The stream still holds a good code, so the failure comes from the stream's state alone;
    // empty input would give kIncomplete instead.
    input.setstate(std::ios::badbit);
    auto st = enroll(root, "Lobby", input);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "cannot read setup code");
}

TEST_F(EnrollTest, UnusableCredentialsFromTheBackendAreNotSaved) {
    std::string upper = kIssued;
    upper[0] = 'F';
    for (const json& bad : {json{{"deviceId", "../dev"}, {"token", kIssued}}, json{{"deviceId", "dev-9"}, {"token", upper}},
                            json{{"deviceId", ""}, {"token", kIssued}}, json{{"deviceId", "dev-9"}, {"token", "tok-1"}}}) {
        SCOPED_TRACE(bad.dump());
        answer = bad;
        auto st = run(code);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "server returned invalid player credentials");
        // This also keeps the loop valid: a saved file would make the next round fail as already
        // connected.
        EXPECT_FALSE(exists("config.json"));
        EXPECT_TRUE(exists("enrollment.json")) << "a retry sends the same secret";
    }
}

TEST_F(EnrollTest, SettingsThatCannotBeSavedKeepTheAttempt) {
    // Something takes the settings' place while the request is under way.
    onEnroll = [this] { fs::create_directory(root + "/data/config.json"); };
    auto st = run(code);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), StartsWith("cannot save player settings; retry the same code: "));
    // The backend has already accepted the code by now, so the secret has to survive for the retry
    // that the message asks for.
    EXPECT_TRUE(exists("enrollment.json"));
}

}  // namespace
}  // namespace velkor
