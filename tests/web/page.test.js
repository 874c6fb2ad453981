// The layout page in jsdom: polling, page changes, stage sizing, media regions and health.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { openPage, health, mediaOf, regionText, fire } = require("./harness.js");

const image = (id) => ({ id, mime: "image/jpeg" });
const video = (id) => ({ id, mime: "video/mp4" });
const content = (id, more) => ({ id, type: "content", name: "Region " + id, visible: true, x: 0, y: 0, width: 50, height: 50, ...more });

function snapshot(document, { revision = "r1", playlists = [], assets = [], output = {} } = {}) {
  return {
    deviceId: "d1",
    revision,
    output: { id: "o1", timezone: "", slots: [], defaultPlaylistId: "", volume: 50, layout: { id: "l1", revision: 1, document }, ...output },
    playlists,
    assets,
  };
}

const doc = (more) => ({ version: 1, width: 1920, height: 1080, background: { colour: "#102030" }, nodes: [], ...more });

test("a poll with the same revision and output does not redraw; a new revision does", async () => {
  const page = await openPage({ state: snapshot(doc({ nodes: [content("a", { source: "image", sourceId: "i" })] }), { assets: [image("i")] }) });
  const first = mediaOf(page, "a");
  assert.ok(first, "the first poll draws at once");
  assert.equal(health(page).sequence, 1);

  await page.clock.advance(6000);
  assert.ok(page.requests.filter((r) => r.url === "state").length >= 4, "polled every 2 seconds");
  assert.equal(health(page).sequence, 1);
  assert.equal(mediaOf(page, "a"), first, "the same element stays");

  page.state = { ...page.state, output: { ...page.state.output, id: "o2" } };
  await page.clock.advance(2000);
  assert.equal(health(page).sequence, 2, "another output id redraws");
  page.state = { ...page.state, revision: "r2" };
  await page.clock.advance(2000);
  assert.equal(health(page).sequence, 3, "another revision redraws");
  assert.notEqual(mediaOf(page, "a"), first);

  const posts = page.requests.filter((r) => r.url === "health" && r.method === "POST");
  assert.ok(posts.length >= 5, "health is posted every 2 seconds");
});

test("pages change over time and the stage takes each page's background", async () => {
  const d = doc({
    pageSeconds: 10,
    nodes: [{ id: "one", type: "notice", visible: true, x: 0, y: 0, width: 10, height: 10 }, { id: "hidden", type: "notice", x: 0, y: 0, width: 10, height: 10 }],
    pages: [{ pageSeconds: 20, background: { colour: "#405060" }, nodes: ["two", "three"].map((id) => ({ id, type: "notice", visible: true, x: 0, y: 0, width: 10, height: 10 })) }],
  });
  const page = await openPage({ state: snapshot(d) });
  const shown = () => [...page.document.querySelectorAll("#stage [data-id]")].map((e) => e.dataset.id).join();
  const stage = page.document.getElementById("stage");

  assert.equal(shown(), "one");
  assert.equal(stage.style.backgroundColor, "rgb(16, 32, 48)");
  await page.clock.advance(9800);
  assert.equal(shown(), "one");
  await page.clock.advance(200);
  assert.equal(shown(), "three,two", "drawn in reverse, so the first node is on top");
  assert.equal(stage.style.backgroundColor, "rgb(64, 80, 96)");
  await page.clock.advance(19800);
  assert.equal(shown(), "three,two");
  await page.clock.advance(200);
  assert.equal(shown(), "one", "the run starts again at 30 s");
  assert.equal(health(page).sequence, 3);
});

test("pages keep their time when the wall clock steps back or forward", async () => {
  const notice = (id) => ({ id, type: "notice", visible: true, x: 0, y: 0, width: 10, height: 10 });
  const cases = [
    // name, step of the wall clock 5 s into the run, pageLoop
    ["an hour back", -3600000, true],
    ["an hour forward", 3600000, true],
    ["a day forward without a loop", 86400000, false],
  ];
  for (const [name, step, pageLoop] of cases) {
    const d = doc({ pageSeconds: 10, pageLoop, nodes: [notice("one")], pages: [{ nodes: [notice("two")] }, { nodes: [notice("three")] }] });
    d.pages.forEach((p) => (p.pageSeconds = 10));
    const page = await openPage({ state: snapshot(d) });
    const shown = () => [...page.document.querySelectorAll("#stage [data-id]")].map((e) => e.dataset.id).join();
    await page.clock.advance(5000);
    page.clock.stepWall(step);
    await page.clock.advance(4800);
    assert.equal(shown(), "one", name);
    await page.clock.advance(200);
    assert.equal(shown(), "two", name);
    await page.clock.advance(10000);
    assert.equal(shown(), "three", name);
  }
});

