// httpServer: a small HTTP/1.1 server for loopback peers. A thread per connection up to a cap,
// keep-alive, limits on header time, body time, idle time and body size, optionally only peers
// of the server's own user, and static files with byte ranges and conditional requests (sent
// with sendfile). Each request carries a Context that is cancelled
// when its client goes away or the server closes, so a handler that waits on something slow
// (a backend call) can give up as soon as nobody is listening.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velkor {

struct httpRequest {
    std::string method;
    std::string target;  // as sent
    std::string path;    // the target without its query
    std::string query;   // after "?", without it
    std::string version; // "HTTP/1.1" or "HTTP/1.0"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Context ctx;  // cancelled when the client disconnects or the server closes

    // The first header of that name (case-insensitive), or empty.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

struct httpResponse {
    int status = 200;
    // A header that could break the reply's framing (a CR, LF or NUL in its value, a name that
    // is not a token) is never written: the reply becomes 500 and the connection is closed.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the reply is this file, with the status and body decided by the server (200,
    // 206, 304, 412, 416, or 404 "404 page not found" when it cannot be opened or is not a
    // regular file; a symbolic link is not followed).
    std::string file;

    // Sets a header, replacing any of the same name (case-insensitive).
    void set(std::string_view name, std::string_view value);
    std::string get(std::string_view name) const;
    // A plain-text reply: the message and a line feed, "text/plain; charset=utf-8".
    void text(int status, std::string_view message);
};

using httpHandler = std::function<void(const httpRequest&, httpResponse&)>;

struct httpServerOptions {
    std::chrono::milliseconds headerTimeout{5000};  // from a request's first byte to its blank line
    std::chrono::milliseconds idleTimeout{30000};   // waiting for the next request, or for body bytes
    // From a request's blank line to its body's last byte; a later body gets 408 and the close.
    std::chrono::milliseconds bodyTimeout{10000};
    size_t headerLimit = 65536;                     // request line and headers together
    size_t bodyLimit = 1048576;                     // larger bodies are refused with 413
    // Open connections at most. One more closes the connection that has waited longest for
    // (or in) its next request; when every connection is busy answering, new ones wait in the
    // listen queue until one ends.
    size_t maxConnections = 32;
    // Only peers whose socket belongs to this process's user are served (the owner as the kernel
    // lists it in /proc/net/tcp); others are closed without a reply, as are peers whose owner
    // cannot be found.
    bool sameUserOnly = false;
};

class httpServer {
public:
    // Listens on host:port (port 0: chosen by the system) and serves on its own threads until
    // closed. Errors: "listen tcp4 <host>:<port>: <reason>".
    static Result<std::unique_ptr<httpServer>> listen(const std::string& host, int port, httpHandler handler,
                                                      httpServerOptions options = {});
    ~httpServer();
    httpServer(const httpServer&) = delete;
    httpServer& operator=(const httpServer&) = delete;

    // "127.0.0.1:<port>".
    const std::string& address() const { return address_; }
    int port() const { return port_; }

    // Stops accepting, cancels running requests, closes every connection and waits for their
    // threads. Safe to call more than once.
    void close();

private:
    struct impl;
    explicit httpServer(std::unique_ptr<impl> p);
    std::unique_ptr<impl> impl_;
    std::string address_;
    int port_ = 0;
};

// What the server makes of one request's head, the bytes before its blank line: the request
// without its body, the body's length and whether the connection stays open afterwards, or the
// status and text it is refused with. Refused with 400: a request line that is not
// "<method> <target> HTTP/1.1" (or 1.0), a target that does not begin with "/", control
// characters in the target or a header value, a method or header name that is not visible
// ASCII, an HTTP/1.1 request without Host, two Host or Content-Length headers, a Content-Length
// that is not a count; 501 for Transfer-Encoding; 413 for a length above `bodyLimit`.
struct httpRequestHead {
    httpRequest request;
    int64_t bodyLength = 0;
    bool keepAlive = false;
    int refusal = 0;  // 0 when the request is taken
    std::string message;
};
httpRequestHead parseRequestHead(std::string_view head, size_t bodyLimit);

// How a static file modified at `modified` (Unix seconds) with `size` bytes answers a request:
// 412 (If-Unmodified-Since before it), 304 (GET or HEAD, If-Modified-Since not before it, no
// If-None-Match), 416 (a Range of GET, under a matching If-Range, that is invalid or overlaps
// nothing), 206 with the one range asked for, else 200 with the whole file.
struct httpFilePlan {
    int status = 200;
    int64_t start = 0;
    int64_t length = 0;
};
httpFilePlan planFileReply(const httpRequest& req, time_t modified, int64_t size);

// The reason phrase of a status code ("OK", "Partial Content", …); "Status" for unknown ones.
std::string_view httpStatusText(int status);

}  // namespace velkor
