/*
 * Runs a real layout server on loopback and sends it HTTP requests, then checks how the kiosk
 * browser is launched, chosen and cleaned up. The fixture fills a cache, builds the matching
 * manifest and starts the server against a stub backend, so a request passes from client to route
 * and on to the manifest, the cache or the backend. It also replaces the process-wide clock and
 * must close the server before restoring it. Table tests reuse one fixture unless a case alters
 * the cache. The browser tests work with real processes and the PATH variable instead.
 */
#include "layout/layout_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../tools/devbackend/test_backend.h"
#include "as_user.h"
#include "base/file_store.h"
#include "base/process.h"
#include "base/paths.h"
#include "base/seams.h"
#include "layout/browser.h"
#include "layout/page.h"
#include "test_dir.h"

namespace velkor {
namespace {

using devbackend::replyJSON;
using devbackend::TestBackend;

// The ids carry the later tests: "tick" has no HTML to serve, "w1" is a plain HTML node on the top
// level, and "w2" sits inside a page and has social content, which gives it a wider policy. The
// line breaks and spacing matter too, because the state test searches the reply for exactly these
// bytes.
const char* kDocument = R"({"version":1,"width":1920,"height":1080,"background":{"colour":"#102030"},
 "nodes":[{"id":"tick","type":"ticker","x":0,"y":90,"width":100,"height":10,"visible":true},
          {"id":"w1","type":"html","x":0,"y":0,"width":50,"height":50,"visible":true,"text":"<p>hi</p>"}],
 "pages":[{"nodes":[{"id":"w2","type":"html","x":0,"y":0,"width":50,"height":50,"text":"<b>social</b>","social":{"network":"tiktok"}}]}]})";

// Holds everything one server needs for its lifetime. The clock lambda captures this object's
// address, so an instance must stay where it was built and must not be copied or moved.
struct Served {
    TestDir dir;
    TestBackend backend;
    Manifest m;
    std::shared_ptr<layoutServer> server;
    TimePoint created = fromUnixMillis(1797318544000);
    // Initialised from the member above, so the two must stay in this order. Tests advance this
    // one and compare against the unchanged start time.
    TimePoint clock = created;

    // An empty origin selects the stub backend; a test passes its own origin to point the server
    // at an address where no backend answers.
    explicit Served(std::string backendOrigin = "") {
        seams().clock = [this] { return clock; };
        m.revision = "rev-7";
        m.deviceId = "device-1";
        Asset clip;
        clip.id = "clip";
        clip.mime = "video/mp4";
        clip.size = 1000;
        m.assets = {clip};
        m.playlists = {Playlist{false, "main", "Main", {Item{"clip", 10}}}};
        Output o;
        o.id = "lobby";
        o.layout = OutputLayout{"lay-1", 3, kDocument, ""};
        m.outputs = {o};
        std::string bytes;
        // The pattern repeats after 251 bytes, so a range served from a slightly wrong offset has
        // different content: byte 100 holds 100, while byte 101 holds 101. A constant fill would
        // hide such a shift.
        for (int i = 0; i < 1000; i++) bytes += char(i % 251);
        EXPECT_TRUE(atomicWrite(cachePath(dir.path, "clip"), bytes));
        // Present on disk but absent from the manifest. A 404 for it therefore shows that the
        // manifest decides what is served, and not the mere existence of a cache file.
        EXPECT_TRUE(atomicWrite(cachePath(dir.path, "stray"), "not in the manifest"));
        Config cfg{backendOrigin.empty() ? backend.origin() : backendOrigin, "tok-1", "device-1", "Lobby"};
        // The same Manifest and Output objects that the tests expect values from go in here,
        // together with the creation time that health() reports until a report is accepted.
        auto s = layoutServer::start(dir.path, m, o, cfg, created);
        EXPECT_TRUE(s);
        server = *s;
    }
    ~Served() {
        // Closing comes first because the running server reads the clock through a lambda that
        // points into this object. Resetting the seams afterwards keeps that lambda from outliving
        // the fixture.
        server->close();
        resetSeams();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", server->port());
        // Must exceed the 15 seconds the server waits for a silent backend. With a shorter value
        // the client would give up first and the 503 would not be seen.
        c.set_read_timeout(20, 0);
        return c;
    }
    std::string path(const std::string& rest) const { return server->prefix() + rest; }
};

