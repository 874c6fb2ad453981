/*
 * Splits a URL with libcurl's own parser, then looks at the raw text for user information that the
 * parser would not report.
 */
#include "content/url.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace velkor {

namespace {

std::optional<std::string> partOf(CURLU* u, CURLUPart which) {
    char* v = nullptr;
    if (curl_url_get(u, which, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    // Copied before curl_free, because libcurl allocated the string and the caller must release
    // it.
    std::string s(v);
    curl_free(v);
    return s;
}

}  // namespace

std::optional<urlParts> splitUrl(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    urlParts p;
    p.scheme = partOf(u.get(), CURLUPART_SCHEME).value_or("");
    p.host = partOf(u.get(), CURLUPART_HOST).value_or("");
    if (p.scheme.empty() || p.host.empty()) return std::nullopt;
    if (auto port = partOf(u.get(), CURLUPART_PORT)) p.host += ":" + *port;
    p.path = partOf(u.get(), CURLUPART_PATH).value_or("/");
    // An "@" anywhere in the authority is user information, even an empty one ("https://@h/"),
    // which libcurl would otherwise drop without a word.
    if (auto start = url.find("://"); start != std::string::npos) {
        auto authority = std::string_view(url).substr(start + 3);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        p.userInfo = authority.find('@') != std::string_view::npos;
    }
    p.userInfo = p.userInfo || partOf(u.get(), CURLUPART_USER) || partOf(u.get(), CURLUPART_PASSWORD);
    p.query = partOf(u.get(), CURLUPART_QUERY).has_value();
    p.fragment = partOf(u.get(), CURLUPART_FRAGMENT).has_value();
    return p;
}

}  // namespace velkor
