// Browser layouts of manifest outputs: the `layout` member of an output (OutputLayout), the
// decoding model of the layout document that the player checks (LayoutDocument, LayoutNode),
// and validateLayout, which the manifest validation runs for every output.
//
// The document itself is kept as the JSON text received, byte for byte: the web runtime reads
// every key of it, the player only the few it checks or serves. So is the prefetched widget
// data, which the player only passes on (and which, being free-form, could otherwise blow up when
// written indented). Tree decoding (fromJSON) cannot see the original text, so it keeps a compact
// re-encoding; decodeManifest (content/manifest.h) reads the original text and keeps the own
// bytes of both, and encodeManifest writes them back unchanged through dumpWithRaw below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json_record.h"
#include "base/raw_json.h"

namespace velkor {

using IDSet = std::unordered_set<std::string>;

// ---- OutputLayout ----------------------------------------------------------------------------

struct OutputLayout {
    std::string id;
    int64_t revision = 0;   // carried to the page, not interpreted
    std::string document;   // the document's JSON text as received; "" when absent or null
    std::string data;       // prefetched widget data by node id: the JSON object's text as
                            // received; "" when absent or null

    bool operator==(const OutputLayout&) const = default;
};

// Keys: id, revision, document, data (left out when empty). Document and data are written as
// their text parsed again (same members, order and values; white space and number spelling may
// differ); an empty document as null. Use encodeManifest or dumpWithRaw for the exact bytes.
ojson toJSON(const OutputLayout& l);
// `document` may be any JSON value (validateLayout judges it); `data` must be an object.
Status fromJSON(const json& j, OutputLayout& l);

// The splice entries that write the layout's document and data as their own bytes, for a layout
// encoded at `layoutPointer` (a JSON pointer; e.g. "/outputs/0/layout").
std::vector<RawValue> rawLayoutValues(const OutputLayout& l, const std::string& layoutPointer);

// ---- decoding model of the document ----------------------------------------------------------

// Progress indicator of a media region: `progressOptions` and `backgroundProgressOptions`.
struct ProgressOptions {
    std::string style;            // "bar", or a ring
    std::string position;         // "below", or inside
    std::optional<bool> label;    // show the time text

    bool operator==(const ProgressOptions&) const = default;
};
ojson toJSON(const ProgressOptions& p);
Status fromJSON(const json& j, ProgressOptions& p);

// The `background` object of a page.
struct LayoutBackground {
    std::string colour;
    std::optional<bool> transparent;
    std::string imageId;
    std::string videoId;
    std::string onlineId;
    std::string fit;
    std::optional<bool> showProgress;
    std::optional<ProgressOptions> progressOptions;

    bool operator==(const LayoutBackground&) const = default;
};
ojson toJSON(const LayoutBackground& b);
Status fromJSON(const json& j, LayoutBackground& b);

// One widget. Numbers and booleans are optional so that an absent key stays absent (many have
// defaults other than zero in the page); x, y, width and height are required by validation.
struct LayoutNode {
    // common to all types
    std::string id;
    std::string type;
    std::string name;
    std::optional<bool> visible;  // absent: not visible
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::string text;
    std::string background;
    std::optional<double> backgroundOpacity;
    std::string colour;
    std::optional<double> fontSize;
    std::string fontFamily;
    std::optional<double> fontWeight;
    std::optional<bool> italic;
    std::string textAlign;
    std::optional<double> padding;
    std::optional<double> cornerRadius;
    std::string backgroundImageId;
    std::string backgroundFit;
    std::string backgroundVideoId;
    std::string backgroundOnlineId;
    std::optional<bool> backgroundShowProgress;
    std::optional<ProgressOptions> backgroundProgressOptions;
    // "content"
    std::string source;
    std::string sourceId;
    std::string fit;
    std::optional<bool> muted;
    std::optional<bool> loop;
    std::optional<bool> showProgress;
    std::optional<ProgressOptions> progressOptions;
    // "qrcode"
    std::string qrUrl;
    std::string qrStyle;
    std::string qrForeground;
    std::string qrBackground;
    std::string qrLogoId;
    // "countdown"
    std::string countdownAt;
    std::string timezone;  // also "clock"
    std::optional<std::vector<std::string>> countdownUnits;
    std::string countdownEndText;
    // "announcements"
    std::optional<std::vector<std::string>> announcements;
    std::optional<std::vector<double>> announcementDurations;
    std::optional<double> announcementSeconds;
    std::string announcementTransition;
    // "clock"
    std::string clockStyle;
    std::optional<bool> clockShowDate;
    std::optional<bool> clockShowTime;
    std::optional<bool> clockShowTimezone;
    std::optional<bool> clockShowSeconds;
    std::optional<bool> clockHour12;
    std::optional<bool> clockShowNumbers;
    std::string clockDateFormat;
    // "weather"
    std::string location;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::string units;
    std::string weatherStyle;
    std::optional<bool> weatherShowLocation;
    std::optional<bool> weatherShowIcon;
    std::optional<bool> weatherShowCondition;
    std::optional<double> maxAge;  // also "ticker" and "html"
    // "ticker" (and "html": feedUrl, social)
    std::optional<double> speed;
    std::string tickerSeparator;
    std::optional<double> tickerSpacing;
    std::string tickerDirection;
    std::string feedType;
    std::string feedUrl;
    std::string itemsPath;
    std::string titleField;
    json social;  // null when absent, else an object (its members are the backend's business)

    bool isVisible() const { return visible.value_or(false); }

    bool operator==(const LayoutNode&) const = default;
};
// Keys in the order of the common table, then the keys by type; absent optionals, empty texts
// and an absent `social` are left out; id, type, x, y, width and height are always written.
ojson toJSON(const LayoutNode& n);
Status fromJSON(const json& j, LayoutNode& n);

// The document (page one); each entry of `pages` uses the same model (its version, width and
// height are ignored) so that a further page with `pages` of its own can be recognised.
struct LayoutDocument {
    int64_t version = 0;
    int64_t width = 0;
    int64_t height = 0;
    std::optional<LayoutBackground> background;
    std::vector<LayoutNode> nodes;
    std::vector<LayoutDocument> pages;
    int64_t pageSeconds = 0;   // 0: 30 seconds
    std::optional<bool> pageLoop;  // absent: true

    bool operator==(const LayoutDocument&) const = default;
};
// Keys: version, width, height, background, nodes, pages, pageSeconds, pageLoop; zero numbers,
// an empty `pages` and absent optionals are left out; `nodes` is always written.
ojson toJSON(const LayoutDocument& d);
Status fromJSON(const json& j, LayoutDocument& d);

// Decodes a document's JSON text into the model (declared keys with their types, unknown keys
// ignored). Further pages nested deeper than 16 levels are refused as a decoding error.
Result<LayoutDocument> decodeLayoutDocument(std::string_view text);

// The pages of a document in order: the document itself, then each entry of `pages`.
std::vector<const LayoutDocument*> layoutPages(const LayoutDocument& d);

// The layout checks, in order, stopping at the first failure: "invalid layout", "invalid layout
// page", "nested layout pages are not supported", "missing layout background", "invalid layout
// widget", "missing widget background", "missing QR logo", "missing layout playlist", "missing
// layout media", "layout content is unassigned". No layout (nullptr) is valid.
Status validateLayout(const IDSet& assetIDs, const IDSet& playlistIDs, const OutputLayout* layout);

}  // namespace velkor
