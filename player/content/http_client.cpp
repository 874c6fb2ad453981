/*
 * Runs HTTPS exchanges over libcurl and follows redirects itself. An exchange validates the
 * request, then loops once per hop: it builds the headers, takes an easy handle from a small pool,
 * performs the transfer, and either returns the response or lets followRedirect build the next
 * request. During a transfer libcurl calls onHeader, onBody and onProgress with that hop's state;
 * onHeader decides whether the response is final, and onBody passes bytes to the caller's sink
 * only if it is. Handles share DNS answers and TLS sessions across threads, with one mutex for
 * each kind of data.
 */
#include "content/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace velkor {

namespace {

constexpr int kMaxRequests = 4;      // the first request and at most three redirects
// Idle easy handles (and their connections) kept for reuse. Each holds its own parsed copy of
// the CA bundle (about 350 KiB), and the player seldom runs more than two exchanges at once.
constexpr size_t kIdleHandles = 2;

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds capitals onto small letters: 'Q' (0x51) becomes 'q' (0x71).
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar((unsigned char)c); });
}

// Other 3xx codes, such as 304, are not followed and reach the caller as ordinary responses.
bool isRedirectStatus(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

struct UrlParts {
    std::string scheme;
    std::string host;  // host text plus ":port" when the URL names a port
};

Result<UrlParts> parseUrl(const std::string& url) {
    UrlPtr u(curl_url(), curl_url_cleanup);
    if (!u) return fail("out of memory");
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return fail("invalid URL \"" + url + "\": " + curl_url_strerror(rc));
    // Copies the text out because libcurl allocates it and it must be freed with curl_free; a part
    // the URL lacks gives nullopt.
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* v = nullptr;
        if (curl_url_get(u.get(), which, &v, 0) != CURLUE_OK || !v) return std::nullopt;
        std::string s(v);
        curl_free(v);
        return s;
    };
    UrlParts p;
    p.scheme = part(CURLUPART_SCHEME).value_or("");
    p.host = part(CURLUPART_HOST).value_or("");
    if (p.host.empty()) return fail("invalid URL \"" + url + "\": no host");
    if (auto port = part(CURLUPART_PORT)) p.host += ":" + *port;
    return p;
}

// The lengths are compared first, so strncasecmp cannot read past the end of either view.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One request/response of an exchange (one hop of a redirect chain).
struct Hop {
    CURL* easy = nullptr;
    const HttpSink* sink = nullptr;
    const Context* ctx = nullptr;
    // Collected line by line, because whether a response is a redirect is known only when its head
    // ends.
    bool sawLocation = false;
    bool final = false;     // the head of a non-redirect response has arrived
    bool stopped = false;   // the sink asked to stop reading
    HttpResponse resp;
};

// libcurl calls this for each header line. Returning len continues; returning less makes the
// transfer fail with CURLE_WRITE_ERROR.
size_t onHeader(char* buf, size_t size, size_t n, void* data) {
    auto* hop = static_cast<Hop*>(data);
    size_t len = size * n;
    std::string_view line(buf, len);
    if (line.starts_with("HTTP/")) {
        // One transfer can bring several heads, such as a 100 before the real answer, so each
        // status line clears what the previous head set.
        hop->sawLocation = false;
        hop->final = false;
        return len;
    }
    // The blank line ends the head, and only here can the response be judged.
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &code);
        // For an interim response or a redirect, final stays false: the sink is not told and
        // onBody drops the body.
        if (!finalResponse(code, hop->sawLocation)) return len;
        hop->final = true;
        hop->resp.status = code;
        curl_off_t length = -1;
        if (curl_easy_getinfo(hop->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            hop->resp.contentLength = int64_t(length);
        if (hop->sink->head && !hop->sink->head(hop->resp)) {
            // Lets exchange tell this deliberate stop from a real write error, as both end in
            // CURLE_WRITE_ERROR.
            hop->stopped = true;
            return 0;
        }
        return len;
    }
    // Other headers give nullopt and leave the flag as it was, so a later line does not undo a
    // Location already seen.
    if (auto named = namesLocation(line)) hop->sawLocation = *named;
    return len;
}

size_t onBody(char* buf, size_t size, size_t n, void* data) {
    auto* hop = static_cast<Hop*>(data);
    size_t len = size * n;
    if (!hop->final) return len;  // body of a redirect: not the caller's business
    if (hop->stopped) return 0;
    if (hop->sink->body && !hop->sink->body(std::string_view(buf, len))) {
        hop->stopped = true;
        return 0;
    }
    return len;
}

