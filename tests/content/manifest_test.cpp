/*
 * Exercises manifest validation, the hex decoder, two small lookups and the text form in which a
 * manifest is stored. Validation cases edit a fresh valid manifest and compare the first error, so
 * they fix both the rules and their order: player and shape, assets, standby image, playlists,
 * then one output after another. The text tests decode JSON, encode it and decode it again, and
 * check that layout documents and data keep their exact bytes on the way. They also hold the raw
 * text path against plain tree decoding, so that both choose the same members.
 */
#include "content/manifest.h"

#include <gtest/gtest.h>

#include <functional>

namespace velkor {
namespace {

// 64 hex digits, the text length of a SHA-256 digest. The tests check its form, not whether it
// belongs to any content.
const std::string lowerDigest(64, 'a');

// An asset of `size` bytes cut into chunks as the backend does.
Asset asset(const std::string& id, int64_t size, const std::string& mime = "video/mp4") {
    // Size, parts and path are all derived from the arguments so that they agree with one another.
    // Changing the id or the size afterwards breaks that agreement, so cases about an id build a
    // new asset; otherwise the path, which contains the id, would be wrong as well.
    Asset a;
    a.id = id;
    a.name = id + " file";
    a.mime = mime;
    a.size = size;
    a.integrity.algorithm = "sha256-chunks-v1";
    a.integrity.chunkSize = chunkSize;
    // Each part takes a full chunk until less than one is left. A size of 8388609 gives parts of
    // 8388608 and 1, and a size of 0 gives no parts.
    for (int64_t left = size; left > 0; left -= chunkSize) a.integrity.parts.push_back(Part{std::min(left, chunkSize), lowerDigest});
    a.path = "/api/device/media/" + id;
    return a;
}

// Names exactly one display, as the mapping rule demands. The default playlist is the "main" of
// validManifest.
Output output(const std::string& id, const std::string& display) {
    Output o;
    o.id = id;
    o.name = "Screen " + id;
    o.mode = "independent";
    o.displayIds = {display};
    o.defaultPlaylistId = "main";
    return o;
}

// The base for the rule table. Its three assets have distinct roles: "clip" is a video, "logo" and
// "photo" are images of two accepted standby types, and "photo" is in no playlist, which the
// playlistUses test needs.
Manifest validManifest() {
    Manifest m;
    m.schemaVersion = 1;
    m.revision = "rev-1";
    m.deviceId = "device-1";
    m.mode = "independent";
    m.assets = {asset("clip", 1000), asset("logo", 10, "image/png"), asset("photo", 20, "image/jpeg")};
    // The leading false is the shuffle flag; the id and name follow it.
    m.playlists = {Playlist{false, "main", "Main", {Item{"clip", 10}, Item{"logo", 5}}}};
    m.outputs = {output("out-1", "HDMI-1:abc")};
    return m;
}

// Supplies a valid version and size, so a layout case can fail only through the nodes it passes
// in.
std::string layoutDocument(const std::string& nodesJSON) {
    return R"({"version":1,"width":1920,"height":1080,"nodes":)" + nodesJSON + "}";
}

// The first argument is the id of the player that received the manifest. It matches the one in
// validManifest, so a case about another player changes the manifest side.
std::string check(const Manifest& m) {
    auto st = validateManifest("device-1", m);
    return st ? "" : st.error().text();
}

// The wanted text is a std::string, not a C string, because one expected error contains a NUL
// byte: 18 characters of message plus the 15 of the zone name make the 33 given there.
struct Case {
    const char* name;
    std::function<void(Manifest&)> edit;
    std::string want;  // "" for valid
};

// Rows whose names contain "before" or "after" break two rules on purpose, and the expected text
// is that of the check that comes first. Moving a check in validateManifest therefore shows up
// here even when the same manifests are refused.
TEST(ValidateManifest, Rules) {
    const Case cases[] = {
        {"valid", [](Manifest&) {}, ""},
        // player and shape
        {"schema version 2", [](Manifest& m) { m.schemaVersion = 2; }, "unsupported player configuration"},
        {"another player", [](Manifest& m) { m.deviceId = "device-2"; }, "unsupported player configuration"},
        {"device id in another case", [](Manifest& m) { m.deviceId = "Device-1"; }, "unsupported player configuration"},
        {"mode mirrored", [](Manifest& m) { m.mode = "mirrored"; }, "unsupported player configuration"},
        {"mode empty", [](Manifest& m) { m.mode = ""; }, "unsupported player configuration"},
        {"16 outputs",
         [](Manifest& m) {
             // Ids and displays are numbered, so none repeats and the count of 16 is tested by
             // itself.
             m.outputs.clear();
             for (int i = 0; i < 16; ++i) m.outputs.push_back(output("o" + std::to_string(i), "d" + std::to_string(i)));
         },
         ""},
        {"17 outputs before any asset is looked at",
         [](Manifest& m) {
             // The output count is wrong and the first asset is too. The configuration error wins,
             // so the shape of the manifest is settled before any asset is visited.
             m.outputs.clear();
             for (int i = 0; i < 17; ++i) m.outputs.push_back(output("o" + std::to_string(i), "d" + std::to_string(i)));
             m.assets[0].size = 0;
             m.assets[0].id = "bad id";
         },
         "unsupported player configuration"},
        {"no outputs", [](Manifest& m) { m.outputs.clear(); }, ""},
        // assets
        {"asset id with a dot", [](Manifest& m) { m.assets[0] = asset("clip.mp4", 1000); }, "invalid asset"},
        {"asset id empty", [](Manifest& m) { m.assets[0] = asset("", 1000); }, "invalid asset"},
        {"asset id of 64 characters", [](Manifest& m) { m.assets.push_back(asset(std::string(64, 'z'), 5)); }, ""},
        {"asset id of 65 characters", [](Manifest& m) { m.assets.push_back(asset(std::string(65, 'z'), 5)); }, "invalid asset"},
        {"asset size 0", [](Manifest& m) { m.assets[0].size = 0; }, "invalid asset"},
        {"asset of 2147483648 bytes in 256 parts", [](Manifest& m) { m.assets.push_back(asset("big", 2147483648)); }, ""},
        {"asset one byte over 2147483648",
         [](Manifest& m) {
             // 2147483648 bytes are exactly 256 chunks of 8388608. With one more byte in an extra
             // part, the parts still add up to the size, so the refusal comes from exceeding the
             // limit and not from a length mismatch.
             Asset a = asset("big", 2147483648);
             a.size += 1;
             a.integrity.parts.push_back(Part{1, lowerDigest});
             m.assets.push_back(a);
         },
         "invalid asset"},
        {"256 parts make exactly 2147483648", [](Manifest& m) { m.assets.push_back(asset("big", 2147483648)); }, ""},
        {"algorithm other", [](Manifest& m) { m.assets[1].integrity.algorithm = "sha256"; }, "invalid asset"},
        {"chunk size other", [](Manifest& m) { m.assets[1].integrity.chunkSize = 4194304; }, "invalid asset"},
        {"path of another id", [](Manifest& m) { m.assets[1].path = "/api/device/media/clip"; }, "invalid asset"},
        {"path without prefix", [](Manifest& m) { m.assets[1].path = "logo"; }, "invalid asset"},
        {"path with a trailing slash", [](Manifest& m) { m.assets[1].path += "/"; }, "invalid asset"},
        // The mime becomes a response header of the layout server.
        {"mime with CR LF", [](Manifest& m) { m.assets[0].mime = "video/mp4\r\nSet-Cookie: a=b"; }, "invalid asset"},
        {"mime with a line feed", [](Manifest& m) { m.assets[0].mime = "video/mp4\n"; }, "invalid asset"},
        {"mime with a tab", [](Manifest& m) { m.assets[0].mime = "video/mp4;\tcodecs=avc1"; }, "invalid asset"},
        {"mime with parameters", [](Manifest& m) { m.assets[0].mime = "video/mp4; codecs=\"avc1.42E01E, mp4a.40.2\""; }, ""},
        {"asset fields before its parts",
         [](Manifest& m) {
             // The path is wrong and the parts are missing. The asset's own fields are tested
             // first, or the text would be the one about its length.
             m.assets[0].path = "/x";
             m.assets[0].integrity.parts.clear();
         },
         "invalid asset"},
        // parts
        {"8388609 bytes in 8388608 + 1", [](Manifest& m) { m.assets.push_back(asset("two", 8388609)); }, ""},
        {"8388609 bytes in 1 + 8388608",
         [](Manifest& m) {
             // The sum stays 8388609, but the short part now comes first. A part smaller than a
             // chunk is accepted only at the end, so adding up the sizes is not enough to accept a
             // list.
             Asset a = asset("two", 8388609);
             std::swap(a.integrity.parts[0], a.integrity.parts[1]);
             m.assets.push_back(a);
         },
         "invalid integrity manifest"},
        {"parts summing one byte short", [](Manifest& m) { m.assets[0].integrity.parts[0].size = 999; }, "invalid asset length"},
        {"parts summing one byte long",
         [](Manifest& m) { m.assets[0].integrity.parts.push_back(Part{1, lowerDigest}); },
         "invalid integrity manifest"},
        {"no parts", [](Manifest& m) { m.assets[0].integrity.parts.clear(); }, "invalid asset length"},
        {"part size 0", [](Manifest& m) { m.assets[0].integrity.parts[0].size = 0; }, "invalid integrity manifest"},
        {"part size negative", [](Manifest& m) { m.assets[0].integrity.parts[0].size = -1; }, "invalid integrity manifest"},
        {"last part larger than a chunk",
         [](Manifest& m) {
             // The single part matches the asset's size exactly and is still refused, because the
             // last part may be shorter than a chunk but not longer.
             m.assets[0].size = chunkSize + 1;
             m.assets[0].integrity.parts = {Part{chunkSize + 1, lowerDigest}};
         },
         "invalid integrity manifest"},
        {"digest of 63 digits", [](Manifest& m) { m.assets[0].integrity.parts[0].sha256.pop_back(); }, "invalid integrity manifest"},
        {"digest of 65 digits", [](Manifest& m) { m.assets[0].integrity.parts[0].sha256 += "a"; }, "invalid integrity manifest"},
        {"digest in uppercase", [](Manifest& m) { m.assets[0].integrity.parts[0].sha256 = std::string(64, 'F'); }, ""},
        {"digest with a non-hex letter",
         [](Manifest& m) { m.assets[0].integrity.parts[0].sha256 = std::string(63, 'a') + "g"; },
         "encoding/hex: invalid byte: U+0067 'g'"},
        {"digest with a space",
         [](Manifest& m) { m.assets[0].integrity.parts[0].sha256 = " " + std::string(63, 'a'); },
         "encoding/hex: invalid byte: U+0020 ' '"},
        {"digest with a control byte",
         [](Manifest& m) { m.assets[0].integrity.parts[0].sha256 = std::string(10, 'a') + '\n' + std::string(53, 'a'); },
         "encoding/hex: invalid byte: U+000A"},
        {"first part's digest before the second part's size",
         [](Manifest& m) {
             // The first part has a bad digest, the second a bad size. The digest error wins, so
             // each part is checked completely before the next one.
             Asset a = asset("two", 8388609);
             a.integrity.parts[0].sha256 = std::string(64, 'x');
             a.integrity.parts[1].size = 0;
             m.assets.push_back(a);
         },
         "encoding/hex: invalid byte: U+0078 'x'"},
        {"bad digest before the length check",
         [](Manifest& m) {
             // The parts add up to 1000 while the size says 5000. The digest is reported, since
             // the sum can be compared only once the parts have been gone through.
             m.assets[0].integrity.parts[0].sha256 = std::string(64, 'z');
             m.assets[0].size = 5000;
         },
         "encoding/hex: invalid byte: U+007A 'z'"},
        {"an earlier asset's length before a later asset",
         [](Manifest& m) {
             // The first asset's single part holds 1000 bytes against a size of 999, and the
             // second asset has a bad id. The length error shows that one asset is finished before
             // the next is begun.
             m.assets[0].size = 999;
             m.assets[1].id = "bad/id";
         },
         "invalid asset length"},
        // standby image
        {"standby png", [](Manifest& m) { m.standbyAssetId = "logo"; }, ""},
        {"standby jpeg", [](Manifest& m) { m.standbyAssetId = "photo"; }, ""},
        {"standby video", [](Manifest& m) { m.standbyAssetId = "clip"; }, "standby image is missing or unsupported"},
        {"standby missing", [](Manifest& m) { m.standbyAssetId = "gone"; }, "standby image is missing or unsupported"},
        {"standby gif",
         [](Manifest& m) {
             // The asset exists and is an image, but its type is not among those accepted for
             // standby, so an "image/" prefix alone does not suffice.
             m.assets.push_back(asset("anim", 5, "image/gif"));
             m.standbyAssetId = "anim";
         },
         "standby image is missing or unsupported"},
        {"standby checked after assets",
         [](Manifest& m) {
             // The last asset has lost its parts, and the standby id is unknown. The asset error
             // wins, so all assets have been checked by the time the standby image is looked up.
             m.standbyAssetId = "gone";
             m.assets[2].integrity.parts.clear();
         },
         "invalid asset length"},
        // playlists
        {"item duration 0.5", [](Manifest& m) { m.playlists[0].items[0].duration = 0.5; }, "invalid playlist"},
        {"item duration 1", [](Manifest& m) { m.playlists[0].items[0].duration = 1; }, ""},
        {"item duration 86400", [](Manifest& m) { m.playlists[0].items[0].duration = 86400; }, ""},
        {"item duration 86401", [](Manifest& m) { m.playlists[0].items[0].duration = 86401; }, "invalid playlist"},
        {"item duration absent", [](Manifest& m) { m.playlists[0].items[0].duration = 0; }, "invalid playlist"},
        {"item of an unknown asset", [](Manifest& m) { m.playlists[0].items[0].mediaId = "gone"; }, "invalid playlist"},
        {"empty playlist", [](Manifest& m) { m.playlists.push_back(Playlist{true, "empty", "Empty", {}}); }, ""},
        {"repeated playlist ids and odd ids",
         [](Manifest& m) {
             // Playlist ids are neither checked for form nor for repeats: a second "main" and an
             // id with a space both pass.
             m.playlists.push_back(Playlist{false, "main", "Again", {}});
             m.playlists.push_back(Playlist{false, "with space", "", {}});
         },
         ""},
        {"playlists after standby",
         [](Manifest& m) {
             // "clip" is a video and so no standby image, and the item duration is out of range
             // too. The standby error comes first.
             m.standbyAssetId = "clip";
             m.playlists[0].items[0].duration = 0;
         },
         "standby image is missing or unsupported"},
        {"unknown default and slot playlists are not looked at",
         [](Manifest& m) {
             // Neither the output's default playlist nor the one in a slot has to exist for the
             // manifest to be valid. The reference from a layout, tested below, is looked up.
             m.outputs[0].defaultPlaylistId = "nowhere";
             m.outputs[0].slots = {Slot{1, 0, 60, "", "", "nowhere"}};
         },
         ""},
        // outputs: layout
        {"layout error as is",
         [](Manifest& m) { m.outputs[0].layout = OutputLayout{"l", 1, R"({"version":2,"width":1920,"height":1080})", ""}; },
         "invalid layout"},
        {"layout naming a playlist",
         [](Manifest& m) {
             // "main" is found because the ids of the manifest's own playlists are handed on to
             // the layout check.
             m.outputs[0].layout = OutputLayout{
                 "l", 1,
                 layoutDocument(R"([{"id":"c","type":"content","visible":true,"x":0,"y":0,"width":100,"height":100,"source":"playlist","sourceId":"main"}])"),
                 ""};
         },
         ""},
        {"layout naming a missing asset",
         [](Manifest& m) {
             // The same id with the source "video" is looked up among the assets, where there is
             // no "main". The layout check's text is passed on unchanged.
             m.outputs[0].layout = OutputLayout{
                 "l", 1,
                 layoutDocument(R"([{"id":"c","type":"content","visible":true,"x":0,"y":0,"width":100,"height":100,"source":"video","sourceId":"main"}])"),
                 ""};
         },
         "missing layout media"},
        {"layout after playlists",
         [](Manifest& m) {
             // An empty document text makes the layout invalid, and the item duration is invalid
             // too. Playlists come first.
             m.outputs[0].layout = OutputLayout{"l", 1, "", ""};
             m.playlists[0].items[0].duration = 0;
         },
         "invalid playlist"},
        {"layout before display settings",
         [](Manifest& m) {
             // Within one output, the layout is checked ahead of the display settings.
             m.outputs[0].layout = OutputLayout{"l", 1, "", ""};
             m.outputs[0].displaySettings.kind = "bogus";
         },
         "invalid layout"},
        // outputs: display settings
        {"display settings invalid", [](Manifest& m) { m.outputs[0].displaySettings = DisplaySettings{std::nullopt, "mode", 1920, 1080, 0, 0, 23.9}; },
         "invalid display settings"},
        {"display settings valid mode", [](Manifest& m) { m.outputs[0].displaySettings = DisplaySettings{std::nullopt, "mode", 1920, 1080, 0, 0, 60}; },
         ""},
        {"display settings before mapping",
         [](Manifest& m) {
             // "Mode" differs from the valid kind only in letter case and is refused, so kinds are
             // compared exactly. The output has no display either, but the settings are reported
             // first.
             m.outputs[0].displaySettings.kind = "Mode";
             m.outputs[0].displayIds.clear();
         },
         "invalid display settings"},
        // outputs: mapping
        {"two outputs on one display", [](Manifest& m) { m.outputs.push_back(output("out-2", "HDMI-1:abc")); }, "invalid output mapping"},
        {"two outputs on two displays", [](Manifest& m) { m.outputs.push_back(output("out-2", "DP-1:def")); }, ""},
        {"an output with two displays", [](Manifest& m) { m.outputs[0].displayIds.push_back("DP-1:def"); }, "invalid output mapping"},
        {"an output with none", [](Manifest& m) { m.outputs[0].displayIds.clear(); }, "invalid output mapping"},
        {"output id with a slash", [](Manifest& m) { m.outputs[0].id = "out/1"; }, "invalid output mapping"},
        {"output id empty", [](Manifest& m) { m.outputs[0].id = ""; }, "invalid output mapping"},
        {"output mode other", [](Manifest& m) { m.outputs[0].mode = "Independent"; }, "invalid output mapping"},
        {"the second output's settings after the first's mapping",
         [](Manifest& m) {
             // The first output has no display and the second has bad settings. Settings normally
             // come before mapping, so the mapping error proves that the first output is finished
             // before the second is looked at.
             m.outputs[0].displayIds.clear();
             m.outputs.push_back(output("out-2", "DP-1"));
             m.outputs[1].displaySettings.kind = "bogus";
         },
         "invalid output mapping"},
        // outputs: time zone
        {"empty time zone", [](Manifest& m) { m.outputs[0].timezone = ""; }, ""},
        {"known time zone", [](Manifest& m) { m.outputs[0].timezone = "Europe/Berlin"; }, ""},
        {"UTC", [](Manifest& m) { m.outputs[0].timezone = "UTC"; }, ""},
        {"unknown time zone", [](Manifest& m) { m.outputs[0].timezone = "Mars/Olympus_Mons"; }, "unknown time zone Mars/Olympus_Mons"},
        {"time zone as a path", [](Manifest& m) { m.outputs[0].timezone = "/etc/localtime"; }, "unknown time zone /etc/localtime"},
        {"time zone climbing out", [](Manifest& m) { m.outputs[0].timezone = "../../../etc/localtime"; },
         "unknown time zone ../../../etc/localtime"},
        {"time zone with a file prefix", [](Manifest& m) { m.outputs[0].timezone = "file:/etc/localtime"; },
         "unknown time zone file:/etc/localtime"},
        {"time zone with a NUL", [](Manifest& m) { m.outputs[0].timezone = std::string("Europe/Berlin\0x", 15); },
         std::string("unknown time zone Europe/Berlin\0x", 33)},
        {"mapping before time zone",
         [](Manifest& m) {
             // The mode belongs to the mapping check, which comes ahead of the time zone lookup.
             m.outputs[0].timezone = "Nowhere/Else";
             m.outputs[0].mode = "";
         },
         "invalid output mapping"},
        {"the first output's time zone before the second's mapping",
         [](Manifest& m) {
             // The second output repeats the first one's display, but the first one's time zone is
             // reported, again because outputs are checked one at a time.
             m.outputs[0].timezone = "Nowhere/Else";
             m.outputs.push_back(output("out-2", "HDMI-1:abc"));
         },
         "unknown time zone Nowhere/Else"},
        // not validated
        {"revision, names and pixel sizes are not looked at",
         [](Manifest& m) {
             // Each of these values looks wrong, such as a negative width or a volume of 900, and
             // the manifest still passes. Code that uses these members cannot rely on validation
             // to have limited them.
             m.revision = "";
             m.assets[0].name = "";
             m.assets[0].width = -5;
             m.assets[0].duration = -1;
             m.outputs[0].name = "";
             m.outputs[0].rotation = 45;
             m.outputs[0].volume = 900;
         },
         ""},
        {"repeated asset ids", [](Manifest& m) { m.assets.push_back(asset("clip", 5)); }, ""},
        {"pending is not looked at", [](Manifest& m) { m.pending = true; }, ""},
    };
    for (const auto& c : cases) {
        // A new manifest for each row keeps one edit from leaking into the next.
        Manifest m = validManifest();
        c.edit(m);
        EXPECT_EQ(check(m), c.want) << c.name;
    }
}

// The wording of the errors matters because validateManifest passes it on as it is. A bad
// character is named by its code, and shown in quotes as well if it is printable.
TEST(Manifest, HexDecoder) {
    // The want member holds either the decoded bytes or the error text, and ok tells which.
    struct HexCase {
        std::string text;
        std::string want;  // decoded bytes, or the error
        bool ok;
    };
    // An invalid character is reported before an odd length: "abc" has three good digits and fails
    // by length, while "abz" is just as long and names the z. Byte C3 is read as U+00C3 and so
    // printed as two UTF-8 bytes, whereas AD and A0 get no quoted character.
    const HexCase cases[] = {
        {"", "", true},
        {"00ff10Ab", std::string("\x00\xff\x10\xab", 4), true},
        {"0g", "encoding/hex: invalid byte: U+0067 'g'", false},
        {"g0", "encoding/hex: invalid byte: U+0067 'g'", false},
        {"abc", "encoding/hex: odd length hex string", false},
        {"abz", "encoding/hex: invalid byte: U+007A 'z'", false},
        {std::string("a\0", 2), "encoding/hex: invalid byte: U+0000", false},
        {"a\x7f", "encoding/hex: invalid byte: U+007F", false},
        {"a\xc3", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'", false},
        {"a\xad", "encoding/hex: invalid byte: U+00AD", false},
        {"a\xa0", "encoding/hex: invalid byte: U+00A0", false},
    };
    for (const auto& c : cases) {
        auto got = decodeHex(c.text);
        EXPECT_EQ(bool(got), c.ok) << c.text;
        // The success flag is checked separately above, since a decoded value could otherwise pass
        // for an equal error text.
        EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.text;
    }
}

// A video is recognised by the exact prefix "video/": other letter case does not match, and the
// bare prefix does.
TEST(Manifest, DerivedOperations) {
    Manifest m = validManifest();
    EXPECT_TRUE(isVideo(m.assets[0]));
    EXPECT_FALSE(isVideo(m.assets[1]));
    Asset a;
    a.mime = "Video/mp4";
    EXPECT_FALSE(isVideo(a));
    a.mime = "video/";
    EXPECT_TRUE(isVideo(a));

    EXPECT_TRUE(playlistUses(m, "clip"));
    EXPECT_TRUE(playlistUses(m, "logo"));
    // "photo" is among the assets, but no playlist item names it. Being listed as an asset does
    // not count as use.
    EXPECT_FALSE(playlistUses(m, "photo"));
    EXPECT_FALSE(playlistUses(m, ""));
}

// ---- text form ---------------------------------------------------------------------------------

// Every key, some in other letter cases, with unknown keys and a layout document whose spacing,
// number spelling, escapes and repeated keys must all survive.
const char* fullManifest = R"({
  "schemaVersion": 1,
  "Revision": "rev-9",
  "deviceId": "device-1",
  "mode": "independent",
  "standbyAssetId": "logo",
  "unknownTop": {"deep": [1, 2, {"x": null}]},
  "outputs": [
    {
      "id": "out-1", "name": "Lobby", "mode": "independent", "displayIds": ["HDMI-1:abc"],
      "defaultPlaylistId": "main", "timezone": "Europe/Berlin",
      "slots": [{"weekday": 1, "START_MINUTE": 60, "end_minute": 120, "start_date": "2026-01-01", "end_date": "", "playlist_id": "main"}],
      "rotation": 90, "fit": "fill", "volume": 0,
      "displaySettings": {"kind": "mode", "width": 1920, "height": 1080, "refresh": 59.94, "follow": false},
      "layout": {
        "id": "lay-1", "revision": 12,
        "document": {
          "version" : 1,"width":1920, "height":1080, "ratio": 1.50e0,
          "nodes": [ {"id":"c1","type":"content","visible":true,"x":0,"y":0,"width":100,"height":100,"source":"playlist","sourceId":"main"} ],
          "text": "caf\u00e9 <b>&amp;</b> \"q\"", "dup": 1, "dup": 2, "big": 12345678901234567890123
        },
        "data": {"c1": {"fetchedAt": 1767225600000, "stale": false}}
      }
    },
    {
      "id": "out-2", "name": "Bar", "mode": "independent", "displayIds": ["DP-1:def"],
      "defaultPlaylistId": "main", "timezone": "", "slots": [], "rotation": 0, "fit": "", "volume": 70,
      "displaySettings": {"kind": ""}, "layout": null
    }
  ],
  "playlists": [
    {"id": "main", "name": "Main", "shuffle": true, "items": [{"mediaId": "clip", "duration": 12.5}, {"MediaId": "logo", "duration": 8}]},
    {"id": "quiet", "name": "Quiet", "shuffle": false, "items": []}
  ],
  "assets": [
    {"id": "clip", "name": "Clip", "mime": "video/mp4", "size": 8388609, "width": 1920, "height": 1080, "duration": 30.5,
     "integrity": {"algorithm": "sha256-chunks-v1", "chunkSize": 8388608, "parts": [
        {"size": 8388608, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
        {"size": 1, "sha256": "1111111111111111111111111111111111111111111111111111111111111111"}]},
     "path": "/api/device/media/clip"},
    {"id": "logo", "name": "Logo", "mime": "image/png", "size": 10, "width": 64, "height": 64, "duration": 0,
     "integrity": {"algorithm": "sha256-chunks-v1", "chunkSize": 8388608, "parts": [
        {"size": 10, "sha256": "2222222222222222222222222222222222222222222222222222222222222222"}]},
     "path": "/api/device/media/logo"}
  ],
  "pending": false
})";

// Must equal the document inside fullManifest byte for byte, indentation included, so a change to
// either has to be made in both. The spelling 1.50e0, the escape, the repeated "dup" and the
// oversized integer would all change if the text went through a parsed tree.
const char* fullDocument = R"({
          "version" : 1,"width":1920, "height":1080, "ratio": 1.50e0,
          "nodes": [ {"id":"c1","type":"content","visible":true,"x":0,"y":0,"width":100,"height":100,"source":"playlist","sourceId":"main"} ],
          "text": "caf\u00e9 <b>&amp;</b> \"q\"", "dup": 1, "dup": 2, "big": 12345678901234567890123
        })";

