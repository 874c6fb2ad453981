// libFuzzer target for the loopback server's request reading: the input is what a client sends
// on one connection, framed as the server frames it (heads up to the blank line, bodies by
// Content-Length, one request after another), and each request that is taken is also answered
// as a static file would answer it (conditional headers and ranges). Any local program can
// connect to the server, so the bytes are read as hostile.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http_server.h"

using namespace velkor;

namespace {

constexpr size_t kHeaderLimit = 65536;
constexpr size_t kBodyLimit = 1048576;

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

size_t count(const httpRequest& r, std::string_view name) {
    return size_t(std::count_if(r.headers.begin(), r.headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
}

bool visibleName(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f || c == ':') return false;
    return true;
}

bool noControls(std::string_view s) {
    for (unsigned char c : s)
        if ((c < ' ' && c != '\t') || c == 0x7f) return false;
    return true;
}

void checkHead(const httpRequestHead& got) {
    if (got.refusal != 0) {
        if (got.refusal != 400 && got.refusal != 413 && got.refusal != 501) std::abort();
        if (!got.message.starts_with(std::to_string(got.refusal) + " ")) std::abort();
        return;
    }
    const httpRequest& r = got.request;
    if (!visibleName(r.method) || !noControls(r.target) || r.target.find(' ') != std::string::npos) std::abort();
    if (!r.path.starts_with('/') || r.path.find('?') != std::string::npos) std::abort();
    if (r.target != (r.target.find('?') == std::string::npos ? r.path : r.path + "?" + r.query)) std::abort();
    if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") std::abort();
    for (const auto& [name, value] : r.headers) {
        if (!visibleName(name) || !noControls(value)) std::abort();
        if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t')) std::abort();
    }
    if (r.version == "HTTP/1.1" && count(r, "Host") != 1) std::abort();
    if (count(r, "Host") > 1 || count(r, "Content-Length") > 1 || count(r, "Transfer-Encoding") != 0) std::abort();
    if (got.bodyLength < 0 || size_t(got.bodyLength) > kBodyLimit) std::abort();
    if (count(r, "Content-Length") == 0 && got.bodyLength != 0) std::abort();
    if (count(r, "Content-Length") == 1 && std::to_string(got.bodyLength) != r.header("Content-Length") &&
        std::stoll(r.header("Content-Length")) != got.bodyLength)
        std::abort();
    if (r.version == "HTTP/1.0" && got.keepAlive && !sameName(r.header("Connection"), "keep-alive")) std::abort();
    if (r.version == "HTTP/1.1" && got.keepAlive == sameName(r.header("Connection"), "close")) std::abort();

    // Written out again in the plainest form, the head reads the same.
    std::string again = r.method + " " + r.target + " " + r.version;
    for (const auto& [name, value] : r.headers) again += "\r\n" + name + ": " + value;
    auto back = parseRequestHead(again, kBodyLimit);
    if (back.refusal != 0 || back.request.method != r.method || back.request.target != r.target ||
        back.request.path != r.path || back.request.query != r.query || back.request.headers != r.headers ||
        back.bodyLength != got.bodyLength || back.keepAlive != got.keepAlive)
        std::abort();
}

void checkFile(const httpRequest& r, time_t modified, int64_t size) {
    httpFilePlan plan = planFileReply(r, modified, size);
    switch (plan.status) {
        case 200:
            if (plan.start != 0 || plan.length != size) std::abort();
            break;
        case 206:
            if (r.method != "GET" || r.header("Range").empty()) std::abort();
            if (plan.start < 0 || plan.length < 1 || plan.start >= size || plan.length > size - plan.start) std::abort();
            break;
        case 304:
            if ((r.method != "GET" && r.method != "HEAD") || r.hasHeader("If-None-Match") || !r.hasHeader("If-Modified-Since")) std::abort();
            break;
        case 412:
            if (!r.hasHeader("If-Unmodified-Since")) std::abort();
            break;
        case 416:
            if (r.method != "GET" || r.header("Range").empty()) std::abort();
            break;
        default:
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (int n = 0; n < 8; n++) {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string_view::npos || end > kHeaderLimit) return 0;
        httpRequestHead got = parseRequestHead(in.substr(0, end), kBodyLimit);
        checkHead(got);
        if (got.refusal != 0) return 0;
        in.remove_prefix(end + 4);
        if (in.size() < size_t(got.bodyLength)) return 0;
        in.remove_prefix(size_t(got.bodyLength));

        httpRequest& r = got.request;
        // Sun, 06 Nov 1994 08:49:37 GMT, and the files' sizes at the edges of a range.
        for (time_t modified : {time_t(0), time_t(784111777)})
            for (int64_t fileSize : {int64_t(0), int64_t(1), int64_t(1000), int64_t(1) << 40}) checkFile(r, modified, fileSize);
        // A copy that was not modified since the date it names is not sent again.
        httpRequest cached = r;
        cached.method = "GET";
        std::erase_if(cached.headers, [](const auto& h) {
            return sameName(h.first, "If-None-Match") || sameName(h.first, "If-Unmodified-Since") || sameName(h.first, "If-Modified-Since");
        });
        cached.headers.emplace_back("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
        if (planFileReply(cached, 784111777, 1000).status != 304) std::abort();
        if (planFileReply(cached, 784111778, 1000).status == 304) std::abort();
        if (!got.keepAlive) return 0;
    }
    return 0;
}
