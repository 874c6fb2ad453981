/*
 * Converts output layouts and their documents between JSON and the structs of the header, and
 * judges whether a layout can be used with the known assets and playlists. An OutputLayout carries
 * its document as text; validateLayout decodes that text through decodeLayoutDocument, flattens it
 * with layoutPages and walks pages and nodes until the first failure. Encoders and decoders come
 * in pairs that name the same keys, so a key added to one has to be added to the other or it is
 * lost on a round trip. The functions keep no state between calls.
 */
#include "content/layout_document.h"

#include <strings.h>

#include <algorithm>
#include <utility>

#include "base/ids.h"
#include "base/raw_json.h"

namespace velkor {

// ---- OutputLayout ----------------------------------------------------------------------------

namespace {

// Kept JSON text written back as a value: its text parsed again, or null.
ojson textValue(const std::string& text) {
    // Empty text stands for an absent or null member and is not valid JSON, so it becomes null
    // before the parser is asked.
    if (text.empty()) return nullptr;
    // The last argument turns exceptions off: malformed text yields a discarded value, which
    // becomes null below, so in the output it looks the same as an absent document.
    ojson v = ojson::parse(text, nullptr, false);
    if (v.is_discarded()) return nullptr;
    return v;
}

// Null passes because the callers treat it like an absent member; an array, string, number or
// boolean gives a type error that carries the field's name.
Status requireObject(const json& v, std::string_view field) {
    if (v.is_null() || v.is_object()) return ok();
    return fail(typeError(v, field, "object"));
}

}  // namespace

// The document key is written even when there is no document, while data appears only when its
// text is not empty. rawLayoutValues follows the same emptiness tests, so each of its entries
// points at a member written here.
ojson toJSON(const OutputLayout& l) {
    ObjectWriter w;
    w.field("id", l.id).field("revision", l.revision).field("document", textValue(l.document));
    if (!l.data.empty()) w.field("data", textValue(l.data));
    return w.done();
}

// The texts are assigned only after the reader's status and the type of data have been checked, so
// on an error l.document and l.data keep what they held before.
Status fromJSON(const json& j, OutputLayout& l) {
    ObjectReader r(j);
    r.field("id", l.id).field("revision", l.revision);
    if (auto st = r.status(); !st) return st;
    // Without the original text both members are kept as their compact encoding;
    // decodeManifest replaces them with the received bytes.
    const json* data = r.get("data");
    if (data) {
        if (auto st = requireObject(*data, "data"); !st) return st;
    }
    // Absent and null both end as "", but an empty object is kept as the two characters {} and is
    // therefore written again by toJSON.
    l.data = (data && !data->is_null()) ? data->dump() : std::string();
    const json* doc = r.get("document");
    // No type check here: a document of 5 is kept as the text "5" and refused only in
    // validateLayout, where decoding accepts nothing but an object or null.
    l.document = (doc && !doc->is_null()) ? doc->dump() : std::string();
    return ok();
}

// With "/outputs/0/layout" the pointers become "/outputs/0/layout/document" and
// "/outputs/0/layout/data". An empty text gets no entry, so the null or the missing key written by
// toJSON stands.
std::vector<RawValue> rawLayoutValues(const OutputLayout& l, const std::string& layoutPointer) {
    std::vector<RawValue> raws;
    if (!l.document.empty()) raws.push_back(RawValue{layoutPointer + "/document", l.document});
    if (!l.data.empty()) raws.push_back(RawValue{layoutPointer + "/data", l.data});
    return raws;
}

// ---- decoding model ----------------------------------------------------------------------------

ojson toJSON(const ProgressOptions& p) {
    return ObjectWriter().omitEmpty("style", p.style).omitEmpty("position", p.position).omitEmpty("label", p.label).done();
}

Status fromJSON(const json& j, ProgressOptions& p) {
    ObjectReader r(j);
    r.field("style", p.style).field("position", p.position).field("label", p.label);
    return r.status();
}

ojson toJSON(const LayoutBackground& b) {
    return ObjectWriter()
        .omitEmpty("colour", b.colour)
        .omitEmpty("transparent", b.transparent)
        .omitEmpty("imageId", b.imageId)
        .omitEmpty("videoId", b.videoId)
        .omitEmpty("onlineId", b.onlineId)
        .omitEmpty("fit", b.fit)
        .omitEmpty("showProgress", b.showProgress)
        .omitEmpty("progressOptions", b.progressOptions)
        .done();
}

Status fromJSON(const json& j, LayoutBackground& b) {
    ObjectReader r(j);
    r.field("colour", b.colour)
        .field("transparent", b.transparent)
        .field("imageId", b.imageId)
        .field("videoId", b.videoId)
        .field("onlineId", b.onlineId)
        .field("fit", b.fit)
        .field("showProgress", b.showProgress)
        .field("progressOptions", b.progressOptions);
    return r.status();
}

// What is written depends on which members are set, not on n.type: a clock node that carries a
// qrUrl keeps it. Members shared by several widget types, such as timezone, maxAge and feedUrl,
// appear once, under the first group that uses them.
ojson toJSON(const LayoutNode& n) {
    return ObjectWriter()
        // common keys
        .field("id", n.id)
        .field("type", n.type)
        .omitEmpty("name", n.name)
        .omitEmpty("visible", n.visible)
        .field("x", n.x)
        .field("y", n.y)
        .field("width", n.width)
        .field("height", n.height)
        .omitEmpty("text", n.text)
        .omitEmpty("background", n.background)
        .omitEmpty("backgroundOpacity", n.backgroundOpacity)
        .omitEmpty("colour", n.colour)
        .omitEmpty("fontSize", n.fontSize)
        .omitEmpty("fontFamily", n.fontFamily)
        .omitEmpty("fontWeight", n.fontWeight)
        .omitEmpty("italic", n.italic)
        .omitEmpty("textAlign", n.textAlign)
        .omitEmpty("padding", n.padding)
        .omitEmpty("cornerRadius", n.cornerRadius)
        .omitEmpty("backgroundImageId", n.backgroundImageId)
        .omitEmpty("backgroundFit", n.backgroundFit)
        .omitEmpty("backgroundVideoId", n.backgroundVideoId)
        .omitEmpty("backgroundOnlineId", n.backgroundOnlineId)
        .omitEmpty("backgroundShowProgress", n.backgroundShowProgress)
        .omitEmpty("backgroundProgressOptions", n.backgroundProgressOptions)
        // "content"
        .omitEmpty("source", n.source)
        .omitEmpty("sourceId", n.sourceId)
        .omitEmpty("fit", n.fit)
        .omitEmpty("muted", n.muted)
        .omitEmpty("loop", n.loop)
        .omitEmpty("showProgress", n.showProgress)
        .omitEmpty("progressOptions", n.progressOptions)
        // "qrcode"
        .omitEmpty("qrUrl", n.qrUrl)
        .omitEmpty("qrStyle", n.qrStyle)
        .omitEmpty("qrForeground", n.qrForeground)
        .omitEmpty("qrBackground", n.qrBackground)
        .omitEmpty("qrLogoId", n.qrLogoId)
        // "countdown"
        .omitEmpty("countdownAt", n.countdownAt)
        .omitEmpty("timezone", n.timezone)
        .omitEmpty("countdownUnits", n.countdownUnits)
        .omitEmpty("countdownEndText", n.countdownEndText)
        // "announcements"
        .omitEmpty("announcements", n.announcements)
        .omitEmpty("announcementDurations", n.announcementDurations)
        .omitEmpty("announcementSeconds", n.announcementSeconds)
        .omitEmpty("announcementTransition", n.announcementTransition)
        // "clock"
        .omitEmpty("clockStyle", n.clockStyle)
        .omitEmpty("clockShowDate", n.clockShowDate)
        .omitEmpty("clockShowTime", n.clockShowTime)
        .omitEmpty("clockShowTimezone", n.clockShowTimezone)
        .omitEmpty("clockShowSeconds", n.clockShowSeconds)
        .omitEmpty("clockHour12", n.clockHour12)
        .omitEmpty("clockShowNumbers", n.clockShowNumbers)
        .omitEmpty("clockDateFormat", n.clockDateFormat)
        // "weather"
        .omitEmpty("location", n.location)
        .omitEmpty("latitude", n.latitude)
        .omitEmpty("longitude", n.longitude)
        .omitEmpty("units", n.units)
        .omitEmpty("weatherStyle", n.weatherStyle)
        .omitEmpty("weatherShowLocation", n.weatherShowLocation)
        .omitEmpty("weatherShowIcon", n.weatherShowIcon)
        .omitEmpty("weatherShowCondition", n.weatherShowCondition)
        .omitEmpty("maxAge", n.maxAge)
        // "ticker" and "html"
        .omitEmpty("speed", n.speed)
        .omitEmpty("tickerSeparator", n.tickerSeparator)
        .omitEmpty("tickerSpacing", n.tickerSpacing)
        .omitEmpty("tickerDirection", n.tickerDirection)
        .omitEmpty("feedType", n.feedType)
        .omitEmpty("feedUrl", n.feedUrl)
        .omitEmpty("itemsPath", n.itemsPath)
        .omitEmpty("titleField", n.titleField)
        .omitEmpty("social", n.social)
        .done();
}

// All keys are read whatever n.type says, so an error in a key meant for another widget type still
// fails the node, and with it the whole document.
Status fromJSON(const json& j, LayoutNode& n) {
    ObjectReader r(j);
    r.field("id", n.id)
        .field("type", n.type)
        .field("name", n.name)
        .field("visible", n.visible)
        .field("x", n.x)
        .field("y", n.y)
        .field("width", n.width)
        .field("height", n.height)
        .field("text", n.text)
        .field("background", n.background)
        .field("backgroundOpacity", n.backgroundOpacity)
        .field("colour", n.colour)
        .field("fontSize", n.fontSize)
        .field("fontFamily", n.fontFamily)
        .field("fontWeight", n.fontWeight)
        .field("italic", n.italic)
        .field("textAlign", n.textAlign)
        .field("padding", n.padding)
        .field("cornerRadius", n.cornerRadius)
        .field("backgroundImageId", n.backgroundImageId)
        .field("backgroundFit", n.backgroundFit)
        .field("backgroundVideoId", n.backgroundVideoId)
        .field("backgroundOnlineId", n.backgroundOnlineId)
        .field("backgroundShowProgress", n.backgroundShowProgress)
        .field("backgroundProgressOptions", n.backgroundProgressOptions)
        .field("source", n.source)
        .field("sourceId", n.sourceId)
        .field("fit", n.fit)
        .field("muted", n.muted)
        .field("loop", n.loop)
        .field("showProgress", n.showProgress)
        .field("progressOptions", n.progressOptions)
        .field("qrUrl", n.qrUrl)
        .field("qrStyle", n.qrStyle)
        .field("qrForeground", n.qrForeground)
        .field("qrBackground", n.qrBackground)
        .field("qrLogoId", n.qrLogoId)
        .field("countdownAt", n.countdownAt)
        .field("timezone", n.timezone)
        .field("countdownUnits", n.countdownUnits)
        .field("countdownEndText", n.countdownEndText)
        .field("announcements", n.announcements)
        .field("announcementDurations", n.announcementDurations)
        .field("announcementSeconds", n.announcementSeconds)
        .field("announcementTransition", n.announcementTransition)
        .field("clockStyle", n.clockStyle)
        .field("clockShowDate", n.clockShowDate)
        .field("clockShowTime", n.clockShowTime)
        .field("clockShowTimezone", n.clockShowTimezone)
        .field("clockShowSeconds", n.clockShowSeconds)
        .field("clockHour12", n.clockHour12)
        .field("clockShowNumbers", n.clockShowNumbers)
        .field("clockDateFormat", n.clockDateFormat)
        .field("location", n.location)
        .field("latitude", n.latitude)
        .field("longitude", n.longitude)
        .field("units", n.units)
        .field("weatherStyle", n.weatherStyle)
        .field("weatherShowLocation", n.weatherShowLocation)
        .field("weatherShowIcon", n.weatherShowIcon)
        .field("weatherShowCondition", n.weatherShowCondition)
        .field("maxAge", n.maxAge)
        .field("speed", n.speed)
        .field("tickerSeparator", n.tickerSeparator)
        .field("tickerSpacing", n.tickerSpacing)
        .field("tickerDirection", n.tickerDirection)
        .field("feedType", n.feedType)
        .field("feedUrl", n.feedUrl)
        .field("itemsPath", n.itemsPath)
        .field("titleField", n.titleField)
        .field("social", n.social);
    if (auto st = r.status(); !st) return st;
    // The social member is plain JSON and can hold a value of any kind, so the rule that it is an
    // object or null has to be enforced separately.
    return requireObject(n.social, "social");
}

ojson toJSON(const LayoutDocument& d) {
    return ObjectWriter()
        .omitEmpty("version", d.version)
        .omitEmpty("width", d.width)
        .omitEmpty("height", d.height)
        .omitEmpty("background", d.background)
        .field("nodes", d.nodes)
        .omitEmpty("pages", d.pages)
        .omitEmpty("pageSeconds", d.pageSeconds)
        .omitEmpty("pageLoop", d.pageLoop)
        .done();
}

namespace {

// Further pages may themselves carry `pages` (validation refuses that with its own message), so
// the model is recursive; the recursion is bounded so that a hostile document cannot exhaust
// the stack.
constexpr int maxPageNesting = 16;

// Reads one document and, through itself, its further pages; nesting counts the documents above
// this one. The pages key is left out of the chain and handled by hand because the count must be
// passed down. Documents at nesting 0 to 15 may hold pages; one at 16 fails as soon as it has a
// pages array, even an empty one.
Status decodeDocument(const json& j, LayoutDocument& d, int nesting) {
    ObjectReader r(j);
    r.field("version", d.version)
        .field("width", d.width)
        .field("height", d.height)
        .field("background", d.background)
        .field("nodes", d.nodes)
        .field("pageSeconds", d.pageSeconds)
        .field("pageLoop", d.pageLoop);
    if (auto st = r.status(); !st) return st;
    // Pages are appended below, so entries left from an earlier use of d would otherwise stay in
    // front of the new ones.
    d.pages.clear();
    const json* pages = r.get("pages");
    if (!pages || pages->is_null()) return ok();
    if (!pages->is_array()) return fail(typeError(*pages, "pages", "array"));
    if (nesting >= maxPageNesting) return fail("layout pages nested too deeply");
    d.pages.reserve(pages->size());
    for (const auto& item : *pages) {
        LayoutDocument page;
        // A null entry still becomes a page, with default values and no nodes, so positions match
        // the array: [null, {...}] gives two further pages.
        if (!item.is_null()) {
            if (!item.is_object()) return fail(typeError(item, "pages", "object"));
            if (auto st = decodeDocument(item, page, nesting + 1); !st) return st;
        }
        d.pages.push_back(std::move(page));
    }
    return ok();
}

}  // namespace

Status fromJSON(const json& j, LayoutDocument& d) { return decodeDocument(j, d, 0); }

Result<LayoutDocument> decodeLayoutDocument(std::string_view text) {
    // The depth is measured on the raw text, so text that is too deep is refused before a tree is
    // built. This limit covers nesting of every kind, including inside social, whereas
    // maxPageNesting counts only pages.
    if (rawDepth(text) > maxJSONDepth) return fail("invalid JSON: exceeded max depth");
    auto parsed = parseJSON(text);
    if (!parsed) return fail(parsed.error());
    // Null is let through here. A document left at its defaults has version 0, which
    // validateLayout refuses.
    if (!parsed->is_null() && !parsed->is_object()) return fail(typeError(*parsed, "(document)", "object"));
    LayoutDocument d;
    if (auto st = fromJSON(*parsed, d); !st) return fail(st.error());
    return d;
}

// The pointers refer into d, so d must outlive the result and its pages must not be changed
// meanwhile. Only one level is listed; pages of further pages are not followed.
std::vector<const LayoutDocument*> layoutPages(const LayoutDocument& d) {
    std::vector<const LayoutDocument*> pages;
    pages.reserve(d.pages.size() + 1);
    pages.push_back(&d);
    for (const auto& p : d.pages) pages.push_back(&p);
    return pages;
}

// ---- validation ------------------------------------------------------------------------------

namespace {

// The design limits are inclusive and apply to width and height alike: 320 and 7680 pass, 319 and
// 7681 do not.
constexpr int64_t minDesignSide = 320;
constexpr int64_t maxDesignSide = 7680;
// Counts the entries of pages only; with the document itself a layout has at most 12 pages, and so
// at most 480 nodes.
constexpr size_t maxFurtherPages = 11;
constexpr size_t maxPageNodes = 40;
constexpr int64_t minPageSeconds = 5;
constexpr int64_t maxPageSeconds = 86400;
constexpr double minNodeSide = 2;
constexpr double maxNodeEdge = 100.01;  // percent, with a little room for rounding in editors

// An empty id means that nothing is referenced, which is not an error.
bool missing(const IDSet& known, const std::string& id) { return !id.empty() && !known.contains(id); }

// Positions and sizes are percentages of the page. For example, x 66.67 with width 33.335 ends at
// 100.005 and passes, while x 60 with width 40.5 ends at 100.5 and is refused. A node without
// width or height keeps 0 and fails the minimum of 2.
bool badGeometry(const LayoutNode& n) {
    return n.x < 0 || n.y < 0 || n.width < minNodeSide || n.height < minNodeSide || n.x + n.width > maxNodeEdge ||
           n.y + n.height > maxNodeEdge;
}

}  // namespace

Status validateLayout(const IDSet& assetIDs, const IDSet& playlistIDs, const OutputLayout* layout) {
    if (!layout) return ok();

    // The decoder's own reason is dropped; callers get the same text as for a wrong version or
    // size.
    auto decoded = decodeLayoutDocument(layout->document);
    if (!decoded) return fail("invalid layout");
    const LayoutDocument& doc = *decoded;
    // Version and design size are checked on the outer document alone, since further pages do not
    // need them.
    if (doc.version != 1 || doc.width < minDesignSide || doc.width > maxDesignSide || doc.height < minDesignSide ||
        doc.height > maxDesignSide || doc.pages.size() > maxFurtherPages)
        return fail("invalid layout");

    // Declared outside the page loop so that node ids are unique across the whole layout:
    // prefetched data is keyed by node id, and the same id on two pages would be ambiguous.
    std::unordered_set<std::string> nodeIDs;
    auto pages = layoutPages(doc);
    for (size_t p = 0; p < pages.size(); ++p) {
        const LayoutDocument& page = *pages[p];
        // A pageSeconds of 0 means unset and passes; otherwise 5 to 86400 is accepted, so 3 and
        // negative values fail.
        if (page.nodes.size() > maxPageNodes ||
            (page.pageSeconds != 0 && (page.pageSeconds < minPageSeconds || page.pageSeconds > maxPageSeconds)))
            return fail("invalid layout page");
        // Page 0 is the document, whose pages are the ones being walked; any later page must have
        // none.
        if (p > 0 && !page.pages.empty()) return fail("nested layout pages are not supported");
        if (page.background) {
            const LayoutBackground& b = *page.background;
            if (missing(assetIDs, b.imageId) || missing(assetIDs, b.videoId) || missing(assetIDs, b.onlineId))
                return fail("missing layout background");
        }
        for (const LayoutNode& n : page.nodes) {
            // The insert both records the id and detects a repeat, and it runs only for ids that
            // passed validID.
            if (!validID(n.id) || !nodeIDs.insert(n.id).second || badGeometry(n)) return fail("invalid layout widget");
            if (missing(assetIDs, n.backgroundImageId) || missing(assetIDs, n.backgroundVideoId) ||
                missing(assetIDs, n.backgroundOnlineId))
                return fail("missing widget background");
            // The logo matters only for QR nodes; a qrLogoId left on a node of another type is
            // ignored.
            if (n.type == "qrcode" && missing(assetIDs, n.qrLogoId)) return fail("missing QR logo");
            // Content whose source is "screen" needs no sourceId, and one that is present is not
            // looked up.
            if (n.type == "content" && n.source != "screen") {
                if (!n.sourceId.empty()) {
                    // Only "playlist" is looked up among the playlists; any other source, an empty
                    // one included, must name a known asset.
                    if (n.source == "playlist") {
                        if (!playlistIDs.contains(n.sourceId)) return fail("missing layout playlist");
                    } else if (!assetIDs.contains(n.sourceId)) {
                        return fail("missing layout media");
                    }
                } else if (n.isVisible()) {
                    return fail("layout content is unassigned");
                }
            }
        }
    }
    return ok();
}

}  // namespace velkor
