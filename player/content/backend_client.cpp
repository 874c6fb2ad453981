#include "content/backend_client.h"

#include <sstream>

#include "base/utf8.h"
#include "content/http_client.h"

namespace velkor {

namespace {

// Decodes the first JSON value of `text`; whatever follows it is ignored.
Result<json> decodeFirstValue(const std::string& text) {
    std::istringstream in(text);
    json value;
    try {
        in >> value;
    } catch (const std::exception& e) {
        return fail(validUTF8(std::string("invalid JSON: ") + e.what()));
    }
    return value;
}

}  // namespace

namespace {

// One call; on 2xx the body is decoded into `out` or kept as text in `text` (either may be
// null; with both null it is closed unread).
Status call(const Context& ctx, std::string_view method, std::string_view path, const std::optional<ojson>& body,
            const Config& config, json* out, std::string* text) {
    HttpRequest req;
    // Replacing, not strict: one bad byte in an incident or a result would otherwise fail every
    // later request that carries it, and nothing would ever acknowledge it.
    if (body) req.body = encodeCompact(*body);
    req.method = std::string(method);
    // Plain concatenation: the origin is validated when it is configured.
    req.url = config.backend + std::string(path);
    req.headers.push_back({"User-Agent", kUserAgent});
    req.headers.push_back({"Content-Type", "application/json"});
    if (!config.token.empty()) req.headers.push_back({"Authorization", "Bearer " + config.token});
    if (auto st = validateRequest(req); !st) return st;

    std::string received;
    size_t limit = 0;
    auto resp = HttpClient::shared().exchange(ctx, req, HttpSink{
        .head = [&](const HttpResponse& head) {
            bool success = head.status >= 200 && head.status <= 299;
            if (success && !out && !text) return false;
            limit = success ? kResponseLimit : kErrorBodyLimit;
            return true;
        },
        .body = [&](std::string_view piece) {
            received.append(piece.substr(0, limit - received.size()));
            return received.size() < limit;
        },
    });
    if (!resp) return fail(wrap("backend connection failed", resp.error()));

    return readResponse(*resp, std::move(received), out, text);
}

}  // namespace

Status readResponse(const HttpResponse& resp, std::string received, json* out, std::string* text) {
    if (resp.status < 200 || resp.status > 299) {
        std::string message;
        if (auto v = decodeFirstValue(received); v && v->is_object()) {
            if (const json* e = findKey(*v, "error"); e && e->is_string()) message = e->get<std::string>();
        }
        return fail("backend HTTP " + std::to_string(resp.status) + ": " + message);
    }
    if (!out && !text) return ok();
    if (resp.bodyError) return fail(*resp.bodyError);
    if (text) {
        *text = std::move(received);
        return ok();
    }
    auto v = decodeFirstValue(received);
    if (!v) return fail(v.error());
    *out = std::move(*v);
    return ok();
}

Status request(const Context& ctx, std::string_view method, std::string_view path, const std::optional<ojson>& body,
               const Config& config, json* out) {
    return call(ctx, method, path, body, config, out, nullptr);
}

Status requestText(const Context& ctx, std::string_view method, std::string_view path, const std::optional<ojson>& body,
                   const Config& config, std::string& text) {
    return call(ctx, method, path, body, config, nullptr, &text);
}

}  // namespace velkor