// Several keys in the input use other letter cases, such as "Revision", "START_MINUTE" and
// "MediaId", and must still reach their members.
TEST(ManifestText, DecodesEveryKey) {
    auto m = decodeManifest(fullManifest);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->revision, "rev-9");
    EXPECT_EQ(m->standbyAssetId, "logo");
    ASSERT_EQ(m->outputs.size(), 2u);
    const Output& o = m->outputs[0];
    // The leading false is "follow", which is present in the text and so differs from the nullopt
    // of an absent key. The two zeros stand for numbers that the text leaves out.
    EXPECT_EQ(o.displaySettings, (DisplaySettings{false, "mode", 1920, 1080, 0, 0, 59.94}));
    EXPECT_EQ(o.slots, (std::vector<Slot>{Slot{1, 60, 120, "2026-01-01", "", "main"}}));
    EXPECT_EQ(o.rotation, 90);
    ASSERT_TRUE(o.layout);
    EXPECT_EQ(o.layout->id, "lay-1");
    EXPECT_EQ(o.layout->revision, 12);
    // Compares the raw text, not a parsed value, so even a changed space would fail.
    EXPECT_EQ(o.layout->document, fullDocument);
    EXPECT_EQ(o.layout->data, R"({"c1": {"fetchedAt": 1767225600000, "stale": false}})");
    // A null layout is the same as none.
    EXPECT_FALSE(m->outputs[1].layout);
    EXPECT_EQ(m->playlists[0].items[1].mediaId, "logo");
    EXPECT_TRUE(m->playlists[0].shuffle);
    EXPECT_EQ(m->assets[0].integrity.parts[1].size, 1);
    EXPECT_EQ(m->assets[0].duration, 30.5);
    EXPECT_TRUE(validateManifest("device-1", *m)) << validateManifest("device-1", *m).error().text();
}

