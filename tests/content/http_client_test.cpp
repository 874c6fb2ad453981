/*
 * Checks the JSON request function of the backend client against a local TLS server: what it
 * sends, how statuses and bodies become results or error texts, and how it treats deadlines,
 * certificates and redirects. Each test registers handlers on the test backend, calls request(),
 * and then examines the returned status, the decoded value and the requests the backend recorded.
 * The redirect tests add a second server on another port, which counts as another host, to see
 * whether the bearer token or a request body would leave the first one.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <thread>

#include "../../tools/devbackend/test_backend.h"
#include "content/backend_client.h"
#include "content/http_client.h"

namespace velkor {
namespace {

using devbackend::replyJSON;
using devbackend::replyRedirect;
using devbackend::TestBackend;

// `config` is built from the origin of `backend` and must stay declared after it. The 20 s of
// `ctx` are shared by all calls a test makes with it.
class RequestTest : public ::testing::Test {
protected:
    TestBackend backend;
    Config config{backend.origin(), "tok-1", "dev-1", "Front window"};
    Context ctx = Context::withTimeout(std::chrono::seconds(20));
};

TEST_F(RequestTest, SendsFixedHeadersAndDecodesTheAnswer) {
    backend.on("POST", "/api/device/check-in", [](const httplib::Request&, httplib::Response& res) {
        replyJSON(res, 200, {{"desiredRevision", "r7"}});
    });
    backend.on("GET", "/api/device/manifest", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"revision":"r7"} trailing words)", "application/json");
    });

    json out;
    ASSERT_TRUE(request(ctx, "POST", "/api/device/check-in", ojson{{"uptime", 5}}, config, &out));
    EXPECT_EQ(out["desiredRevision"], "r7");
    // Data after the first JSON value is ignored.
    auto st = request(ctx, "GET", "/api/device/manifest", std::nullopt, config, &out);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(out["revision"], "r7");
    Config unpaired = config;
    // With an empty token the header is left out altogether instead of being sent as "Bearer"
    // without a value.
    unpaired.token.clear();
    ASSERT_TRUE(request(ctx, "GET", "/api/device/manifest", std::nullopt, unpaired, &out));

    auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, R"({"uptime":5})");
    for (const auto& r : reqs) {
        EXPECT_EQ(r.header("User-Agent"), "velkor/0.7.16");
        // Holds for the GETs without a body as well.
        EXPECT_EQ(r.header("Content-Type"), "application/json") << r.method;
        EXPECT_FALSE(r.has("Cookie"));
    }
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-1");
    EXPECT_FALSE(reqs[2].has("Authorization"));
}

TEST_F(RequestTest, StatusAndBodyOutcomes) {
    // Exactly as long as the response limit. Dropping its first three characters and putting "[1]"
    // in front keeps the length at the limit, while the quoted string below has kResponseLimit - 1
    // letters and two quotes, one byte more, and so loses its closing quote.
    const std::string big(kResponseLimit, ' ');
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool wantOut;
        std::string error;  // empty: success; "*": some decoding error
    };
    // For an error status the message always starts with the status, and the text after the colon
    // is empty unless the body is an object whose "error" is a string. For a success status the
    // body matters only if the caller wants it decoded: an empty 200 passes without `out` and
    // fails with it.
    const std::vector<Case> cases = {
        {"error text", 500, R"({"error":"database down"})", true, "backend HTTP 500: database down"},
        {"html error", 404, "<html>nope</html>", true, "backend HTTP 404: "},
        {"error field of another type", 409, R"({"error":17})", false, "backend HTTP 409: "},
        // Only 4096 bytes of an error body are read: a longer object is cut and its text lost.
        {"long error body", 400, R"({"error":"late","pad":")" + std::string(5000, 'x') + R"("})", true,
         "backend HTTP 400: "},
        {"204 without out", 204, "", false, ""},
        {"empty 200 without out", 200, "", false, ""},
        {"empty 200 with out", 200, "", true, "*"},
        {"malformed 200", 200, "{\"a\":", true, "*"},
        // A value that ends exactly at the limit is read whole; one byte more is cut.
        {"at the limit", 200, "[1]" + big.substr(3), true, ""},
        {"over the limit", 200, "\"" + std::string(kResponseLimit - 1, 'a') + "\"", true, "*"},
        {"redirect without location", 302, "{}", true, "backend HTTP 302: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.on("GET", "/x", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            if (!c.body.empty()) res.set_content(c.body, "text/html");
        });
        json out;
        // A null `out` means that the caller does not want the body decoded.
        auto st = request(ctx, "GET", "/x", std::nullopt, config, c.wantOut ? &out : nullptr);
        if (c.error.empty()) {
            EXPECT_TRUE(st) << st.error().text();
        } else if (c.error == "*") {
            ASSERT_FALSE(st);
            // Decoding errors come without the "backend" prefix, which sets them apart from status
            // errors and failed connections. Their wording belongs to the parser and is not pinned
            // down.
            EXPECT_EQ(st.error().text().find("backend"), std::string::npos) << st.error().text();
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text(), c.error);
        }
    }
}

TEST_F(RequestTest, DecodesIntoRecordsAndReportsTypeErrors) {
    backend.on("GET", "/n", [](const httplib::Request&, httplib::Response& res) { replyJSON(res, 200, 42); });
    int64_t n = 0;
    // Passes the variable itself, not a pointer to json: the answer is converted to the type of
    // the variable.
    ASSERT_TRUE(request(ctx, "GET", "/n", std::nullopt, config, n));
    EXPECT_EQ(n, 42);
    std::string s;
    // The response is a valid 200, but 42 does not convert to a string, and that has to come back
    // as an error and not as an exception.
    EXPECT_FALSE(request(ctx, "GET", "/n", std::nullopt, config, s));
}

TEST_F(RequestTest, NoResponseIsAConnectionFailure) {
    // Sleeps far beyond the 200 ms deadline below. A return in under 1400 ms shows that the client
    // gave up by itself and did not wait for this answer.
    backend.on("GET", "/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        replyJSON(res, 200, json::object());
    });
    auto shortCtx = Context::withTimeout(std::chrono::milliseconds(200));
    auto started = std::chrono::steady_clock::now();
    auto st = request(shortCtx, "GET", "/slow", std::nullopt, config, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "backend connection failed: context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));

    Context cancelled;
    cancelled.cancel();
    st = request(cancelled, "GET", "/slow", std::nullopt, config, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "backend connection failed: context canceled");

    Config closed = config;
    // Port 1 on the loopback address, where no server is expected to listen. Only the prefix of
    // the message is checked, since the rest depends on the system.
    closed.backend = "https://127.0.0.1:1";
    st = request(ctx, "GET", "/x", std::nullopt, closed, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("backend connection failed: ")) << st.error().text();

    // A request that cannot be built is the builder's error, not a connection failure.
    st = request(ctx, "BAD METHOD", "/x", std::nullopt, config, nullptr);
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().text().starts_with("backend connection failed")) << st.error().text();
}

TEST_F(RequestTest, CertificatesAreCheckedAgainstTheTrustStore) {
    backend.on("GET", "/x", [](const httplib::Request&, httplib::Response& res) { replyJSON(res, 200, 1); });
    // The system store does not know the test CA.
    ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
    auto st = request(ctx, "GET", "/x", std::nullopt, config, nullptr);
    // Restores the store before the first assertion: a fatal one leaves the test at once, and
    // later tests in this process would then reject the backend's certificate.
    devbackend::trustTestCA();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("backend connection failed: ")) << st.error().text();
    // The TLS handshake failed, so no HTTP request, and with it no token, reached the backend.
    EXPECT_TRUE(backend.requests().empty());
    // Same call, now successful: the failure came from the certificate store, and a changed store
    // takes effect without a restart.
    EXPECT_TRUE(request(ctx, "GET", "/x", std::nullopt, config, nullptr));
}

TEST_F(RequestTest, ConnectionsAreReusedAndConcurrentUseIsSafe) {
    backend.on("GET", "/n", [](const httplib::Request&, httplib::Response& res) { replyJSON(res, 200, 1); });
    json out;
    ASSERT_TRUE(request(ctx, "GET", "/n", std::nullopt, config, &out));
    ASSERT_TRUE(request(ctx, "GET", "/n", std::nullopt, config, &out));
    auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The client's port identifies its connection; a second connection open at the same time would
    // have come from a different port.
    EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);

    // Atomic because six threads count in it, 30 requests in total. Context and config are shared
    // between them, while each answer goes into a variable of its own.
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                json v;
                if (!request(ctx, "GET", "/n", std::nullopt, config, &v) || v != 1) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
}

// Adds a second backend for redirects that leave the first one.
class RedirectTest : public RequestTest {
protected:
    TestBackend other;  // another host: same address, another port

    void SetUp() override {
        // Both servers answer /final successfully, so a redirect that ought to be refused would
        // succeed visibly if it were followed.
        for (auto* b : {&backend, &other}) {
            b->on("GET", "/final", [](const httplib::Request&, httplib::Response& res) { replyJSON(res, 200, "done"); });
            b->on("POST", "/final", [](const httplib::Request&, httplib::Response& res) { replyJSON(res, 200, "done"); });
        }
    }
    // GET and POST /start answer with `status` and `location`.
    void redirectStart(int status, const std::string& location) {
        // Captures by copy, because the handler is called long after this function has returned
        // and its arguments are gone.
        auto h = [=](const httplib::Request&, httplib::Response& res) { replyRedirect(res, status, location); };
        backend.on("GET", "/start", h);
        backend.on("POST", "/start", h);
    }
};

TEST_F(RedirectTest, SameHostKeepsAuthorization) {
    redirectStart(302, "/final");
    json out;
    ASSERT_TRUE(request(ctx, "GET", "/start", std::nullopt, config, &out));
    EXPECT_EQ(out, "done");
    auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/final");
    // A relative location stays on the same host, so the token goes along; the 307 below shows the
    // same for an absolute URL.
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-1");

    // A 307 keeps the method and the body.
    redirectStart(307, backend.origin() + "/final");
    backend.clearRequests();
    ASSERT_TRUE(request(ctx, "POST", "/start", ojson{{"a", 1}}, config, &out));
    reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, R"({"a":1})");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-1");
}

TEST_F(RedirectTest, CrossHostGetDropsAuthorization) {
    redirectStart(302, other.origin() + "/final");
    json out;
    ASSERT_TRUE(request(ctx, "GET", "/start", std::nullopt, config, &out));
    EXPECT_EQ(out, "done");
    auto reqs = other.requests();
    // A cross-host GET is followed, only without the token. The address is the same and just the
    // port differs, which is enough to make it another host.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has("Authorization"));
    EXPECT_EQ(reqs[0].header("User-Agent"), "velkor/0.7.16");
}

TEST_F(RedirectTest, RefusedRedirects) {
    struct Case {
        const char* name;
        const char* method;
        int status;
        std::string location;
        std::string error;
    };
    // The 303 would turn the POST into a GET, which may cross hosts, but the method of the
    // original request decides. Plain http is refused even for a GET and even towards the first
    // host's own port.
    const std::vector<Case> cases = {
        {"cross-host POST", "POST", 307, other.origin() + "/final", "cross-origin request redirect rejected"},
        {"cross-host POST turned GET", "POST", 303, other.origin() + "/final", "cross-origin request redirect rejected"},
        {"plain http", "GET", 302, "http://127.0.0.1:" + std::to_string(other.port()) + "/final", "invalid redirect"},
        {"plain http same host", "GET", 301, "http://127.0.0.1:" + std::to_string(backend.port()) + "/final",
         "invalid redirect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redirectStart(c.status, c.location);
        other.clearRequests();
        std::optional<ojson> body;
        // The GET cases go out without a body.
        if (std::string_view(c.method) == "POST") body = ojson::object();
        auto st = request(ctx, c.method, "/start", body, config, nullptr);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "backend connection failed: " + c.error);
        // Being refused after the fact would not do: the other host must not have seen the request
        // at all.
        EXPECT_TRUE(other.requests().empty());
    }
}

TEST_F(RedirectTest, ThreeRedirectsAreFollowedAndAFourthIsRefused) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    backend.onPrefix("GET", "/hop/", [](const httplib::Request& req, httplib::Response& res) {
        // Skips the 5 characters of "/hop/", leaving the number of redirects still to come.
        int n = std::stoi(req.path.substr(5));
        if (n == 0) replyJSON(res, 200, "landed");
        else replyRedirect(res, 302, "/hop/" + std::to_string(n - 1));
    });
    json out;
    ASSERT_TRUE(request(ctx, "GET", "/hop/3", std::nullopt, config, &out));
    EXPECT_EQ(out, "landed");
    // Three redirects and the answer from /hop/0 make four requests.
    EXPECT_EQ(backend.requests().size(), 4u);

    backend.clearRequests();
    auto st = request(ctx, "GET", "/hop/4", std::nullopt, config, &out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "backend connection failed: invalid redirect");
    // Four again, for /hop/4 down to /hop/1: the fourth redirect is received but not followed, so
    // /hop/0 is never asked.
    EXPECT_EQ(backend.requests().size(), 4u);
}

TEST_F(RedirectTest, HostIsComparedWithTheFirstRequest) {
    // Back to the first host after a detour: a POST may not leave, so it must fail at the
    // first cross-host step even though the chain ends where it began.
    redirectStart(307, other.origin() + "/back");
    // Would lead the POST back to the first host, so a check that looked only at the final address
    // would let it through.
    other.on("POST", "/back", [&](const httplib::Request&, httplib::Response& res) {
        replyRedirect(res, 307, backend.origin() + "/final");
    });
    auto st = request(ctx, "POST", "/start", ojson::object(), config, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "backend connection failed: cross-origin request redirect rejected");

    // A GET comes back without the credential it lost on the way.
    other.on("GET", "/back", [&](const httplib::Request&, httplib::Response& res) {
        replyRedirect(res, 302, backend.origin() + "/final");
    });
    backend.clearRequests();
    ASSERT_TRUE(request(ctx, "GET", "/start", std::nullopt, config, nullptr));
    auto reqs = backend.requests();
    // /start and /final; the /back in between was recorded by the other server.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/final");
    // Once dropped, the token is not added again, even though the chain has returned to the host
    // it belongs to.
    EXPECT_FALSE(reqs[1].has("Authorization"));
}

}  // namespace
}  // namespace velkor
