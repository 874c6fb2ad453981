/*
 * Runs pairSetup from start to end against a test backend, with its clock and sleep replaced so
 * that minutes of waiting pass at once. The fixture answers the pairing request from opened and
 * the polls from replies, and notes at each poll what time it was and what the setup screen could
 * read. Backend threads and the code under test share polls, sleeps and fakeNow, so these are
 * guarded by mu. A test first sets the scripted answers and the files under data, then calls run,
 * and then checks the returned status, the recorded traffic and the files left behind.
 */
#include "setup/native_pairing.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_store.h"
#include "base/startup.h"
#include "content/config.h"
#include "test_backend.h"
#include "test_dir.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

// Start of the fake clock in milliseconds. Expiry times are written as offsets from it, so kT0 +
// 600'000 lies ten minutes after the start.
constexpr int64_t kT0 = 1'800'000'000'000;
// Has the form a token needs to be accepted, 64 lowercase hex digits; Refusals shows that "tok-1"
// is turned down.
const std::string kIssued = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// Also 64 hex digits, so a saved attempt with it passes the form check, while a newly made secret
// can still be told apart from it.
const std::string kSavedSecret = std::string(64, '7');

struct pollSeen {
    std::string path;
    std::string authorization;
    int64_t at;                       // the fake clock
    size_t sleepsBefore;              // waits made before this poll
    std::optional<json> shown;        // data/pairing.json as the setup screen would read it
};

// Stands in for the setup screen closing the player while it waits.
struct setupClosed {};

// Members are initialised in the order they are declared, so dir has to stay above root, which is
// built from its path.
struct NativePairingTest : ::testing::Test {
    TestDir dir;
    std::string root = dir.path + "/root";
    devbackend::TestBackend backend;

