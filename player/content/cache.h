// The asset cache: one flat directory under the installation root, one file per asset named by
// its id. Files get there only through a chunked, verified download into "<id>.part" that
// replaces the finished name when every chunk has matched its digest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/system.h"
#include "content/config.h"
#include "content/manifest.h"

namespace velkor {

inline constexpr uint64_t kDownloadHeadroom = 104857600;  // free space kept beyond an asset (100 MiB)

// One state of a cache file: a change of either field means the file must be verified again.
struct assetStamp {
    int64_t size = 0;      // length in bytes
    int64_t modified = 0;  // modification time, nanoseconds since the Unix epoch

    bool operator==(const assetStamp&) const = default;
};

// The result of one background verification of a cache file.
struct assetCheck {
    std::string id;
    assetStamp stamp;          // taken just before the verification began
    std::optional<Error> err;  // none: the file matched the manifest
};


// Checks a file against the asset's chunk digests and size. Errors: the open/read error as is
// (a file that ends early included), "asset integrity mismatch", "asset size mismatch", and
// the context's own text ("context deadline exceeded", "context canceled") when it ends first.
Status verifyAsset(const std::string& path, const Asset& asset, const Context& ctx = Context());

// Makes root/cache/<id> a verified copy of the asset, downloading it chunk by chunk with range
// requests when the file there does not verify already; the context bounds that re-hash as
// it bounds the download, with the same error. Errors: "not enough disk space;
// working content retained", "media range request HTTP <status>", "download verification
// failed", and network and file-system errors as is. A failure leaves the finished file as it
// was and removes the ".part" file.
Status downloadAsset(const Context& ctx, const std::string& root, const Config& config, const Asset& asset);

// Size and modification time of the file (symbolic links followed). Errors: the lookup error
// as is, "cache entry is not a file" for anything but a regular file.
Result<assetStamp> statAsset(const std::string& path);

// Removes every cache entry that is not a directory, is named like an asset id and is not in
// `keep`. Other names (".part" files among them) and directories stay. Errors are ignored.
void pruneCache(const std::string& root, const std::set<std::string>& keep);

// The body of the background verification task: verifies the file and reports "asset changed
// during verification" when its stamp no longer equals `before` afterwards.
assetCheck verifyCachedAsset(const std::string& path, const Asset& asset, const assetStamp& before);

}  // namespace velkor
