// libFuzzer target for the reader of mpv's IPC socket: the stream is split into JSON values and
// each is read as a reply to our request or skipped as an event. mpv plays files from the
// network, and what it echoes (titles, tags, errors) reaches the stream. The first input byte
// sets the read sizes; the rest is the stream. However the bytes are cut into reads, the same
// values and the same error must come out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "playback/mpv_ipc.h"

using namespace velkor;

namespace {

// One step of reading: a value's compact text, or an error's text (the reading stops there).
struct step {
    bool error;
    std::string text;
    bool operator==(const step&) const = default;
};

// Takes values until the stream wants more bytes or fails; false after a failure.
bool drain(mpvStream& s, std::vector<step>& out, std::vector<json>& values) {
    for (;;) {
        auto v = s.next();
        if (!v) {
            out.push_back({true, v.error().text()});
            return false;
        }
        if (!*v) return true;
        out.push_back({false, (*v)->dump()});
        values.push_back(std::move(**v));
    }
}

std::vector<step> readAll(std::string_view stream, size_t chunk, std::vector<json>& values) {
    mpvStream s;
    std::vector<step> out;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        s.append(stream.substr(at, chunk));
        if (!drain(s, out, values)) return out;
    }
    s.end();
    drain(s, out, values);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 64;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<json> values, ignored;
    auto whole = readAll(stream, stream.size() + 1, values);
    if (readAll(stream, chunk, ignored) != whole) std::abort();
    if (readAll(stream, 1, ignored) != whole) std::abort();
    // Only the last step may be an error.
    for (size_t i = 0; i + 1 < whole.size(); i++)
        if (whole[i].error) std::abort();
    if (!whole.empty() && whole.back().error && !whole.back().text.starts_with("mpv IPC: ")) std::abort();
    // Every value came out of at least one byte of the stream.
    if (values.size() > stream.size()) std::abort();

    for (const json& v : values) {
        // A value written back out is read again as the same value.
        std::vector<json> again;
        auto back = readAll(v.dump(), 4096, again);
        if (again.size() != 1 || back.size() != 1 || again[0] != v) std::abort();

        auto reply = mpvReplyData(v, 1);
        if (!reply) {
            const std::string& e = reply.error().text();
            if (!e.starts_with("mpv: ") && !e.starts_with("mpv IPC: ")) std::abort();
            if (e.starts_with("mpv: ") && (!v.is_object() || findKey(v, "request_id") == nullptr)) std::abort();
            continue;
        }
        if (!*reply) continue;
        // A reply to our request is an object that carries our id and mpv's "success".
        const json* id = findKey(v, "request_id");
        const json* error = findKey(v, "error");
        if (!v.is_object() || !id || !id->is_number_integer() || id->get<int64_t>() != 1) std::abort();
        if (!error || *error != "success") std::abort();
        const json* d = findKey(v, "data");
        if (d ? **reply != *d : !(*reply)->is_null()) std::abort();
        // The same reply is no reply to another request.
        auto other = mpvReplyData(v, 2);
        if (!other || *other) std::abort();
    }
    return 0;
}
