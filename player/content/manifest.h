// The content manifest: everything the player must show (outputs with their schedules, display
// settings and layouts, playlists, and every media asset with the data to download and verify
// it), and validateManifest, the gate every manifest passes before it is used, whether it came
// from the backend or from disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "base/json_record.h"
#include "display/display_settings.h"
#include "content/layout_document.h"

namespace velkor {

inline constexpr int64_t manifestSchemaVersion = 1;
inline constexpr std::string_view independentMode = "independent";
inline constexpr size_t maxOutputs = 16;
inline constexpr std::string_view integrityAlgorithm = "sha256-chunks-v1";
inline constexpr int64_t chunkSize = 8388608;         // 8 MiB
inline constexpr int64_t maxAssetSize = 2147483648;   // 2 GiB
inline constexpr std::string_view mediaPathPrefix = "/api/device/media/";
inline constexpr double minItemSeconds = 1;
inline constexpr double maxItemSeconds = 86400;

// One weekly schedule entry of an output.
struct Slot {
    int64_t weekday = 0;     // 0 Sunday … 6 Saturday
    int64_t start = 0;       // first minute of the day inside the slot
    int64_t end = 0;         // first minute of the day after the slot
    std::string startDate;   // YYYY-MM-DD or empty (no lower bound)
    std::string endDate;     // YYYY-MM-DD or empty (no upper bound)
    std::string playlistId;

    bool operator==(const Slot&) const = default;
};

struct Item {
    std::string mediaId;
    double duration = 0;  // seconds shown, 1..86400

    bool operator==(const Item&) const = default;
};

struct Playlist {
    bool shuffle = false;
    std::string id;
    std::string name;
    std::vector<Item> items;

    bool operator==(const Playlist&) const = default;
};

// One chunk of an asset file.
struct Part {
    int64_t size = 0;
    std::string sha256;  // 64 hexadecimal digits

    bool operator==(const Part&) const = default;
};

struct Integrity {
    std::string algorithm;  // "sha256-chunks-v1"
    int64_t chunkSize = 0;  // 8388608
    std::vector<Part> parts;

    bool operator==(const Integrity&) const = default;
};

struct Asset {
    std::string id;
    std::string name;
    std::string mime;
    int64_t size = 0;      // exact file length, 1..2147483648
    int64_t width = 0;     // as the backend reports it
    int64_t height = 0;    // as the backend reports it
    double duration = 0;   // as the backend reports it
    Integrity integrity;
    std::string path;      // "/api/device/media/" + id

    bool operator==(const Asset&) const = default;
};

struct Output {
    std::optional<OutputLayout> layout;  // absent: plays playlists through the media player
    DisplaySettings displaySettings;
    std::string id;
    std::string name;
    std::string mode;                    // "independent"
    std::vector<std::string> displayIds; // exactly one
    std::string defaultPlaylistId;
    std::string timezone;                // empty: UTC
    std::vector<Slot> slots;
    int64_t rotation = 0;
    std::string fit;
    int64_t volume = 0;

    bool operator==(const Output&) const = default;
};

struct Manifest {
    std::string standbyAssetId;  // empty: the built-in neutral screen
    int64_t schemaVersion = 0;
    std::string revision;
    std::string deviceId;
    std::string mode;
    std::vector<Output> outputs;
    std::vector<Playlist> playlists;
    std::vector<Asset> assets;
    bool pending = false;

    bool operator==(const Manifest&) const = default;
};

// Keys are written in the order of the fields above; left out when empty: Manifest
// standbyAssetId, Output layout, Playlist shuffle. Slot keys are start_minute, end_minute,
// start_date, end_date and playlist_id (weekday as it is).
ojson toJSON(const Slot& s);
Status fromJSON(const json& j, Slot& s);
ojson toJSON(const Item& i);
Status fromJSON(const json& j, Item& i);
ojson toJSON(const Playlist& p);
Status fromJSON(const json& j, Playlist& p);
ojson toJSON(const Part& p);
Status fromJSON(const json& j, Part& p);
ojson toJSON(const Integrity& i);
Status fromJSON(const json& j, Integrity& i);
ojson toJSON(const Asset& a);
Status fromJSON(const json& j, Asset& a);
ojson toJSON(const Output& o);
Status fromJSON(const json& j, Output& o);
ojson toJSON(const Manifest& m);
Status fromJSON(const json& j, Manifest& m);

// Decodes a manifest from its JSON text, keeping every layout's document and data as the bytes
// received. Text nested deeper than maxJSONDepth is refused. Use this (not readJSON) for
// manifests from the backend and from data/manifest.json.
Result<Manifest> decodeManifest(std::string_view text);

// The stored form: two-space indentation, no final line end, layout documents and data written
// as their own bytes. Write it with atomicWrite (not atomicJSON, which re-encodes them).
std::string encodeManifest(const Manifest& m);

// True when the media type begins with "video/".
bool isVideo(const Asset& a);

// True when some item of some playlist has the media id.
bool playlistUses(const Manifest& m, std::string_view mediaId);

// Decodes hexadecimal digits (either case). Errors: "encoding/hex: invalid byte: U+0067 'g'"
// for the first byte that is not a digit (the character is shown when printable), and
// "encoding/hex: odd length hex string".
Result<std::string> decodeHex(std::string_view text);

// The named zone of the system's time-zone database; "" is UTC. Failure: "unknown time zone "
// followed by the name (also for names that would reach outside the database: absolute paths,
// "..", a "file:" prefix or a NUL character).
Result<absl::TimeZone> loadTimeZone(const std::string& name);

// Returns nothing when the manifest may be used, else the first failure, checked in this order:
// "unsupported player configuration", "invalid asset", "invalid integrity manifest" (or the
// hexadecimal decoder's error), "invalid asset length", "standby image is missing or
// unsupported", "invalid playlist", any error of validateLayout, "invalid display settings",
// "invalid output mapping", the time-zone lookup error.
Status validateManifest(std::string_view deviceId, const Manifest& m);

}  // namespace velkor
