#include "base/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace velkor {

namespace {

using steady = std::chrono::steady_clock;

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Waits until fd is readable (or its peer closed) for at most `timeout`; false on time-out.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int ms = int(std::max<int64_t>(0, timeout.count()));
    while (true) {
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

std::string httpDate(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Reads an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); nothing for other forms.
std::optional<time_t> parseHTTPDate(std::string_view text) {
    std::string s(trim(text));
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    return ::timegm(&tm);
}

std::optional<int64_t> parseCount(std::string_view s) {
    s = trim(s);
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

struct byteRange {
    int64_t start = 0;
    int64_t length = 0;
};

// The ranges of a "bytes=" Range header against a file of `size` bytes. Nothing: the header is
// invalid or no range overlaps the file (416). Ranges that start past the end are dropped.
std::optional<std::vector<byteRange>> parseRanges(std::string_view header, int64_t size) {
    header = trim(header);
    if (!header.starts_with("bytes=")) return std::nullopt;
    header.remove_prefix(6);
    std::vector<byteRange> out;
    bool overlap = false;
    while (!header.empty()) {
        size_t comma = header.find(',');
        std::string_view part = trim(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (part.empty()) continue;
        size_t dash = part.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        std::string_view a = trim(part.substr(0, dash)), b = trim(part.substr(dash + 1));
        byteRange r;
        if (a.empty()) {
            // The last n bytes.
            auto n = parseCount(b);
            if (!n) return std::nullopt;
            // Nothing of an empty file can be sent, and "bytes 0--1/0" is no range.
            if (*n == 0 || size == 0) continue;
            r.length = std::min(*n, size);
            r.start = size - r.length;
        } else {
            auto first = parseCount(a);
            if (!first) return std::nullopt;
            if (*first >= size) continue;
            r.start = *first;
            if (b.empty()) {
                r.length = size - r.start;
            } else {
                auto last = parseCount(b);
                if (!last || *last < *first) return std::nullopt;
                r.length = std::min(*last, size - 1) - r.start + 1;
            }
        }
        overlap = true;
        out.push_back(r);
    }
    if (!overlap) return std::nullopt;
    return out;
}

// A header the reply may carry: a token as its name, and no CR, LF or NUL in its value (which
// would end the header early and let the value write headers or a body of its own).
bool writableHeader(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7f || c == ':') return false;
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The status line and headers of a reply, with Content-Length when `length` is given; nothing
// when one of the handler's headers is not writable.
std::optional<std::string> replyHead(const httpResponse& res, std::optional<int64_t> length, bool keepAlive) {
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(httpStatusText(res.status)) + "\r\n";
    for (const auto& [k, v] : res.headers) {
        if (!writableHeader(k, v)) return std::nullopt;
        head += k + ": " + v + "\r\n";
    }
    if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
    head += "Date: " + httpDate(::time(nullptr)) + "\r\n";
    if (!keepAlive) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

// /proc/net/tcp writes an address as the bytes of its 32-bit words read in host order, then
// the port: 127.0.0.1:80 is "0100007F:0050" on a little-endian machine.
std::string procAddress(const void* words, size_t count, uint16_t networkPort) {
    std::string out;
    char buf[16];
    for (size_t i = 0; i < count; i++) {
        uint32_t w;
        std::memcpy(&w, static_cast<const char*>(words) + 4 * i, 4);
        std::snprintf(buf, sizeof buf, "%08X", w);
        out += buf;
    }
    std::snprintf(buf, sizeof buf, ":%04X", unsigned(ntohs(networkPort)));
    return out + buf;
}

// The owner of the socket whose local address is `local` and remote address `remote`, from a
// table in the form of /proc/net/tcp (lines: "sl local remote state ... uid ..."); sockets in
// TIME_WAIT belong to nobody and are skipped.
std::optional<uid_t> tableOwner(const char* table, const std::string& local, const std::string& remote) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::string_view fields[8];
        std::string_view rest(line);
        size_t n = 0;
        while (n < 8) {
            size_t start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            size_t end = rest.find(' ');
            fields[n++] = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        }
        if (n < 8 || fields[1] != local || fields[2] != remote || fields[3] == "06") continue;
        uid_t uid = 0;
        auto [p, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (ec != std::errc() || p != fields[7].data() + fields[7].size()) return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

// The user owning the peer's end of the accepted IPv4 connection `fd`: the peer's own socket
// is the one whose local address is our remote one and the other way round. A peer on an IPv6
// socket connected through a v4-mapped address is listed in /proc/net/tcp6.
std::optional<uid_t> peerOwner(int fd) {
    sockaddr_in peer{}, self{};
    socklen_t a = sizeof peer, b = sizeof self;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &a) != 0 || peer.sin_family != AF_INET ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &b) != 0 || self.sin_family != AF_INET)
        return std::nullopt;
    const std::string remote4 = procAddress(&self.sin_addr, 1, self.sin_port);
    if (auto uid = tableOwner("/proc/net/tcp", procAddress(&peer.sin_addr, 1, peer.sin_port), remote4)) return uid;
    in6_addr mappedPeer{}, mappedSelf{};
    mappedPeer.s6_addr[10] = mappedPeer.s6_addr[11] = mappedSelf.s6_addr[10] = mappedSelf.s6_addr[11] = 0xff;
    std::memcpy(&mappedPeer.s6_addr[12], &peer.sin_addr, 4);
    std::memcpy(&mappedSelf.s6_addr[12], &self.sin_addr, 4);
    return tableOwner("/proc/net/tcp6", procAddress(&mappedPeer, 4, peer.sin_port), procAddress(&mappedSelf, 4, self.sin_port));
}

}  // namespace

std::string httpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return v;
    return "";
}

bool httpRequest::hasHeader(std::string_view name) const {
    for (const auto& h : headers)
        if (sameName(h.first, name)) return true;
    return false;
}

void httpResponse::set(std::string_view name, std::string_view value) {
    for (auto& h : headers)
        if (sameName(h.first, name)) {
            h.second = std::string(value);
            return;
        }
    headers.emplace_back(std::string(name), std::string(value));
}

std::string httpResponse::get(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return v;
    return "";
}

void httpResponse::text(int code, std::string_view message) {
    status = code;
    file.clear();
    set("Content-Type", "text/plain; charset=utf-8");
    body = std::string(message) + "\n";
}

std::string_view httpStatusText(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 416: return "Requested Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

namespace {

// A method or header name: visible ASCII without the colon that ends a name.
bool nameText(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f || c == ':') return false;
    return true;
}

// Text that a handler may pass on or compare: no control character but the tab. A bare CR or
// LF would end the line early for anything that reads it again.
bool plainText(std::string_view s) {
    for (unsigned char c : s)
        if ((c < ' ' && c != '\t') || c == 0x7f) return false;
    return true;
}

}  // namespace

httpRequestHead parseRequestHead(std::string_view head, size_t bodyLimit) {
    httpRequestHead out;
    auto refuse = [&](int status, std::string message) {
        out.refusal = status;
        out.message = std::move(message);
        return std::move(out);
    };
    httpRequest& req = out.request;
    size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string_view::npos || s1 == s2) return refuse(400, "400 Bad Request");
    req.method = std::string(line.substr(0, s1));
    req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    req.version = std::string(line.substr(s2 + 1));
    if (req.method.empty() || req.target.empty() || req.target.find(' ') != std::string::npos ||
        (req.version != "HTTP/1.1" && req.version != "HTTP/1.0"))
        return refuse(400, "400 Bad Request");
    // Only the origin form: handlers route on paths that begin with "/".
    if (!nameText(req.method) || !req.target.starts_with('/') || !plainText(req.target)) return refuse(400, "400 Bad Request");
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        size_t colon = h.find(':');
        if (colon == 0 || colon == std::string_view::npos || h.front() == ' ' || h.front() == '\t')
            return refuse(400, "400 Bad Request");
        std::string_view name = h.substr(0, colon), value = trim(h.substr(colon + 1));
        if (!nameText(name) || !plainText(value)) return refuse(400, "400 Bad Request");
        req.headers.emplace_back(std::string(name), std::string(value));
    }
    if (req.version == "HTTP/1.1" && !req.hasHeader("Host")) return refuse(400, "400 Bad Request: missing required Host header");
    // Two of these could be read one way here and another way by a proxy or a handler: the
    // rest of the stream would then be taken for a second request.
    for (std::string_view single : {"Host", "Content-Length"}) {
        if (std::count_if(req.headers.begin(), req.headers.end(), [&](const auto& h) { return sameName(h.first, single); }) > 1)
            return refuse(400, "400 Bad Request");
    }

    if (req.hasHeader("Transfer-Encoding")) return refuse(501, "501 Not Implemented");
    if (req.hasHeader("Content-Length")) {
        auto n = parseCount(req.header("Content-Length"));
        if (!n) return refuse(400, "400 Bad Request");
        out.bodyLength = *n;
    }
    if (size_t(out.bodyLength) > bodyLimit) return refuse(413, "413 Request Entity Too Large");
    std::string connHeader = req.header("Connection");
    out.keepAlive = req.version == "HTTP/1.1" ? !sameName(trim(connHeader), "close") : sameName(trim(connHeader), "keep-alive");
    return out;
}