test("item times and stall checks keep their time when the wall clock steps back", async () => {
  const d = doc({
    nodes: [
      content("pics", { source: "playlist", sourceId: "p", showProgress: true, progressOptions: { label: true } }),
      content("clip", { y: 50, source: "video", sourceId: "v" }),
    ],
  });
  const state = snapshot(d, { assets: [image("i1"), image("i2"), video("v")], playlists: [{ id: "p", items: [{ mediaId: "i1", duration: 95 }, { mediaId: "i2", duration: 5 }] }] });
  const page = await openPage({ state });
  fire(page, mediaOf(page, "pics"), "load");
  fire(page, mediaOf(page, "clip"), "playing");
  await page.clock.advance(1000);
  page.clock.stepWall(-3600000);
  await page.clock.advance(10000);
  const label = page.document.querySelector('[data-id="pics"] .vk-progress-label').textContent;
  assert.equal(label, "0:11 / 1:35", "the image counts the time it has been up");
  // The video never moved: checked every 3 s, it has failed by 21 s.
  await page.clock.advance(10000);
  assert.equal(regionText(page, "clip"), "Content unavailable");
});

test("at start-up the page drops stored widget data that its layout does not use", async () => {
  const weather = { id: "wx", type: "weather", visible: true, x: 0, y: 0, width: 20, height: 20, maxAge: 3600 };
  const state = snapshot(doc({ nodes: [weather] }));
  const used = 'velkor:d1:l1:wx:[null,null,null,null,null,null]';
  const stale = 'velkor:d1:l0:wx:[null,null,null,null,null,null]';
  const value = JSON.stringify({ fetchedAt: Date.UTC(2026, 11, 15, 11, 50), temperature: 8 });
  const page = await openPage({ state, storage: { [used]: value, [stale]: value, other: "kept" } });
  assert.deepEqual(Object.keys(page.storage()).sort(), ["other", used]);
  assert.equal(page.document.querySelector(".vk-weather-temperature").textContent, "8°", "the entry in use is still read");
});

test("the stage is sized for the window and rotation, and again on resize", async () => {
  const state = snapshot(doc(), { output: { rotation: 90, fit: "contain" } });
  const page = await openPage({ state, width: 1080, height: 1920 });
  const { viewport, stage } = { viewport: page.document.getElementById("viewport"), stage: page.document.getElementById("stage") };
  assert.deepEqual([viewport.style.width, viewport.style.height], ["1080px", "1920px"]);
  assert.deepEqual([stage.style.width, stage.style.height, stage.style.transform], ["1920px", "1080px", "rotate(90deg)"]);

  page.window.innerWidth = 540;
  page.window.innerHeight = 960;
  page.window.dispatchEvent(new page.window.Event("resize"));
  assert.deepEqual([viewport.style.width, viewport.style.height], ["540px", "960px"]);
  assert.deepEqual([stage.style.width, stage.style.height], ["960px", "540px"]);
});

test("a playlist of two images with durations 5 and 0 shows them for 5 and 10 seconds", async () => {
  const items = [{ mediaId: "i1", duration: 5 }, { mediaId: "i2", duration: 0 }];
  const state = snapshot(doc({ nodes: [content("a", { source: "playlist", sourceId: "p" })] }), {
    playlists: [{ id: "p", items }],
    assets: [image("i1"), image("i2")],
  });
  const page = await openPage({ state });
  const src = () => mediaOf(page, "a").getAttribute("src");
  const load = () => fire(page, mediaOf(page, "a"), "load");

  assert.equal(health(page).ready, false, "not ready before the image loads");
  assert.equal(src(), "media/i1");
  load();
  assert.equal(health(page).ready, true);
  await page.clock.advance(4999);
  assert.equal(src(), "media/i1");
  await page.clock.advance(1);
  assert.equal(src(), "media/i2");
  load();
  await page.clock.advance(9999);
  assert.equal(src(), "media/i2");
  await page.clock.advance(1);
  assert.equal(src(), "media/i1", "past the last item the list starts again");
});

