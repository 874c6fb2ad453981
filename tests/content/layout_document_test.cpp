/*
 * Exercises the layout checker, the layout document model and the raw JSON helpers that keep parts
 * of a text byte for byte. In the main table, an edit is applied to a fresh valid document, which
 * is dumped to text, wrapped in an Output and passed to validateLayout; the resulting error text
 * is compared with the expected one. Several cases break two rules at once, so the order in which
 * rules are tested is part of what is pinned down. The later tests decode documents into the
 * model, encode them again, and compare the raw text helpers with lookups in the parsed tree.
 */
#include "content/layout_document.h"

#include <gtest/gtest.h>

#include <functional>

#include "content/manifest.h"

namespace velkor {
namespace {

// The defaults pass every node rule: a 10 by 10 box at the origin, visible, of a type that needs
// no source. A case therefore has to change just the member it is about. The keys are written out
// here in lower case, which the letter case tests rely on when they erase one and add its variant.
ojson node(const std::string& id, const std::string& type = "clock") {
    return ojson{{"id", id}, {"type", type}, {"visible", true}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}};
}

// Numbers the ids from 0, so nodes("n", 41) gives n0 to n40. The ids must differ, since a repeated
// id is refused too and would hide which rule a node count case has hit.
ojson nodes(const std::string& prefix, int count) {
    ojson list = ojson::array();
    for (int i = 0; i < count; ++i) list.push_back(node(prefix + std::to_string(i)));
    return list;
}

// The single node is called prefix plus "a", so page("p") holds "pa". Ids must be unique across
// the whole document, not just within a page, so callers that add several pages pass a different
// prefix for each.
ojson page(const std::string& nodePrefix) { return ojson{{"nodes", ojson::array({node(nodePrefix + "a")})}}; }

// This must stay valid by itself: the first table row checks it unedited, and the other rows take
// any error as the result of their own edit. It has no "pages" key; edits that push to d["pages"]
// rely on the library turning the null that operator[] inserts into an array.
ojson baseDocument() {
    return ojson{{"version", 1}, {"width", 1920}, {"height", 1080}, {"nodes", ojson::array({node("n1")})}};
}

// Takes the text as it is, without parsing, so malformed JSON can be passed in as well. The last
// member, the layout data, is left empty.
Output withDocument(std::string text) {
    Output o;
    o.id = "out";
    o.layout = OutputLayout{"layout-1", 7, std::move(text), ""};
    return o;
}

// The asset and playlist sets share no id. That lets a case use "img" as a playlist or "pl" as a
// video and prove that the lookup went to the right set.
const IDSet assetIDs = {"img", "vid", "online", "logo"};
const IDSet playlistIDs = {"pl"};

// An output without a layout is passed on as a null pointer. The pointer otherwise refers into o,
// which outlives the call. Success becomes the empty string, so one string comparison covers both
// valid and refused documents.
std::string check(const Output& o) {
    auto st = validateLayout(assetIDs, playlistIDs, o.layout ? &*o.layout : nullptr);
    return st ? "" : st.error().text();
}

// One table row; the edit receives its own copy of the base document and may change it freely.
struct Case {
    const char* name;
    std::function<void(ojson&)> edit;
    const char* want;  // "" for valid
};

// Numeric limits are tested on both sides, for example 319 refused and 320 accepted, or 7680
// accepted and 7681 refused. Where a row breaks two rules, the expected text tells which one is
// tested first, so reordering the checks in validateLayout makes rows fail even if the same
// documents are refused.
TEST(ValidateLayout, Rules) {
    const Case cases[] = {
        {"base document", [](ojson&) {}, ""},
        // size and version
        {"319 x 1080", [](ojson& d) { d["width"] = 319; }, "invalid layout"},
        {"1920 x 319", [](ojson& d) { d["height"] = 319; }, "invalid layout"},
        {"320 x 320", [](ojson& d) { d["width"] = 320; d["height"] = 320; }, ""},
        {"7680 x 7680", [](ojson& d) { d["width"] = 7680; d["height"] = 7680; }, ""},
        {"7681 wide", [](ojson& d) { d["width"] = 7681; }, "invalid layout"},
        {"7681 high", [](ojson& d) { d["height"] = 7681; }, "invalid layout"},
        {"version 2", [](ojson& d) { d["version"] = 2; }, "invalid layout"},
        {"version absent", [](ojson& d) { d.erase("version"); }, "invalid layout"},
        {"width with a fraction", [](ojson& d) { d["width"] = 1920.5; }, "invalid layout"},
        {"width as text", [](ojson& d) { d["width"] = "1920"; }, "invalid layout"},
        {"keys in another letter case", [](ojson& d) { d.erase("version"); d["VERSION"] = 1; }, ""},
        {"unknown keys ignored", [](ojson& d) { d["theme"] = ojson{{"any", {1, 2}}}; }, ""},
        // pages
        {"eleven further pages",
         [](ojson& d) {
             // The document itself counts as the first page, so eleven further pages make twelve
             // in all, which is the largest accepted number.
             for (int i = 0; i < 11; ++i) d["pages"].push_back(page("p" + std::to_string(i)));
         },
         ""},
        {"twelve further pages",
         [](ojson& d) {
             // One more than the row above: 1 + 12 = 13 pages. The nodes are named p0a to p11a, so
             // no id repeats and the page count is the sole reason for the refusal.
             for (int i = 0; i < 12; ++i) d["pages"].push_back(page("p" + std::to_string(i)));
         },
         "invalid layout"},
        {"40 nodes", [](ojson& d) { d["nodes"] = nodes("n", 40); }, ""},
        {"41 nodes", [](ojson& d) { d["nodes"] = nodes("n", 41); }, "invalid layout page"},
        {"41 nodes on a further page", [](ojson& d) { d["pages"].push_back(ojson{{"nodes", nodes("p", 41)}}); },
         "invalid layout page"},
        {"pageSeconds 4", [](ojson& d) { d["pageSeconds"] = 4; }, "invalid layout page"},
        {"pageSeconds 5", [](ojson& d) { d["pageSeconds"] = 5; }, ""},
        {"pageSeconds 86400", [](ojson& d) { d["pageSeconds"] = 86400; }, ""},
        {"pageSeconds 86401", [](ojson& d) { d["pageSeconds"] = 86401; }, "invalid layout page"},
        {"pageSeconds 0", [](ojson& d) { d["pageSeconds"] = 0; }, ""},
        {"pageSeconds -5", [](ojson& d) { d["pageSeconds"] = -5; }, "invalid layout page"},
        {"pageSeconds 4 on a further page",
         [](ojson& d) {
             // The same lower bound of 5 seconds applies to further pages, not just to the
             // document's own pageSeconds. A value of 0 is accepted by a row above, so it is an
             // exception to that bound.
             ojson p = page("p");
             p["pageSeconds"] = 4;
             d["pages"].push_back(p);
         },
         "invalid layout page"},
        {"nested pages",
         [](ojson& d) {
             // A page inside a further page is refused with a text of its own, different from the
             // general one, because the document can still be decoded at this depth.
             ojson p = page("p");
             p["pages"] = ojson::array({page("q")});
             d["pages"].push_back(p);
         },
         "nested layout pages are not supported"},
        {"further page with an empty pages list",
         [](ojson& d) {
             // Nesting is judged by whether the list has entries, not by whether the key is
             // present, so an empty list passes.
             ojson p = page("p");
             p["pages"] = ojson::array();
             d["pages"].push_back(p);
         },
         ""},
        {"further page with its own version and size is fine",
         [](ojson& d) {
             // Version and canvas size are checked on the document alone. A further page may carry
             // version 9 and width 1, values that would be refused at the top level.
             ojson p = page("p");
             p["version"] = 9;
             p["width"] = 1;
             d["pages"].push_back(p);
         },
         ""},
        {"page limits before nesting",
         [](ojson& d) {
             // This page breaks two rules, with 41 nodes and a nested page. The expected text
             // shows that the node limit is tested first.
             ojson p = ojson{{"nodes", nodes("p", 41)}, {"pages", ojson::array({page("q")})}};
             d["pages"].push_back(p);
         },
         "invalid layout page"},
        // page background
        {"background image known", [](ojson& d) { d["background"] = ojson{{"imageId", "img"}}; }, ""},
        {"background image missing", [](ojson& d) { d["background"] = ojson{{"imageId", "nope"}}; }, "missing layout background"},
        {"background video missing", [](ojson& d) { d["background"] = ojson{{"videoId", "nope"}}; }, "missing layout background"},
        {"background online missing", [](ojson& d) { d["background"] = ojson{{"onlineId", "nope"}}; }, "missing layout background"},
        {"background colour only", [](ojson& d) { d["background"] = ojson{{"colour", "#000000"}, {"transparent", false}}; }, ""},
        {"background missing on a further page",
         [](ojson& d) {
             // "gone" is in neither id set, and the first page has no background, so the error can
             // come only from the further page.
             ojson p = page("p");
             p["background"] = ojson{{"videoId", "gone"}};
             d["pages"].push_back(p);
         },
         "missing layout background"},
        {"background as text", [](ojson& d) { d["background"] = "#000000"; }, "invalid layout"},
        {"background checked before the nodes",
         [](ojson& d) {
             // Both the background and the node id are wrong here. The background error wins, so a
             // page's background is settled before its nodes are visited.
             d["background"] = ojson{{"imageId", "nope"}};
             d["nodes"][0]["id"] = "bad.id";
         },
         "missing layout background"},
        // node ids and geometry
        {"node ids repeat across pages", [](ojson& d) { d["pages"].push_back(ojson{{"nodes", ojson::array({node("n1")})}}); },
         "invalid layout widget"},
        {"node ids repeat on one page", [](ojson& d) { d["nodes"].push_back(node("n1")); }, "invalid layout widget"},
        {"node id with a dot", [](ojson& d) { d["nodes"][0]["id"] = "a.b"; }, "invalid layout widget"},
        {"node id with a colon", [](ojson& d) { d["nodes"][0]["id"] = "a:b"; }, "invalid layout widget"},
        {"node id empty", [](ojson& d) { d["nodes"][0]["id"] = ""; }, "invalid layout widget"},
        {"node id absent", [](ojson& d) { d["nodes"][0].erase("id"); }, "invalid layout widget"},
        {"node id of 64 characters", [](ojson& d) { d["nodes"][0]["id"] = std::string(64, 'a'); }, ""},
        {"node id of 65 characters", [](ojson& d) { d["nodes"][0]["id"] = std::string(65, 'a'); }, "invalid layout widget"},
        {"x 60 width 40.01",
         [](ojson& d) {
             // The right edge is 60 + 40.01 = 100.01. Positions are measured against 100, and this
             // small overshoot is still accepted.
             d["nodes"][0]["x"] = 60;
             d["nodes"][0]["width"] = 40.01;
         },
         ""},
        {"x 60 width 40.02",
         [](ojson& d) {
             // The right edge is 60 + 40.02 = 100.02, which is past the tolerance. Together with
             // the row above this places the cut between 100.01 and 100.02.
             d["nodes"][0]["x"] = 60;
             d["nodes"][0]["width"] = 40.02;
         },
         "invalid layout widget"},
        {"y 60 height 40.01",
         [](ojson& d) {
             // The vertical direction has the same tolerance: 60 + 40.01 = 100.01 passes.
             d["nodes"][0]["y"] = 60;
             d["nodes"][0]["height"] = 40.01;
         },
         ""},
        {"y 60 height 40.02",
         [](ojson& d) {
             // The bottom edge at 100.02 is refused, as the right edge is.
             d["nodes"][0]["y"] = 60;
             d["nodes"][0]["height"] = 40.02;
         },
         "invalid layout widget"},
        {"x 0 width 100", [](ojson& d) { d["nodes"][0]["width"] = 100; }, ""},
        {"negative x", [](ojson& d) { d["nodes"][0]["x"] = -0.01; }, "invalid layout widget"},
        {"negative y", [](ojson& d) { d["nodes"][0]["y"] = -1; }, "invalid layout widget"},
        {"width 1.99", [](ojson& d) { d["nodes"][0]["width"] = 1.99; }, "invalid layout widget"},
        {"height 2", [](ojson& d) { d["nodes"][0]["height"] = 2; }, ""},
        {"height 1", [](ojson& d) { d["nodes"][0]["height"] = 1; }, "invalid layout widget"},
        {"geometry absent", [](ojson& d) { d["nodes"][0] = ojson{{"id", "n1"}, {"type", "clock"}}; }, "invalid layout widget"},
        {"x as text", [](ojson& d) { d["nodes"][0]["x"] = "10"; }, "invalid layout"},
        {"visible as text", [](ojson& d) { d["nodes"][0]["visible"] = "yes"; }, "invalid layout"},
        {"fontSize as text", [](ojson& d) { d["nodes"][0]["fontSize"] = "12px"; }, "invalid layout"},
        {"countdownUnits as text", [](ojson& d) { d["nodes"][0]["countdownUnits"] = "days"; }, "invalid layout"},
        {"social as text", [](ojson& d) { d["nodes"][0]["social"] = "feed"; }, "invalid layout"},
        {"social object accepted", [](ojson& d) { d["nodes"][0]["social"] = ojson{{"network", "x"}}; }, ""},
        {"nodes as object", [](ojson& d) { d["nodes"] = ojson{{"a", 1}}; }, "invalid layout"},
        {"a node that is not an object", [](ojson& d) { d["nodes"].push_back(5); }, "invalid layout"},
        {"a node's keys in another letter case",
         [](ojson& d) {
             // The lower case key has to go first, since an exact key wins over one in another
             // letter case. With X read as x, the right edge is 95 + 10 = 105, far past 100, so
             // the refusal proves that the value was seen.
             d["nodes"][0].erase("x");
             d["nodes"][0]["X"] = 95;
         },
         "invalid layout widget"},
        // widget backgrounds
        {"widget background image missing", [](ojson& d) { d["nodes"][0]["backgroundImageId"] = "nope"; }, "missing widget background"},
        {"widget background video missing", [](ojson& d) { d["nodes"][0]["backgroundVideoId"] = "nope"; }, "missing widget background"},
        {"widget background online missing", [](ojson& d) { d["nodes"][0]["backgroundOnlineId"] = "nope"; },
         "missing widget background"},
        {"widget backgrounds known",
         [](ojson& d) {
             // All three background ids may be set on one widget, and each has to name a known
             // asset. They are set together here to show that one does not rule out another.
             d["nodes"][0]["backgroundImageId"] = "img";
             d["nodes"][0]["backgroundVideoId"] = "vid";
             d["nodes"][0]["backgroundOnlineId"] = "online";
         },
         ""},
        {"widget geometry before its background",
         [](ojson& d) {
             // The width of 1 is below the minimum of 2, and the image is unknown. Geometry is
             // reported first.
             d["nodes"][0]["backgroundImageId"] = "nope";
             d["nodes"][0]["width"] = 1;
         },
         "invalid layout widget"},
        // QR logo
        {"QR logo missing",
         [](ojson& d) {
             // The logo id is looked up when the type is "qrcode". A later row leaves the type as
             // "clock" and the same unknown id passes.
             d["nodes"][0]["type"] = "qrcode";
             d["nodes"][0]["qrLogoId"] = "nope";
         },
         "missing QR logo"},
        {"QR logo known",
         [](ojson& d) {
             d["nodes"][0]["type"] = "qrcode";
             d["nodes"][0]["qrLogoId"] = "logo";
         },
         ""},
        {"QR logo on another type is not looked at", [](ojson& d) { d["nodes"][0]["qrLogoId"] = "nope"; }, ""},
        {"widget background before QR logo",
         [](ojson& d) {
             // The widget has both an unknown logo and an unknown background video. The background
             // comes first, whatever the type of the widget.
             d["nodes"][0]["type"] = "qrcode";
             d["nodes"][0]["qrLogoId"] = "nope";
             d["nodes"][0]["backgroundVideoId"] = "nope";
         },
         "missing widget background"},
        // content nodes
        {"content from a known playlist",
         [](ojson& d) {
             // With the source "playlist" the id is looked up among the playlists.
             d["nodes"][0]["type"] = "content";
             d["nodes"][0]["source"] = "playlist";
             d["nodes"][0]["sourceId"] = "pl";
         },
         ""},
        {"content from a missing playlist",
         [](ojson& d) {
             // "img" is a known asset, but the source says playlist, so the asset set must not
             // satisfy it.
             d["nodes"][0]["type"] = "content";
             d["nodes"][0]["source"] = "playlist";
             d["nodes"][0]["sourceId"] = "img";
         },
         "missing layout playlist"},
        {"content video missing",
         [](ojson& d) {
             // The mirror image of the row above: "pl" is a known playlist, yet a video has to be
             // found among the assets.
             d["nodes"][0]["type"] = "content";
             d["nodes"][0]["source"] = "video";
             d["nodes"][0]["sourceId"] = "pl";
         },
         "missing layout media"},
        {"content image known",
         [](ojson& d) {
             d["nodes"][0]["type"] = "content";
             d["nodes"][0]["source"] = "image";
             d["nodes"][0]["sourceId"] = "img";
         },
         ""},
        {"content online known",
         [](ojson& d) {
             d["nodes"][0]["type"] = "content";
             d["nodes"][0]["source"] = "online";
             d["nodes"][0]["sourceId"] = "online";
         },
         ""},
        {"content with an empty source is a single asset",
         [](ojson& d) {
             // No source is set, and the id is still looked up, as an asset. The error is the
             // media one, not the playlist one, which shows where such a node is sent.
             d["nodes"][0]["type"] = "content";
             d["nodes"][0]["sourceId"] = "nope";
         },
         "missing layout media"},
        {"content from the screen whatever its source id",
         [](ojson& d) {
             // For a screen source the id is not looked up at all, so text that matches nothing is
             // accepted.
             d["nodes"][0]["type"] = "content";
             d["nodes"][0]["source"] = "screen";
             d["nodes"][0]["sourceId"] = "no such thing";
         },
         ""},
        {"visible content unassigned",
         [](ojson& d) {
             // There is no sourceId at all. For a visible node this gets its own text, separate
             // from the one for an id that cannot be found.
             d["nodes"][0]["type"] = "content";
             d["nodes"][0]["source"] = "video";
         },
         "layout content is unassigned"},
        {"hidden content unassigned",
         [](ojson& d) {
             // The same node as above but hidden: an empty source id is then acceptable.
             d["nodes"][0]["type"] = "content";
             d["nodes"][0]["source"] = "video";
             d["nodes"][0]["visible"] = false;
         },
         ""},
        {"content without visible is hidden",
         [](ojson& d) {
             // An absent "visible" counts as false. The node has no source id either, so it would
             // be refused as unassigned if the default were true.
             d["nodes"][0]["type"] = "content";
             d["nodes"][0].erase("visible");
         },
         ""},
        {"hidden content with a missing source is still refused",
         [](ojson& d) {
             // Being hidden excuses an empty id, not a wrong one. The lookup still runs for a
             // hidden node that names a source.
             d["nodes"][0]["type"] = "content";
             d["nodes"][0]["visible"] = false;
             d["nodes"][0]["sourceId"] = "nope";
         },
         "missing layout media"},
        {"type Content in another case is a text notice",
         [](ojson& d) {
             // Type values are compared exactly, unlike keys, which match in any letter case.
             // "Content" is therefore not a content node, and the missing source id goes
             // unnoticed.
             d["nodes"][0]["type"] = "Content";
             d["nodes"][0]["source"] = "video";
         },
         ""},
        // order across pages
        {"first page's node before the second page's limits",
         [](ojson& d) {
             // The first page has a bad id and the second has 41 nodes. The id error wins, so
             // limits are tested page by page, not for the whole document up front.
             d["nodes"][0]["id"] = "bad:id";
             d["pages"].push_back(ojson{{"nodes", nodes("p", 41)}});
         },
         "invalid layout widget"},
        {"first page's nodes before the second page's background",
         [](ojson& d) {
             // The first page's last node check, an unassigned source, still comes before the
             // second page's background, so a page is finished completely before the next one
             // starts.
             d["nodes"][0]["type"] = "content";
             d["nodes"][0]["source"] = "video";
             ojson p = page("p");
             p["background"] = ojson{{"imageId", "nope"}};
             d["pages"].push_back(p);
         },
         "layout content is unassigned"},
    };
    // The expectation does not stop the test on failure, so one broken row does not hide the
    // others; the name tells them apart.
    for (const auto& c : cases) {
        ojson d = baseDocument();
        c.edit(d);
        EXPECT_EQ(check(withDocument(d.dump())), c.want) << c.name;
    }
}

// These texts go in exactly as written, which the edit table cannot do because it dumps a parsed
// value. They cover text that is not JSON, JSON whose top level is not an object, and unusual
// spacing. The last row also has no "nodes" key, so a document without nodes is valid.
TEST(ValidateLayout, DocumentText) {
    struct TextCase {
        const char* name;
        const char* document;
        const char* want;
    };
    const TextCase cases[] = {
        {"empty (absent)", "", "invalid layout"},
        {"null", "null", "invalid layout"},
        {"a text", R"("layout")", "invalid layout"},
        {"a list", "[]", "invalid layout"},
        {"not JSON", "{", "invalid layout"},
        {"x written as text",
         R"({"version":1,"width":1920,"height":1080,"nodes":[{"id":"a","x":"0","y":0,"width":10,"height":10}]})",
         "invalid layout"},
        {"odd spacing is fine", "{ \"version\" : 1 ,\n\t\"width\":1920,\"height\":1080 }", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(check(withDocument(c.document)), c.want) << c.name;

    // An output that has no layout reaches the checker as null and is valid, whereas a layout with
    // an empty document text is refused.
    Output plain;
    plain.id = "out";
    EXPECT_EQ(check(plain), "") << "an output without a layout";
}

// Deep page nesting is refused as an invalid document, not with the text for nested pages. The
// decoder has to give up before the page rules are reached, which bounds its recursion.
TEST(ValidateLayout, PagesNestedTooDeeplyAreRefused) {
    ojson inner = page("deep");
    // Each pass puts the previous page into the "pages" list of a new one, so 40 passes leave
    // "deep" under 40 enclosing pages. ojson::array is spelled out because a braced list with one
    // value could be taken for the value itself.
    for (int i = 0; i < 40; ++i) inner = ojson{{"nodes", ojson::array()}, {"pages", ojson::array({inner})}};
    ojson d = baseDocument();
    d["pages"] = ojson::array({inner});
    EXPECT_EQ(check(withDocument(d.dump())), "invalid layout");
}

TEST(ValidateLayout, DeepValuesWithinTheDepthLimit) {
    // A free-form member nested almost to the limit is decoded, copied and compared safely.
    std::string deep = std::string(990, '[') + std::string(990, ']');
    // The brackets sit inside four levels: the document, the nodes list, the node and its social
    // object. That makes 4 + 990 = 994 levels in all, which must be accepted.
    std::string text = R"({"version":1,"width":1920,"height":1080,"nodes":[{"id":"n","x":0,"y":0,"width":10,"height":10,)"
                       R"("social":{"deep":)" + deep + "}}]}";
    EXPECT_EQ(check(withDocument(text)), "");
    auto doc = decodeLayoutDocument(text);
    ASSERT_TRUE(doc);
    // Copying and comparing both walk the nested value, so each has to cope with the same depth as
    // the decoder.
    LayoutDocument copy = *doc;
    EXPECT_EQ(copy, *doc);
    // The document's own level plus 1000 brackets makes 1001, which is refused, so the limit lies
    // somewhere from 994 to 1000.
    std::string tooDeep = R"({"version":1,"width":1920,"height":1080,"x":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
    EXPECT_EQ(check(withDocument(tooDeep)), "invalid layout");
}

// Checks the typed model behind the checker. The text mixes keys that are set to 0 or false with
// keys left out, because the model has to keep the two apart for encoding to give back what was
// read.
TEST(LayoutDocument, DecodesTheModel) {
    const char* text = R"({
      "version": 1, "width": 1280, "height": 720, "pageSeconds": 12, "pageLoop": false,
      "background": {"colour": "#101010", "imageId": "img", "showProgress": true, "progressOptions": {"style": "bar"}},
      "nodes": [
        {"id": "c1", "type": "content", "visible": true, "x": 1.5, "y": 2, "width": 50, "height": 40,
         "source": "playlist", "sourceId": "pl", "muted": true, "backgroundOpacity": 0},
        {"id": "t1", "type": "ticker", "x": 0, "y": 90, "width": 100, "height": 10, "text": "a\nb",
         "speed": 3, "feedType": "list", "social": {"network": "x"}, "maxAge": 600,
         "announcementDurations": [5, 7.5], "countdownUnits": ["days"]}
      ],
      "pages": [{"pageSeconds": 5, "nodes": []}]
    })";
    auto doc = decodeLayoutDocument(text);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->version, 1);
    EXPECT_EQ(doc->width, 1280);
    EXPECT_EQ(doc->pageSeconds, 12);
    EXPECT_EQ(doc->pageLoop, false);
    ASSERT_TRUE(doc->background);
    EXPECT_EQ(doc->background->imageId, "img");
    ASSERT_TRUE(doc->background->progressOptions);
    EXPECT_EQ(doc->background->progressOptions->style, "bar");
    ASSERT_EQ(doc->nodes.size(), 2u);
    EXPECT_EQ(doc->nodes[0].x, 1.5);
    EXPECT_TRUE(doc->nodes[0].isVisible());
    // An opacity of 0 is a real setting. The encoded node below still carries it, so a zero must
    // not be dropped as if it were absent.
    EXPECT_EQ(doc->nodes[0].backgroundOpacity, 0.0);
    EXPECT_EQ(doc->nodes[0].muted, true);
    // The ticker has no "visible" key and so counts as hidden.
    EXPECT_FALSE(doc->nodes[1].isVisible());
    EXPECT_EQ(doc->nodes[1].social["network"], "x");
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(doc->nodes[1].announcementDurations, (std::vector<double>{5, 7.5}));
    EXPECT_FALSE(doc->nodes[1].clockShowTime.has_value());
    ASSERT_EQ(doc->pages.size(), 1u);
    // layoutPages puts the document itself first and its further pages after it. Here that gives
    // two entries, and index 1 is the page with 5 seconds.
    EXPECT_EQ(layoutPages(*doc).size(), 2u);
    EXPECT_EQ(layoutPages(*doc)[1]->pageSeconds, 5);