httpFilePlan planFileReply(const httpRequest& req, time_t modified, int64_t size) {
    httpFilePlan plan;
    plan.length = size;
    if (auto t = parseHTTPDate(req.header("If-Unmodified-Since")); t && modified > *t) {
        plan.status = 412;
        return plan;
    }
    if ((req.method == "GET" || req.method == "HEAD") && !req.hasHeader("If-None-Match")) {
        if (auto t = parseHTTPDate(req.header("If-Modified-Since")); t && modified <= *t) {
            plan.status = 304;
            return plan;
        }
    }
    std::string range = req.header("Range");
    bool rangeApplies = !range.empty() && req.method == "GET";
    if (rangeApplies && req.hasHeader("If-Range")) {
        auto t = parseHTTPDate(req.header("If-Range"));
        rangeApplies = t && *t == modified;
    }
    if (!rangeApplies) return plan;
    auto ranges = parseRanges(range, size);
    if (!ranges) {
        plan.status = 416;
        return plan;
    }
    // Several ranges are answered with the whole file, which every client accepts.
    if (ranges->size() == 1) {
        plan.status = 206;
        plan.start = (*ranges)[0].start;
        plan.length = (*ranges)[0].length;
    }
    return plan;
}

struct httpServer::impl {
    struct connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
        // The fields below are guarded by impl::mu.
        std::optional<Context> running;     // the request a handler works on
        bool waiting = true;                // reading a request, not answering one
        steady::time_point since = steady::now();  // when it began waiting
        bool evicted = false;               // closed to make room for a newer connection
    };

    int listenFd = -1;
    httpHandler handler;
    httpServerOptions options;
    std::atomic<bool> closing{false};
    std::thread acceptor;
    std::thread watcher;
    std::mutex mu;
    std::condition_variable wake;  // a handler started, a connection ended or room was made
    size_t busy = 0;               // handlers running
    size_t ended = 0;              // connections whose threads ended and wait to be joined
    std::list<std::shared_ptr<connection>> connections;

    void acceptLoop();
    bool admit();
    void evictOldest();
    void watchLoop();
    void serve(const std::shared_ptr<connection>& c);
    bool respond(int fd, const httpRequest& req, httpResponse& res, bool keepAlive);
    bool sendFile(int fd, const httpRequest& req, httpResponse& res, bool keepAlive);
    bool refuseHeaders(int fd, const httpRequest& req);
};