    // The handlers read opened, openStatus and replies at the time of a request, so a test can
    // change them between runs without registering a handler again.
    json opened = {{"id", "pair-7"}, {"code", "K4P2Q"}, {"expiresAt", kT0 + 600'000}};
    int openStatus = 200;
    // Scripted poll replies, by status and body; the last one repeats.
    std::vector<std::pair<int, json>> replies = {{200, {{"state", "approved"}, {"deviceId", "dev-1"}, {"token", kIssued}}}};

    // Taken by the poll handler on a backend thread and by the clock and sleep callbacks, which
    // all touch the members below.
    std::mutex mu;
    std::vector<pollSeen> polls;
    std::vector<std::chrono::milliseconds> sleeps;
    int64_t fakeNow = kT0;
    // Called after each wait (with the number of waits so far).
    std::function<void(size_t)> afterSleep;

    void SetUp() override {
        ASSERT_TRUE(makeDirs(root + "/data"));
        backend.on("POST", "/api/pairing", [this](const httplib::Request&, httplib::Response& res) {
            devbackend::replyJSON(res, openStatus, opened);
        });
        backend.onPrefix("GET", "/api/pairing/", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            // The fake time and the number of waits are read under one lock, so they describe the
            // same moment.
            pollSeen seen{req.path, req.get_header_value("Authorization"), fakeNow, sleeps.size(), std::nullopt};
            if (auto v = readJSONValue(root + "/data/pairing.json")) seen.shown = *v;
            polls.push_back(seen);
            // The poll is already recorded, so its number is polls.size(). With four replies the
            // second poll takes index min(2, 4) - 1 = 1; with one reply the third takes min(3, 1)
            // - 1 = 0 and repeats it. Clearing polls starts the script again from the top. replies
            // must not be empty, or the index would wrap round.
            const auto& [status, body] = replies[std::min(polls.size(), replies.size()) - 1];
            devbackend::replyJSON(res, status, body);
        });
    }

    pairSetupOptions options() {
        pairSetupOptions o;
        o.clock = [this] {
            std::lock_guard lock(mu);
            return fakeNow;
        };
        // Moves the fake clock instead of waiting: a wait of 5000 ms adds 5'000 to fakeNow, so
        // expiry is reached by waiting alone.
        o.sleep = [this](std::chrono::milliseconds d) {
            size_t n;
            {
                std::lock_guard lock(mu);
                sleeps.push_back(d);
                fakeNow += d.count();
                n = sleeps.size();
            }
            // Called with mu released, so that the hook may lock it too. An exception from the
            // hook goes on into pairSetup, which is how a test breaks off a run in the middle.
            if (afterSleep) afterSleep(n);
        };
        return o;
    }

    Status run(const std::string& backendOption, const std::string& name = "Lobby", bool repair = false) {
        return pairSetup(root, backendOption, name, repair, options());
    }

    // Bodies of the pairing requests in the order received. Their number tells whether a run
    // opened a new attempt or took up a saved one.
    std::vector<json> posts() {
        std::vector<json> out;
        for (const auto& r : backend.requests())
            if (r.method == "POST") out.push_back(json::parse(r.body));
        return out;
    }

    std::string data(const std::string& name) { return root + "/data/" + name; }
    bool exists(const std::string& name) { return fs::exists(data(name)); }

    // A failed ASSERT here marks the test as failed but leaves only this helper, so the calling
    // test goes on.
    void saveAttempt(const PendingPair& p) { ASSERT_TRUE(atomicJSON(data("pairing-secret.json"), p)); }
};

TEST_F(NativePairingTest, PublishesTheCodeWithoutTheSecretAndSavesTheCredentials) {
    // Four polls are scripted: a server error, a pending state, a state of the wrong type, then
    // the default approval. The list copies replies.back() before the assignment replaces the old
    // vector.
    replies = {{500, {{"error", "database down"}}}, {200, {{"state", "pending"}}}, {200, {{"state", 7}}}, replies.back()};
    // The extra slashes must be dropped: the files checked below hold the bare origin.
    auto st = run(backend.origin() + "//");
    ASSERT_TRUE(st) << st.error().text();

    auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["name"], "Lobby");
    const std::string secret = sent[0]["secret"];
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
    // The secret travels in the body of this request and becomes a bearer credential only in the
    // polls.
    for (const auto& r : backend.requests())
        if (r.method == "POST") {
            EXPECT_FALSE(r.has("Authorization"));
        }

