// libFuzzer target for our side of reading the backend's responses (libcurl reads the bytes):
// which header lines end a hop and name a redirect, the redirect policy applied to a Location
// resolved the way libcurl resolves it, and the decoding of the body the calls kept.
//
// Input: a status byte (picks one of a few statuses), then the Location value up to the first
// line end, then the body. The same input is tried as a head of header lines for the hop logic.
#include <curl/curl.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "content/backend_client.h"
#include "content/http_client.h"

using namespace velkor;

namespace {

constexpr long kStatuses[] = {200, 204, 299, 100, 301, 302, 303, 307, 308, 304, 400, 401, 404, 500, 199, 300};

bool isRedirect(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Resolves `location` against `base` as libcurl does before it hands the URL over.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

std::string host(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) std::abort();
    char* h = nullptr;
    std::string out;
    if (curl_url_get(u.get(), CURLUPART_HOST, &h, 0) == CURLUE_OK && h) out = h;
    curl_free(h);
    char* p = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PORT, &p, 0) == CURLUE_OK && p) out += std::string(":") + p;
    curl_free(p);
    return out;
}

bool hasAuthorization(const HttpRequest& r) {
    for (const auto& h : r.headers)
        if (strcasecmp(h.name.c_str(), "Authorization") == 0) return true;
    return false;
}

void checkRedirect(long status, const std::string& location, const std::string& method) {
    HttpRequest first{.method = method,
                      .url = "https://backend.example:8443/api/device/check-in",
                      .headers = {{"User-Agent", kUserAgent}, {"Authorization", "Bearer t"}},
                      .body = method == "GET" ? std::nullopt : std::optional<std::string>("{}")};
    auto resolved = resolve(first.url, location);
    if (!resolved) return;
    HttpRequest current = first;
    for (int made = 0; made < 6; made++) {
        auto next = followRedirect(first, current, status, *resolved, made);
        if (!next) {
            const std::string& e = next.error().text();
            if (e != "invalid redirect" && e != "cross-origin request redirect rejected") std::abort();
            if (e == "cross-origin request redirect rejected" && first.method == "GET") std::abort();
            return;
        }
        // Four requests at most, https only, and the next one can be sent as it is.
        if (made + 1 >= 4) std::abort();
        if (strncasecmp(next->url.c_str(), "https://", 8) != 0 || next->url != *resolved) std::abort();
        if (!validateRequest(*next)) std::abort();
        const bool crossOrigin = host(next->url) != host(first.url);
        if (crossOrigin && (first.method != "GET" || hasAuthorization(*next))) std::abort();
        if (!crossOrigin && !hasAuthorization(*next)) std::abort();
        const bool toGet = (status == 301 || status == 302 || status == 303) && current.method != "GET" && current.method != "HEAD";
        if (toGet ? next->method != "GET" || next->body : next->method != current.method || next->body != current.body) std::abort();
        current = std::move(*next);
    }
    std::abort();
}

void checkHead(std::string_view head) {
    bool sawLocation = false;
    long status = 0;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find('\n', pos);
        std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos + 1);
        pos = end == std::string_view::npos ? head.size() : end + 1;
        if (line.starts_with("HTTP/")) {
            sawLocation = false;
            status = line.size() >= 12 ? std::strtol(std::string(line.substr(9, 3)).c_str(), nullptr, 10) : 0;
            continue;
        }
        if (line == "\r\n" || line == "\n") {
            bool final = finalResponse(status, sawLocation);
            if (final != (status >= 200 && !(isRedirect(status) && sawLocation))) std::abort();
            continue;
        }
        auto named = namesLocation(line);
        if (named) {
            size_t colon = line.find(':');
            if (colon == std::string_view::npos || strncasecmp(line.data(), "location", colon) != 0 || colon != 8) std::abort();
            sawLocation = *named;
        } else if (line.size() > 8 && strncasecmp(line.data(), "location:", 9) == 0) {
            std::abort();
        }
    }
}

void checkBody(long status, const std::string& body) {
    const bool success = status >= 200 && status <= 299;
    if (body.size() > (success ? kResponseLimit : kErrorBodyLimit)) return;
    HttpResponse resp{.status = status};
    json value;
    std::string text;
    auto decoded = readResponse(resp, body, &value, nullptr);
    auto kept = readResponse(resp, body, nullptr, &text);
    auto closed = readResponse(resp, body, nullptr, nullptr);
    if (!success) {
        const std::string prefix = "backend HTTP " + std::to_string(status) + ": ";
        for (const auto* st : {&decoded, &kept, &closed})
            if (*st || !st->error().text().starts_with(prefix) || st->error().text() != decoded.error().text()) std::abort();
        if (!isValidUTF8(decoded.error().text())) std::abort();
        return;
    }
    if (!kept || text != body || !closed) std::abort();
    if (decoded) {
        // The first value of the body, whatever follows it.
        if (value.is_discarded()) std::abort();
        auto again = parseJSON(value.dump());
        if (!again || *again != value) std::abort();
    } else if (!isValidUTF8(decoded.error().text()) || decoded.error().text().empty()) {
        std::abort();
    }
    // A body that failed arriving is an error for the calls that read it, whatever it holds.
    HttpResponse broken{.status = status, .bodyError = Error{"connection reset"}};
    if (readResponse(broken, body, &value, nullptr) || readResponse(broken, body, nullptr, &text) || !readResponse(broken, body, nullptr, nullptr))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const long status = kStatuses[data[0] % std::size(kStatuses)];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t lineEnd = rest.find('\n');
    std::string location(rest.substr(0, lineEnd));
    std::string body(lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1));

    if (isRedirect(status) && location.find('\0') == std::string::npos) {
        for (const char* method : {"GET", "POST", "HEAD", "PUT"}) checkRedirect(status, location, method);
    }
    checkHead(rest);
    checkBody(status, body);
    return 0;
}