// Waits until one more connection fits under the cap. At the cap, the connection that has
// waited longest for its next request is closed for it: a browser opens a new one when it needs
// it, while an idle flood cannot lock the page out. While every connection is answering a
// request, the accepted one waits here and newer ones in the listen queue. False when the
// server closes.
bool httpServer::impl::admit() {
    std::unique_lock lock(mu);
    while (!closing.load()) {
        if (connections.size() < std::max<size_t>(1, options.maxConnections)) return true;
        evictOldest();
        wake.wait_for(lock, std::chrono::milliseconds(100));
    }
    return false;
}

// Closes the connection that has waited longest for its next request, unless one is on its
// way out already (ended, or closed before and still waiting). REQUIRES: mu held.
void httpServer::impl::evictOldest() {
    if (ended > 0) return;
    connection* oldest = nullptr;
    for (auto& c : connections) {
        if (c->finished.load() || (c->evicted && c->waiting)) return;
        if (c->waiting && !c->evicted && (!oldest || c->since < oldest->since)) oldest = c.get();
    }
    if (!oldest) return;
    oldest->evicted = true;
    ::shutdown(oldest->fd, SHUT_RDWR);
}

void httpServer::impl::acceptLoop() {
    while (!closing.load()) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == EINTR || e == ECONNABORTED) continue;
            if (closing.load()) return;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors: an idle connection of ours gives one back for the next
                // (the watcher's wake-up says when it is closed).
                std::unique_lock lock(mu);
                if (e == EMFILE || e == ENFILE) evictOldest();
                wake.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
            return;
        }
        if (options.sameUserOnly) {
            auto owner = peerOwner(fd);
            if (!owner || *owner != ::geteuid()) {
                ::close(fd);
                continue;
            }
        }
        // Checked peers only: another user's connections must not take a place.
        if (!admit()) {
            ::close(fd);
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const auto ms = options.idleTimeout.count();
        timeval tv{};
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        auto c = std::make_shared<connection>();
        c->fd = fd;
        std::lock_guard lock(mu);
        if (closing.load()) {
            ::close(fd);
            return;
        }
        connections.push_back(c);
        try {
            c->thread = std::thread([this, c] {
                serve(c);
                // The peer sees the end now; the descriptor itself is closed when the thread is
                // joined, so it cannot be reused under a shutdown from close().
                ::shutdown(c->fd, SHUT_RDWR);
                {
                    std::lock_guard lock(mu);
                    c->finished.store(true);
                    ended++;
                }
                wake.notify_all();
            });
        } catch (const std::system_error&) {
            // Out of threads: this peer goes, the next one may find one.
            connections.pop_back();
            ::close(fd);
        }
    }
}