    std::lock_guard lock(mu);
    ASSERT_EQ(polls.size(), 4u) << "failed and undecodable polls are retried";
    for (size_t i = 0; i < polls.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(polls[i].path, "/api/pairing/pair-7");
        EXPECT_EQ(polls[i].authorization, "Bearer " + secret);
        EXPECT_EQ(polls[i].sleepsBefore, i) << "the first poll at once, then one wait before each";
        ASSERT_TRUE(polls[i].shown);
        // Comparing the whole object, not single keys, is what shows that the secret is not in the
        // file the screen reads.
        EXPECT_EQ(*polls[i].shown, (json{{"backend", backend.origin()}, {"code", "K4P2Q"}, {"expiresAt", kT0 + 600'000}}));
    }
    // Four polls need three waits, because no wait comes before the first.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, 5000ms));

    auto config = readJSONValue(data("config.json"));
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, (json{{"backend", backend.origin()}, {"token", kIssued}, {"deviceId", "dev-1"}, {"name", "Lobby"}}));
    EXPECT_FALSE(exists("pairing.json"));
    EXPECT_FALSE(exists("pairing-secret.json"));
}

TEST_F(NativePairingTest, AnAttemptLeftWaitingIsTakenUpByTheNextRun) {
    replies = {{200, {{"state", "pending"}}}};
    // The first run polls at 0 and 5 seconds and is broken off after its second wait, with the
    // fake clock at kT0 + 10'000, well before the code expires.
    afterSleep = [](size_t n) {
        if (n == 2) throw setupClosed{};
    };
    EXPECT_THROW((void)run(backend.origin()), setupClosed);

    // What the first run leaves: the code for the screen, and the secret for the next run only.
    auto shown = readJSONValue(data("pairing.json"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, (json{{"backend", backend.origin()}, {"code", "K4P2Q"}, {"expiresAt", kT0 + 600'000}}));
    struct stat info {};
    ASSERT_EQ(::stat(data("pairing-secret.json").c_str(), &info), 0);
    // The secret is enough to collect the credentials once the pairing is approved, so only the
    // owner may read the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    PendingPair saved;
    ASSERT_TRUE(readJSON(data("pairing-secret.json"), saved));
    EXPECT_EQ(saved.Secret, posts().at(0)["secret"]);
    EXPECT_EQ(saved.ID, "pair-7");
    EXPECT_EQ(saved.Backend, backend.origin());

    afterSleep = nullptr;
    opened["code"] = "ZZZZZ";  // a new attempt would show another code
    // The second run gets the pending reply first and the approval after one more wait. This
    // relies on polls being cleared below, since the count of polls selects the reply.
    replies.push_back({200, {{"state", "approved"}, {"deviceId", "dev-1"}, {"token", kIssued}}});
    {
        std::lock_guard lock(mu);
        polls.clear();
    }
    // The slash is added to check that the origin is normalised before it is compared with the
    // saved one; otherwise the attempt would look like one for another backend.
    ASSERT_TRUE(run(backend.origin() + "/"));
    EXPECT_EQ(posts().size(), 1u) << "no second pairing request";
    std::lock_guard lock(mu);
    ASSERT_FALSE(polls.empty());
    // If the file was missing, the null value yields a null code, so the check fails without an
    // exception.
    EXPECT_EQ(polls[0].shown.value_or(json())["code"], "K4P2Q");
    EXPECT_EQ(polls[0].authorization, "Bearer " + saved.Secret);
}

TEST_F(NativePairingTest, ASavedAttemptIsReusedOnlyWhenItStillFits) {
    struct Case {
        const char* name;
        // Gets the saved attempt and the clock, so that a case can spoil the record or let time
        // pass before the run.
        std::function<void(PendingPair&, int64_t& now)> change;
        bool reused;
    };
    const Case cases[] = {
        {"same backend, before expiry", [](PendingPair&, int64_t&) {}, true},
        {"another backend", [](PendingPair& p, int64_t&) { p.Backend = "https://other.example"; }, false},
        {"expired", [](PendingPair& p, int64_t& now) { now = p.ExpiresAt; }, false},
        {"secret of the wrong form", [](PendingPair& p, int64_t&) { p.Secret = std::string(64, 'A'); }, false},
        {"id that would leave its path", [](PendingPair& p, int64_t&) { p.ID = "../devices"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, posts() would also count the requests of the earlier cases.
        backend.clearRequests();
        PendingPair p{backend.origin(), "pair-3", "AB12C", kSavedSecret, kT0 + 60'000};
        fakeNow = kT0;
        c.change(p, fakeNow);
        // The new offer has to outlive the clock of the case. In the expired case now is kT0 +
        // 60'000, exactly the saved expiry, which already counts as expired; the fresh code then
        // lasts until kT0 + 660'000.
        opened["expiresAt"] = fakeNow + 600'000;
        saveAttempt(p);
        {
            std::lock_guard lock(mu);
            polls.clear();
        }
        ASSERT_TRUE(run(backend.origin()));
        // The run has just paired the player. Left in place, the file would make the next case
        // return without sending a request.
        fs::remove(data("config.json"));
        std::lock_guard lock(mu);
        ASSERT_EQ(polls.size(), 1u);
        // Reuse shows in the id, secret and code of the saved attempt with no POST; otherwise one
        // POST is made and the polls use the new id and another secret.
        if (c.reused) {
            EXPECT_TRUE(posts().empty());
            EXPECT_EQ(polls[0].path, "/api/pairing/pair-3");
            EXPECT_EQ(polls[0].authorization, "Bearer " + kSavedSecret);
            EXPECT_EQ(polls[0].shown.value_or(json())["code"], "AB12C");
        } else {
            EXPECT_EQ(posts().size(), 1u);
            EXPECT_EQ(polls[0].path, "/api/pairing/pair-7");
            EXPECT_NE(polls[0].authorization, "Bearer " + kSavedSecret);
        }
    }
}

TEST_F(NativePairingTest, TheCodeExpiresWhileWaiting) {
    // With waits of five seconds the third poll comes at 10 s, and the wait after it runs into the
    // expiry at 12 s, so there is no fourth.
    opened["expiresAt"] = kT0 + 12'000;
    replies = {{200, {{"state", "pending"}}}};
    auto st = run(backend.origin());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "code expired; request a new code");
    std::lock_guard lock(mu);
    EXPECT_EQ(polls.size(), 3u) << "polls at 0, 5 and 10 seconds";
    EXPECT_FALSE(exists("pairing.json")) << "the screen stops showing the code";
    // The saved attempt may stay, since the next run sees from its expiry that it must open a new
    // one.
    EXPECT_TRUE(exists("pairing-secret.json"));
    EXPECT_FALSE(exists("config.json"));
}

TEST_F(NativePairingTest, APairedPlayerIsLeftAloneWithoutRepair) {
    // The saved backend differs from the one passed to run, and even that does not start a new
    // pairing while repair is false.
    const Config paired{"https://127.0.0.1:1", kIssued, "dev-0", "Hall"};
    ASSERT_TRUE(atomicJSON(data("config.json"), paired));
    // Kept as raw bytes, so that rewriting the file with equal content in another layout would
    // fail the test as well.
    auto before = readFile(data("config.json"));
    ASSERT_TRUE(run(backend.origin()));
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_EQ(readFile(data("config.json")).value_or(""), *before);
}

TEST_F(NativePairingTest, RepairReplacesCredentialsAndForgetsTheOldRegistrationsHistory) {
    ASSERT_TRUE(atomicJSON(data("config.json"), Config{backend.origin(), std::string(64, 'e'), "dev-0", "Hall"}));
    // Facts about the machine and its content, which stay true under a new registration. The three
    // keys added to state below belong to the old one and must be gone after the repair.
    const json kept = {{"displayTrials", {{"HDMI-1", {{"Width", 1920}}}}},
                       {"quarantine", {{"asset-1", 1'700'000'000'000}}},
                       {"restarts", {{"out-1", {1'700'000'000'000}}}},
                       {"rebootHistory", {1'700'000'000'001}}};
    json state = kept;
    state["commands"] = {{"cmd-1", {{"status", "claiming"}}}};
    state["incidents"] = json::array({{{"message", "old"}}});
    state["maintenanceUntil"] = 253402300799000;
    ASSERT_TRUE(atomicWrite(data("state.json"), state.dump()));

    // With both options empty the backend comes from the saved settings, but the name does not:
    // the result is hostName(), not the saved "Hall".
    ASSERT_TRUE(run("", "", true)) << "the saved backend and the host name";
    auto config = readJSONValue(data("config.json"));
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, (json{{"backend", backend.origin()}, {"token", kIssued}, {"deviceId", "dev-1"}, {"name", hostName()}}));
    EXPECT_EQ(posts().at(0)["name"], hostName());
    auto after = readJSONValue(data("state.json"));
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, kept);
}

TEST_F(NativePairingTest, RepairWithoutStateWritesAnEmptyOne) {
    ASSERT_TRUE(run(backend.origin(), "Lobby", true));
    // A missing file would read as null here, which is not equal to an empty object, so the file
    // must really have been written.
    EXPECT_EQ(readJSONValue(data("state.json")).value_or(json()), json::object());
}

TEST_F(NativePairingTest, Refusals) {
    struct Case {
        const char* name;
        // Runs after the defaults are restored and changes just what the case is about, either a
        // file under data or a scripted answer.
        std::function<void(NativePairingTest&)> arrange;
        std::string backendOption;
        std::string playerName;
        bool repair;
        std::string error;  // a prefix when it ends in ": "
    };
    const std::string origin = backend.origin();
    const Case cases[] = {
        {"settings not JSON", [](NativePairingTest& t) { ASSERT_TRUE(atomicWrite(t.data("config.json"), "{")); }, origin, "Lobby", false,
         "saved player settings cannot be read"},
        {"unencrypted backend", [](NativePairingTest&) {}, "http://127.0.0.1:1", "Lobby", false, "backend must be an HTTPS origin"},
        {"name of 121 characters", [](NativePairingTest&) {}, origin, std::string(121, 'n'), false,
         "player name must be at most 120 characters"},
        {"saved attempt not JSON", [](NativePairingTest& t) { ASSERT_TRUE(atomicWrite(t.data("pairing-secret.json"), "[1")); }, origin,
         "Lobby", false, "saved pairing attempt cannot be read"},
        {"pairing request refused", [](NativePairingTest& t) { t.openStatus = 503; t.opened = {{"error", "pairing closed"}}; }, origin,
         "Lobby", false, "cannot reach velkor; check the network and retry: backend HTTP 503: pairing closed"},
        {"6-character code", [](NativePairingTest& t) { t.opened["code"] = "K4P2Q9"; }, origin, "Lobby", false,
         "server returned an invalid pairing code"},
        {"pairing id that would leave its path", [](NativePairingTest& t) { t.opened["id"] = "../devices"; }, origin, "Lobby", false,
         "server returned an invalid pairing code"},
        {"code already expired", [](NativePairingTest& t) { t.opened["expiresAt"] = kT0; }, origin, "Lobby", false,
         "server returned an invalid pairing code"},
        {"approval with a token of the wrong form",
         [](NativePairingTest& t) { t.replies = {{200, {{"state", "approved"}, {"deviceId", "dev-1"}, {"token", "tok-1"}}}}; }, origin,
         "Lobby", false, "server returned invalid player credentials"},
        {"approval with a device id that would leave its path",
         [](NativePairingTest& t) { t.replies = {{200, {{"state", "approved"}, {"deviceId", "a/b"}, {"token", kIssued}}}}; }, origin,
         "Lobby", false, "server returned invalid player credentials"},
        {"repair with a broken recovery state", [](NativePairingTest& t) { ASSERT_TRUE(atomicWrite(t.data("state.json"), "{\"x\":")); },
         origin, "Lobby", true, "saved recovery state cannot be read: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed run can leave its attempt behind. The next case would take that up and never
        // send the pairing request it wants to see refused.
        for (const char* name : {"config.json", "pairing-secret.json", "pairing.json", "state.json"}) fs::remove(data(name));
        openStatus = 200;
        opened = {{"id", "pair-7"}, {"code", "K4P2Q"}, {"expiresAt", kT0 + 600'000}};
        replies = {{200, {{"state", "approved"}, {"deviceId", "dev-1"}, {"token", kIssued}}}};
        c.arrange(*this);
        // Read after arrange, because one case writes a broken config.json itself and that text
        // has to survive too.
        auto config = readFile(data("config.json"));
        auto st = run(c.backendOption, c.playerName, c.repair);
        ASSERT_FALSE(st);
        // After the prefix comes the parser's own wording, which the test leaves open.
        if (c.error.ends_with(": ")) EXPECT_THAT(st.error().text(), StartsWith(c.error));
        else EXPECT_EQ(st.error().text(), c.error);
        // The placeholder makes a missing file comparable, so a refused run that creates
        // config.json fails here as well.
        EXPECT_EQ(readFile(data("config.json")).value_or("(none)"), config.value_or("(none)")) << "settings untouched";
    }
}

}  // namespace
}  // namespace velkor
