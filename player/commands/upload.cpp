/*
 * Reads a screenshot file whole into memory and sends it in one authorised PUT, turning the first
 * step that fails into the returned error.
 */
#include "commands/upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/file_store.h"
#include "content/http_client.h"

namespace velkor {

namespace {
constexpr size_t kUploadBodyLimit = 4096;  // response bytes read and discarded after an upload
}

Status uploadScreenshot(const Config& cfg, const std::string& outputId, const std::string& path) {
    struct stat sb{};
    if (::stat(path.c_str(), &sb) != 0) return fail(osError("stat " + path, errno));
    // Checked before the read, so an oversized file is not loaded; exactly 2097152 bytes still
    // passes.
    if (sb.st_size > kScreenshotLimit) return fail("screenshot exceeds 2 MB");
    auto bytes = readFile(path);
    if (!bytes) return fail(bytes.error());

    HttpRequest req;
    req.method = "PUT";
    req.url = cfg.backend + "/api/device/screenshots/" + outputId;
    req.headers.push_back({"Authorization", "Bearer " + cfg.token});
    req.headers.push_back({"User-Agent", kUserAgent});
    req.body = std::move(*bytes);

    size_t discarded = 0;
    // The clock starts after the file is read, so the 20 seconds cover the exchange alone.
    auto ctx = Context::withTimeout(std::chrono::seconds(20));
    auto resp = HttpClient::shared().exchange(ctx, req, HttpSink{
        .head = [](const HttpResponse& head) { return head.status == 200; },
        .body = [&](std::string_view piece) {
            // Counts across pieces: after 4000 bytes it returns true, and a further 200 make 4200,
            // so it returns false.
            discarded += piece.size();
            return discarded < kUploadBodyLimit;
        },
    });
    if (!resp) return fail(resp.error());
    // Tested before bodyError, so a refused upload reports its HTTP status even if reading the
    // body failed too.
    if (resp->status != 200) return fail("screenshot upload HTTP " + std::to_string(resp->status));
    if (resp->bodyError) return fail(*resp->bodyError);
    return ok();
}

}  // namespace velkor