// Decoding drops what the model does not hold, so the stored text differs from the input. From
// then on it has to be stable: decoding it gives an equal manifest, and encoding that gives the
// same text.
TEST(ManifestText, RoundTrip) {
    auto first = decodeManifest(fullManifest);
    ASSERT_TRUE(first);
    std::string stored = encodeManifest(*first);

    auto second = decodeManifest(stored);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(encodeManifest(*second), stored);

    // The document is written as its own bytes, wherever it sits in the indented file.
    EXPECT_NE(stored.find(std::string("\"document\": ") + fullDocument), std::string::npos) << stored;
    // The data is kept verbatim too. The file around it is indented, but the inside of the data is
    // not.
    EXPECT_NE(stored.find(R"("data": {"c1": {"fetchedAt": 1767225600000, "stale": false}})"), std::string::npos) << stored;
    // Omitted when empty: standbyAssetId (here set), the second output's layout, the second
    // playlist's shuffle, the empty display settings numbers and follow.
    auto tree = parseJSON(stored);
    ASSERT_TRUE(tree);
    EXPECT_TRUE((*tree).contains("standbyAssetId"));
    EXPECT_FALSE((*tree)["outputs"][1].contains("layout"));
    // Comparing with a whole object proves that nothing besides "kind" was written for settings
    // without values.
    EXPECT_EQ((*tree)["outputs"][1]["displaySettings"], json::parse(R"({"kind":""})"));
    EXPECT_TRUE((*tree)["playlists"][0].contains("shuffle"));
    EXPECT_FALSE((*tree)["playlists"][1].contains("shuffle"));
    // Unknown keys are skipped in decoding and so are gone from the stored form, unlike unknown
    // keys inside a layout document, which survive as part of its bytes.
    EXPECT_FALSE((*tree).contains("unknownTop"));
    EXPECT_FALSE(stored.ends_with("\n"));
}

