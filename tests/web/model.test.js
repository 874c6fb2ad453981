// The layout page's pure rules: pages over time, stage geometry, schedule, play lists, problems.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const c = require("../../player/web/composition.js");
const w = require("../../player/web/widgets.js");

test("page choice over time, looping and not", () => {
  const doc = { pageSeconds: 10, pages: [{ pageSeconds: 20 }] };
  const once = Object.assign({ pageLoop: false }, doc);
  const cases = [
    [doc, 0, 0],
    [doc, 9999, 0],
    [doc, 10000, 1],
    [doc, 29999, 1],
    [doc, 30000, 0],
    [doc, 45000, 1],
    [once, 9999, 0],
    [once, 10000, 1],
    [once, 30000, 1],
    [once, 3600000, 1],
    // 0 or absent lasts 30 seconds.
    [{ pageSeconds: 0, pages: [{}] }, 29999, 0],
    [{ pageSeconds: 0, pages: [{}] }, 30000, 1],
    [{ pageSeconds: 0, pages: [{}] }, 60000, 0],
  ];
  for (const [d, ms, want] of cases) assert.equal(w.pageIndexAt(d, ms), want, `${JSON.stringify(d)} at ${ms} ms`);
});

test("a further page lays its keys over the document at the document's size", () => {
  const doc = { width: 1920, height: 1080, background: { colour: "#111111" }, nodes: [{ id: "a" }], pages: [{ nodes: [{ id: "b" }], width: 10 }] };
  const second = w.pageAt(doc, 1);
  assert.deepEqual(second.nodes, [{ id: "b" }]);
  assert.deepEqual(second.background, { colour: "#111111" });
  assert.equal(second.width, 1920);
  assert.equal(w.pageAt(doc, 0), doc);
});

test("stage geometry: fit, rotation and content area", () => {
  const region = (x, y, width, height) => ({ kind: "region", x, y, width, height });
  const cases = [
    // name, output, document size, window size, viewport, stage size, rotation
    ["portrait window, rotated 90, contain fills it", { rotation: 90, fit: "contain" }, [1920, 1080], [1080, 1920], [0, 0, 1080, 1920], [1920, 1080], 90],
    ["rotated 90, stretch takes the swapped size", { rotation: 90, fit: "stretch" }, [1000, 1000], [1080, 1920], [0, 0, 1080, 1920], [1920, 1080], 90],
    ["rotated 90, fill covers the swapped size", { rotation: 90, fit: "fill" }, [1000, 1000], [1080, 1920], [0, 0, 1080, 1920], [1920, 1920], 90],
    ["rotated 90, contain fits the swapped size", { rotation: 90 }, [1000, 1000], [1080, 1920], [0, 0, 1080, 1920], [1080, 1080], 90],
    ["rotated 180 keeps the sizes", { rotation: 180 }, [1920, 1080], [960, 1080], [0, 0, 960, 1080], [960, 540], 180],
    ["fill scales by the larger ratio", { fit: "fill" }, [1920, 1080], [1000, 1000], [0, 0, 1000, 1000], [1920 * (1000 / 1080), 1000], 0],
    ["stretch fills the window", { fit: "stretch" }, [1920, 1080], [1000, 1000], [0, 0, 1000, 1000], [1000, 1000], 0],
    ["a content area that fits is the viewport", { displaySettings: region(100, 50, 800, 600) }, [1920, 1080], [1024, 768], [100, 50, 800, 600], [800, 450], 0],
    ["an area at the window's edge still fits", { displaySettings: region(224, 168, 800, 600) }, [1920, 1080], [1024, 768], [224, 168, 800, 600], [800, 450], 0],
    ["an area past the window is ignored", { displaySettings: region(300, 0, 800, 600) }, [1920, 1080], [1024, 768], [0, 0, 1024, 768], [1024, 576], 0],
    ["an area of another kind is ignored", { displaySettings: { kind: "mode", width: 800, height: 600 } }, [1920, 1080], [1024, 768], [0, 0, 1024, 768], [1024, 576], 0],
    ["a rotated content area swaps its own size", { rotation: 270, displaySettings: region(0, 0, 600, 800) }, [1920, 1080], [1280, 1024], [0, 0, 600, 800], [800, 450], 270],
    ["the viewport is at least one pixel high", {}, [1920, 1080], [1920, 0], [0, 0, 1920, 1], [1920 / 1080, 1], 0],
  ];
  for (const [name, output, [dw, dh], [ww, wh], [vx, vy, vw, vh], [sw, sh], rotation] of cases) {
    const g = c.stageGeometry(output, dw, dh, ww, wh);
    assert.deepEqual(g.viewport, { x: vx, y: vy, width: vw, height: vh }, name);
    assert.ok(Math.abs(g.width - sw) < 1e-6 && Math.abs(g.height - sh) < 1e-6, `${name}: ${g.width}×${g.height}`);
    assert.equal(g.rotation, rotation, name);
  }
});

