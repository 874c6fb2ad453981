/*
 * Turns the time, the manifest and an output's settings into the file mpv plays and the options it
 * plays it with. The schedule yields a playlist id, the id a queue, and the queue the first item
 * whose asset can play; failing that, the standby image or the neutral picture is used. The result
 * is kept in the playlistPlayer, where stepOutput's next tick finds it. A load calls
 * applyQueueLifetime before chooseMedia, then playbackFile and playbackFileOptions. Queues move on
 * here only past items that cannot play; the caller advances them when an item ends.
 */
#include "playback/playlist.h"

#include <absl/time/civil_time.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "content/cache.h"

namespace velkor {

uint64_t randomSeed() {
    std::random_device device;
    return (uint64_t(device()) << 32) | device();
}

// ---- queues ----------------------------------------------------------------------------------

Item playlistQueue::current() {
    if (items.empty()) return Item{"", 0};
    // Wrapping waits until the next item is asked for, so the order of the finished pass is still
    // intact here. With three items, the third advance leaves index 3, and items.back() is the one
    // just played.
    if (index >= items.size()) {
        // The item that ended the pass just finished must not open the next one.
        std::string last = items.back().mediaId;
        index = 0;
        reshuffle(last);
    }
    return items[index];
}

void playlistQueue::reshuffle(const std::string& lastMediaId) {
    if (!shuffle) return;
    std::shuffle(items.begin(), items.end(), random);
    if (items.size() < 2 || items.front().mediaId != lastMediaId) return;
    auto other = std::find_if(items.begin() + 1, items.end(),
                              [&](const Item& i) { return i.mediaId != lastMediaId; });
    // With A just played, a new order A, A, B becomes B, A, A. When all items share one media id
    // there is nothing to swap in, and the repeat stays.
    if (other != items.end()) std::iter_swap(items.begin(), other);
}

playlistQueue* playlistPlayer::currentQueue() {
    if (!queue) return nullptr;
    auto it = queues.find(*queue);
    return it == queues.end() ? nullptr : &it->second;
}

playlistQueue& queueFor(playlistPlayer& player, const Playlist& playlist) {
    auto it = player.queues.find(playlist.id);
    if (it != player.queues.end()) return it->second;
    // The queue's generator is seeded from the player's, so a player with a fixed seed gives the
    // same orders each time.
    playlistQueue q{playlist.items, 0, playlist.shuffle, std::mt19937_64(player.random())};
    q.reshuffle("");
    // References into a std::map survive later insertions, so the returned queue stays valid until
    // the map is cleared.
    return player.queues.emplace(playlist.id, std::move(q)).first->second;
}

// ---- schedule --------------------------------------------------------------------------------

std::string selectedPlaylist(TimePoint now, const Output& output) {
    auto zone = loadTimeZone(output.timezone);
    if (!zone) return output.defaultPlaylistId;

    absl::CivilSecond local = zone->At(absl::FromChrono(now)).cs;
    char date[32];
    std::snprintf(date, sizeof date, "%04lld-%02d-%02d", static_cast<long long>(local.year()), local.month(),
                  local.day());
    // Minutes since local midnight: 09:30 gives 570.
    int64_t minute = local.hour() * 60 + local.minute();
    // Abseil counts weekdays from Monday; the schedule counts from Sunday.
    int64_t weekday = (static_cast<int>(absl::GetWeekday(absl::CivilDay(local))) + 1) % 7;

    for (const Slot& s : output.slots) {
        // The end is exclusive: a slot from 540 to 600 covers 09:00 to 09:59. A slot whose end is
        // not after its start never matches, so a span over midnight needs two slots. The first
        // match in list order wins.
        if (s.weekday != weekday || minute < s.start || minute >= s.end) continue;
        // Zero-padded year-month-day text sorts in date order, so comparing strings is enough.
        // Both end dates are inclusive, and an empty one leaves that side open.
        if (!s.startDate.empty() && std::string_view(date) < s.startDate) continue;
        if (!s.endDate.empty() && std::string_view(date) > s.endDate) continue;
        return s.playlistId;
    }
    return output.defaultPlaylistId;
}

void applyQueueLifetime(playlistPlayer& player, const std::string& loadedRevision, const std::string& activeRevision,
                        const Output& loadedOutput, TimePoint now) {
    // player.playlist must still hold the last load's choice here; once chooseMedia has
    // overwritten it, a schedule change would go unnoticed.
    if (loadedRevision == activeRevision && selectedPlaylist(now, loadedOutput) == player.playlist) return;
    player.queue.reset();
    player.queues.clear();
}

// ---- media choice ----------------------------------------------------------------------------

namespace {

const Asset* findAsset(const Manifest& m, const std::string& id) {
    for (const Asset& a : m.assets)
        if (a.id == id) return &a;
    return nullptr;
}

const Playlist* findPlaylist(const Manifest& m, const std::string& id) {
    for (const Playlist& p : m.playlists)
        if (p.id == id) return &p;
    return nullptr;
}

// Not quarantined and ready: asked in this order so a quarantined file is never verified.
bool playable(const Asset& a, const mediaSources& s) {
    return !s.quarantine.contains(a.id) && s.assetReady(a);
}

// Walks the playlist's queue (at most two passes, skipped items advance it) to the first
// playable item.
bool chooseFromPlaylist(playlistPlayer& player, const Playlist& playlist, const mediaSources& s) {
    playlistQueue& q = queueFor(player, playlist);
    // Two passes reach every item even when the walk starts mid-queue and the wrap reshuffles.
    // With five items and index 3, two tries finish the pass and the next five cover the whole new
    // order. An empty playlist gets no tries.
    for (size_t tries = 0; tries < 2 * q.items.size(); ++tries) {
        Item item = q.current();
        const Asset* a = findAsset(s.manifest, item.mediaId);
        if (a && playable(*a, s)) {
            player.queue = playlist.id;
            // Copied, because the pointer leads into the manifest while the player keeps its asset
            // between loads.
            player.asset = *a;
            player.item = item;
            return true;
        }
        q.advance();
    }
    return false;
}

}  // namespace

void chooseMedia(playlistPlayer& player, const Output& output, TimePoint now, bool hold, const mediaSources& s) {
    player.playlist = selectedPlaylist(now, output);

    if (hold) {
        // Only the key is cleared. The queues keep their positions, so playback can resume at the
        // same item after the hold, and currentQueue() gives no queue to advance meanwhile.
        player.queue.reset();
        player.retried = false;
        player.asset.reset();
    } else if (player.retried && player.asset) {
        // The failed item plays once more as it was. What was shown stays what it was: a retried
        // standby image is still a fallback, not content.
        return;
    } else {
        player.queue.reset();
        player.asset.reset();
        std::vector<std::string> candidates{player.playlist};
        if (output.defaultPlaylistId != player.playlist) candidates.push_back(output.defaultPlaylistId);
        for (const std::string& id : candidates) {
            const Playlist* p = findPlaylist(s.manifest, id);
            if (p && chooseFromPlaylist(player, *p, s)) break;
        }
    }

    // Decided before the standby image is tried, so showing that image still counts as a fallback.
    // A held output has no asset at this point and is marked too.
    player.fallback = !player.asset;
    if (player.asset) return;

    if (const Asset* standby = findAsset(s.manifest, s.manifest.standbyAssetId)) {
        // A missing file is skipped before asking the cache, which would ask for a sync each time.
        if (!s.quarantine.contains(standby->id) && statAsset(cachePath(s.root, standby->id)) &&
            s.assetReady(*standby)) {
            player.asset = *standby;
            player.item = Item{standby->id, kFallbackSeconds};
            return;
        }
    }
    player.item = Item{"", kFallbackSeconds};
}

std::vector<Asset> verificationOrder(const Manifest& m, TimePoint now) {
    // Per output: its scheduled playlist, its default playlist, its standby picture.
    std::vector<std::vector<std::string>> wanted;
    for (const Output& o : m.outputs) {
        std::vector<std::string> ids;
        for (const std::string& pid : {selectedPlaylist(now, o), o.defaultPlaylistId})
            if (const Playlist* p = findPlaylist(m, pid))
                for (const Item& item : p->items) ids.push_back(item.mediaId);
        ids.push_back(m.standbyAssetId);
        wanted.push_back(std::move(ids));
    }
    std::vector<Asset> order;
    std::set<std::string> taken;
    auto take = [&](const std::string& id) {
        // An unknown id is not recorded, and an asset wanted by several outputs keeps its earliest
        // place.
        if (const Asset* a = findAsset(m, id); a && taken.insert(id).second) order.push_back(*a);
    };
    // The first item of every output, then the second of every output, and so on.
    for (size_t i = 0;; i++) {
        // Lists a, b, s and c, s give a, c, b, s: the second s is dropped as already taken.
        bool any = false;
        for (const auto& ids : wanted)
            if (i < ids.size()) {
                any = true;
                take(ids[i]);
            }
        if (!any) break;
    }
    for (const Asset& a : m.assets) take(a.id);
    return order;
}

std::string playbackFile(const std::string& root, const playlistPlayer& player) {
    return player.asset ? cachePath(root, player.asset->id) : neutralPicturePath(root);
}

// ---- file options ----------------------------------------------------------------------------

mpvOptions playbackFileOptions(bool softwareDecoding, bool video, const Output& output) {
    // A silent output selects no audio track at all, besides being muted. Videos do not loop,
    // since watchPlayer waits for their end; pictures stay up until it has counted their duration.
    bool silent = output.volume == 0;
    return mpvOptions{
        {"aid", silent ? "no" : "auto"},
        {"loop-file", video ? "no" : "inf"},
        {"image-display-duration", "inf"},
        {"panscan", output.fit == "fill" ? "1" : "0"},
        {"keepaspect", "yes"},
        {"video-aspect-override", "-1"},
        {"mute", silent ? "yes" : "no"},
        {"hwdec", softwareDecoding ? "no" : "auto"},
        {"video-rotate", std::to_string(output.rotation)},
        {"volume", std::to_string(output.volume)},
    };
}

}  // namespace velkor