// The prefix is a slash, 48 lowercase hex digits and a closing slash, 50 characters in all.
// Searching from index 1 skips the first slash, so the first character that is not hex must be the
// closing one at index 49. A second server running at the same time must get a different prefix.
TEST(LayoutServerTest, PrefixAndAddress) {
    Served s;
    EXPECT_TRUE(s.server->address().starts_with("127.0.0.1:"));
    EXPECT_EQ(s.server->prefix().size(), 50u);
    EXPECT_EQ(s.server->prefix().find_first_not_of("0123456789abcdef", 1), 49u);
    EXPECT_EQ(s.server->url(), "http://" + s.server->address() + s.server->prefix());
    Served other;
    EXPECT_NE(other.server->prefix(), s.server->prefix());
}

TEST(LayoutServerTest, RoutesAndRefusals) {
    Served s;
    auto c = s.client();
    // Compared as a whole string, so reordering or respacing a directive in the server also fails
    // here.
    const std::string policy =
        "default-src 'self'; script-src 'self' https://www.youtube.com https://s.ytimg.com; style-src 'unsafe-inline'; "
        "img-src 'self'; media-src 'self' https: blob:; connect-src 'self' https:; frame-src 'self' https:; "
        "object-src 'none'; base-uri 'none'";
    // An empty body or type means that the row makes no claim about it, which the HEAD row needs
    // since its reply carries no body. The wrong-host row uses the right port and a name that also
    // means loopback, so only the literal Host value can cause its refusal.
    struct Case {
        const char* name;
        std::string method, path;
        httplib::Headers headers;
        int status;
        std::string body;  // exact, when set
        std::string type;  // content type prefix, when set
    } cases[] = {
        {"page", "GET", s.path(""), {}, 200, layoutPage(), "text/html"},
        {"runtime", "GET", s.path("runtime.js"), {}, 200, runtimeScript(), "application/javascript"},
        {"performance script", "GET", s.path("performance.js"), {}, 200, performanceScript(), "application/javascript"},
        {"display font", "GET", s.path("font.woff2"), {}, 200, std::string(*fontResource("font.woff2")), "font/woff2"},
        {"named font", "GET", s.path("fonts/inter.woff2"), {}, 200, std::string(*fontResource("fonts/inter.woff2")), "font/woff2"},
        {"unknown font", "GET", s.path("fonts/comic.woff2"), {}, 404, "404 page not found\n", "text/plain; charset=utf-8"},
        {"wrong host", "GET", s.path(""), {{"Host", "localhost:" + std::to_string(s.server->port())}}, 404, "Not found\n", "text/plain"},
        {"outside the prefix", "GET", "/" + std::string(48, 'a') + "/", {}, 404, "404 page not found\n", ""},
        {"head", "HEAD", s.path("state"), {}, 404, "", ""},
        {"post the page", "POST", s.path(""), {}, 404, "404 page not found\n", ""},
        {"unknown route", "GET", s.path("nothing"), {}, 404, "404 page not found\n", ""},
        {"media outside the manifest", "GET", s.path("media/stray"), {}, 404, "404 page not found\n", ""},
        {"html of a ticker", "GET", s.path("html/tick"), {}, 404, "404 page not found\n", ""},
        {"html of an unknown node", "GET", s.path("html/none"), {}, 404, "404 page not found\n", ""},
        {"feed of an unknown node", "GET", s.path("feed/none"), {}, 404, "404 page not found\n", ""},
        {"no logo", "GET", s.path("performance-logo.png"), {}, 404, "404 page not found\n", ""},
    };
    for (const auto& k : cases) {
        // Built by hand because the rows differ in method and one supplies its own Host header,
        // which the Get and Post helpers would make awkward to share.
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        req.headers = k.headers;
        auto r = c.send(req);
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name;
        if (!k.body.empty()) {
            EXPECT_EQ(r->body, k.body) << k.name;
        }
        if (!k.type.empty()) {
            EXPECT_TRUE(r->get_header_value("Content-Type").starts_with(k.type)) << k.name;
        }
        // The fixed headers come with every reply of the layout's own routes.
        bool own = std::string(k.name) != "wrong host" && std::string(k.name) != "outside the prefix";
        // A header that is not present reads as an empty string, so for the two rows outside the
        // layout's own routes these comparisons check that the header is absent.
        EXPECT_EQ(r->get_header_value("Content-Security-Policy"), own ? policy : "") << k.name;
        EXPECT_EQ(r->get_header_value("Cache-Control"), own ? "no-store" : "") << k.name;
        if (own) {
            EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << k.name;
            EXPECT_EQ(r->get_header_value("Referrer-Policy"), "strict-origin-when-cross-origin") << k.name;
        }
    }
}