// Fixes the exact stored text: key order, two-space indentation, and which empty members are
// written and which are left out. Nothing is validated here, so a digest of "ab" and empty names
// are fine.
TEST(ManifestText, StoredFormKeysAndOmissions) {
    Manifest m;
    m.schemaVersion = 1;
    m.revision = "r";
    m.deviceId = "d";
    m.mode = "independent";
    Output o;
    o.id = "o";
    o.displayIds = {"x"};
    m.outputs = {o};
    m.playlists = {Playlist{false, "p", "P", {Item{"a", 1.5}}}};
    Asset a;
    a.id = "a";
    a.integrity.parts = {Part{3, "ab"}};
    m.assets = {a};
    // Most empty values are written, such as "name", "slots" and "pending", while the standby id,
    // the shuffle flag and the layout are left out. Settings come ahead of the output's id.
    const char* want = R"({
  "schemaVersion": 1,
  "revision": "r",
  "deviceId": "d",
  "mode": "independent",
  "outputs": [
    {
      "displaySettings": {
        "kind": ""
      },
      "id": "o",
      "name": "",
      "mode": "",
      "displayIds": [
        "x"
      ],
      "defaultPlaylistId": "",
      "timezone": "",
      "slots": [],
      "rotation": 0,
      "fit": "",
      "volume": 0
    }
  ],
  "playlists": [
    {
      "id": "p",
      "name": "P",
      "items": [
        {
          "mediaId": "a",
          "duration": 1.5
        }
      ]
    }
  ],
  "assets": [
    {
      "id": "a",
      "name": "",
      "mime": "",
      "size": 0,
      "width": 0,
      "height": 0,
      "duration": 0,
      "integrity": {
        "algorithm": "",
        "chunkSize": 0,
        "parts": [
          {
            "size": 3,
            "sha256": "ab"
          }
        ]
      },
      "path": ""
    }
  ],
  "pending": false
})";
    EXPECT_EQ(encodeManifest(m), want);

    // Slots use keys with underscores, unlike the rest of the manifest, and write an empty date as
    // an empty string instead of dropping it.
    Slot s{3, 10, 20, "", "2026-12-31", "p"};
    EXPECT_EQ(encodeCompact(toJSON(s)),
              R"({"weekday":3,"start_minute":10,"end_minute":20,"start_date":"","end_date":"2026-12-31","playlist_id":"p"})");
    // Now sets the members that were left out above, to see where they appear: the standby id
    // before the schema version, shuffle before the playlist's id, and the layout before the
    // display settings.
    m.standbyAssetId = "a";
    m.playlists[0].shuffle = true;
    m.outputs[0].layout = OutputLayout{"l", 2, R"({ "version":1 })", ""};
    std::string stored = encodeManifest(m);
    EXPECT_NE(stored.find("{\n  \"standbyAssetId\": \"a\",\n  \"schemaVersion\": 1,"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"shuffle\": true,\n      \"id\": \"p\""), std::string::npos) << stored;
    // The space inside the document's braces survives within the indented file, and the layout's
    // empty data leaves no key behind.
    EXPECT_NE(stored.find("{\n      \"layout\": {\n        \"id\": \"l\",\n        \"revision\": 2,\n        \"document\": { \"version\":1 }\n      },\n      \"displaySettings\""),
              std::string::npos)
        << stored;
}

