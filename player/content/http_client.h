// The one process-wide HTTPS client: every exchange with the backend (and the release download)
// goes through it, so time limits, certificate checks and the redirect policy hold everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velkor {

inline constexpr const char* kUserAgent = "velkor/0.7.16";

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method;                // "GET", "POST", "PUT", ...
    std::string url;                   // absolute https URL
    std::vector<HttpHeader> headers;   // sent in this order
    std::optional<std::string> body;   // request body, if any
};

// The final (non-redirect) response of one exchange.
struct HttpResponse {
    long status = 0;
    int64_t contentLength = -1;     // as declared by the response; -1 when it declares none
    std::optional<Error> bodyError; // reading the body failed after the head arrived
};

// Where the final response goes. Redirect responses never reach it.
struct HttpSink {
    // Called once with the final response's head; return false to close it without reading
    // the body. May be empty: the body is then read.
    std::function<bool(const HttpResponse&)> head;
    // Called with consecutive pieces of the body; return false to stop reading (not an error).
    // May be empty: the body is discarded.
    std::function<bool(std::string_view)> body;
};

// Checks the method and URL of a request before it is sent: the method must be an HTTP token
// and the URL must parse as an absolute URL with a host. Errors are the builder's own texts.
Status validateRequest(const HttpRequest& req);

// Whether a response header line is a Location header, and then whether it names somewhere to go (a
// value that is not blank); nothing for other lines.
std::optional<bool> namesLocation(std::string_view headerLine);
// Whether a head with this status ends the exchange: not 1xx, and not a redirect status
// (301, 302, 303, 307, 308) whose head named somewhere to go.
bool finalResponse(long status, bool sawLocation);
// The redirect policy: the request that follows `current`, answered with `status` and sent to
// `location` (absolute, as libcurl resolved it), when `made` requests of the exchange that began
// with `first` have been sent. At most four requests, https only ("invalid redirect"); to another
// host only from a GET, and then without Authorization ("cross-origin request redirect
// rejected"); 301, 302 and 303 turn a method other than GET and HEAD into a GET without body.
Result<HttpRequest> followRedirect(const HttpRequest& first, const HttpRequest& current, long status,
                                   const std::string& location, int made);

class HttpClient {
public:
    // Each exchange (all redirects and the whole body) ends after this long.
    static constexpr std::chrono::seconds exchangeLimit{90};

    // The process-wide client, created on first use and never replaced. Safe for concurrent use.
    static HttpClient& shared();

    // Sends the request, follows redirects under the redirect policy and streams the final
    // response into `sink`. An error means no final response was had (connection, TLS, time
    // limit, context, refused redirect); the error text is the underlying reason.
    Result<HttpResponse> exchange(const Context& ctx, const HttpRequest& req, const HttpSink& sink);

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

private:
    HttpClient();
    ~HttpClient();
    struct Impl;
    Impl* impl_;
};

}  // namespace velkor