test("missing media and empty lists are reported per region, and the list keeps the latest 40", async () => {
  // 40 regions and the page background: 41 regions, all with media the snapshot lacks.
  const nodes = [];
  for (let i = 0; i < 40; i++) nodes.push(content("n" + i, { source: "image", sourceId: "gone" + i }));
  const page = await openPage({ state: snapshot(doc({ nodes, background: { videoId: "nope" } })) });
  const errors = health(page).errors;
  assert.equal(errors.length, 40);
  assert.ok(errors.every((e) => /: Media unavailable$/.test(e)));
  assert.equal(new Set(errors.map((e) => e.split(": ")[0])).size, 40, "one entry per region");
  assert.equal(errors.includes(":background: Media unavailable"), false, "the first region to report dropped out");
  assert.equal(health(page).ready, true, "missing media does not hold up readiness");

  const empty = await openPage({ state: snapshot(doc({ nodes: [content("e", { source: "playlist", sourceId: "p" })] }), { playlists: [{ id: "p", items: [] }] }) });
  assert.equal(regionText(empty, "e"), "No content assigned");
  assert.deepEqual(health(empty).errors, ["e: No content assigned"]);
  assert.equal(health(empty).ready, true);
});

test("a stalled video is replaced and the next item tried after 2 seconds, then every 30", async () => {
  const state = snapshot(doc({ nodes: [content("v", { source: "video", sourceId: "clip" })] }), { assets: [video("clip")] });
  const page = await openPage({ state });
  const first = mediaOf(page, "v");
  assert.equal(first.muted, false);
  assert.equal(first.volume, 0.5);
  fire(page, first, "playing");
  assert.equal(health(page).ready, true);

  // Checked every 3 seconds: last moved at 3 s, still under 20 s at 21 s, failed at 24 s.
  first.currentTime = 1;
  await page.clock.advance(3000);
  await page.clock.advance(18000);
  assert.equal(mediaOf(page, "v"), first);
  await page.clock.advance(3000);
  assert.equal(regionText(page, "v"), "Content unavailable");
  assert.deepEqual(health(page).errors, ["v: Region v: media unavailable"]);

  // The only item failed: the retry waits 30 seconds.
  await page.clock.advance(29999);
  assert.equal(mediaOf(page, "v"), null);
  await page.clock.advance(1);
  const second = mediaOf(page, "v");
  assert.ok(second, "tried again");
  fire(page, second, "playing");
  assert.deepEqual(health(page).errors, [], "playing clears the region's problems");
});

test("a failed item of two moves on after 2 seconds", async () => {
  const items = [{ mediaId: "v1", duration: 10 }, { mediaId: "i1", duration: 10 }];
  const state = snapshot(doc({ nodes: [content("a", { source: "playlist", sourceId: "p" })] }), { playlists: [{ id: "p", items }], assets: [video("v1"), image("i1")] });
  const page = await openPage({ state });
  fire(page, mediaOf(page, "a"), "error");
  assert.equal(regionText(page, "a"), "Content unavailable");
  await page.clock.advance(1999);
  assert.equal(mediaOf(page, "a"), null);
  await page.clock.advance(1);
  assert.equal(mediaOf(page, "a").getAttribute("src"), "media/i1");
});

test("a single video loops only with source video and loop set; otherwise the end stays or moves on", async () => {
  const cases = [
    // source, loop, loops, stays on its last frame after an end (a looping video has none; if
    // one came anyway, the item would simply start again)
    ["video", true, true, false],
    ["video", false, false, true],
    ["playlist", true, false, false],
  ];
  for (const [source, loop, loops, stays] of cases) {
    const node = content("v", { source, sourceId: source === "video" ? "clip" : "p", loop, muted: true });
    const state = snapshot(doc({ nodes: [node] }), { assets: [video("clip")], playlists: [{ id: "p", items: [{ mediaId: "clip", duration: 10 }] }] });
    const page = await openPage({ state });
    const v = mediaOf(page, "v");
    const name = `${source}, loop ${loop}`;
    assert.equal(v.loop, loops, name);
    assert.equal(v.muted, true, name);
    fire(page, v, "playing");
    v.currentTime = 12;
    v.ended = true;
    fire(page, v, "ended");
    assert.equal(mediaOf(page, "v") === v, stays, name);
    if (stays) {
      await page.clock.advance(60000);
      assert.equal(mediaOf(page, "v"), v, name);
      assert.deepEqual(health(page).errors, [], `${name}: an ended video is no stall`);
    }
  }
});

