/*
 * Converts the content manifest between JSON text and structs, and checks it before use.
 * decodeManifest parses the text, fills the structs through the fromJSON functions, then puts the
 * received bytes of each layout's document and data back over the decoded ones; encodeManifest
 * writes those bytes out again. Decoding does not call validateManifest, so a caller must do so
 * before it relies on ranges, ids or references. Validation gathers the asset and playlist ids
 * before the outputs are checked, because layouts are checked against both sets.
 */
#include "content/manifest.h"

#include <algorithm>
#include <cstdio>

#include "base/ids.h"

namespace velkor {

// ---- records ---------------------------------------------------------------------------------

ojson toJSON(const Slot& s) {
    // The chain's order is the order of the stored text. Struct names and keys differ (start is
    // start_minute), so fromJSON must name the same keys or a stored slot would not read back.
    return ObjectWriter()
        .field("weekday", s.weekday)
        .field("start_minute", s.start)
        .field("end_minute", s.end)
        .field("start_date", s.startDate)
        .field("end_date", s.endDate)
        .field("playlist_id", s.playlistId)
        .done();
}

Status fromJSON(const json& j, Slot& s) {
    ObjectReader r(j);
    r.field("weekday", s.weekday)
        .field("start_minute", s.start)
        .field("end_minute", s.end)
        .field("start_date", s.startDate)
        .field("end_date", s.endDate)
        .field("playlist_id", s.playlistId);
    // The outcome of the whole chain is asked for once, here, so a caller must check it before
    // using the slot.
    return r.status();
}

ojson toJSON(const Item& i) { return ObjectWriter().field("mediaId", i.mediaId).field("duration", i.duration).done(); }

Status fromJSON(const json& j, Item& i) {
    ObjectReader r(j);
    r.field("mediaId", i.mediaId).field("duration", i.duration);
    return r.status();
}

ojson toJSON(const Playlist& p) {
    return ObjectWriter()
        .omitEmpty("shuffle", p.shuffle)
        .field("id", p.id)
        .field("name", p.name)
        .field("items", p.items)
        .done();
}

Status fromJSON(const json& j, Playlist& p) {
    ObjectReader r(j);
    r.field("shuffle", p.shuffle).field("id", p.id).field("name", p.name).field("items", p.items);
    return r.status();
}

ojson toJSON(const Part& p) { return ObjectWriter().field("size", p.size).field("sha256", p.sha256).done(); }

Status fromJSON(const json& j, Part& p) {
    ObjectReader r(j);
    r.field("size", p.size).field("sha256", p.sha256);
    return r.status();
}

ojson toJSON(const Integrity& i) {
    return ObjectWriter().field("algorithm", i.algorithm).field("chunkSize", i.chunkSize).field("parts", i.parts).done();
}

Status fromJSON(const json& j, Integrity& i) {
    ObjectReader r(j);
    r.field("algorithm", i.algorithm).field("chunkSize", i.chunkSize).field("parts", i.parts);
    return r.status();
}

ojson toJSON(const Asset& a) {
    return ObjectWriter()
        .field("id", a.id)
        .field("name", a.name)
        .field("mime", a.mime)
        .field("size", a.size)
        .field("width", a.width)
        .field("height", a.height)
        .field("duration", a.duration)
        .field("integrity", a.integrity)
        .field("path", a.path)
        .done();
}

Status fromJSON(const json& j, Asset& a) {
    ObjectReader r(j);
    r.field("id", a.id)
        .field("name", a.name)
        .field("mime", a.mime)
        .field("size", a.size)
        .field("width", a.width)
        .field("height", a.height)
        .field("duration", a.duration)
        .field("integrity", a.integrity)
        .field("path", a.path);
    return r.status();
}

ojson toJSON(const Output& o) {
    // Without a layout no such key is written; encodeManifest likewise builds raw paths only for
    // outputs that have one.
    return ObjectWriter()
        .omitEmpty("layout", o.layout)
        .field("displaySettings", o.displaySettings)
        .field("id", o.id)
        .field("name", o.name)
        .field("mode", o.mode)
        .field("displayIds", o.displayIds)
        .field("defaultPlaylistId", o.defaultPlaylistId)
        .field("timezone", o.timezone)
        .field("slots", o.slots)
        .field("rotation", o.rotation)
        .field("fit", o.fit)
        .field("volume", o.volume)
        .done();
}

Status fromJSON(const json& j, Output& o) {
    ObjectReader r(j);
    r.field("layout", o.layout)
        .field("displaySettings", o.displaySettings)
        .field("id", o.id)
        .field("name", o.name)
        .field("mode", o.mode)
        .field("displayIds", o.displayIds)
        .field("defaultPlaylistId", o.defaultPlaylistId)
        .field("timezone", o.timezone)
        .field("slots", o.slots)
        .field("rotation", o.rotation)
        .field("fit", o.fit)
        .field("volume", o.volume);
    return r.status();
}

ojson toJSON(const Manifest& m) {
    return ObjectWriter()
        .omitEmpty("standbyAssetId", m.standbyAssetId)
        .field("schemaVersion", m.schemaVersion)
        .field("revision", m.revision)
        .field("deviceId", m.deviceId)
        .field("mode", m.mode)
        .field("outputs", m.outputs)
        .field("playlists", m.playlists)
        .field("assets", m.assets)
        .field("pending", m.pending)
        .done();
}

Status fromJSON(const json& j, Manifest& m) {
    ObjectReader r(j);
    r.field("standbyAssetId", m.standbyAssetId)
        .field("schemaVersion", m.schemaVersion)
        .field("revision", m.revision)
        .field("deviceId", m.deviceId)
        .field("mode", m.mode)
        .field("outputs", m.outputs)
        .field("playlists", m.playlists)
        .field("assets", m.assets)
        .field("pending", m.pending);
    return r.status();
}

// ---- text form -------------------------------------------------------------------------------

namespace {

// Replaces each layout's document and data, decoded from the parsed tree, with their own bytes
// in `text`. The members are chosen exactly as the tree decoding chose them (see rawMember).
void keepLayoutBytes(std::string_view text, Manifest& m) {
    // Each early way out leaves the values from the tree decoding in place, so a failure here
    // costs only the exact bytes.
    auto outputs = rawMember(rawTrim(text), "outputs");
    if (!outputs) return;
    auto elements = rawElements(*outputs);
    // Elements and outputs are paired by index below, so unequal counts could put a document into
    // the wrong output or run past the end.
    if (!elements || elements->size() != m.outputs.size()) return;
    for (size_t i = 0; i < m.outputs.size(); ++i) {
        auto& layout = m.outputs[i].layout;
        if (!layout) continue;
        auto member = rawMember((*elements)[i], "layout");
        if (!member) continue;
        // A JSON null becomes an empty string, not the four letters. The bytes are copied, so the
        // layout does not depend on text after the call.
        if (auto doc = rawMember(*member, "document")) layout->document = *doc == "null" ? std::string() : std::string(*doc);
        if (auto data = rawMember(*member, "data")) layout->data = *data == "null" ? std::string() : std::string(*data);
    }
}

}  // namespace

Result<Manifest> decodeManifest(std::string_view text) {
    // Measured on the raw text, so input nested too deeply is refused before parseJSON builds a
    // tree from it.
    if (rawDepth(text) > maxJSONDepth) return fail("invalid JSON: exceeded max depth");
    auto parsed = parseJSON(text);
    if (!parsed) return fail(parsed.error());
    Manifest m;
    if (auto st = fromJSON(*parsed, m); !st) return fail(st.error());
    keepLayoutBytes(text, m);
    return m;
}

std::string encodeManifest(const Manifest& m) {
    std::vector<RawValue> raws;
    for (size_t i = 0; i < m.outputs.size(); ++i) {
        if (!m.outputs[i].layout) continue;
        // The index counts outputs without a layout too, because it must match the position in the
        // written array: a layout on the third output gets /outputs/2/layout.
        for (auto& raw : rawLayoutValues(*m.outputs[i].layout, "/outputs/" + std::to_string(i) + "/layout"))
            raws.push_back(std::move(raw));
    }
    return dumpWithRaw(toJSON(m), raws, 2);
}

// ---- derived operations ----------------------------------------------------------------------

bool isVideo(const Asset& a) { return a.mime.starts_with("video/"); }

// Stops at the first match. runSync asks this to decide whether a standby image that failed to
// download may be passed over.
bool playlistUses(const Manifest& m, std::string_view mediaId) {
    for (const auto& p : m.playlists) {
        for (const auto& item : p.items) {
            if (item.mediaId == mediaId) return true;
        }
    }
    return false;
}

namespace {

// Gives 0 to 15, for example 98 - 97 + 10 = 11 for 'b', or -1, which decodeHex must rule out
// before it shifts the value.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "U+0067 'g'": the byte as a code point, and the character when it is printable.
Error invalidHexByte(unsigned char c) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    std::string text = std::string("encoding/hex: invalid byte: ") + code;
    if (c >= 0x20 && c <= 0x7e) {
        text += " '";
        text += static_cast<char>(c);
        text += "'";
    } else if (c >= 0xa1 && c != 0xad) {
        // Latin-1 letters and signs, written in UTF-8.
        text += " '";
        // Splits the byte into a two-byte sequence: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
        // 0xA9. Control characters, the no-break space (0xA0) and the soft hyphen (0xAD) appear as
        // a code only.
        text += static_cast<char>(0xc0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3f));
        text += "'";
    }
    return Error{text};
}

}  // namespace

