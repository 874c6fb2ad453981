#include "content/backend.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>

namespace velkor {

Status validateBackend(const std::string& backend) {
    auto bad = [] { return fail("backend must be an HTTPS origin"); };
    // Scheme, then "//" authority; user information, a query or a fragment are refused outright
    // so no part of the origin can smuggle extra meaning into later request URLs.
    if (backend.size() < 8 || strncasecmp(backend.c_str(), "https://", 8) != 0) return bad();
    for (unsigned char c : backend) {
        if (c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '\\') return bad();
    }
    std::string rest = backend.substr(8);
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    if (authority.empty() || authority.find('@') != std::string::npos) return bad();
    if (!path.empty() && path != "/") return bad();

    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, backend.c_str(), 0) != CURLUE_OK) return bad();
    char* host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
        curl_free(host);
        return bad();
    }
    curl_free(host);
    return ok();
}

}  // namespace velkor