// A nonzero result aborts the transfer. libcurl also calls this while no data moves, so a
// cancelled context ends a stalled transfer too.
int onProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Hop*>(data)->ctx->done() ? 1 : 0;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Status validateRequest(const HttpRequest& req) {
    if (!isToken(req.method)) return fail("invalid method \"" + req.method + "\"");
    if (auto p = parseUrl(req.url); !p) return fail(p.error());
    for (const auto& h : req.headers) {
        if (!isToken(h.name)) return fail("invalid header name \"" + h.name + "\"");
        // A line break in a value would start another header line. The explicit length 3 keeps the
        // NUL in the set, where a plain literal would end at it.
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return fail("invalid value for header \"" + h.name + "\"");
    }
    return ok();
}

// Three answers: "Host: a" gives nullopt, "Location:" with only blanks after it gives false, and
// "location: /a" gives true.
std::optional<bool> namesLocation(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !sameName(line.substr(0, colon), "location")) return std::nullopt;
    return line.substr(colon + 1).find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// A 302 with a Location is not final but one without is; 304 is final and 100 is not.
bool finalResponse(long status, bool sawLocation) { return status >= 200 && !(isRedirectStatus(status) && sawLocation); }

// Builds the request for the next hop. The first request sets the origin and decides what may
// leave it; the current one supplies the method, headers and body carried on.
Result<HttpRequest> followRedirect(const HttpRequest& first, const HttpRequest& current, long status,
                                   const std::string& location, int made) {
    // made counts the requests before the current one, so 0, 1 and 2 may go on, and a redirect
    // from the fourth request (made 3) is refused.
    if (made + 1 >= kMaxRequests) return fail("invalid redirect");
    auto next = parseUrl(location);
    if (!next || strcasecmp(next->scheme.c_str(), "https") != 0) return fail("invalid redirect");
    auto origin = parseUrl(first.url);
    if (!origin) return fail("invalid redirect");
    HttpRequest req = current;
    if (next->host != origin->host) {
        // Only an exchange that began as a GET may leave its origin, so a request body is not
        // carried to another host.
        if (first.method != "GET") return fail("cross-origin request redirect rejected");
        // The next hop starts from this copy, so the credential stays off for the rest of the
        // chain, even if a later redirect leads back to the first host.
        std::erase_if(req.headers, [](const HttpHeader& h) { return sameName(h.name, "Authorization"); });
    }
    // A POST answered with 302 goes on as a GET without a body; 307 and 308 keep both method and
    // body.
    if ((status == 301 || status == 302 || status == 303) && req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.reset();
    }
    req.url = location;
    return req;
}

struct HttpClient::Impl {
    CURLSH* share = nullptr;
    // Indexed by libcurl's data kind, so a thread using the DNS cache does not wait for one using
    // TLS sessions.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
    std::mutex poolMu;
    std::vector<CURL*> idle;

    static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
        static_cast<Impl*>(p)->shareLocks[size_t(d)].lock();
    }
    static void unlock(CURL*, curl_lock_data d, void* p) { static_cast<Impl*>(p)->shareLocks[size_t(d)].unlock(); }

    // Takes the handle returned last, whose connection is the likeliest to be still open, or makes
    // a new one when none is idle.
    CURL* acquire() {
        {
            std::lock_guard g(poolMu);
            if (!idle.empty()) {
                CURL* e = idle.back();
                idle.pop_back();
                return e;
            }
        }
        return curl_easy_init();
    }
    void release(CURL* e) {
        {
            std::lock_guard g(poolMu);
            if (idle.size() < kIdleHandles) {
                idle.push_back(e);
                return;
            }
        }
        // Done outside the lock, since closing the handle's connections may take time.
        curl_easy_cleanup(e);
    }
};

HttpClient::HttpClient() : impl_(new Impl) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // DNS answers and TLS sessions are shared across threads. libcurl does not support sharing
    // its connection pool between concurrent threads, so connections are reused through the
    // idle easy handles instead, each of which keeps its own.
    impl_->share = curl_share_init();
    // This pointer comes back as the last argument of lock and unlock, which find the mutexes
    // through it.
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_);
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
    // Handles go before the share, because libcurl refuses to clean up a share that a handle still
    // uses.
    for (CURL* e : impl_->idle) curl_easy_cleanup(e);
    curl_share_cleanup(impl_->share);
    delete impl_;
}

HttpClient& HttpClient::shared() {
    // Never destroyed: tasks may still be finishing an exchange while the process exits.
    static HttpClient* client = new HttpClient();
    return *client;
}

