#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/file_store.h"
#include "base/http_server.h"
#include "test_dir.h"

namespace velkor {
namespace {

// A raw client: sends bytes and reads until the server closes or `timeout` passes.
struct rawClient {
    int fd = -1;
    explicit rawClient(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~rawClient() {
        if (fd >= 0) ::close(fd);
    }
    void send(std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Reads until `until` appears in what came, the peer closes, or the time is up.
    std::string read(std::string_view until = {}, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        timeval tv{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        auto end = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        while (std::chrono::steady_clock::now() < end) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) break;
            if (n > 0) got.append(buf, size_t(n));
            if (!until.empty() && got.find(until) != std::string::npos) break;
        }
        return got;
    }
    void close() {
        ::close(fd);
        fd = -1;
    }
};

std::string get(int port, const std::string& path, const std::string& extra = "") {
    rawClient c(port);
    c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
    return c.read();
}

std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

class HttpServerTest : public ::testing::Test {
protected:
    TestDir dir;
    std::string file = dir.path + "/clip.bin";
    std::string content;
    std::unique_ptr<httpServer> server;

    void SetUp() override {
        for (int i = 0; i < 1000; i++) content += char('a' + i % 26);
        ASSERT_TRUE(atomicWrite(file, content));
        timespec times[2] = {{1700000000, 0}, {1700000000, 0}};  // 2023-11-14 22:13:20 GMT
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    void serveFile() {
        auto s = httpServer::listen("127.0.0.1", 0, [this](const httpRequest& req, httpResponse& res) {
            res.set("Content-Type", "video/mp4");
            res.file = req.path == "/missing" ? dir.path + "/nothing" : file;
        });
        ASSERT_TRUE(s) << s.error().message;
        server = std::move(*s);
    }
};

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
        if (!c.header.empty()) {
            EXPECT_NE(reply.find(c.header + "\r\n"), std::string::npos) << c.name;
        }
    }
    EXPECT_NE(get(server->port(), "/", "").find("Content-Type: video/mp4\r\n"), std::string::npos);
    EXPECT_NE(get(server->port(), "/", "").find("Accept-Ranges: bytes\r\n"), std::string::npos);
}

TEST_F(HttpServerTest, KeepsTheConnectionForTheNextRequest) {
    auto s = httpServer::listen("127.0.0.1", 0, [](const httpRequest& req, httpResponse& res) {
        res.set("Content-Type", "text/plain");
        res.body = req.method + " " + req.path + " " + req.query + " " + req.body;
    });
    ASSERT_TRUE(s);
    rawClient c((*s)->port());
    c.send("POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_NE(c.read("hello").find("POST /a x=1 hello"), std::string::npos);
    c.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(c.read("GET /b").find("GET /b  "), std::string::npos);
}

TEST_F(HttpServerTest, RefusesWhatItCannotRead) {
    httpServerOptions options;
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
    };
    for (const auto& c : cases) {
        rawClient client(port);
        client.send(c.request);
        std::string reply = client.read();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << c.name << ": " << reply.substr(0, 60);
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name;
    }
}

TEST_F(HttpServerTest, SlowHeadersAndIdleConnectionsAreClosed) {
    httpServerOptions options;
    options.headerTimeout = std::chrono::milliseconds(300);
    options.idleTimeout = std::chrono::milliseconds(600);
    auto s = httpServer::listen("127.0.0.1", 0, [](const httpRequest&, httpResponse& res) { res.text(200, "fine"); }, options);
    ASSERT_TRUE(s);
    rawClient slow((*s)->port());
    slow.send("GET / HTTP/1.1\r\nHost: h\r\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(slow.read(), "");  // closed without an answer
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));

    rawClient idle((*s)->port());
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(idle.read(), "");
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
}

TEST_F(HttpServerTest, ARequestEndsWhenItsClientLeavesOrTheServerCloses) {
    std::promise<bool> left, closed;
    auto s = httpServer::listen("127.0.0.1", 0, [&](const httpRequest& req, httpResponse& res) {
        bool cancelled = !req.ctx.sleepFor(std::chrono::seconds(20));
        (req.path == "/leave" ? left : closed).set_value(cancelled);
        res.text(200, "late");
    });
    ASSERT_TRUE(s);
    auto t0 = std::chrono::steady_clock::now();
    {
        rawClient c((*s)->port());
        c.send("GET /leave HTTP/1.1\r\nHost: h\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.close();
    }
    auto f = left.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_TRUE(f.get());

    rawClient stays((*s)->port());
    stays.send("GET /close HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*s)->close();
    EXPECT_TRUE(closed.get_future().get());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
}

}  // namespace
}  // namespace velkor