// Joins two digits into each byte, so "4a" becomes 4 << 4 | 10 = 74. Empty text gives an empty
// result; a failure returns no partial bytes.
Result<std::string> decodeHex(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 2);
    // Points at the second digit of a pair, which keeps both text[i - 1] and text[i] in range.
    size_t i = 1;
    for (; i < text.size(); i += 2) {
        int hi = hexValue(static_cast<unsigned char>(text[i - 1]));
        int lo = hexValue(static_cast<unsigned char>(text[i]));
        if (hi < 0) return fail(invalidHexByte(static_cast<unsigned char>(text[i - 1])));
        if (lo < 0) return fail(invalidHexByte(static_cast<unsigned char>(text[i])));
        out += static_cast<char>(hi << 4 | lo);
    }
    if (text.size() % 2 == 1) {
        // With an odd length the lone last character is at i - 1: for three characters i ends at
        // 3, the index is 2. A bad character is reported in preference to the odd length.
        if (hexValue(static_cast<unsigned char>(text[i - 1])) < 0) return fail(invalidHexByte(static_cast<unsigned char>(text[i - 1])));
        return fail("encoding/hex: odd length hex string");
    }
    return out;
}

Result<absl::TimeZone> loadTimeZone(const std::string& name) {
    // Must come first, since name.front() below is undefined on an empty string.
    if (name.empty()) return absl::UTCTimeZone();
    // Abseil takes an absolute path (or "file:" and a path) as a zone file and does not stop
    // "..": such a name must not make the player open arbitrary files, FIFOs or devices.
    bool outside = name.front() == '/' || name.front() == '\\' || name.starts_with("file:") ||
                   name.find("..") != std::string::npos || name.find('\0') != std::string::npos;
    absl::TimeZone tz;
    // The || skips the lookup altogether for a refused name. Abseil sets tz to UTC when a lookup
    // fails, so without this test a misspelt zone would pass as UTC.
    if (outside || !absl::LoadTimeZone(name, &tz)) return fail("unknown time zone " + name);
    return tz;
}