test("a refused start of playback is a failure", async () => {
  const state = snapshot(doc({ nodes: [content("v", { source: "video", sourceId: "clip" })] }), { assets: [video("clip")] });
  const page = await openPage({ state: null });
  page.window.HTMLMediaElement.prototype.play = () => Promise.reject(new Error("NotAllowedError"));
  page.window.velkorRender(state);
  await page.clock.advance(0);
  assert.equal(regionText(page, "v"), "Content unavailable");
  assert.equal(health(page).ready, true);
});

test("source screen follows the schedule as it changes", async () => {
  // 21:59 on Tuesday in New York; the evening slot ends at 22:00.
  const start = Date.UTC(2026, 11, 16, 2, 59);
  const output = {
    timezone: "America/New_York",
    defaultPlaylistId: "day",
    slots: [{ weekday: 2, start_minute: 21 * 60, end_minute: 22 * 60, playlist_id: "evening" }],
  };
  const state = snapshot(doc({ nodes: [content("s", { source: "screen" })] }), {
    output,
    playlists: [{ id: "day", items: [{ mediaId: "d", duration: 10 }] }, { id: "evening", items: [{ mediaId: "e", duration: 10 }] }],
    assets: [image("d"), image("e")],
  });
  const page = await openPage({ state, start });
  assert.equal(mediaOf(page, "s").getAttribute("src"), "media/e");
  await page.clock.advance(60000);
  assert.equal(mediaOf(page, "s").getAttribute("src"), "media/d");
});

test("timers of an older render do nothing after a new one", async () => {
  const items = [{ mediaId: "i1", duration: 5 }, { mediaId: "i2", duration: 5 }];
  const state = snapshot(doc({ nodes: [content("a", { source: "playlist", sourceId: "p" })] }), { playlists: [{ id: "p", items }], assets: [image("i1"), image("i2")] });
  const page = await openPage({ state });
  fire(page, mediaOf(page, "a"), "load");
  const other = snapshot(doc({ nodes: [content("b", { source: "image", sourceId: "i2" })] }), { revision: "r2", assets: [image("i2")] });
  page.state = other;
  await page.clock.advance(2000);
  assert.equal(mediaOf(page, "b").getAttribute("src"), "media/i2");
  const before = page.document.getElementById("stage").innerHTML;
  await page.clock.advance(5000);
  assert.equal(page.document.getElementById("stage").innerHTML, before);
});

test("backgrounds: stage image, page video and a node's background video hold up readiness", async () => {
  const d = doc({
    background: { colour: "#000000", imageId: "bg", fit: "contain", videoId: "loop" },
    nodes: [{ id: "w", type: "notice", name: "Welcome", visible: true, x: 0, y: 0, width: 50, height: 50, backgroundVideoId: "loop" }],
  });
  const page = await openPage({ state: snapshot(d, { assets: [image("bg"), video("loop")] }) });
  const stage = page.document.getElementById("stage");
  assert.equal(stage.style.backgroundImage, 'url("media/bg")');
  assert.equal(stage.style.backgroundSize, "contain");
  assert.equal(stage.style.backgroundRepeat, "no-repeat");

  const videos = [...stage.querySelectorAll("video")];
  assert.equal(videos.length, 2);
  // The page's background first (its fit is the background's), then the node's (cover).
  assert.deepEqual(videos.map((v) => [v.muted, v.loop, v.style.objectFit]), [[true, true, "contain"], [true, true, "cover"]]);
  assert.equal(health(page).ready, false);
  fire(page, videos[0], "playing");
  assert.equal(health(page).ready, false, "one background still pending");
  fire(page, videos[1], "playing");
  assert.equal(health(page).ready, true);

  fire(page, videos[1], "error");
  assert.deepEqual(health(page).errors, ["w:background: Welcome background: media unavailable"]);
});

test("the page background picture keeps its fit as a size the browser accepts", async () => {
  const cases = [
    ["fill", "100% 100%"],
    ["none", "auto"],
    ["scale-down", "contain"],
    ["contain", "contain"],
    [undefined, "cover"],
  ];
  for (const [fit, want] of cases) {
    const page = await openPage({ state: snapshot(doc({ background: { imageId: "bg", fit } }), { assets: [image("bg")] }) });
    assert.equal(page.document.getElementById("stage").style.backgroundSize, want, String(fit));
  }
});