Result<HttpResponse> HttpClient::exchange(const Context& ctx, const HttpRequest& original, const HttpSink& sink) {
    if (auto st = validateRequest(original); !st) return fail(st.error());
    // One deadline for the whole chain: each redirect gets only the time the earlier hops left.
    const auto limit = std::chrono::steady_clock::now() + exchangeLimit;
    HttpRequest req = original;

    for (int made = 0;; ++made) {
        if (ctx.done()) return fail(ctx.reason());
        // Rounded up, so 0.3 ms left counts as 1 ms. A value of 0 must not reach
        // CURLOPT_TIMEOUT_MS, where it means no limit; the next check returns first.
        auto left = std::min(std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()),
                             ctx.remaining());
        if (left.count() <= 0) return fail("HTTP exchange timed out");

        std::unique_ptr<curl_slist, SlistFree> headers;
        auto addHeader = [&](const std::string& line) {
            curl_slist* l = curl_slist_append(headers.get(), line.c_str());
            if (l) {
                (void)headers.release();
                // The append normally returns the same head pointer, so the old ownership is
                // released first; a plain reset would free the list still in use.
                headers.reset(l);
            }
        };
        bool hasContentType = false;
        for (const auto& h : req.headers) {
            addHeader(h.name + ": " + h.value);
            hasContentType = hasContentType || sameName(h.name, "Content-Type");
        }
        // Send only the headers the caller chose (plus Host); no automatic Accept, Expect or
        // form content type.
        addHeader("Accept:");
        addHeader("Expect:");
        // A name with nothing after the colon tells libcurl to leave that header out.
        if (!hasContentType) addHeader("Content-Type:");

        CURL* easy = impl_->acquire();
        if (!easy) return fail("out of memory");
        // Clears the options of the previous use but keeps the handle's open connections, which is
        // what makes pooling worthwhile.
        curl_easy_reset(easy);
        char errbuf[CURL_ERROR_SIZE] = {0};
        Hop hop;
        hop.easy = easy;
        hop.sink = &sink;
        hop.ctx = &ctx;

        curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        // Redirects are left to followRedirect, which applies the rules on host, method and
        // credential.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        // OpenSSL's standard variable for its default certificate file; libcurl otherwise uses
        // the system bundle it was built with.
        if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile)
            curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(left.count()));
        // Fewer, larger body callbacks for media chunks; a few idle handles keep this small.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 131072L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
        // Progress callbacks are off by default; without this line onProgress would not run.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
        if (req.method == "GET" && !req.body) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (req.method == "HEAD" && !req.body) {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            // libcurl reads the body from `req` while the transfer runs; it is not copied.
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            // The explicit size lets a body contain NUL bytes, and a request without a body sends
            // length 0.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body ? req.body->size() : 0));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
            // Replaces only the method word; the transfer is still carried out as a POST.
            if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }

        CURLcode rc = curl_easy_perform(easy);
        char* redirect = nullptr;
        std::string location;
        // libcurl gives the Location here as an absolute URL, already resolved against the
        // request. The text belongs to the handle, so it is copied before the handle is released.
        if (rc == CURLE_OK && !hop.final && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
            location = redirect;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        long osErrno = 0;
        if (rc == CURLE_COULDNT_CONNECT) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        // Unhook our stack objects before the handle goes back to the pool.
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        // From here another thread may take the handle, so everything needed from it has been read
        // above.
        impl_->release(easy);

        if (rc != CURLE_OK) {
            // A stop asked for by the sink counts as success: the response carries no bodyError.
            if (hop.stopped && rc == CURLE_WRITE_ERROR) return hop.resp;
            std::string why;
            if (rc == CURLE_ABORTED_BY_CALLBACK || (rc == CURLE_OPERATION_TIMEDOUT && ctx.done())) why = ctx.reason();
            else why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
            // libcurl says only "Couldn't connect to server"; refused and unreachable differ
            // for whoever reads the log or the setup screen.
            if (osErrno != 0 && why.find(std::strerror(int(osErrno))) == std::string::npos)
                why += std::string(" (") + std::strerror(int(osErrno)) + ")";
            // Before a final head there is no response to give, so the exchange fails. Afterwards
            // the caller still gets the status, with the failure in bodyError.
            if (!hop.final) return fail(why);
            hop.resp.bodyError = Error{why};
            return hop.resp;
        }
        if (hop.final) return hop.resp;
        if (location.empty()) {
            // A redirect status whose Location libcurl could not resolve: hand it over as is.
            hop.resp.status = code;
            // The result is ignored because the transfer is already over; onBody has dropped any
            // body.
            if (sink.head) sink.head(hop.resp);
            return hop.resp;
        }

        auto next = followRedirect(original, req, code, location, made);
        if (!next) return fail(next.error());
        req = std::move(*next);
    }
}

}  // namespace velkor
