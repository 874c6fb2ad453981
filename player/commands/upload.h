// The screenshot upload of the screenshot action: the part of it that speaks to the backend.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "content/config.h"

namespace velkor {

inline constexpr int64_t kScreenshotLimit = 2097152;  // largest screenshot uploaded (2 MiB)

// PUTs the JPEG at `path` to <backend>/api/device/screenshots/<outputId> (no Content-Type),
// 20-second deadline. Errors: the file look-up error as is, "screenshot exceeds 2 MB",
// the read error, the exchange error as is, "screenshot upload HTTP %d" for any status but
// 200, the response body's read error.
Status uploadScreenshot(const Config& cfg, const std::string& outputId, const std::string& path);

}  // namespace velkor
