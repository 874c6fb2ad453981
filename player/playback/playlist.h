// What a media-player output shows next: the weekly schedule picks a playlist, a per-playlist
// queue gives its items in order or shuffled, quarantined and not yet verified media are
// skipped, and with nothing playable the output falls back to the standby image and finally to
// the neutral picture. Also the per-file mpv options that go with the chosen file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/paths.h"
#include "content/manifest.h"
#include "playback/mpv_ipc.h"

namespace velkor {

// Seconds the standby image and the neutral picture stay before the next load.
inline constexpr double kFallbackSeconds = 10;

// A fresh generator state from the system's random source.
uint64_t randomSeed();

// The play order of one playlist on one output.
struct playlistQueue {
    std::vector<Item> items;  // a copy of the playlist's items, taken when the queue was made
    size_t index = 0;         // the current item; wrapping happens in current()
    bool shuffle = false;
    std::mt19937_64 random{randomSeed()};

    // The current item; an empty queue gives an empty media id and 0. At the end of a pass it
    // starts the next pass (reshuffled when shuffled) first.
    Item current();
    // Moves to the next item.
    void advance() { ++index; }
    // A new random order for a shuffled queue, never starting with `lastMediaId` while the
    // playlist has other media.
    void reshuffle(const std::string& lastMediaId);
};

// The playlist side of an output player: the fields the media choice reads and sets.
struct playlistPlayer {
    std::string playlist;                         // playlist selected at the last load
    std::map<std::string, playlistQueue> queues;  // playlist id -> queue, made on first use
    std::optional<std::string> queue;             // key in `queues` of the current item's queue
    bool retried = false;                         // the current item is being played once more
    std::optional<Asset> asset;                   // what is shown; none: the neutral picture
    Item item;                                    // media id and duration of what is shown
    bool fallback = false;                        // nothing playable was found at the last load
    std::mt19937_64 random{randomSeed()};         // seeds new queues; tests seed it

    // The queue the current item came from, or nullptr (standby, neutral picture, held).
    playlistQueue* currentQueue();
};

// The playlist the output's weekly schedule selects at `now` in the output's time zone; the
// default playlist when no slot applies or the zone is unknown.
std::string selectedPlaylist(TimePoint now, const Output& output);

// The player's queue for the playlist, made (and shuffled) when missing.
playlistQueue& queueFor(playlistPlayer& player, const Playlist& playlist);

// Drops every queue when the manifest revision last loaded is not the active one, or when the
// schedule now selects another playlist for the output as last loaded: a new revision or a
// schedule change starts every playlist afresh. Call before each media choice.
void applyQueueLifetime(playlistPlayer& player, const std::string& loadedRevision, const std::string& activeRevision,
                        const Output& loadedOutput, TimePoint now);

// Whether an asset's cache file may be played now (the controller's cache verification).
using assetReadyFunction = std::function<bool(const Asset&)>;

// What the output needs to choose its media.
struct mediaSources {
    const Manifest& manifest;                               // the active manifest
    const std::string& root;                                // installation root (cache/ beneath)
    const std::map<std::string, std::string>& quarantine;   // asset id -> failure message
    assetReadyFunction assetReady;
};

// Chooses what the output shows from now on and records it in the player: `asset` and `item`
// (a playlist item, the standby image, or no asset for the neutral picture), `queue`,
// `playlist`, `fallback`. A held output (maintenance, start-up) gets the standby image or the
// neutral picture. A retried item keeps its asset and item.
void chooseMedia(playlistPlayer& player, const Output& output, TimePoint now, bool hold, const mediaSources& sources);


// Every asset of the manifest in the order the outputs will need them now: the first item of
// each output's scheduled playlist, then the second, …, then default playlists, standby
// pictures and whatever else the manifest lists.
std::vector<Asset> verificationOrder(const Manifest& m, TimePoint now);

// The file mpv is given for the player's choice: the asset's cache file, or the neutral picture.
std::string playbackFile(const std::string& root, const playlistPlayer& player);

// The per-file mpv options for the output: audio, looping, fit, rotation, volume, decoding.
mpvOptions playbackFileOptions(bool softwareDecoding, bool video, const Output& output);

}  // namespace velkor