test("online sources: mounted with the region's options, or reported when unavailable", async () => {
  const online = { id: "web", mime: "application/vnd.velkor.online+json" };
  const items = [{ mediaId: "web", duration: 0 }, { mediaId: "i1", duration: 10 }];
  const state = snapshot(doc({ nodes: [content("o", { source: "playlist", sourceId: "p", fit: "cover" })] }), {
    output: { volume: 0 },
    playlists: [{ id: "p", items }],
    assets: [online, image("i1")],
  });
  const descriptor = { kind: "webpage", url: "https://example.invalid/" };
  const serve = (status) => (url) => (url === "media/web" ? { status, body: descriptor } : null);

  // Mounted: options from the region, readiness flows back, the item lasts 30 s when 0.
  const mounts = [];
  const page = await openPage({ state: null, server: serve(200) });
  page.window.velkorOnline = {
    mount(box, got, options) {
      mounts.push({ box, got, options });
      return () => (mounts[mounts.length - 1].disposed = true);
    },
  };
  page.window.velkorRender(state);
  await page.clock.advance(0);
  assert.equal(mounts.length, 1);
  const { got, options } = mounts[0];
  assert.deepEqual(JSON.parse(JSON.stringify(got)), descriptor);
  assert.deepEqual([options.name, options.fit, options.muted, options.loop], ["Region o", "cover", true, false]);
  assert.equal(options.mediaURL("a b"), "media/a%20b");
  assert.equal(health(page).ready, false);
  options.onReady();
  assert.equal(health(page).ready, true);
  options.onError("Connection unavailable");
  assert.deepEqual(health(page).errors, ["o: Connection unavailable"]);
  options.onRecovered();
  assert.deepEqual(health(page).errors, []);
  await page.clock.advance(29999);
  assert.equal(mediaOf(page, "o"), null);
  await page.clock.advance(1);
  assert.equal(mounts[0].disposed, true, "the next item disposes the source");
  assert.equal(mediaOf(page, "o").getAttribute("src"), "media/i1");

  // The output's volume reaches the source; a skip in a playlist moves on after 100 ms.
  page.window.velkorRender({ ...state, output: { ...state.output, volume: 35 } });
  await page.clock.advance(0);
  assert.deepEqual([mounts[1].options.muted, mounts[1].options.volume], [false, 0.35]);
  mounts[1].options.onSkip();
  await page.clock.advance(100);
  assert.equal(mediaOf(page, "o").getAttribute("src"), "media/i1");

  // The descriptor cannot be fetched: reported, ready, next item after 30 s.
  const failing = await openPage({ state: null, server: serve(404) });
  failing.window.velkorOnline = { mount: () => assert.fail("nothing to mount") };
  failing.window.velkorRender(state);
  await failing.clock.advance(0);
  assert.deepEqual(health(failing).errors, ["o: Online content settings unavailable"]);
  assert.equal(health(failing).ready, true);
  await failing.clock.advance(29999);
  assert.equal(mediaOf(failing, "o"), null);
  await failing.clock.advance(1);
  assert.equal(mediaOf(failing, "o").getAttribute("src"), "media/i1");
});

test("regions take their box styling at the stage's size, and a media region's progress follows its item", async () => {
  const d = doc({
    nodes: [
      { id: "note", type: "notice", text: "Hi", visible: true, x: 0, y: 0, width: 20, height: 20, background: "#ff0000", cornerRadius: 19.2 },
      content("pics", { x: 50, source: "playlist", sourceId: "p", showProgress: true, progressOptions: { label: true, style: "bar" } }),
      content("clip", { y: 50, source: "video", sourceId: "v", showProgress: true, progressOptions: { label: true } }),
    ],
  });
  const state = snapshot(d, { assets: [image("i1"), image("i2"), video("v")], playlists: [{ id: "p", items: [{ mediaId: "i1", duration: 95 }, { mediaId: "i2", duration: 5 }] }] });
  // A 960-pixel-wide window: the stage is half the document's width.
  const page = await openPage({ state, width: 960, height: 540 });
  const note = page.document.querySelector('[data-id="note"]');
  assert.equal(note.style.getPropertyValue("background-color"), "rgb(255, 0, 0)");
  assert.equal(note.style.getPropertyValue("border-radius"), "9.6px", "19.2 design pixels on a half-size stage");

  const label = (id) => page.document.querySelector('[data-id="' + id + '"] .vk-progress-label').textContent;
  fire(page, mediaOf(page, "pics"), "load");
  await page.clock.advance(61000);
  assert.equal(label("pics"), "1:01 / 1:35", "an image counts the time since it came up against its duration");

  const clip = mediaOf(page, "clip");
  Object.defineProperty(clip, "duration", { value: 40, configurable: true });
  clip.currentTime = 12.4;
  await page.clock.advance(500);
  assert.equal(label("clip"), "0:12 / 0:40", "a video reports its own position");
});