test("schedule selection follows the output's time zone and date bounds", () => {
  // 02:30 UTC on Wednesday 16 December 2026 is 21:30 on Tuesday the 15th in New York.
  const instant = new Date(Date.UTC(2026, 11, 16, 2, 30));
  assert.deepEqual(c.localClock(instant, "America/New_York"), { weekday: 2, date: "2026-12-15", minute: 21 * 60 + 30 });
  assert.deepEqual(c.localClock(instant, "UTC"), { weekday: 3, date: "2026-12-16", minute: 150 });

  const evening = { weekday: 2, start_minute: 21 * 60, end_minute: 22 * 60, playlist_id: "evening" };
  const output = (timezone, slot) => ({ timezone, defaultPlaylistId: "default", slots: [slot] });
  const cases = [
    ["New York matches", "America/New_York", evening, "evening"],
    ["UTC does not", "", evening, "default"],
    ["end minute is outside", "America/New_York", { ...evening, end_minute: 21 * 60 + 30 }, "default"],
    ["start minute is inside", "America/New_York", { ...evening, start_minute: 21 * 60 + 30 }, "evening"],
    ["last day included", "America/New_York", { ...evening, end_date: "2026-12-15" }, "evening"],
    ["ended the day before", "America/New_York", { ...evening, end_date: "2026-12-14" }, "default"],
    ["first day included", "America/New_York", { ...evening, start_date: "2026-12-15" }, "evening"],
    ["starts on the UTC date, not yet local", "America/New_York", { ...evening, start_date: "2026-12-16" }, "default"],
    ["empty bounds are no bounds", "America/New_York", { ...evening, start_date: "", end_date: "" }, "evening"],
    // 02:30 on Wednesday in UTC: a slot that would match there.
    ["an unknown zone plays the default, not UTC", "Mars/Olympus", { ...evening, weekday: 3, start_minute: 120, end_minute: 180 }, "default"],
    ["no zone is UTC", "", { ...evening, weekday: 3, start_minute: 120, end_minute: 180 }, "evening"],
  ];
  for (const [name, zone, slot, want] of cases) assert.equal(c.scheduledPlaylistId(output(zone, slot), instant), want, name);

  const first = { timezone: "America/New_York", slots: [evening, { ...evening, playlist_id: "later" }] };
  assert.equal(c.scheduledPlaylistId(first, instant), "evening", "the first matching slot wins");
});

test("the schedule makes one formatter per zone, the unknown ones included", () => {
  const Real = Intl.DateTimeFormat;
  let made = 0;
  Intl.DateTimeFormat = function (...args) {
    made += 1;
    return new Real(...args);
  };
  try {
    const instant = new Date(Date.UTC(2026, 11, 16, 2, 30));
    for (const timezone of ["Asia/Tokyo", "Atlantis/Capital"]) {
      made = 0;
      for (let i = 0; i < 5; i++) c.scheduledPlaylistId({ timezone, defaultPlaylistId: "default", slots: [] }, instant);
      assert.equal(made, 1, timezone);
    }
    assert.deepEqual(c.localClock(instant, "Asia/Tokyo"), { weekday: 3, date: "2026-12-16", minute: 11 * 60 + 30 });
  } finally {
    Intl.DateTimeFormat = Real;
  }
});

// A small deterministic generator, so shuffles are reproducible.
function seeded(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

test("play lists: sources, shuffle and item durations", () => {
  const items = [{ mediaId: "a", duration: 5 }, { mediaId: "b", duration: 0 }, { mediaId: "c" }];
  const state = {
    output: { defaultPlaylistId: "p", slots: [] },
    playlists: [{ id: "p", items }, { id: "s", shuffle: true, items }],
  };
  const now = new Date(0);
  assert.deepEqual(c.buildPlayList(state, "screen", "ignored", now, Math.random), items);
  assert.deepEqual(c.buildPlayList(state, "playlist", "p", now, Math.random), items);
  assert.deepEqual(c.buildPlayList(state, "playlist", "missing", now, Math.random), []);
  assert.deepEqual(c.buildPlayList(state, "video", "v", now, Math.random), [{ mediaId: "v", duration: 10 }]);
  assert.deepEqual(c.buildPlayList(state, "image", "i", now, Math.random), [{ mediaId: "i", duration: 10 }]);

  // Fisher–Yates: with random() always 0 every position swaps with the first.
  assert.deepEqual(c.buildPlayList(state, "playlist", "s", now, () => 0).map((i) => i.mediaId), ["b", "c", "a"]);
  assert.deepEqual(items.map((i) => i.mediaId), ["a", "b", "c"], "the playlist itself stays in order");

  // Every order about equally often; a biased shuffle is off by about a fifth.
  const random = seeded(7);
  const counts = new Map();
  for (let i = 0; i < 6000; i++) {
    const key = c.shuffled(["a", "b", "c"], random).join("");
    counts.set(key, (counts.get(key) || 0) + 1);
  }
  assert.equal(counts.size, 6);
  for (const [order, n] of counts) assert.ok(n > 900 && n < 1100, `${order} came ${n} times`);

  assert.deepEqual(items.map((i) => c.itemSeconds(i, 10)), [5, 10, 10]);
  assert.equal(c.itemSeconds({ duration: 0.2 }, 10), 1);
});

test("problem list: one entry per region, the latest 40", () => {
  let errors = [];
  for (let i = 0; i < 41; i++) errors = c.withProblem(errors, "r" + i, "Media unavailable");
  assert.equal(errors.length, 40);
  assert.equal(errors[0], "r1: Media unavailable");
  assert.equal(errors[39], "r40: Media unavailable");

  errors = c.withProblem(errors, "r5", "No content assigned");
  assert.equal(errors.length, 40);
  assert.deepEqual(errors.filter((e) => e.startsWith("r5:")), ["r5: No content assigned"]);
  assert.equal(errors[39], "r5: No content assigned");
  assert.equal(errors[0], "r1: Media unavailable", "a replacement does not push others out");

  assert.deepEqual(c.withoutProblems(["a: x", "ab: y", "a:background: z"], "a"), ["ab: y"]);
});