// ---- validation ------------------------------------------------------------------------------

namespace {

// The media type goes out as a header of the layout server: no line breaks or other control
// characters.
bool plainMime(std::string_view mime) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, compare as large values; as negative
    // signed chars they would count as control characters. An empty type passes.
    return std::none_of(mime.begin(), mime.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

Status validateAsset(const Asset& a) {
    const Integrity& in = a.integrity;
    // The path is compared whole with one built from the id, so asset a1 can name only
    // /api/device/media/a1. The part checks below rely on the chunk size fixed here.
    if (!validID(a.id) || a.size < 1 || a.size > maxAssetSize || in.algorithm != integrityAlgorithm ||
        in.chunkSize != chunkSize || a.path != std::string(mediaPathPrefix) + a.id || !plainMime(a.mime))
        return fail("invalid asset");

    int64_t total = 0;  // at most 2^23 per part: no overflow for any list that fits in memory
    for (size_t i = 0; i < in.parts.size(); ++i) {
        const Part& p = in.parts[i];
        bool last = i + 1 == in.parts.size();
        // Only the last part may be short: 20 MiB is 8388608 + 8388608 + 4194304. Part i therefore
        // starts at i * chunkSize.
        if (p.size <= 0 || p.size > in.chunkSize || (!last && p.size != in.chunkSize) || p.sha256.size() != 64)
            return fail("invalid integrity manifest");
        // The length is already 64, so only a character that is not a digit can fail here.
        if (auto digest = decodeHex(p.sha256); !digest) return fail(digest.error());
        total += p.size;
    }
    // An empty part list leaves total at 0 and fails here, since the size is at least 1.
    if (total != a.size) return fail("invalid asset length");
    return ok();
}

// The type comparison is exact: image/PNG, or a type with parameters, does not count.
bool standbyUsable(const Manifest& m) {
    for (const Asset& a : m.assets) {
        if (a.id == m.standbyAssetId && (a.mime == "image/png" || a.mime == "image/jpeg")) return true;
    }
    return false;
}

}  // namespace

Status validateManifest(std::string_view deviceId, const Manifest& m) {
    if (m.schemaVersion != manifestSchemaVersion || m.deviceId != deviceId || m.mode != independentMode ||
        m.outputs.size() > maxOutputs)
        return fail("unsupported player configuration");

    IDSet assetIDs;
    for (const Asset& a : m.assets) {
        // An id joins the set only after its asset has passed, so playlists can refer only to
        // checked assets.
        if (auto st = validateAsset(a); !st) return st;
        assetIDs.insert(a.id);
    }

    if (!m.standbyAssetId.empty() && !standbyUsable(m)) return fail("standby image is missing or unsupported");

    for (const Playlist& p : m.playlists) {
        for (const Item& item : p.items) {
            // The range test is negated so that NaN is refused: its comparisons are all false, and
            // "below minimum or above maximum" would let it through. Both limits are allowed.
            if (!assetIDs.contains(item.mediaId) || !(item.duration >= minItemSeconds && item.duration <= maxItemSeconds))
                return fail("invalid playlist");
        }
    }
    IDSet playlistIDs;
    for (const Playlist& p : m.playlists) playlistIDs.insert(p.id);

    IDSet displays;
    for (const Output& o : m.outputs) {
        if (auto st = validateLayout(assetIDs, playlistIDs, o.layout ? &*o.layout : nullptr); !st) return st;
        if (!validDisplaySettings(o.displaySettings)) return fail("invalid display settings");
        // The size test must precede front(), which is undefined on an empty list. insert gives
        // false for a display that an earlier output took, so no two outputs share one.
        if (!validID(o.id) || o.mode != independentMode || o.displayIds.size() != 1 ||
            !displays.insert(o.displayIds.front()).second)
            return fail("invalid output mapping");
        if (auto tz = loadTimeZone(o.timezone); !tz) return fail(tz.error());
    }
    return ok();
}

}  // namespace velkor
