/*
 * Checks how an output decides what to play, from the clock down to mpv's file options. A schedule
 * picks a playlist id for a moment in the output's time zone, a queue kept inside the player walks
 * that playlist in order or shuffled, and the media choice takes the first usable item or falls
 * back to the default playlist, the standby asset and then the neutral picture. The player carries
 * the state between these steps: the playlist, the queues, the current item and the retry flag.
 * Choosing never ends an item; the caller advances the queue and then chooses again.
 */
#include "playback/playlist.h"

#include <gtest/gtest.h>

#include <absl/time/civil_time.h>

#include <set>

#include "base/file_store.h"
#include "content/cache.h"
#include "test_dir.h"

namespace velkor {
namespace {

// The instant at which the wall clock of `zone` shows `local`.
TimePoint at(const std::string& zone, int year, int month, int day, int hour, int minute, int second) {
    const absl::CivilSecond local(year, month, day, hour, minute, second);
    auto tz = loadTimeZone(zone);
    // A zone that does not load fails the test but still yields a time, read as UTC, so the
    // remaining cases run. The cases about bad zones therefore build their time in UTC and put the
    // bad name only in the output.
    EXPECT_TRUE(tz) << zone;
    return absl::ToChronoTime(absl::FromCivil(local, tz ? *tz : absl::UTCTimeZone()));
}

// 2024-03-04 is a Monday; New York is five hours behind UTC that week.

Slot mondayDay(std::string playlist = "day") { return Slot{1, 540, 1020, "", "", std::move(playlist)}; }

// Slot values are the weekday (0 is Sunday), the start and end minute of the day, the first and
// last date, and the playlist id. Dates are inclusive and an empty one sets no limit. The end
// minute is exclusive: 540 to 1020 runs from 09:00:00 to 16:59:59.
struct ScheduleCase {
    std::string name;
    std::string timezone;
    std::vector<Slot> slots;
    TimePoint now;
    std::string want;
};

TEST(PlaylistSchedule, SelectsTheFirstApplyingSlotInTheOutputsZone) {
    const std::string ny = "America/New_York";
    // Most pairs stand on either side of one limit. In the overlap pair, 10:00 is minute 600,
    // where both slots apply and the earlier one in the list wins; 11:40 is minute 700, the
    // exclusive end of the first, so the second takes over. A slot does not wrap past midnight:
    // 1000 to 60 never applies, not even at 23:00.
    const std::vector<ScheduleCase> cases = {
        {"09:00 is inside", ny, {mondayDay()}, at(ny, 2024, 3, 4, 9, 0, 0), "day"},
        {"16:59 is inside", ny, {mondayDay()}, at(ny, 2024, 3, 4, 16, 59, 59), "day"},
        {"17:00 is outside", ny, {mondayDay()}, at(ny, 2024, 3, 4, 17, 0, 0), "default"},
        {"08:59 is outside", ny, {mondayDay()}, at(ny, 2024, 3, 4, 8, 59, 59), "default"},
        {"Sunday never applies", ny, {mondayDay()}, at(ny, 2024, 3, 3, 9, 0, 0), "default"},
        // 09:30 UTC on Monday is 04:30 in New York: the output's zone decides, not UTC.
        {"zone shifts the minute", ny, {mondayDay()}, at("UTC", 2024, 3, 4, 9, 30, 0), "default"},
        {"empty zone is UTC", "", {mondayDay()}, at("UTC", 2024, 3, 4, 9, 30, 0), "day"},
        // 23:30 on Sunday in New York is already Monday 04:30 in UTC.
        {"zone shifts the weekday", ny, {Slot{0, 1380, 1440, "", "", "late"}}, at(ny, 2024, 3, 3, 23, 30, 0),
         "late"},
        {"unknown zone plays the default", "Mars/Olympus_Mons", {mondayDay()}, at("UTC", 2024, 3, 4, 9, 0, 0),
         "default"},
        {"path as zone plays the default", "/etc/passwd", {mondayDay()}, at("UTC", 2024, 3, 4, 9, 0, 0), "default"},
        {"start date today applies", ny, {Slot{1, 540, 1020, "2024-03-04", "", "day"}}, at(ny, 2024, 3, 4, 9, 0, 0),
         "day"},
        {"start date tomorrow does not", ny, {Slot{1, 540, 1020, "2024-03-05", "", "day"}}, at(ny, 2024, 3, 4, 9, 0, 0),
         "default"},
        {"end date today applies", ny, {Slot{1, 540, 1020, "", "2024-03-04", "day"}}, at(ny, 2024, 3, 4, 9, 0, 0),
         "day"},
        {"end date yesterday does not", ny, {Slot{1, 540, 1020, "", "2024-03-03", "day"}}, at(ny, 2024, 3, 4, 9, 0, 0),
         "default"},
        // The date is taken in the output's zone: 01:00 UTC on the 5th is still the 4th there.
        {"date in the output's zone", ny, {Slot{1, 1140, 1440, "", "2024-03-04", "evening"}},
         at("UTC", 2024, 3, 5, 1, 0, 0), "evening"},
        {"overlap: earlier slot wins", ny, {Slot{1, 600, 700, "", "", "first"}, mondayDay("second")},
         at(ny, 2024, 3, 4, 10, 0, 0), "first"},
        {"overlap: later slot when the first is over", ny, {Slot{1, 600, 700, "", "", "first"}, mondayDay("second")},
         at(ny, 2024, 3, 4, 11, 40, 0), "second"},
        {"slot ending at its start never applies", ny, {Slot{1, 540, 540, "", "", "empty"}},
         at(ny, 2024, 3, 4, 9, 0, 0), "default"},
        {"slot ending before its start never applies", ny, {Slot{1, 1000, 60, "", "", "wrapped"}},
         at(ny, 2024, 3, 4, 23, 0, 0), "default"},
        {"midnight is minute 0", ny, {Slot{1, 0, 1, "", "", "night"}}, at(ny, 2024, 3, 4, 0, 0, 30), "night"},
        {"no slots", ny, {}, at(ny, 2024, 3, 4, 9, 0, 0), "default"},
    };
    for (const auto& c : cases) {
        Output o;
        o.defaultPlaylistId = "default";
        o.timezone = c.timezone;
        o.slots = c.slots;
        EXPECT_EQ(selectedPlaylist(c.now, o), c.want) << c.name;
    }
}

// ---- queues ----------------------------------------------------------------------------------

std::vector<Item> items(const std::vector<std::string>& ids) {
    std::vector<Item> out;
    for (const auto& id : ids) out.push_back(Item{id, 5});
    return out;
}

// The media ids one queue plays over `count` items.
std::vector<std::string> play(playlistQueue& q, size_t count) {
    // Each id is read before the queue moves, so afterwards the queue stands on the item after the
    // last one returned.
    std::vector<std::string> order;
    for (size_t i = 0; i < count; ++i) {
        order.push_back(q.current().mediaId);
        q.advance();
    }
    return order;
}

TEST(PlaylistQueue, InOrderWrapsAndEmptyGivesNothing) {
    playlistPlayer p;
    // The queue lives inside the player and is returned by reference, so the player has to outlive
    // it.
    playlistQueue& q = queueFor(p, Playlist{false, "list", "", items({"a", "b", "c"})});
    EXPECT_EQ(play(q, 7), (std::vector<std::string>{"a", "b", "c", "a", "b", "c", "a"}));
    // Seven plays of three items end on "a" in the third pass, which leaves "b" as the current
    // one.
    EXPECT_EQ(q.current(), (Item{"b", 5}));

    // Taking the queue again gives the same one, where it stood.
    EXPECT_EQ(&queueFor(p, Playlist{false, "list", "", {}}), &q);

    playlistQueue& empty = queueFor(p, Playlist{true, "none", "", {}});
    EXPECT_EQ(empty.current(), (Item{"", 0}));
    // Advancing with nothing to advance to must be harmless: there is no position to wrap, and the
    // current item stays the blank one with duration 0.
    empty.advance();
    EXPECT_EQ(empty.current(), (Item{"", 0}));
}

// Two rules hold together: each pass plays the whole playlist once, and a pass does not open with
// the media that closed the one before. Many seeds are tried because a plain shuffle would break
// the second rule only now and then.
TEST(PlaylistQueue, ShuffledNeverRepeatsAcrossAPassBoundary) {
    const std::vector<std::vector<std::string>> lists = {
        {"a", "b", "c"},
        {"a", "a", "b"},  // the same media twice in one playlist
        {"a", "b"},
    };
    for (const auto& ids : lists) {
        std::set<std::vector<std::string>> firstPasses;
        for (uint64_t seed = 1; seed <= 200; ++seed) {
            playlistPlayer p;
            // Seeded before the queue is made, so that a draw made while building it already
            // follows the seed.
            p.random.seed(seed);
            playlistQueue& q = queueFor(p, Playlist{true, "list", "", items(ids)});
            const size_t n = ids.size();
            auto order = play(q, n * 30);
            // Only the first pass is collected, because it is free of the boundary rule. With two
            // items that rule fixes the rest: after a, b the next pass must open with "a", so it
            // is a, b again.
            firstPasses.insert(std::vector<std::string>(order.begin(), order.begin() + n));
            for (size_t pass = 0; pass < 30; ++pass) {
                std::vector<std::string> got(order.begin() + pass * n, order.begin() + (pass + 1) * n);
                // Both sides are sorted to compare them as multisets. For {"a", "a", "b"} a pass
                // must hold "a" twice, so a shuffle that drops duplicates fails.
                std::vector<std::string> want = ids;
                std::sort(got.begin(), got.end());
                std::sort(want.begin(), want.end());
                ASSERT_EQ(got, want) << "pass " << pass << " is not one of each item, seed " << seed;
                if (pass > 0) {
                    // Media ids are compared, not positions in the playlist: two entries of the
                    // same media on either side of the boundary count as a repeat.
                    ASSERT_NE(order[pass * n], order[pass * n - 1]) << "repeat at pass " << pass << ", seed " << seed;
                }
            }
        }
        // The order really is random: more than one first pass turned up.
        EXPECT_GT(firstPasses.size(), 1u) << ids.size() << " items";
    }
}

// With a single media id the boundary rule cannot be met. The queue has to give way and repeat
// instead of searching for a different opener, also when the list has two entries.
TEST(PlaylistQueue, ShuffledWithoutOtherMediaRepeats) {
    for (const auto& ids : std::vector<std::vector<std::string>>{{"a"}, {"a", "a"}}) {
        playlistPlayer p;
        playlistQueue& q = queueFor(p, Playlist{true, "list", "", items(ids)});
        EXPECT_EQ(play(q, 5), std::vector<std::string>(5, "a"));
    }
}

// Twenty plays of five items are four passes, so the reshuffles between passes must be repeatable
// as well as the first order.
TEST(PlaylistQueue, SameSeedSameOrder) {
    auto order = [](uint64_t seed) {
        playlistPlayer p;
        p.random.seed(seed);
        return play(queueFor(p, Playlist{true, "list", "", items({"a", "b", "c", "d", "e"})}), 20);
    };
    EXPECT_EQ(order(7), order(7));
}

TEST(PlaylistQueue, LifetimeDropsQueuesOnNewRevisionOrScheduleChange) {
    Output o;
    o.defaultPlaylistId = "default";
    // The output has no zone set, so its slot is read in UTC, like the two times below. 18:00 is
    // minute 1080, past the slot's end at 1020, and there the schedule selects "default" instead
    // of "day".
    o.slots = {mondayDay()};
    const TimePoint morning = at("UTC", 2024, 3, 4, 9, 0, 0), evening = at("UTC", 2024, 3, 4, 18, 0, 0);

    struct Case {
        std::string name;
        std::string activeRevision;
        TimePoint now;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"same revision, same playlist", "r1", morning, false},
        {"new revision", "r2", morning, true},
        {"schedule moved on", "r1", evening, true},
    };
    for (const auto& c : cases) {
        playlistPlayer p;
        p.playlist = "day";
        // Moved on to "b" so that a kept queue can be told from a rebuilt one, which would stand
        // on "a" again.
        queueFor(p, Playlist{false, "day", "", items({"a", "b"})}).advance();
        p.queue = "day";
        // "r1" stands for the revision the queues were built from. A difference from the active
        // revision, or from the playlist the player last followed, is enough to drop them.
        applyQueueLifetime(p, "r1", c.activeRevision, o, c.now);
        if (c.dropped) {
            EXPECT_TRUE(p.queues.empty()) << c.name;
            EXPECT_EQ(p.currentQueue(), nullptr) << c.name;
        } else {
            ASSERT_NE(p.currentQueue(), nullptr) << c.name;
            EXPECT_EQ(p.currentQueue()->current().mediaId, "b") << c.name;
        }
    }
}

// ---- media choice ----------------------------------------------------------------------------

Asset asset(std::string id, std::string mime = "image/png") {
    Asset a;
    a.id = id;
    a.name = "name of " + id;
    a.mime = std::move(mime);
    return a;
}

// One output with a Monday slot for "day" and a default playlist beside it. Tests change single
// fields to make media unusable and then look at what is chosen.
struct ChoiceFixture {
    TestDir dir;
    Manifest m;
    Output out;
    std::map<std::string, std::string> quarantine;
    std::set<std::string> notReady;
    std::vector<std::string> asked;  // assets the readiness check was asked about, in order

