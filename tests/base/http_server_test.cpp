/*
 * Drives httpServer over real loopback sockets and judges the raw bytes that come back, so
 * framing, connection closing and timeouts are tested along with status codes. A test starts a
 * server on a free port with a small handler, sends hand-written requests through rawClient or
 * get, and reads until the server closes, a marker arrives or time runs out. The fixture supplies
 * a file of known content and date for the file replies. Two tests fork a child under another
 * user, which needs root, and bring its findings back as an exit status. planFileReply is also
 * called directly, without a server.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "as_user.h"
#include "base/file_store.h"
#include "base/http_server.h"
#include "test_dir.h"

namespace velkor {
namespace {

// A raw client: sends bytes and reads until the server closes or `timeout` passes.
struct rawClient {
    // Owned by this object once set, whether the constructor or the caller connected it; -1 means
    // there is nothing to close.
    int fd = -1;
    rawClient() = default;  // the caller connects fd
    explicit rawClient(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // EXPECT and not ASSERT: a fatal assertion returns from the function, which a constructor
        // does not allow. After a failed connect the test therefore runs on.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~rawClient() {
        if (fd >= 0) ::close(fd);
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program. The ASSERT leaves only this method, not the test that called it.
    void send(std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Reads until `until` appears in what came, the peer closes, or the time is up.
    std::string read(std::string_view until = {}, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // recv wakes after 100 ms without data so that the loop can look at the deadline. A call
        // may thus overrun `timeout` by about that much.
        timeval tv{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        auto end = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        while (std::chrono::steady_clock::now() < end) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) break;
            if (n > 0) got.append(buf, size_t(n));
            // The search runs over the whole text so far, so a marker split between two recv calls
            // is still found. With an empty `until` only the peer's close or the deadline ends the
            // loop.
            if (!until.empty() && got.find(until) != std::string::npos) break;
        }
        return got;
    }
    void close() {
        ::close(fd);
        // Keeps the destructor from closing the same number again, which by then may belong to
        // another socket.
        fd = -1;
    }
};

// `extra` must be complete header lines, each with its CR LF, since the blank line follows
// directly. "Connection: close" lets read() end with the reply; on a kept connection it would wait
// out its five seconds.
std::string get(int port, const std::string& path, const std::string& extra = "") {
    rawClient c(port);
    c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
    return c.read();
}

// Expects a reply with complete headers; the 4 steps over the CR LF CR LF that ends them.
std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

// The count includes the descriptor that the iterator itself holds on the directory. It is there
// in each count, so comparing two counts cancels it out.
size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
    return n;
}

// Waits up to `limit` for `done` to hold; its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asked once more after the deadline, so a condition that came true during the last sleep
    // still counts. `done` may run many times and must bear repeating.
    return done();
}

size_t count(std::string_view text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Member order matters: `file` is built from `dir`, and `server`, whose handler reads both through
// `this`, comes last and so is destroyed first.
class HttpServerTest : public ::testing::Test {
protected:
    TestDir dir;
    std::string file = dir.path + "/clip.bin";
    std::string content;
    std::unique_ptr<httpServer> server;

    void SetUp() override {
        // Neighbouring bytes differ, so a range that is off by one shows in the body: bytes 10-19
        // are "klmnopqrst", while 11-20 would begin with "l".
        for (int i = 0; i < 1000; i++) content += char('a' + i % 26);
        ASSERT_TRUE(atomicWrite(file, content));
        timespec times[2] = {{1700000000, 0}, {1700000000, 0}};  // 2023-11-14 22:13:20 GMT
        // Must follow the write, which sets the modification time to now. The conditional requests
        // compare against this fixed date.
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    void serveFile() {
        // Port 0 lets the system pick a free one, so tests do not collide; they ask port() for the
        // number.
        auto s = httpServer::listen("127.0.0.1", 0, [this](const httpRequest& req, httpResponse& res) {
            res.set("Content-Type", "video/mp4");
            res.file = req.path == "/missing" ? dir.path + "/nothing" : file;
        });
        ASSERT_TRUE(s) << s.error().message;
        server = std::move(*s);
    }
};

// The file holds bytes 0 to 999. A range starting at 1000 is therefore the first that cannot be
// met, and "bytes=995-5000" is cut to 995-999. If-Range with another date gives the whole file,
// because a part could belong to a different version than the client has. The stamp has whole
// seconds, so a time one second earlier already counts as modified since.
TEST_F(HttpServerTest, FilesWithRangesAndConditions) {
    serveFile();
    const std::string stamp = "Tue, 14 Nov 2023 22:13:20 GMT";
    struct Case {
        const char* name;
        std::string path, headers;
        std::string status;  // the status line's code and text
        std::string body;
        std::string header;  // one header line that must be present, when set
    } cases[] = {
        {"whole", "/", "", "200 OK", content, "Last-Modified: " + stamp},
        {"range", "/", "Range: bytes=10-19\r\n", "206 Partial Content", content.substr(10, 10), "Content-Range: bytes 10-19/1000"},
        {"open range", "/", "Range: bytes=990-\r\n", "206 Partial Content", content.substr(990), "Content-Range: bytes 990-999/1000"},
        {"suffix", "/", "Range: bytes=-5\r\n", "206 Partial Content", content.substr(995), "Content-Range: bytes 995-999/1000"},
        {"end past the file", "/", "Range: bytes=995-5000\r\n", "206 Partial Content", content.substr(995), "Content-Range: bytes 995-999/1000"},
        {"beyond the file", "/", "Range: bytes=1000-\r\n", "416 Requested Range Not Satisfiable", "invalid range: failed to overlap\n",
         "Content-Range: bytes */1000"},
        {"not bytes", "/", "Range: lines=1-2\r\n", "416 Requested Range Not Satisfiable", "invalid range: failed to overlap\n", ""},
        {"several ranges: whole file", "/", "Range: bytes=0-1,5-6\r\n", "200 OK", content, ""},
        {"not modified", "/", "If-Modified-Since: " + stamp + "\r\n", "304 Not Modified", "", ""},
        {"modified since", "/", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", "200 OK", content, ""},
        {"if-range matches", "/", "Range: bytes=0-3\r\nIf-Range: " + stamp + "\r\n", "206 Partial Content", content.substr(0, 4), ""},
        {"if-range stale", "/", "Range: bytes=0-3\r\nIf-Range: Mon, 13 Nov 2023 00:00:00 GMT\r\n", "200 OK", content, ""},
        {"unmodified since earlier", "/", "If-Unmodified-Since: Mon, 13 Nov 2023 00:00:00 GMT\r\n", "412 Precondition Failed", "", ""},
        {"missing file", "/missing", "", "404 Not Found", "404 page not found\n", ""},
    };
    for (const auto& c : cases) {
        std::string reply = get(server->port(), c.path, c.headers);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.name << ": " << reply.substr(0, 60);
        EXPECT_EQ(bodyOf(reply), c.body) << c.name;
        // Cases that leave `header` empty make no claim about the headers.
        if (!c.header.empty()) {
            EXPECT_NE(reply.find(c.header + "\r\n"), std::string::npos) << c.name;
        }
    }
    EXPECT_NE(get(server->port(), "/", "").find("Content-Type: video/mp4\r\n"), std::string::npos);
    EXPECT_NE(get(server->port(), "/", "").find("Accept-Ranges: bytes\r\n"), std::string::npos);
}

