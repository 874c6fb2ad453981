// request: one JSON call to the backend through the shared HTTP client.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "content/config.h"
#include "content/http_client.h"

namespace velkor {

inline constexpr size_t kResponseLimit = 4194304;  // largest 2xx body read (4 MiB)
inline constexpr size_t kErrorBodyLimit = 4096;    // largest error body read

// Sends `method` to config.backend + path with the fixed headers (User-Agent, Content-Type
// "application/json", Authorization "Bearer <token>" when there is a token) and `body`
// encoded as JSON when given. On 2xx the body is decoded into `out` when one is given, or
// closed unread. Errors:
//   "backend connection failed: <reason>"  no response (network, TLS, time limit, redirect)
//   "backend HTTP <status>: <error text>"  any other status; the text is the `error` field of
//                                          at most 4096 bytes of a JSON body, or empty
//   the builder's or the JSON decoder's own error otherwise.
// Encoding the body never fails: text that is not valid UTF-8 is sent with U+FFFD in its place.
Status request(const Context& ctx, std::string_view method, std::string_view path, const std::optional<ojson>& body,
               const Config& config, json* out);

// The same, handing back the 2xx body as received (for documents that must keep their bytes).
Status requestText(const Context& ctx, std::string_view method, std::string_view path, const std::optional<ojson>& body,
                   const Config& config, std::string& text);

// Reads a finished response as the calls above do, from its head and the body bytes kept
// (at most kResponseLimit for 2xx, kErrorBodyLimit otherwise): the error for a status other than
// 2xx, a failed body, or a body whose first JSON value does not decode; else the value into `out`
// or the bytes into `text` (with both null, nothing is read).
Status readResponse(const HttpResponse& resp, std::string received, json* out, std::string* text);

// The same, decoding the response into a record (or any value decodeValue knows).
template <class T>
Status request(const Context& ctx, std::string_view method, std::string_view path, const std::optional<ojson>& body,
               const Config& config, T& out) {
    json value;
    if (auto st = request(ctx, method, path, body, config, &value); !st) return st;
    return decodeValue(value, out, "response");
}

}  // namespace velkor