// The document's bytes are found by scanning the text, while the other members come from the
// parsed tree. Both must agree on which "outputs", "layout" and "document" is meant when keys
// repeat or differ in letter case. With "oUTPUTS" and "OUTPUTS", for instance, the upper case one
// sorts first, so the document is 3.
TEST(ManifestText, DocumentMembersChosenLikeTheTree) {
    // A missing document value means that the output must have no layout. An empty one means a
    // layout whose document is null or absent.
    struct DocCase {
        const char* name;
        std::string text;
        std::optional<std::string> document;  // nullopt: no layout
    };
    // Puts an outputs list into a minimal manifest; the rows about the "outputs" key itself write
    // out the whole text instead.
    auto wrap = [](const std::string& outputs) { return R"({"schemaVersion":1,"outputs":)" + outputs + "}"; };
    const DocCase cases[] = {
        {"plain", wrap(R"([{"layout":{"document":{"a" : 1}}}])"), R"({"a" : 1})"},
        {"key cases", wrap(R"([{"LAYOUT":{"Document":[ 1 ]}}])"), "[ 1 ]"},
        {"exact key beats other case", wrap(R"([{"layout":{"DOCUMENT":1,"document":2}}])"), "2"},
        {"repeated key: the last", wrap(R"([{"layout":{"document":{"v":1},"document":{"v":2}}}])"), R"({"v":2})"},
        {"escaped key", wrap(R"([{"layout":{"docum\u0065nt":true}}])"), "true"},
        {"null document", wrap(R"([{"layout":{"document":null}}])"), ""},
        {"absent document", wrap(R"([{"layout":{"id":"x"}}])"), ""},
        {"null layout", wrap(R"([{"layout":null}])"), std::nullopt},
        {"outputs in other cases, exact wins", R"({"Outputs":[{"layout":{"document":1}}],"outputs":[{"layout":{"document":2}}]})", "2"},
        {"outputs in other cases, first in key order", R"({"outputs_":0,"oUTPUTS":[{"layout":{"document":1}}],"OUTPUTS":[{"layout":{"document":3}}]})",
         "3"},
        {"second output",
         wrap(R"([{"id":"a"},{"layout":{"document":{"s":"]}\"["}}}])"), R"({"s":"]}\"["})"},
    };
    for (const auto& c : cases) {
        auto m = decodeManifest(c.text);
        ASSERT_TRUE(m) << c.name << ": " << m.error().text();
        ASSERT_FALSE(m->outputs.empty()) << c.name;
        // The rows are built so that the last output is the one of interest. With two outputs,
        // this also shows that the raw text is matched to the right position.
        const Output& o = m->outputs.back();
        EXPECT_EQ(o.layout.has_value(), c.document.has_value()) << c.name;
        if (o.layout && c.document) {
            EXPECT_EQ(o.layout->document, *c.document) << c.name;
        }
        // The kept bytes mean what the tree decoding read.
        auto tree = parseJSON(c.text);
        // Decodes the same text by the tree alone, without the original bytes, as a reference.
        Manifest fromTree;
        ASSERT_TRUE(fromJSON(*tree, fromTree)) << c.name;
        // An empty document is no JSON text and could not be parsed, so it is left out of the
        // comparison.
        if (o.layout && !o.layout->document.empty()) {
            // Compared by value, because the tree path gives compact text while the other keeps
            // the original spacing.
            EXPECT_EQ(json::parse(o.layout->document), json::parse(fromTree.outputs.back().layout->document)) << c.name;
        }
    }
}

