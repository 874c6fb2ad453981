// The backend origin and (with the HTTP client) the requests the player makes to it.
#pragma once

#include <string>

#include "base/error.h"

namespace velkor {

// Accepts only an absolute https URL with a host, no user information, no query, no fragment,
// and an empty path or "/". Otherwise "backend must be an HTTPS origin".
Status validateBackend(const std::string& backend);

}  // namespace velkor