    // The model encodes the keys it holds, in table order, and decodes back to itself.
    ojson encoded = toJSON(*doc);
    // Encoding and decoding must give an equal model. Comparing models instead of texts leaves
    // spacing and key order out of it.
    auto again = decodeLayoutDocument(encoded.dump());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *doc);
    // The input has backgroundOpacity last, but the output has it before source. Key order comes
    // from the model, not from the text that was read.
    EXPECT_EQ(encodeCompact(toJSON(doc->nodes[0])),
              R"({"id":"c1","type":"content","visible":true,"x":1.5,"y":2,"width":50,"height":40,"backgroundOpacity":0,)"
              R"("source":"playlist","sourceId":"pl","muted":true})");
}

// Covers the path where only a parsed tree is at hand. The document and data are then rebuilt as
// compact text, with sorted keys, since the original spacing can no longer be known.
TEST(OutputLayout, TreeDecodingAndEncoding) {
    auto j = parseJSON(R"({"ID":"l1","revision":4,"document":{"version":1,  "b":[1, 2]},"data":{"n1":{"fetchedAt":5}}})");
    ASSERT_TRUE(j);
    OutputLayout l;
    ASSERT_TRUE(fromJSON(*j, l));
    EXPECT_EQ(l.id, "l1");
    EXPECT_EQ(l.revision, 4);
    EXPECT_EQ(l.document, R"({"b":[1,2],"version":1})");  // no original text here: compact form
    EXPECT_EQ(l.data, R"({"n1":{"fetchedAt":5}})");
    // The document is written as a JSON value inside the layout, not as a quoted string.
    EXPECT_EQ(encodeCompact(toJSON(l)), R"({"id":"l1","revision":4,"document":{"b":[1,2],"version":1},"data":{"n1":{"fetchedAt":5}}})");

    OutputLayout empty;
    // An empty document becomes null, while empty data is left out altogether.
    EXPECT_EQ(encodeCompact(toJSON(empty)), R"({"id":"","revision":0,"document":null})");

    // Data must be an object, so a list makes the whole layout fail.
    auto bad = parseJSON(R"({"id":"l1","data":[1]})");
    ASSERT_TRUE(bad);
    OutputLayout refused;
    EXPECT_FALSE(fromJSON(*bad, refused));
    // The document may be any JSON value at this stage; its shape is judged later by
    // validateLayout. A string keeps its quotes, because the member holds JSON text and not the
    // decoded characters.
    auto anyDocument = parseJSON(R"({"id":"l1","document":"text"})");
    ASSERT_TRUE(anyDocument);
    OutputLayout textDocument;
    EXPECT_TRUE(fromJSON(*anyDocument, textDocument));
    EXPECT_EQ(textDocument.document, R"("text")");
}

