// libFuzzer target for the health reports the layout page posts: any page script (a widget's
// included) can post one, and the player restarts the browser by what they say. Each body is
// read over two different earlier reports: keys present must set the same values in both, keys
// absent must leave each as it was, and a report written back must read the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "layout/health.h"

using namespace velkor;

namespace {

bool same(const layoutHealth& a, const layoutHealth& b) {
    return a.ready == b.ready && a.visible == b.visible && a.errors == b.errors;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    const layoutHealth blank;
    const layoutHealth earlier{.ready = true, .visible = true, .errors = {"earlier"}};
    layoutHealth a = blank, b = earlier;
    const bool okA = bool(decodeHealth(body, a));
    const bool okB = bool(decodeHealth(body, b));
    if (okA != okB) std::abort();
    if (!okA) return 0;

    json tree = json::parse(body, nullptr, false);
    if (tree.is_discarded()) std::abort();
    const json* ready = tree.is_object() ? findKey(tree, "ready") : nullptr;
    const json* visible = tree.is_object() ? findKey(tree, "visible") : nullptr;
    const json* errors = tree.is_object() ? findKey(tree, "errors") : nullptr;
    if (ready && !ready->is_null() ? a.ready != b.ready || a.ready != ready->get<bool>() : a.ready != blank.ready || b.ready != earlier.ready)
        std::abort();
    if (visible && !visible->is_null() ? a.visible != b.visible || a.visible != visible->get<bool>()
                                       : a.visible != blank.visible || b.visible != earlier.visible)
        std::abort();
    if (errors ? a.errors != b.errors || a.errors.size() != (errors->is_null() ? 0 : errors->size())
               : a.errors != blank.errors || b.errors != earlier.errors)
        std::abort();
    // Every error took at least two bytes of the body (its quotes).
    if (a.errors.size() > size / 2) std::abort();

    std::string again = encodeCompact(
        ObjectWriter().field("ready", b.ready).field("visible", b.visible).field("errors", b.errors).done());
    layoutHealth c{.ready = !b.ready, .visible = !b.visible, .errors = {"other"}};
    if (!decodeHealth(again, c) || !same(c, b)) std::abort();
    return 0;
}