TEST(LayoutServerTest, StateSnapshotKeepsTheDocumentBytes) {
    Served s;
    auto r = s.client().Get(s.path("state").c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // Searches the raw text before parsing. Parsing and writing the document again would lose its
    // line breaks, so a match shows that the stored text was inserted unchanged.
    EXPECT_NE(r->body.find(kDocument), std::string::npos);
    json state = json::parse(r->body);
    EXPECT_EQ(state["deviceId"], "device-1");
    EXPECT_EQ(state["revision"], "rev-7");
    EXPECT_EQ(state["output"]["id"], "lobby");
    // Indexing into the document works only if it was embedded as a JSON object. Embedded as a
    // quoted string it would fail here.
    EXPECT_EQ(state["output"]["layout"]["document"]["width"], 1920);
    EXPECT_EQ(state["playlists"][0]["id"], "main");
    EXPECT_EQ(state["assets"][0]["mime"], "video/mp4");
}

TEST(LayoutServerTest, HealthReports) {
    Served s;
    auto c = s.client();
    const std::string origin = "http://" + s.server->address();
    const std::string good = R"({"ready":true,"visible":true,"errors":["a: x","b: y"],"videos":[],"sequence":4})";
    // The two 403 rows send a valid report, so the origin alone decides them. The 400 rows send
    // the right origin, so the body decides; the long one is well-formed JSON with a string of
    // 20000 characters.
    struct Case {
        const char* name;
        std::string origin, body;
        int status;
        std::string reply;
    } cases[] = {
        {"no origin", "", good, 403, "Forbidden\n"},
        {"other origin", "http://127.0.0.1:1", good, 403, "Forbidden\n"},
        {"not JSON", origin, "{ready", 400, "Invalid\n"},
        {"wrong type", origin, R"({"ready":"yes"})", 400, "Invalid\n"},
        {"over the limit", origin, R"({"errors":[")" + std::string(20000, 'e') + R"("]})", 400, "Invalid\n"},
    };
    for (const auto& k : cases) {
        // Moves time on before each report. If a refused report stamped the update time, health()
        // would return a value later than the creation time and the row would fail.
        s.clock += std::chrono::seconds(1);
        httplib::Headers h;
        // The empty origin stands for leaving the header out, which is a different request from
        // sending an empty Origin.
        if (!k.origin.empty()) h.emplace("Origin", k.origin);
        auto r = c.Post(s.path("health").c_str(), h, k.body, "application/json");
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name;
        EXPECT_EQ(r->body, k.reply) << k.name;
        EXPECT_EQ(s.server->health().second, s.created) << k.name << ": a refused report moves nothing";
        EXPECT_FALSE(s.server->health().first.ready) << k.name;
    }
    // The clock is now six seconds past creation, five from the rows and one from here, so the
    // accepted report's time cannot be confused with the initial one.
    s.clock += std::chrono::seconds(1);
    auto r = c.Post(s.path("health").c_str(), {{"Origin", origin}}, good, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->body, "");
    auto [health, updated] = s.server->health();
    EXPECT_EQ(updated, s.clock);
    EXPECT_TRUE(health.ready);
    EXPECT_TRUE(health.visible);
    EXPECT_EQ(health.errors, (std::vector<std::string>{"a: x", "b: y"}));
    // Absent keys keep what the last report said.
    ASSERT_TRUE(c.Post(s.path("health").c_str(), {{"Origin", origin}}, R"({"visible":false})", "application/json"));
    // The second report named only "visible", so this value and the two errors must come from the
    // first one.
    EXPECT_TRUE(s.server->health().first.ready);
    EXPECT_FALSE(s.server->health().first.visible);
    EXPECT_EQ(s.server->health().first.errors.size(), 2u);
}

TEST(LayoutServerTest, CachedMediaWithRanges) {
    Served s;
    auto c = s.client();
    auto whole = c.Get(s.path("media/clip").c_str());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body.size(), 1000u);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
    // Both ends of a byte range are inclusive: 100-199 is 100 bytes, which matches substr(100,
    // 100) of the full body. The total in Content-Range stays the file size, 1000.
    auto part = c.Get(s.path("media/clip").c_str(), {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, whole->body.substr(100, 100));
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100-199/1000");
    EXPECT_EQ(part->get_header_value("Content-Type"), "video/mp4");
    // Sends back the server's own Last-Modified value. The file has not changed since, so the
    // reply is 304.
    auto again = c.Get(s.path("media/clip").c_str(), {{"If-Modified-Since", whole->get_header_value("Last-Modified")}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
}

// Only a regular file in the cache is served. A FIFO must not hold the request (and then the
// server's close on the tick) waiting for a writer; a link is not followed.
TEST(LayoutServerTest, CacheEntriesOtherThanFilesAreNotFound) {
    // Each maker puts something other than a regular file at the clip's cache path and returns 0
    // on success, as the system calls do. The second argument is used by the link, whose target is
    // a real cached file, so a 404 there comes from the link itself.
    struct Case {
        const char* name;
        std::function<int(const std::string& path, const std::string& stray)> make;
    } cases[] = {
        {"FIFO", [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0600); }},
        {"link to a cached file", [](const std::string& p, const std::string& stray) { return ::symlink(stray.c_str(), p.c_str()); }},
        {"directory", [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0700); }},
    };
    for (const auto& c : cases) {
        // A new fixture per case, because the previous one's clip has been replaced.
        Served s;
        const std::string clip = cachePath(s.dir.path, "clip");
        // The path must be free first: mkfifo, symlink and mkdir fail when something already
        // exists there.
        ASSERT_EQ(::unlink(clip.c_str()), 0);
        ASSERT_EQ(c.make(clip, cachePath(s.dir.path, "stray")), 0) << c.name;
        httplib::Client client("127.0.0.1", s.server->port());
        // Short on purpose: a server stuck opening the FIFO shows up as no answer after three
        // seconds.
        client.set_read_timeout(3, 0);
        auto r = client.Get(s.path("media/clip").c_str());
        // Lets an opener that waits for a writer go, so that a failure here ends.
        if (int fd = ::open(clip.c_str(), O_RDWR | O_NONBLOCK); fd >= 0) ::close(fd);
        // Records the failure and moves on, so one hanging case does not hide the results of the
        // others, and r is not dereferenced without a reply.
        if (!r) {
            ADD_FAILURE() << c.name << ": no answer";
            continue;
        }
        EXPECT_EQ(r->status, 404) << c.name;
        EXPECT_EQ(r->body, "404 page not found\n") << c.name;
    }
}

TEST(LayoutServerTest, AnotherUsersConnectionIsClosedUnanswered) {
    // Changing to another user id needs root, so for an ordinary user the test is skipped and not
    // failed.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
    Served s;
    // The prefix and address as any user reads them from the browser's command line.
    const std::string request = "GET " + s.path("state") + " HTTP/1.1\r\nHost: " + s.server->address() + "\r\n\r\n";
    // The same bytes are sent twice, first as another user and then as the server's own. Since the
    // second exchange is answered, the first was refused for who sent it and not for what it said.
    // The last request checks that the server still works after dropping a connection.
    EXPECT_EQ(runAsUser(kNobody, [&] { return int(rawExchange(s.server->port(), request)); }), closedUnanswered);
    EXPECT_EQ(rawExchange(s.server->port(), request), answered);
    auto r = s.client().Get(s.path("state").c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// The policy allows scripts but leaves out allow-same-origin, so the browser gives the widget an
// opaque origin and its scripts cannot reach into the layout page. Social content keeps the same
// sandbox and adds embedded fonts, some https images and a frame source for its own network, here
// the TikTok player.
TEST(LayoutServerTest, HtmlWidgetsGetTheirSandbox) {
    Served s;
    auto c = s.client();
    auto plain = c.Get(s.path("html/w1").c_str());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->body, "<p>hi</p>");
    EXPECT_TRUE(plain->get_header_value("Content-Type").starts_with("text/html"));
    EXPECT_EQ(plain->get_header_value("Content-Security-Policy"),
              "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
              "img-src data:; base-uri 'none'; form-action 'none'");
    // A node of a further page, with social content.
    auto social = c.Get(s.path("html/w2").c_str());
    ASSERT_TRUE(social);
    EXPECT_EQ(social->body, "<b>social</b>");
    std::string policy = social->get_header_value("Content-Security-Policy");
    EXPECT_TRUE(policy.starts_with("sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src "
                                   "'unsafe-inline'; font-src data:; img-src data: https://"))
        << policy;
    EXPECT_NE(policy.find("; frame-src https://www.tiktok.com/player/; base-uri 'none'; form-action 'none'"), std::string::npos);
}

TEST(LayoutServerTest, FeedGoesThroughTheBackend) {
    Served s;
    s.backend.on("GET", "/api/device/layout-data", [](const httplib::Request&, httplib::Response& res) {
        replyJSON(res, 200, {{"items", {"one", "two"}}});
    });
    auto r = s.client().Get(s.path("feed/tick").c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // Compared byte for byte, closing newline included.
    EXPECT_EQ(r->body, "{\"items\":[\"one\",\"two\"]}\n");
    auto reqs = s.backend.requests();
    // Must hold before reqs[0] is read, and shows that one feed request causes exactly one backend
    // request.
    ASSERT_EQ(reqs.size(), 1u);
    // The parts come from three places: the output id from the Output, the node id from the route,
    // and the revision from the manifest. The token below comes from the Config.
    EXPECT_EQ(reqs[0].target, "/api/device/layout-data?outputId=lobby&nodeId=tick&revision=rev-7");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
}

TEST(LayoutServerTest, FeedUnavailable) {
    // Refused at once: nothing listens there.
    {
        // The inner scope closes this server and resets the global clock before the next fixture
        // installs its own.
        Served s("https://127.0.0.1:9");
        auto r = s.client().Get(s.path("feed/tick").c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->body, "Unavailable\n");
    }
    // A backend that answers with an error, and one that does not answer within 15 seconds.
    Served s;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // One route plays both backends: "w1" fails at once, and other nodes block until released. The
    // 30-second bound lies well beyond the server's 15, so the late reply cannot win, yet the
    // handler still ends if nobody releases it.
    s.backend.on("GET", "/api/device/layout-data", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("nodeId") == "w1") return replyJSON(res, 500, {{"error", "down"}});
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        replyJSON(res, 200, json::object());
    });
    auto failing = s.client().Get(s.path("feed/w1").c_str());
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->status, 503);
    auto t0 = std::chrono::steady_clock::now();
    auto slow = s.client().Get(s.path("feed/tick").c_str());
    auto waited = std::chrono::steady_clock::now() - t0;
    {
        // Releases the handler before the next ASSERT, which would leave the test on failure with
        // the backend thread still waiting.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->status, 503);
    EXPECT_EQ(slow->body, "Unavailable\n");
    // Half a second of slack below the 15-second limit and two above it. The lower bound rules out
    // an early refusal that would give the same 503.
    EXPECT_GE(waited, std::chrono::milliseconds(14500));
    EXPECT_LT(waited, std::chrono::milliseconds(17000));
}

TEST(LayoutBrowserTest, Arguments) {
    // The numbers are x, y, width and height. An x of 1920 with the same width puts the window on
    // a second screen to the right of the first. The address must come last, after the switches.
    EXPECT_EQ(layoutBrowserArgs("/srv/velkor/data/layout-browser-lobby", 1920, 0, 1920, 1080, "http://127.0.0.1:4000/ab/"),
              (std::vector<std::string>{
                  "--user-data-dir=/srv/velkor/data/layout-browser-lobby", "--no-first-run", "--no-default-browser-check",
                  "--disable-translate", "--disable-session-crashed-bubble", "--autoplay-policy=no-user-gesture-required",
                  "--disable-background-timer-throttling", "--disable-renderer-backgrounding", "--window-position=1920,0",
                  "--window-size=1920,1080", "--kiosk", "http://127.0.0.1:4000/ab/"}));
}

// PATH belongs to the whole process, so the old value is copied into a string before setenv can
// invalidate the pointer from getenv, and is set again at the end.
TEST(LayoutBrowserTest, ChoiceByName) {
    TestDir dir;
    const char* saved = std::getenv("PATH");
    std::string oldPath = saved ? saved : "";
    auto place = [&](const std::string& sub, const std::string& name) {
        std::filesystem::create_directories(dir.path + "/" + sub);
        std::string p = dir.path + "/" + sub + "/" + name;
        EXPECT_TRUE(atomicWrite(p, "#!/bin/sh\n"));
        // Gives the file its execute permission, as an installed browser would have; a plain write
        // need not set it.
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return p;
    };
    std::string chrome = place("a", "google-chrome");
    setenv("PATH", (dir.path + "/a:" + dir.path + "/b").c_str(), 1);
    EXPECT_EQ(compositionBrowser(), chrome);
    // Placed in the second PATH directory while Chrome sits in the first, so a search that goes
    // directory by directory would still return Chrome and fail the next check.
    std::string chromium = place("b", "chromium");
    EXPECT_EQ(compositionBrowser(), chromium) << "chromium comes first by name, whatever the directory order";
    setenv("PATH", (dir.path + "/none").c_str(), 1);
    EXPECT_EQ(compositionBrowser(), "");
    setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace velkor

namespace velkor {
namespace {

// A leftover browser of this root goes with its whole group; one of another root stays.
TEST(LayoutBrowserTest, OrphansOfThisRootAreKilled) {
    TestDir root, other;
    // Python hands arguments after the -c text to the script and does not interpret them, so the
    // process carries the profile switch on its command line as a browser would. With its own
    // group, the child's pid is also the group id used below.
    auto spawn = [](const std::string& profile) {
        ProcessSpec launch;
        launch.path = "/usr/bin/python3";
        // The forked helper keeps the arguments, like a browser's renderer keeps its group.
        launch.args = {"-c", "import os, time; os.fork(); time.sleep(60)", "--user-data-dir=" + profile};
        launch.ownGroup = true;
        auto child = startProcess(launch, false);
        EXPECT_TRUE(child);
        return *child;
    };
    ChildProcess mine = spawn(layoutProfileDir(root.path, "lobby"));
    ChildProcess theirs = spawn(layoutProfileDir(other.path, "lobby"));
    // Gives both interpreters time to start and fork. Without it the kill could come before the
    // helper exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    killOrphanBrowsers(root.path);
    EXPECT_FALSE(waitProcess(mine.pid)) << "killed";
    // A killed member may linger as a zombie until whoever adopted it reaps it: only running
    // members count.
    auto liveMembers = [](pid_t group) {
        int live = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            // An entry that is not a process, or one that ended during the scan, gives an empty
            // text and is skipped below.
            std::string stat = readFile(entry.path().string() + "/stat").value_or("");
            // The command name stands in parentheses and may itself contain spaces or a closing
            // one, so parsing starts after the last. In "12 (a) b) S 1 12" that yields state S,
            // parent 1 and group 12.
            size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0, pgrp = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group && state != 'Z')
                live++;
        }
        return live;
    };
    bool groupGone = false;
    // Polls for up to two seconds, 40 times 50 ms, because a killed process takes a moment to
    // disappear.
    for (int i = 0; i < 40 && !groupGone; i++) {
        groupGone = liveMembers(mine.pid) == 0;
        if (!groupGone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(groupGone) << "the forked helper went with the group";
    // The two are the interpreter and its fork. This also shows that the fork happened, so the
    // empty group above means something.
    EXPECT_EQ(liveMembers(theirs.pid), 2) << "another root's browser and its helper are left alone";
    signalProcess(theirs, SIGKILL);
    (void)waitProcess(theirs.pid);
}

}  // namespace
}  // namespace velkor