// The raw scanner and the parsed tree have to pick the same member, or the stored bytes would
// differ from what was decoded. An exact key wins, then the first matching key in sorted order,
// and among repeats of one key the last. For dOc, Doc and DOC this gives DOC, since upper case
// letters sort first.
TEST(RawJSON, MembersAreChosenLikeTheParsedTree) {
    struct RawCase {
        const char* name;
        const char* object;
        const char* key;
        // No value means that the member must not be found.
        std::optional<std::string> want;
    };
    const RawCase cases[] = {
        {"plain", R"({"a":1,"doc":{"x": [1, 2 ]}})", "doc", R"({"x": [1, 2 ]})"},
        {"spacing kept out", "\xEF\xBB\xBF  { \"doc\" :\n  true  ,\"z\":null } ", "doc", "true"},
        {"absent", R"({"a":1})", "doc", std::nullopt},
        {"empty object", "{ }", "doc", std::nullopt},
        {"not an object", "[1]", "doc", std::nullopt},
        {"exact key wins over other case", R"({"DOC":1,"doc":2,"Doc":3})", "doc", "2"},
        {"repeated key: the last", R"({"doc":1,"doc":2})", "doc", "2"},
        {"other case: first in sorted order", R"({"dOc":1,"Doc":2,"DOC":3})", "doc", "3"},
        {"other case repeated: the last", R"({"Doc":1,"Doc":2})", "doc", "2"},
        {"escaped key", R"({"d\u006fc":"v"})", "doc", R"("v")"},
        {"strings with brackets and quotes", R"({"s":"}]\"{[","doc":"a\\\"}"})", "doc", R"("a\\\"}")"},
        {"number", R"({"doc":-1.5e3})", "doc", "-1.5e3"},
    };
    for (const auto& c : cases) {
        auto got = rawMember(c.object, c.key);
        // A row without a wanted value must give no result, which differs from finding an empty or
        // null value.
        if (c.want) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(std::string(*got), *c.want) << c.name;
        } else {
            EXPECT_FALSE(got) << c.name;
        }
        // Same choice as the tree: the raw text parses to the value findKey finds.
        auto tree = parseJSON(rawTrim(c.object));
        ASSERT_TRUE(tree) << c.name;
        const json* v = findKey(*tree, c.key);
        EXPECT_EQ(v != nullptr, got.has_value()) << c.name;
        if (v && got) {
            // Compared as parsed values, because the raw text keeps spacing and escapes that the
            // tree has lost.
            EXPECT_EQ(*v, json::parse(*got)) << c.name;
        }
    }

    // Spacing around an element is cut off, but spacing inside it stays. Commas within the nested
    // list and within the string must not split an element.
    auto elements = rawElements(" [ 1, {\"a\": [2,3]} ,\"x,y\", [] ] ");
    ASSERT_TRUE(elements);
    EXPECT_EQ(*elements, (std::vector<std::string_view>{"1", R"({"a": [2,3]})", R"("x,y")", "[]"}));
    EXPECT_EQ(rawElements("[]")->size(), 0u);
    EXPECT_FALSE(rawElements("{}"));
    // The object, its list and either inner value make 3 levels. The four brackets inside the
    // string are not counted.
    EXPECT_EQ(rawDepth(R"({"a":[[1],{"b":"[[[["}]})"), 3u);
}

// dumpWithRaw encodes a value but puts given texts in at JSON pointer positions, keeping their
// spacing and number spelling. An indent of -1 gives the compact form.
TEST(RawJSON, DumpSplicesRawTextVerbatim) {
    ojson v = {{"a", 1}, {"doc", {{"x", 1}}}, {"list", {ojson{{"doc", nullptr}}}}};
    std::vector<RawValue> raws = {{"/doc", "{ \"x\" : 1.0 }"}, {"/list/0/doc", "[ 1,2 ]"}};
    EXPECT_EQ(dumpWithRaw(v, raws, -1), R"({"a":1,"doc":{ "x" : 1.0 },"list":[{"doc":[ 1,2 ]}]})");
    // A stand-in text that already occurs in the value does not confuse the splice.
    ojson tricky = {{"s", "velkor-raw:0"}, {"t", "\"velkor-raw1:0\""}, {"doc", 1}};
    // Strings that look like internal markers must come out unchanged, with just the member named
    // by the pointer replaced.
    EXPECT_EQ(dumpWithRaw(tricky, {{"/doc", "2"}}, -1), R"({"s":"velkor-raw:0","t":"\"velkor-raw1:0\"","doc":2})");
    // Invalid raw text or a missing pointer leaves the value as encoded.
    EXPECT_EQ(dumpWithRaw(v, {{"/doc", "{"}, {"/nope", "1"}, {"bad pointer", "1"}}, -1), v.dump());
}

}  // namespace
}  // namespace velkor
