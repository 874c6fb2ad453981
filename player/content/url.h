// The parts of an absolute URL as the shared HTTP client will send it (libcurl's reading), for
// the rules that decide where a request may go and what it may carry.
#pragma once

#include <optional>
#include <string>

namespace velkor {

struct urlParts {
    std::string scheme;     // lower case, as libcurl normalises it
    std::string host;       // host text plus ":port" when the URL names a port
    std::string path;       // dot segments removed; "/" when empty
    bool userInfo = false;  // any "@" in the authority, even an empty user
    bool query = false;
    bool fragment = false;
};

// None when the text does not parse as a URL with a scheme and a host.
std::optional<urlParts> splitUrl(const std::string& url);

}  // namespace velkor