// Joins the threads of ended connections and closes their descriptors, and cancels the request
// of a handler whose client has hung up. Sleeps while there is neither.
void httpServer::impl::watchLoop() {
    std::unique_lock lock(mu);
    while (true) {
        if (ended > 0) {
            std::list<std::shared_ptr<connection>> done;
            for (auto it = connections.begin(); it != connections.end();) {
                auto next = std::next(it);
                if ((*it)->finished.load()) done.splice(done.end(), connections, it);
                it = next;
            }
            ended = 0;
            lock.unlock();
            for (auto& c : done) {
                c->thread.join();
                ::close(c->fd);
            }
            done.clear();
            lock.lock();
            wake.notify_all();  // room for the acceptor
            continue;
        }
        if (closing.load()) return;
        if (busy == 0) {
            wake.wait(lock, [this] { return closing.load() || busy > 0 || ended > 0; });
            continue;
        }
        for (auto& c : connections) {
            if (!c->running) continue;
            pollfd p{c->fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) c->running->cancel();
        }
        wake.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void httpServer::impl::serve(const std::shared_ptr<connection>& c) {
    const int fd = c->fd;
    std::string in;
    char buf[16384];
    auto fill = [&](std::chrono::milliseconds timeout) {
        if (!waitReadable(fd, timeout)) return false;
        ssize_t n;
        do n = ::recv(fd, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        in.append(buf, size_t(n));
        return true;
    };
    auto refuse = [&](int status, std::string_view message) {
        httpResponse res;
        res.text(status, message);
        httpRequest none;
        none.method = "GET";
        respond(fd, none, res, false);
    };
    auto until = [](steady::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - steady::now());
    };

    while (!closing.load()) {
        if (in.empty() && !fill(options.idleTimeout)) return;
        const auto headerDeadline = steady::now() + options.headerTimeout;
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            if (in.size() > options.headerLimit) return refuse(431, "431 Request Header Fields Too Large");
            auto left = until(headerDeadline);
            if (left.count() <= 0 || !fill(left)) return;
        }
        if (end > options.headerLimit) return refuse(431, "431 Request Header Fields Too Large");

        httpRequestHead parsed = parseRequestHead(std::string_view(in.data(), end), options.bodyLimit);
        if (parsed.refusal != 0) return refuse(parsed.refusal, parsed.message);
        in.erase(0, end + 4);
        httpRequest req = std::move(parsed.request);
        const int64_t length = parsed.bodyLength;
        // Each read may wait the idle time, but the whole body has its own deadline: a body
        // trickled a byte at a time would otherwise hold the connection for ever.
        const auto bodyDeadline = steady::now() + options.bodyTimeout;
        while (in.size() < size_t(length)) {
            auto left = until(bodyDeadline);
            if (left.count() <= 0) return refuse(408, "408 Request Timeout");
            if (!fill(std::min(left, options.idleTimeout))) {
                if (until(bodyDeadline).count() <= 0) return refuse(408, "408 Request Timeout");
                return;
            }
        }
        req.body = in.substr(0, size_t(length));
        in.erase(0, size_t(length));

        const bool keepAlive = parsed.keepAlive;

        httpResponse res;
        {
            std::lock_guard lock(mu);
            c->running.emplace();
            c->waiting = false;
            req.ctx = *c->running;
            busy++;
        }
        wake.notify_all();
        try {
            handler(req, res);
        } catch (const std::exception&) {
            res = httpResponse{};
            res.text(500, "Internal Server Error");
        }
        {
            std::lock_guard lock(mu);
            c->running.reset();
            busy--;
        }
        if (closing.load()) return;
        bool sent = respond(fd, req, res, keepAlive);
        {
            std::lock_guard lock(mu);
            c->waiting = true;
            c->since = steady::now();
        }
        if (!sent || !keepAlive) return;
    }
}

// A reply whose headers cannot be written goes out as a plain 500, and the connection closes.
bool httpServer::impl::refuseHeaders(int fd, const httpRequest& req) {
    httpResponse bad;
    bad.text(500, "Internal Server Error");
    respond(fd, req, bad, false);
    return false;
}

bool httpServer::impl::respond(int fd, const httpRequest& req, httpResponse& res, bool keepAlive) {
    if (!res.file.empty()) return sendFile(fd, req, res, keepAlive);
    const bool framed = res.status != 204 && res.status != 304;
    auto head = replyHead(res, framed ? std::optional<int64_t>(res.body.size()) : std::nullopt, keepAlive);
    if (!head) return refuseHeaders(fd, req);
    bool withBody = req.method != "HEAD" && framed;
    if (withBody && res.body.size() < 65536) {
        *head += res.body;
        return sendAll(fd, *head);
    }
    return sendAll(fd, *head) && (!withBody || sendAll(fd, res.body));
}

// A static file: preconditions on its modification time, then the whole file or one range.
bool httpServer::impl::sendFile(int fd, const httpRequest& req, httpResponse& res, bool keepAlive) {
    std::string path = std::move(res.file);
    res.file.clear();
    // Not blocking: a FIFO would wait for a writer here (and the server's close on this thread).
    // Only a regular file is served, and a link in its place is not followed.
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (file >= 0) ::close(file);
        res.text(404, "404 page not found");
        return respond(fd, req, res, keepAlive);
    }
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } guard{file};
    const time_t modified = st.st_mtim.tv_sec;
    const int64_t size = st.st_size;
    res.set("Last-Modified", httpDate(modified));
    if (res.get("Content-Type").empty()) res.set("Content-Type", "application/octet-stream");

    const httpFilePlan plan = planFileReply(req, modified, size);
    if (plan.status == 412) {
        res.status = 412;
        res.body.clear();
        return respond(fd, req, res, keepAlive);
    }
    if (plan.status == 304) {
        res.status = 304;
        res.body.clear();
        std::erase_if(res.headers, [](const auto& h) { return sameName(h.first, "Content-Type"); });
        return respond(fd, req, res, keepAlive);
    }
    res.status = 200;
    res.set("Accept-Ranges", "bytes");
    if (plan.status == 416) {
        res.set("Content-Range", "bytes */" + std::to_string(size));
        res.text(416, "invalid range: failed to overlap");
        return respond(fd, req, res, keepAlive);
    }
    const int64_t start = plan.start, length = plan.length;
    if (plan.status == 206) {
        res.status = 206;
        res.set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
                                     std::to_string(size));
    }

    auto head = replyHead(res, length, keepAlive);
    if (!head) return refuseHeaders(fd, req);
    if (!sendAll(fd, *head)) return false;
    if (req.method == "HEAD") return true;
    off_t offset = start;
    int64_t left = length;
    while (left > 0) {
        ssize_t n = ::sendfile(fd, file, &offset, size_t(std::min<int64_t>(left, 1 << 20)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the file shrank or the client left: the length is broken
        left -= n;
    }
    return true;
}

httpServer::httpServer(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

httpServer::~httpServer() { close(); }

Result<std::unique_ptr<httpServer>> httpServer::listen(const std::string& host, int port, httpHandler handler,
                                                       httpServerOptions options) {
    const std::string what = "listen tcp4 " + host + ":" + std::to_string(port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail(what + ": invalid address");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(osError(what, errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        int e = errno;
        ::close(fd);
        return fail(osError(what, e));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    auto p = std::make_unique<impl>();
    p->listenFd = fd;
    p->handler = std::move(handler);
    p->options = options;
    std::unique_ptr<httpServer> server(new httpServer(std::move(p)));
    server->port_ = ntohs(addr.sin_port);
    server->address_ = host + ":" + std::to_string(server->port_);
    impl* raw = server->impl_.get();
    try {
        raw->acceptor = std::thread([raw] { raw->acceptLoop(); });
        raw->watcher = std::thread([raw] { raw->watchLoop(); });
    } catch (const std::system_error& e) {
        server->close();
        return fail(what + ": " + e.what());
    }
    return server;
}

void httpServer::close() {
    if (!impl_) return;
    impl& s = *impl_;
    {
        std::lock_guard lock(s.mu);
        if (s.closing.exchange(true)) return;
    }
    s.wake.notify_all();
    ::shutdown(s.listenFd, SHUT_RDWR);
    if (s.acceptor.joinable()) s.acceptor.join();
    ::close(s.listenFd);
    {
        std::lock_guard lock(s.mu);
        for (auto& c : s.connections) {
            if (c->running) c->running->cancel();
            ::shutdown(c->fd, SHUT_RDWR);
        }
    }
    s.wake.notify_all();
    if (s.watcher.joinable()) s.watcher.join();
    for (auto& c : s.connections) {
        c->thread.join();
        ::close(c->fd);
    }
    s.connections.clear();
}

}  // namespace velkor