// Regression, found by the request fuzzer: a suffix range of an empty file was taken as a
// range of no bytes and answered 206 with "Content-Range: bytes 0--1/0".
TEST(HttpFilePlan, NoRangeOfAnEmptyFileIsSatisfiable) {
    // Calls the planning step alone; the last argument is the file's size, 0 in the first check
    // and 10 in the second.
    httpRequest req;
    req.method = "GET";
    for (const char* range : {"bytes=-5", "bytes=0-", "bytes=-5,0-"}) {
        req.headers = {{"Range", range}};
        EXPECT_EQ(planFileReply(req, 0, 0).status, 416) << range;
        // The same headers on ten bytes show that the refusal comes from the size: "bytes=-5" then
        // means bytes 5-9. A list of two ranges is answered with the whole file instead, hence
        // 200. The string_view makes == compare text, where two char pointers would compare
        // addresses.
        EXPECT_EQ(planFileReply(req, 0, 10).status, std::string_view(range) == "bytes=-5,0-" ? 200 : 206) << range;
    }
}

TEST_F(HttpServerTest, KeepsTheConnectionForTheNextRequest) {
    auto s = httpServer::listen("127.0.0.1", 0, [](const httpRequest& req, httpResponse& res) {
        res.set("Content-Type", "text/plain");
        // Echoes the parsed parts, so the client can see how the server split the request.
        res.body = req.method + " " + req.path + " " + req.query + " " + req.body;
    });
    ASSERT_TRUE(s);
    rawClient c((*s)->port());
    c.send("POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_NE(c.read("hello").find("POST /a x=1 hello"), std::string::npos);
    // Goes out on the same socket. It is understood only if the server took exactly the five body
    // bytes before it; one more or less would spoil this request line.
    c.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    // The two spaces are the separators around an empty query, followed by an empty body: nothing
    // of the first request may remain.
    EXPECT_NE(c.read("GET /b").find("GET /b  "), std::string::npos);
}

TEST_F(HttpServerTest, RefusesWhatItCannotRead) {
    httpServerOptions options;
    // The first case declares 101 bytes, one over, and sends none of them, so the refusal has to
    // come from the header alone.
    options.bodyLimit = 100;
    auto s = httpServer::listen("127.0.0.1", 0, [](const httpRequest&, httpResponse& res) { res.text(200, "fine"); }, options);
    ASSERT_TRUE(s);
    int port = (*s)->port();
    struct Case {
        const char* name;
        std::string request;
        std::string status;
    } cases[] = {
        {"body over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n", "413"},
        {"chunked body", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "501"},
        {"no host", "GET / HTTP/1.1\r\n\r\n", "400"},
        {"broken line", "GET /\r\nHost: h\r\n\r\n", "400"},
        {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", "400"},
        {"huge headers", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
        // Read with the first length, the rest would be answered as a request of its own.
        {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\ncontent-length: 35\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
         "400"},
        {"two equal lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "400"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: h\r\nHOST: other\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
    };
    for (const auto& c : cases) {
        rawClient client(port);
        client.send(c.request);
        std::string reply = client.read();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << c.name << ": " << reply.substr(0, 60);
        // After a request it could not read, the server does not know where the next one starts,
        // so it has to drop the connection.
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name;
        // One status line means one answer. If the bytes after a refused header were read as a
        // request, "GET /smuggled" would add a second.
        EXPECT_EQ(count(reply, "HTTP/1.1 "), 1u) << c.name << ": " << reply;
    }
}

// Regression: a target without the leading "/" reached the handlers as a path they never
// expect, and a bare LF or a NUL inside a header went through to the handler, where anything
// that writes the header out again reads a second header from it.
TEST_F(HttpServerTest, ATargetOrHeaderThatCouldBeReadAnotherWayIsRefused) {
    using namespace std::string_literals;
    // Repeats the path and one header, so the accepted case can prove that its bytes arrived
    // unchanged.
    auto s = httpServer::listen("127.0.0.1", 0, [](const httpRequest& req, httpResponse& res) {
        res.text(200, req.path + " " + req.header("X"));
    });
    ASSERT_TRUE(s);
    int port = (*s)->port();
    // The last case is the counterpart to the refusals: a tab and bytes above 0x7f are legal in a
    // value and must pass. It asks for "Connection: close" itself, while the refused ones rely on
    // the server to close, or read() would wait out its time.
    struct Case {
        const char* name;
        std::string request;
        std::string status;
    } cases[] = {
        {"relative target", "GET index.html HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
        {"absolute target", "GET http://h/x HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
        {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
        {"line feed in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\nInjected: b\r\n\r\n", "400"},
        {"NUL in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"s, "400"},
        {"control character in a name", "GET / HTTP/1.1\r\nHost: h\r\nX\x01Y: a\r\n\r\n", "400"},
        {"control character in the method", "G\x7f" "T / HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
        {"carriage return in the target", "GET /a\rb HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
        {"tab and UTF-8 in a value", "GET /a?q=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX: a\tb \xc3\xa9\r\n\r\n", "200"},
    };
    for (const auto& c : cases) {
        rawClient client(port);
        client.send(c.request);
        std::string reply = client.read();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << c.name << ": " << reply.substr(0, 60);
        if (c.status == "200") {
            // The path is "/a" without its query, then a space, then the value of X; the line feed
            // at the end comes from text().
            EXPECT_NE(reply.find("/a a\tb \xc3\xa9\n"), std::string::npos) << reply;
        }
    }
}

TEST_F(HttpServerTest, SlowHeadersAndIdleConnectionsAreClosed) {
    httpServerOptions options;
    // The two limits differ so that the times measured below tell which of them closed the
    // connection.
    options.headerTimeout = std::chrono::milliseconds(300);
    options.idleTimeout = std::chrono::milliseconds(600);
    auto s = httpServer::listen("127.0.0.1", 0, [](const httpRequest&, httpResponse& res) { res.text(200, "fine"); }, options);
    ASSERT_TRUE(s);
    rawClient slow((*s)->port());
    // The blank line is left out on purpose: the header block has begun but never ends, which is
    // what the header timeout is for.
    slow.send("GET / HTTP/1.1\r\nHost: h\r\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(slow.read(), "");  // closed without an answer
    // Also well under the five seconds after which read() gives up by itself, so an empty result
    // here means the server closed.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));

    // Sends nothing at all, so the idle limit of 600 ms applies and not the 300 ms for headers.
    rawClient idle((*s)->port());
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(idle.read(), "");
    auto waited = std::chrono::steady_clock::now() - t0;
    // Above 300 ms, which rules out the header timeout. It is 100 ms under the idle limit because
    // the clock starts only after the connect.
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
}

TEST_F(HttpServerTest, ARequestEndsWhenItsClientLeavesOrTheServerCloses) {
    // One promise per path, since a promise takes a value only once. Both are declared before the
    // server and so outlive it, which matters because the handler refers to them.
    std::promise<bool> left, closed;
    auto s = httpServer::listen("127.0.0.1", 0, [&](const httpRequest& req, httpResponse& res) {
        // sleepFor gives false when the context ended during the wait. Without cancellation the
        // handler would sit here for the full 20 seconds and report false.
        bool cancelled = !req.ctx.sleepFor(std::chrono::seconds(20));
        (req.path == "/leave" ? left : closed).set_value(cancelled);
        res.text(200, "late");
    });
    ASSERT_TRUE(s);
    auto t0 = std::chrono::steady_clock::now();
    {
        rawClient c((*s)->port());
        c.send("GET /leave HTTP/1.1\r\nHost: h\r\n\r\n");
        // Gives the server time to read the request and enter the handler, so that the client
        // leaves during the work and not before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.close();
    }
    auto f = left.get_future();
    // Three seconds is far below the handler's 20, so a result in time can only come from a
    // cancelled wait.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_TRUE(f.get());

    // This client stays connected, which leaves closing the server as the one reason for its
    // request to end.
    rawClient stays((*s)->port());
    stays.send("GET /close HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*s)->close();
    EXPECT_TRUE(closed.get_future().get());
    // Covers both halves; get() above has no limit of its own, so this catches a close that merely
    // waited for the handler.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
}

TEST_F(HttpServerTest, HeadersThatWouldBreakTheReplyAreNeverWritten) {
    // `file` selects the reply path, because a file reply and a body reply must both refuse a bad
    // header. The NUL case passes its length, 1 + 1 + 18 = 20, since a plain literal would end at
    // the NUL.
    struct Case {
        const char* name;
        std::string header, value;
        bool file;
    } cases[] = {
        {"line feed in a value", "Content-Type", "video/mp4\nSet-Cookie: evil=1", false},
        {"CR LF in a value", "X-Type", "a\r\nSet-Cookie: evil=1", false},
        {"CR LF in a file's type", "Content-Type", "video/mp4\r\nSet-Cookie: evil=1", true},
        {"NUL in a value", "X-Type", std::string("a\0Set-Cookie: evil=1", 20), false},
        {"line break in a name", "Set-Cookie: evil=1\r\nX", "y", false},
        {"colon in a name", "Set-Cookie: evil", "1", true},
    };
    // Tells the handler which case to play. It changes only between requests: the next one is sent
    // after the previous reply has been read to its end.
    const Case* current = nullptr;
    auto s = httpServer::listen("127.0.0.1", 0, [&](const httpRequest&, httpResponse& res) {
        res.set(current->header, current->value);
        if (current->file) res.file = file;
        else res.body = "body";
    });
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
        current = &c;
        rawClient client((*s)->port());
        client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");  // keep-alive: the server must close
        std::string reply = client.read();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << c.name << ": " << reply.substr(0, 60);
        // No part of the header may get through, neither as a line of its own nor inside another
        // one.
        EXPECT_EQ(reply.find("evil"), std::string::npos) << c.name << ": " << reply;
        // The handler's "body" or the file's bytes must be gone too: the error replaces the whole
        // reply.
        EXPECT_EQ(bodyOf(reply), "Internal Server Error\n") << c.name;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << c.name;
    }
}

TEST_F(HttpServerTest, ATrickledBodyIsCutAtItsDeadline) {
    httpServerOptions options;
    // Longer than the body limit and the read below, so a 408 cannot come from the idle timer. At
    // one byte per 150 ms the 100 bytes would take 15 seconds, against the 800 ms allowed.
    options.idleTimeout = std::chrono::seconds(5);
    options.bodyTimeout = std::chrono::milliseconds(800);
    // Atomic because the handler runs outside the test's thread.
    std::atomic<int> handled{0};
    auto s = httpServer::listen("127.0.0.1", 0, [&](const httpRequest&, httpResponse& res) {
        handled++;
        res.text(200, "fine");
    }, options);
    ASSERT_TRUE(s);
    rawClient c((*s)->port());
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n");
    // Each byte comes well within the idle time; the whole body never does.
    std::jthread trickle([fd = c.fd](std::stop_token stop) {
        // Ends by itself when the server has closed and send fails. The jthread is declared after
        // `c`, so it is joined before `c` closes the descriptor it writes to.
        while (!stop.stop_requested() && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    std::string reply = c.read("\r\n\r\n", std::chrono::seconds(4));
    trickle.request_stop();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    // The handler must not see a request whose body never arrived in full.
    EXPECT_EQ(handled.load(), 0);
}

// Idle connections beyond the cap may neither lock out a real request nor keep server
// descriptors once their clients have gone.
TEST_F(HttpServerTest, AnIdleFloodKeepsNeitherThePageNorDescriptors) {
    httpServerOptions options;
    options.maxConnections = 8;
    auto s = httpServer::listen("127.0.0.1", 0, [](const httpRequest&, httpResponse& res) { res.text(200, "fine"); }, options);
    ASSERT_TRUE(s);
    const int port = (*s)->port();
    // Taken with the server already listening, so its own descriptors are part of the base and
    // only connections add to it.
    const size_t before = openDescriptors();
    const size_t flood = 40;
    std::vector<std::unique_ptr<rawClient>> idle;
    // Forty clients are five times the cap, and they neither send nor leave. The client side of
    // each takes one descriptor in this same process, which the sum below allows for.
    for (size_t i = 0; i < flood; i++) idle.push_back(std::make_unique<rawClient>(port));

    EXPECT_TRUE(get(port, "/").starts_with("HTTP/1.1 200 OK\r\n"));
    // Our own clients' descriptors, and the server's up to the cap.
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= before + flood + options.maxConnections; }))
        << openDescriptors() - before - flood << " server descriptors";

    // Closes the client sockets. Getting back to `before` then depends on the server letting go of
    // its side as well.
    idle.clear();
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; })) << openDescriptors() - before << " left";
    EXPECT_TRUE(get(port, "/").starts_with("HTTP/1.1 200 OK\r\n"));
}

// When no thread can be started for a connection, that connection is closed and the server
// goes on: once threads are available again, the next one is answered.
TEST_F(HttpServerTest, AConnectionWithoutAThreadIsClosedAndServingGoesOn) {
    // Besides the change of user, the limit itself needs this: Linux does not hold root to
    // RLIMIT_NPROC.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // Another user, so that the process limit counts only this child's threads.
    int status = runAsUser(kNobody, [] {
        // Started before the limit is lowered, so that only threads for new connections are
        // affected. Assertions made in the child would not reach the parent's results, hence the
        // plain return codes.
        auto s = httpServer::listen("127.0.0.1", 0, [](const httpRequest&, httpResponse& res) { res.text(200, "fine"); });
        if (!s) return 10;
        rlimit saved{};
        ::getrlimit(RLIMIT_NPROC, &saved);
        // Only the soft limit drops. The hard one stays, since a user without privileges could not
        // raise it again for the second half.
        rlimit none{1, saved.rlim_max};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 11;
        const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
        rawOutcome starved = rawExchange((*s)->port(), request);
        ::setrlimit(RLIMIT_NPROC, &saved);
        rawOutcome served = rawExchange((*s)->port(), request);
        (*s)->close();
        // Packs both outcomes into one exit status: 0 and 1 give 20 + 4 * 0 + 1 = 21, and the
        // largest, 3 and 3, gives 35. That keeps clear of 10 and 11 above and of the 90 that
        // runAsUser uses when it cannot change user.
        return 20 + 4 * int(starved) + int(served);
    });
    EXPECT_EQ(status, 20 + 4 * closedUnanswered + answered) << "starved*4 + served + 20 (-1: the child died)";
}

TEST_F(HttpServerTest, SameUserOnlyClosesOtherUsersUnanswered) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
    httpServerOptions options;
    options.sameUserOnly = true;
    auto s = httpServer::listen("127.0.0.1", 0, [](const httpRequest&, httpResponse& res) { res.text(200, "fine"); }, options);
    ASSERT_TRUE(s);
    const int port = (*s)->port();
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

    // The server runs in the parent; the child only connects to it. A failed change of user would
    // give 90 and a killed child -1, so neither passes for closedUnanswered, which is 0.
    EXPECT_EQ(runAsUser(kNobody, [&] { return int(rawExchange(port, request)); }), closedUnanswered);

    // Our own user, from any loopback address and through an IPv6 socket, is served.
    struct Case {
        const char* name;
        int family;
        const char* source;  // bound before connecting, when set
    } cases[] = {
        {"127.0.0.1", AF_INET, nullptr},
        {"from 127.0.0.5", AF_INET, "127.0.0.5"},
        {"v4-mapped IPv6", AF_INET6, nullptr},
    };
    for (const auto& c : cases) {
        int fd = ::socket(c.family, SOCK_STREAM, 0);
        // Only the IPv6 case may be skipped; a missing IPv4 socket is a failure.
        if (fd < 0 && c.family == AF_INET6) continue;  // no IPv6 here
        ASSERT_GE(fd, 0);
        rawClient client;
        // From here the client owns the socket and closes it even when an ASSERT below leaves the
        // test early.
        client.fd = fd;
        int connected;
        if (c.family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            if (c.source) {
                ::inet_pton(AF_INET, c.source, &a.sin_addr);
                // The port is still 0 here, so the system picks the source port. The same struct
                // is filled again below, this time as the destination.
                ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            }
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(uint16_t(port));
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
            connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        ASSERT_EQ(connected, 0) << c.name;
        client.send(request);
        EXPECT_TRUE(client.read().starts_with("HTTP/1.1 200 OK\r\n")) << c.name;
    }
}

}  // namespace
}  // namespace velkor