    ChoiceFixture() {
        m.revision = "r1";
        m.standbyAssetId = "standby";
        m.assets = {asset("a1"), asset("a2"), asset("v1", "video/mp4"), asset("d1"), asset("standby")};
        m.playlists = {Playlist{false, "day", "", {Item{"a1", 8}, Item{"a2", 9}, Item{"v1", 30}}},
                       Playlist{false, "default", "", {Item{"d1", 12}}}};
        out.id = "lobby";
        out.defaultPlaylistId = "default";
        out.slots = {mondayDay()};
        std::filesystem::create_directories(cacheDir(dir.path));
        // Only the standby needs a file on disk. The other assets count as ready through the
        // callback in sources(), so the tests never write them.
        EXPECT_TRUE(atomicWrite(cachePath(dir.path, "standby"), "png"));
    }

    // The callback keeps a pointer to this fixture, which must outlive the returned value. It
    // notes the id before answering, so assets it turns down show up in the list too.
    mediaSources sources() {
        return mediaSources{m, dir.path, quarantine, [this](const Asset& a) {
                                asked.push_back(a.id);
                                return !notReady.contains(a.id);
                            }};
    }
};

// The order of fallbacks is scheduled playlist, default playlist, standby, neutral picture.
// Landing on the default playlist is still normal playback with a queue; only the last two set the
// fallback flag, last 10 seconds and leave no queue.
TEST(PlaylistChoice, SkipsUnplayableMediaAndFallsBack) {
    const TimePoint inSlot = at("UTC", 2024, 3, 4, 9, 0, 0), outOfSlot = at("UTC", 2024, 3, 4, 20, 0, 0);
    struct Case {
        std::string name;
        std::function<void(ChoiceFixture&)> setup;
        TimePoint now;
        std::string wantMedia;  // "" for the neutral picture
        double wantDuration;
        bool wantFallback;
        std::optional<std::string> wantQueue;
    };
    const std::vector<Case> cases = {
        {"scheduled playlist", [](ChoiceFixture&) {}, inSlot, "a1", 8, false, "day"},
        {"no slot: default playlist", [](ChoiceFixture&) {}, outOfSlot, "d1", 12, false, "default"},
        {"quarantined item skipped", [](ChoiceFixture& f) { f.quarantine["a1"] = "broken"; }, inSlot, "a2", 9, false,
         "day"},
        {"item not ready skipped", [](ChoiceFixture& f) { f.notReady = {"a1", "a2"}; }, inSlot, "v1", 30, false, "day"},
        {"item naming no asset skipped",
         [](ChoiceFixture& f) { f.m.playlists[0].items.insert(f.m.playlists[0].items.begin(), Item{"gone", 5}); },
         inSlot, "a1", 8, false, "day"},
        {"unknown scheduled playlist: default",
         [](ChoiceFixture& f) { f.out.slots = {mondayDay("nowhere")}; }, inSlot, "d1", 12, false, "default"},
        {"nothing playable in the scheduled playlist: default",
         [](ChoiceFixture& f) { f.quarantine = {{"a1", "x"}, {"a2", "x"}, {"v1", "x"}}; }, inSlot, "d1", 12, false,
         "default"},
        {"empty scheduled playlist: default", [](ChoiceFixture& f) { f.m.playlists[0].items.clear(); }, inSlot, "d1",
         12, false, "default"},
        {"default missing too: standby",
         [](ChoiceFixture& f) {
             // Both ids must lead nowhere: with only the slot's playlist unknown, the default one
             // would still play d1.
             f.out.slots = {mondayDay("nowhere")};
             f.out.defaultPlaylistId = "also-nowhere";
         },
         inSlot, "standby", 10, true, std::nullopt},
        {"all media unverified: standby", [](ChoiceFixture& f) { f.notReady = {"a1", "a2", "v1", "d1"}; }, inSlot,
         "standby", 10, true, std::nullopt},
        {"standby quarantined: neutral",
         [](ChoiceFixture& f) { f.quarantine = {{"d1", "x"}, {"standby", "x"}}; }, outOfSlot, "", 10, true,
         std::nullopt},
        {"standby not ready: neutral", [](ChoiceFixture& f) { f.notReady = {"d1", "standby"}; }, outOfSlot, "", 10,
         true, std::nullopt},
        {"standby file missing: neutral",
         [](ChoiceFixture& f) {
             // Outside the slot only the default playlist is in play, so ruling out d1 is enough
             // to reach the standby. The asset stays listed in the manifest; just its file is
             // gone.
             f.notReady = {"d1"};
             std::filesystem::remove(cachePath(f.dir.path, "standby"));
         },
         outOfSlot, "", 10, true, std::nullopt},
        {"no standby: neutral",
         [](ChoiceFixture& f) {
             f.notReady = {"d1"};
             f.m.standbyAssetId.clear();
         },
         outOfSlot, "", 10, true, std::nullopt},
    };
    for (const auto& c : cases) {
        ChoiceFixture f;
        c.setup(f);
        playlistPlayer p;
        chooseMedia(p, f.out, c.now, false, f.sources());

        EXPECT_EQ(p.item, (Item{c.wantMedia, c.wantDuration})) << c.name;
        // The neutral picture is no asset of the manifest, so the player then holds none, and its
        // item has an empty id.
        EXPECT_EQ(p.asset.has_value(), !c.wantMedia.empty()) << c.name;
        if (p.asset) {
            EXPECT_EQ(p.asset->id, c.wantMedia) << c.name;
        }
        EXPECT_EQ(p.fallback, c.wantFallback) << c.name;
        EXPECT_EQ(p.queue, c.wantQueue) << c.name;
        EXPECT_EQ(playbackFile(f.dir.path, p),
                  c.wantMedia.empty() ? f.dir.path + "/data/neutral.png" : f.dir.path + "/cache/" + c.wantMedia)
            << c.name;
        // A quarantined asset is never handed to the verification, and a missing standby file
        // is not asked about (the cache would ask for a sync every time).
        for (const auto& id : f.asked) EXPECT_FALSE(f.quarantine.contains(id)) << c.name << ": asked about " << id;
        if (c.name == "standby file missing: neutral") {
            EXPECT_EQ(std::count(f.asked.begin(), f.asked.end(), "standby"), 0) << c.name;
        }
    }
}

// The choice moves the queue past the items it skips and leaves it standing on the one it took. If
// it only looked ahead, the queue would still be at a1, and the advance at the item's end would
// lead to a2 a second time instead of v1.
TEST(PlaylistChoice, SkippedItemsAdvanceTheQueueSoTheNextLoadTriesOthers) {
    ChoiceFixture f;
    f.notReady = {"a1"};
    playlistPlayer p;
    const TimePoint now = at("UTC", 2024, 3, 4, 9, 0, 0);
    chooseMedia(p, f.out, now, false, f.sources());
    EXPECT_EQ(p.item.mediaId, "a2");

    // a1 verified meanwhile; the item ends and the queue moves on, so v1, then a1 on the wrap.
    f.notReady.clear();
    p.currentQueue()->advance();
    chooseMedia(p, f.out, now, false, f.sources());
    EXPECT_EQ(p.item.mediaId, "v1");
    p.currentQueue()->advance();
    chooseMedia(p, f.out, now, false, f.sources());
    EXPECT_EQ(p.item.mediaId, "a1");
}

TEST(PlaylistChoice, HeldOutputShowsStandbyAndDropsRetry) {
    ChoiceFixture f;
    playlistPlayer p;
    const TimePoint now = at("UTC", 2024, 3, 4, 9, 0, 0);
    chooseMedia(p, f.out, now, false, f.sources());
    ASSERT_EQ(p.item.mediaId, "a1");
    // A pending retry normally brings the same item back, here a1. The hold has to win over it and
    // clear it, or the output would go on with content while held.
    p.retried = true;

    chooseMedia(p, f.out, now, true, f.sources());
    EXPECT_EQ(p.item, (Item{"standby", 10}));
    EXPECT_TRUE(p.fallback);
    EXPECT_FALSE(p.retried);
    EXPECT_EQ(p.currentQueue(), nullptr);
    EXPECT_EQ(p.playlist, "day");  // the schedule is still followed while held

    // A held output obeys the quarantine too: without a usable standby it shows the neutral
    // picture, for the same 10 seconds.
    f.quarantine["standby"] = "x";
    chooseMedia(p, f.out, now, true, f.sources());
    EXPECT_FALSE(p.asset);
    EXPECT_EQ(p.item, (Item{"", 10}));
}

TEST(PlaylistChoice, RetryKeepsTheFailedItem) {
    ChoiceFixture f;
    playlistPlayer p;
    const TimePoint now = at("UTC", 2024, 3, 4, 9, 0, 0);
    chooseMedia(p, f.out, now, false, f.sources());
    ASSERT_EQ(p.item.mediaId, "a1");

    // Even when the queue has moved on, the retry plays the same item again.
    p.currentQueue()->advance();
    p.retried = true;
    chooseMedia(p, f.out, now, false, f.sources());
    // The queue now stands on a2, which lasts 9 seconds, so getting a1 with 8 shows that the item
    // came from the player and not from the queue.
    EXPECT_EQ(p.item, (Item{"a1", 8}));
    EXPECT_EQ(p.asset->id, "a1");
    EXPECT_FALSE(p.fallback);
    EXPECT_EQ(p.queue, "day");
}

// The standby is an ordinary asset, so a retry cannot tell from the asset alone that it is a
// fallback; the flag has to survive from the first choice.
TEST(PlaylistChoice, RetriedStandbyStaysAFallback) {
    ChoiceFixture f;
    f.notReady = {"a1", "a2", "v1", "d1"};
    playlistPlayer p;
    const TimePoint now = at("UTC", 2024, 3, 4, 9, 0, 0);
    chooseMedia(p, f.out, now, false, f.sources());
    ASSERT_EQ(p.item.mediaId, "standby");

    p.retried = true;
    chooseMedia(p, f.out, now, false, f.sources());
    EXPECT_EQ(p.item, (Item{"standby", 10}));
    EXPECT_TRUE(p.fallback);  // reported as degraded, not as content playing
}

// ---- file options ----------------------------------------------------------------------------

TEST(PlaylistFileOptions, FollowOutputAndMedia) {
    Output o;
    o.volume = 70;
    o.rotation = 90;
    o.fit = "contain";
    const mpvOptions base = {
        {"aid", "auto"},      {"loop-file", "no"}, {"image-display-duration", "inf"},
        {"panscan", "0"},     {"keepaspect", "yes"}, {"video-aspect-override", "-1"},
        {"mute", "no"},       {"hwdec", "auto"},   {"video-rotate", "90"},
        {"volume", "70"},
    };
    // The first two arguments are software decoding and whether the file is a video. This baseline
    // is a hardware decoded video, and each case below differs from it in one respect.
    EXPECT_EQ(playbackFileOptions(false, true, o), base);

    struct Case {
        std::string name;
        bool software;
        bool video;
        std::function<void(Output&)> change;
        mpvOptions differences;
    };
    // Stretch adds nothing at this level: the aspect override stays at -1 here, and
    // displayFileOptions sets the real ratio once the display's size is known. Volume 0 touches
    // three options, since the audio track is dropped as well as muted.
    const std::vector<Case> cases = {
        {"volume 0 mutes and drops audio", false, true, [](Output& o) { o.volume = 0; },
         {{"mute", "yes"}, {"aid", "no"}, {"volume", "0"}}},
        {"fit fill crops", false, true, [](Output& o) { o.fit = "fill"; }, {{"panscan", "1"}}},
        {"fit stretch keeps the whole picture", false, true, [](Output& o) { o.fit = "stretch"; }, {}},
        {"still image loops forever", false, false, [](Output&) {}, {{"loop-file", "inf"}}},
        {"software decoding", true, true, [](Output&) {}, {{"hwdec", "no"}}},
        {"rotation", false, true, [](Output& o) { o.rotation = 270; }, {{"video-rotate", "270"}}},
    };
    for (const auto& c : cases) {
        Output changed = o;
        c.change(changed);
        mpvOptions want = base;
        // Differences overwrite the baseline and the whole maps are compared, so an option that
        // changes without being listed fails the case as well.
        for (const auto& [k, v] : c.differences) want[k] = v;
        EXPECT_EQ(playbackFileOptions(c.software, c.video, changed), want) << c.name;
    }
}

}  // namespace
}  // namespace velkor
