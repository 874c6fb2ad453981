// libFuzzer target for the manifest gate: decoding from text, validateManifest, validateLayout,
// and the stored form (decode -> encode -> decode must give the same records and the same text).
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "content/manifest.h"
#include "content/layout_document.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = decodeManifest(text);
    if (!m) return 0;

    // The kept bytes of each layout's document and data mean what the parsed tree holds there.
    auto tree = parseJSON(text);
    if (!tree) std::abort();
    const json* outputs = findKey(*tree, "outputs");
    for (size_t i = 0; i < m->outputs.size(); ++i) {
        const auto& layout = m->outputs[i].layout;
        if (!layout) continue;
        if (!outputs || !outputs->is_array() || i >= outputs->size()) std::abort();
        const json* member = findKey((*outputs)[i], "layout");
        if (!member) std::abort();
        const std::pair<const char*, const std::string*> kept[] = {{"document", &layout->document}, {"data", &layout->data}};
        for (auto [key, bytes] : kept) {
            const json* value = findKey(*member, key);
            bool absent = !value || value->is_null();
            if (absent != bytes->empty()) std::abort();
            if (!absent && json::parse(*bytes) != *value) std::abort();
        }
    }

    // With the manifest's own device id the input gets past the first rule; with another one it
    // must stop there.
    auto verdict = validateManifest(m->deviceId, *m);
    if (validateManifest(m->deviceId + "x", *m)) std::abort();

    // Every layout on its own, against the manifest's ids, whatever the rest of the manifest is.
    IDSet assetIDs, playlistIDs;
    for (const auto& a : m->assets) assetIDs.insert(a.id);
    for (const auto& p : m->playlists) playlistIDs.insert(p.id);
    for (const auto& o : m->outputs) (void)validateLayout(assetIDs, playlistIDs, o.layout ? &*o.layout : nullptr);

    // The stored form keeps everything the records hold.
    std::string stored = encodeManifest(*m);
    auto again = decodeManifest(stored);
    if (!again || !(*again == *m)) std::abort();
    if (encodeManifest(*again) != stored) std::abort();
    auto verdictAgain = validateManifest(again->deviceId, *again);
    if (bool(verdict) != bool(verdictAgain)) std::abort();
    if (!verdict && verdict.error().text() != verdictAgain.error().text()) std::abort();
    return 0;
}