// Rows with a wrong type deep inside, such as a fractional size or a shuffle flag of 1, must make
// the whole decoding fail instead of leaving a default in place.
TEST(ManifestText, DecodingErrors) {
    struct ErrCase {
        const char* name;
        std::string text;
    };
    const ErrCase cases[] = {
        {"not JSON", "{"},
        {"a list", "[]"},
        {"schemaVersion as text", R"({"schemaVersion":"1"})"},
        {"size with a fraction", R"({"assets":[{"size":1.5}]})"},
        {"duration as text", R"({"playlists":[{"items":[{"duration":"5"}]}]})"},
        {"displayIds as text", R"({"outputs":[{"displayIds":"HDMI-1"}]})"},
        {"layout as text", R"({"outputs":[{"layout":"l"}]})"},
        {"layout data as list", R"({"outputs":[{"layout":{"data":[]}}]})"},
        {"shuffle as number", R"({"playlists":[{"shuffle":1}]})"},
        {"too deep", R"({"outputs":[{"layout":{"data":)" + std::string(1001, '[') + std::string(1001, ']') + "}}]}"},
    };
    for (const auto& c : cases) EXPECT_FALSE(decodeManifest(c.text)) << c.name;

    // Deep but within bounds: decoded, encoded and compared without trouble.
    std::string deep = std::string(990, '[') + std::string(990, ']');
    // Four levels enclose the document, giving 994 in all, and the data adds one more for its own
    // object, giving 995. Both stay below the depth that the last error row goes past.
    auto m = decodeManifest(R"({"outputs":[{"layout":{"document":)" + deep + R"(,"data":{"n":)" + deep + "}}}]}");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->outputs[0].layout->document, deep);
    EXPECT_EQ(m->outputs[0].layout->data, R"({"n":)" + deep + "}");
    // The nested text has 1980 characters and occurs twice, so the bound is 2 * 1980 + 1000 =
    // 4960. Indenting 990 levels by two spaces each would take nearly two million characters for a
    // single copy.
    EXPECT_LT(encodeManifest(*m).size(), 2 * deep.size() + 1000);  // kept bytes: no indentation blow-up
    auto again = decodeManifest(encodeManifest(*m));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *m);
    // The empty player id matches the manifest's absent one, so it is the missing schema version
    // and mode that get it refused. Decoding accepts such a manifest; judging it is left to
    // validateManifest.
    EXPECT_EQ(validateManifest("", *m).error().text(), "unsupported player configuration");
}

}  // namespace
}  // namespace velkor
