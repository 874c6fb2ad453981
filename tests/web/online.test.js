// The online sources module: descriptor and address rules, and mounted sources in jsdom with a
// fake clock, a stubbed network probe, a stubbed hls.js and YouTube API.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { JSDOM } = require("jsdom");
const { FakeClock } = require("./harness.js");

const file = path.join(__dirname, "..", "..", "player", "web", "online.js");
const online = require(file);
const moduleText = fs.readFileSync(file, "utf8");

// ---- Validation -------------------------------------------------------------------------------

test("address rules", () => {
  const long = "https://example.com/" + "a".repeat(2048 - 20);
  const cases = [
    ["https://example.com/page", "https://example.com/page"],
    ["https://Example.COM:443/a?b=1#c", "https://example.com/a?b=1#c"],
    ["https://sub-1.example.co.uk/", "https://sub-1.example.co.uk/"],
    [long, long],
    [long + "a", null],
    ["http://example.com/", null],
    ["https://example.com:8443/", null],
    ["https://user@example.com/", null],
    ["https://user:pw@example.com/", null],
    ["https://printer.local/", null],
    ["https://localhost/", null],
    ["https://app.localhost/", null],
    ["https://build.test/", null],
    ["https://wiki.internal/", null],
    ["https://nas.lan/", null],
    ["https://router.home/", null],
    ["https://x.invalid/", null],
    ["https://hidden.onion/", null],
    ["https://192.168.1.10/", null],
    ["https://[2001:db8::1]/", null],
    ["https://intranet/", null],
    ["https://-bad.example.com/", null],
    ["https://example.c0m/", null],
    ["/relative/path", null],
    ["example.com", null],
    ["https://dashboard.velkor.io/", null],
    ["https://eu.DASHBOARD.velkor.io/", null],
    ["https://dev.velkor.io/x", null],
    ["https://io.velkor.player/", null],
    ["https://a.io.velkor.player/", null],
    ["https://velkor.io/", "https://velkor.io/"],
    ["https://dashboard.velkor.io/demos/city-golf", "https://dashboard.velkor.io/demos/city-golf"],
    ["https://dashboard.velkor.io/demos/city-golf?embed=1", "https://dashboard.velkor.io/demos/city-golf?embed=1"],
    ["https://dashboard.velkor.io/demos/city-golf?embed=0", null],
    ["https://dashboard.velkor.io/demos/city-golf#top", null],
    ["https://dashboard.velkor.io/demos/city-golf#", null],
    ["https://dashboard.velkor.io/demos/city-golf/", null],
    ["https://dev.velkor.io/demos/city-golf", null],
    [42, null],
  ];
  for (const [input, expected] of cases) assert.equal(online.publicURL(input), expected, String(input).slice(0, 80));
});

test("YouTube ids and live addresses", () => {
  const id = "dQw4w9WgXcQ";
  const cases = [
    ["https://youtu.be/" + id, id],
    ["https://www.youtube.com/watch?v=" + id + "&t=10", id],
    ["https://youtube.com/watch?v=" + id, id],
    ["https://m.youtube.com/watch?v=" + id, id],
    ["https://www.youtube-nocookie.com/embed/" + id, id],
    ["https://www.youtube.com/live/" + id, id],
    ["https://www.youtube.com/shorts/" + id, id],
    ["https://www.youtube.com/watch?v=dQw4w9WgXc", null],
    ["https://youtu.be/dQw4w9WgXc", null],
    ["https://www.youtube.com/embed/" + id + "/extra", null],
    ["https://www.youtube.com/channel/" + id, null],
    ["https://music.youtube.com/watch?v=" + id, null],
    ["https://youtu.be/watch?v=" + id, null],
    ["http://youtu.be/" + id, null],
  ];
  for (const [url, expected] of cases) assert.equal(online.youtubeId(url), expected, url);

  const yt = (url, more) => online.descriptor({ version: 1, kind: "youtube", url, offlineAction: "skip", ...more });
  assert.equal(yt("https://www.youtube.com/live/" + id).live, true);
  assert.equal(yt("https://www.youtube.com/watch?v=" + id).live, false);
  assert.equal(yt("https://www.youtube.com/watch?v=" + id, { live: true }).live, true);
  assert.equal(yt("https://www.youtube.com/watch?v=dQw4w9WgXc"), null, "a 10-character id");
  assert.equal(yt("https://example.com/watch?v=" + id), null, "not a YouTube address");
});

test("descriptor rules", () => {
  const base = { version: 1, kind: "webpage", url: "https://example.com/board", offlineAction: "skip" };
  const valid = [
    [{}, (d) => assert.deepEqual(d.webpage, { ...online.pageDefaults })],
    [{ url: "https://EXAMPLE.com:443/board" }, (d) => assert.equal(d.url, "https://example.com/board")],
    [{ offlineAction: "fallback", fallbackMediaId: "pic_1-A" }, (d) => assert.equal(d.fallbackMediaId, "pic_1-A")],
    [{ webpage: { actions: true } }, (d) => assert.equal(d.requireReady, true, "implied by actions")],
    [{ requireReady: true }, (d) => assert.equal(d.requireReady, true)],
    [{}, (d) => assert.equal(d.requireReady, false)],
    [{ kind: "stream", url: "https://cdn.example.com/live.m3u8", streamFormat: "dash", live: true }, (d) => assert.deepEqual([d.streamFormat, d.live, d.webpage], ["auto", true, null])],
    [{ kind: "stream", url: "https://cdn.example.com/v", streamFormat: "hls" }, (d) => assert.equal(d.streamFormat, "hls")],
  ];
  for (const [more, check] of valid) {
    const d = online.descriptor({ ...base, ...more });
    assert.ok(d, JSON.stringify(more));
    check(d);
  }
  const invalid = [
    { version: 2 },
    { version: "1" },
    { kind: "social" },
    { url: "http://example.com/" },
    { url: undefined },
    { offlineAction: "hide" },
    { offlineAction: undefined },
    { offlineAction: "fallback" },
    { offlineAction: "fallback", fallbackMediaId: "" },
    { offlineAction: "fallback", fallbackMediaId: "a/b" },
    { offlineAction: "fallback", fallbackMediaId: "x".repeat(129) },
    { kind: "stream", url: "https://cdn.example.com/v", webpage: {} },
    { kind: "youtube", url: "https://youtu.be/dQw4w9WgXcQ", webpage: { zoom: 100 } },
    { webpage: { zoom: 20 } },
    { webpage: { refreshSeconds: 10 } },
    { webpage: { colour: "red" } },
    { webpage: null },
    { live: "yes" },
    { requireReady: 1 },
  ];
  for (const more of invalid) assert.equal(online.descriptor({ ...base, ...more }), null, JSON.stringify(more));
  assert.equal(online.descriptor(null), null);
  assert.equal(online.descriptor([base]), null);
  assert.equal(online.MIME, "application/vnd.velkor.online+json");
});

test("webpage settings: each boundary, integers only, known keys only", () => {
  const cases = [
    ["refreshSeconds", [0, 30, 86400], [10, 29, 86401, -1]],
    ["loadTimeoutSeconds", [5, 120], [4, 121, 0]],
    ["viewportWidth", [0, 320, 7680], [319, 7681, 1]],
    ["viewportHeight", [0, 320, 7680], [319, 7681]],
    ["zoom", [25, 200], [24, 201, 20]],
    ["offsetX", [0, 7680], [-1, 7681]],
    ["offsetY", [0, 7680], [-1, 7681]],
    ["actionDelaySeconds", [0, 60], [-1, 61]],
    ["scrollX", [0, 100000], [-1, 100001]],
    ["scrollY", [0, 100000], [100001]],
    ["autoScrollSpeed", [0, 10, 200], [9, 201]],
    ["zoom", [], [100.5, "100", null, true]],
    ["actions", [true, false], [1, "true"]],
    ["key", ["", "Enter", "Escape", "ArrowDown", "ArrowUp", "ArrowLeft", "ArrowRight", "PageDown", "PageUp", "Home", "End", "f"], ["F", "Space", 13]],
  ];
  for (const [key, good, bad] of cases) {
    for (const value of good) assert.equal(online.webpageSettings({ [key]: value })[key], value, key + " " + value);
    for (const value of bad) assert.equal(online.webpageSettings({ [key]: value }), null, key + " " + JSON.stringify(value));
  }
  assert.equal(online.webpageSettings({ zoom: 50, unknown: 1 }), null);
  assert.deepEqual(online.webpageSettings({ zoom: 50 }), { ...online.pageDefaults, zoom: 50 });
  assert.deepEqual(online.pageDefaults, {
    refreshSeconds: 0,
    loadTimeoutSeconds: 20,
    viewportWidth: 0,
    viewportHeight: 0,
    zoom: 100,
    offsetX: 0,
    offsetY: 0,
    actions: false,
    actionDelaySeconds: 2,
    scrollX: 0,
    scrollY: 0,
    autoScrollSpeed: 0,
    key: "",
  });
});

// ---- Mounted sources --------------------------------------------------------------------------

const PAGE_ORIGIN = "http://127.0.0.1:8123";

// A page with the module loaded, a fake clock, and a probe answered by reachable(url).
function openModule({ reachable = () => true } = {}) {
  const dom = new JSDOM("<!doctype html><html><head></head><body></body></html>", {
    runScripts: "outside-only",
    pretendToBeVisual: true,
    url: PAGE_ORIGIN + "/layout/",
  });
  const { window } = dom;
  const clock = new FakeClock(Date.UTC(2026, 0, 5, 9, 0));
  clock.install(window);
  const probes = [];
  window.fetch = (url, init) => {
    probes.push({ url: String(url), init });
    return reachable(String(url)) ? Promise.resolve({ ok: false, status: 0, type: "opaque" }) : Promise.reject(new TypeError("Failed to fetch"));
  };
  const media = window.HTMLMediaElement.prototype;
  media.play = () => Promise.resolve();
  media.pause = () => {};
  media.load = () => {};
  Object.defineProperty(media, "currentTime", {
    configurable: true,
    get() {
      return this._time || 0;
    },
    set(v) {
      this._time = v;
    },
  });
  window.eval(moduleText);
  return { window, document: window.document, clock, probes, online: window.velkorOnline };
}

// Mounts a source in a fresh region and records every callback as [name, ...arguments].
function mountIn(page, descriptor, more = {}) {
  const container = page.document.createElement("div");
  page.document.body.append(container);
  const calls = [];
  const record = (name) => (...args) => calls.push([name, ...args]);
  const assets = { fb: { id: "fb", mime: "image/png" }, clip: { id: "clip", mime: "video/mp4" } };
  const dispose = page.online.mount(container, descriptor, {
    name: "Board",
    fit: "cover",
    muted: true,
    loop: false,
    mediaURL: (id) => "media/" + id,
    fallbackAsset: (id) => assets[id] || null,
    onProgress: record("progress"),
    onReady: record("ready"),
    onError: record("error"),
    onRecovered: record("recovered"),
    onSkip: record("skip"),
    onEnded: record("ended"),
    ...more,
  });
  const names = () => calls.filter((c) => c[0] !== "progress").map((c) => c.slice(0, 2).join(" ").trim());
  return { container, calls, dispose, names };
}

const webpage = (more) => ({ version: 1, kind: "webpage", url: "https://board.example.com/screen", offlineAction: "skip", ...more });
const stream = (url, more) => ({ version: 1, kind: "stream", url, offlineAction: "skip", ...more });

// A window message as the frame would send it (jsdom frames load nothing, so it is forged).
function message(page, source, origin, data) {
  const event = new page.window.Event("message");
  Object.defineProperties(event, { source: { value: source }, origin: { value: origin }, data: { value: data } });
  page.window.dispatchEvent(event);
}

test("an unreachable page with a fallback shows the picture, reports the problem, and retries after 60 s", async () => {
  let up = false;
  const page = openModule({ reachable: () => up });
  const region = mountIn(page, webpage({ offlineAction: "fallback", fallbackMediaId: "fb" }));
  await page.clock.advance(0);

  assert.deepEqual(page.probes[0].url, "https://board.example.com/screen");
  assert.deepEqual(
    { ...page.probes[0].init, signal: undefined },
    { method: "HEAD", mode: "no-cors", credentials: "omit", cache: "no-store", signal: undefined }
  );
  assert.deepEqual(region.names(), ["error Connection unavailable", "ready"]);
  assert.deepEqual(region.calls[0], ["progress", 0, 0, false, "Loading"]);
  assert.ok(region.calls.some((c) => c[0] === "progress" && c[4] === "Fallback"));
  const img = region.container.querySelector("img");
  assert.equal(img.getAttribute("src"), "media/fb");
  assert.equal(img.style.objectFit, "cover");
  assert.equal(region.container.querySelector("iframe"), null);

  await page.clock.advance(59999);
  assert.equal(page.probes.length, 1, "no probe while failed");
  up = true;
  await page.clock.advance(1);
  assert.ok(page.probes.length > 1, "restarted after 60 s");
  assert.equal(region.container.querySelector("img"), null);
  const frame = region.container.querySelector("iframe");
  assert.ok(frame, "the page is mounted once reachable");
  frame.dispatchEvent(new page.window.Event("load"));
  assert.deepEqual(region.names().slice(2), ["ready", "recovered"]);
  region.dispose();
});

test("without a usable fallback the source is skipped", async () => {
  const cases = [
    ["skip", webpage(), () => {}],
    ["unknown fallback asset", webpage({ offlineAction: "fallback", fallbackMediaId: "missing" }), () => {}],
    ["fallback that cannot load", webpage({ offlineAction: "fallback", fallbackMediaId: "fb" }), (r, page) => r.container.querySelector("img").dispatchEvent(new page.window.Event("error"))],
  ];
  for (const [label, descriptor, act] of cases) {
    const page = openModule({ reachable: () => false });
    const region = mountIn(page, descriptor);
    await page.clock.advance(0);
    act(region, page);
    assert.deepEqual(region.names(), ["error Connection unavailable", "ready", "skip"], label);
    region.dispose();
  }
  const page = openModule();
  const region = mountIn(page, { version: 2 });
  await page.clock.advance(0);
  assert.deepEqual(region.names(), ["error Invalid online content settings", "ready", "skip"]);
  assert.equal(page.probes.length, 0, "an invalid descriptor is never probed");
});

test("offline fails at once, online restarts, and the periodic probe notices a lost connection", async () => {
  let up = true;
  const page = openModule({ reachable: () => up });
  const region = mountIn(page, webpage());
  await page.clock.advance(0);
  region.container.querySelector("iframe").dispatchEvent(new page.window.Event("load"));
  assert.deepEqual(region.names(), ["ready", "recovered"]);

  page.window.dispatchEvent(new page.window.Event("offline"));
  assert.deepEqual(region.names().slice(2), ["error Connection unavailable", "ready", "skip"]);
  assert.equal(region.container.querySelector("iframe"), null);
  page.window.dispatchEvent(new page.window.Event("offline"));
  assert.equal(region.names().length, 5, "fails once per start");

  page.window.dispatchEvent(new page.window.Event("online"));
  await page.clock.advance(0);
  region.container.querySelector("iframe").dispatchEvent(new page.window.Event("load"));
  assert.deepEqual(region.names().slice(5), ["ready", "recovered"]);

  const before = page.probes.length;
  up = false;
  await page.clock.advance(30000);
  assert.equal(page.probes.length, before + 1);
  assert.deepEqual(region.names().slice(7), ["error Connection unavailable", "ready", "skip"]);
  region.dispose();
});

test("the load timer, the frame's geometry, refresh and refreshWebpages", async () => {
  const page = openModule();
  const region = mountIn(page, webpage({ requireReady: true, webpage: { loadTimeoutSeconds: 5, zoom: 50, offsetX: 100, offsetY: 40, viewportHeight: 1200 } }));
  Object.defineProperty(region.container, "clientWidth", { value: 800 });
  Object.defineProperty(region.container, "clientHeight", { value: 450 });
  await page.clock.advance(0);
  const frame = region.container.querySelector("iframe");
  assert.equal(frame.getAttribute("sandbox"), "allow-scripts allow-same-origin");
  assert.equal(frame.getAttribute("referrerpolicy"), "strict-origin-when-cross-origin");
  assert.equal(frame.title, "Board");
  assert.equal(frame.parentElement.style.overflow, "hidden", "clipped by its holder");
  page.window.dispatchEvent(new page.window.Event("resize"));
  assert.deepEqual(
    [frame.style.width, frame.style.height, frame.style.transform],
    ["1600px", "1200px", "translate(-50px, -20px) scale(0.5)"]
  );

  frame.dispatchEvent(new page.window.Event("load"));
  await page.clock.advance(4999);
  assert.deepEqual(region.names(), [], "requireReady waits for the page's ready message");
  await page.clock.advance(1);
  assert.deepEqual(region.names(), ["error Online content did not become ready", "ready", "skip"]);
  region.dispose();

  const refreshing = mountIn(page, webpage({ webpage: { refreshSeconds: 30 } }));
  const other = mountIn(page, stream("https://cdn.example.com/a.mp4"));
  await page.clock.advance(0);
  const first = refreshing.container.querySelector("iframe");
  first.dispatchEvent(new page.window.Event("load"));
  assert.deepEqual(refreshing.names(), ["ready", "recovered"]);
  assert.ok(refreshing.calls.some((c) => c.join() === "progress,0,0,false,"), "a ready page reports elapsed 0");
  await page.clock.advance(30000);
  const second = refreshing.container.querySelector("iframe");
  assert.ok(second && second !== first, "reloaded after refreshSeconds");

  const video = other.container.querySelector("video");
  page.online.refreshWebpages();
  await page.clock.advance(0);
  assert.notEqual(refreshing.container.querySelector("iframe"), second, "refreshWebpages restarts pages");
  assert.equal(other.container.querySelector("video"), video, "and leaves streams alone");
});

test("the actions protocol", async () => {
  const origin = "https://board.example.com";
  const settings = { actions: true, actionDelaySeconds: 1, scrollY: 300, key: "End" };
  // A mounted page whose frame window is a recorder of posted messages.
  async function setup() {
    const page = openModule();
    const region = mountIn(page, webpage({ webpage: settings }));
    await page.clock.advance(0);
    const posted = [];
    const frameWindow = { postMessage: (data, target) => posted.push({ data, target }) };
    Object.defineProperty(region.container.querySelector("iframe"), "contentWindow", { value: frameWindow });
    const send = (data, from = origin, source = frameWindow) => message(page, source, from, data);
    return { page, region, posted, send };
  }

  {
    const { page, region, posted, send } = await setup();
    send({ type: "velkor:ready", controlsVersion: 1 }, "https://evil.example.com");
    send({ type: "velkor:ready", controlsVersion: 1 }, origin, {});
    await page.clock.advance(5000);
    assert.equal(posted.length, 0, "messages from another origin or window are ignored");
    send({ type: "velkor:ready", controlsVersion: 1 });
    send({ type: "velkor:ready", controlsVersion: 2 }); // only the first ready message counts
    await page.clock.advance(999);
    assert.equal(posted.length, 0, "sent after actionDelaySeconds");
    await page.clock.advance(1);
    assert.equal(posted.length, 1);
    const { data, target } = posted[0];
    assert.equal(target, origin);
    assert.match(data.id, /^[0-9a-f]{32}$/);
    assert.deepEqual({ ...data, id: "" }, { type: "velkor:control", version: 1, id: "", scrollX: 0, scrollY: 300, autoScrollSpeed: 0, key: "End" });
    send({ type: "velkor:control-result", id: "other", ok: true });
    send({ type: "velkor:control-result", id: data.id, ok: true }, "https://evil.example.com");
    assert.deepEqual(region.names(), []);
    send({ type: "velkor:control-result", id: data.id, ok: true });
    assert.deepEqual(region.names(), ["ready", "recovered"]);
    await page.clock.advance(30000);
    assert.deepEqual(region.names(), ["ready", "recovered"], "no timer left to fail it");
  }
  const failing = [
    ["controls version 2", async (send) => send({ type: "velkor:ready", controlsVersion: 2 }), "This webpage has not enabled velkor controls"],
    ["no result", async (send, page) => {
      send({ type: "velkor:ready", controlsVersion: 1 });
      await page.clock.advance(1000 + 4999);
    }, "Webpage controls were not acknowledged"],
    ["rejected", async (send, page, posted) => {
      send({ type: "velkor:ready", controlsVersion: 1 });
      await page.clock.advance(1000);
      send({ type: "velkor:control-result", id: posted[0].data.id, ok: false });
    }, "Webpage rejected its configured controls"],
  ];
  for (const [label, act, expected] of failing) {
    const { page, region, posted, send } = await setup();
    await act(send, page, posted);
    if (label === "no result") {
      assert.deepEqual(region.names(), [], "not yet at 4999 ms");
      await page.clock.advance(1);
    }
    assert.deepEqual(region.names(), ["error " + expected, "ready", "skip"], label);
    region.dispose();
  }
});

// A stand-in for hls.js that records what the module asks of it.
function fakeHls(page, supported = true) {
  const made = [];
  page.window.Hls = class {
    static isSupported() {
      return supported;
    }
    constructor(config) {
      this.config = config;
      this.handlers = {};
      this.destroyed = false;
      made.push(this);
    }
    on(event, fn) {
      this.handlers[event] = fn;
    }
    loadSource(url) {
      this.source = url;
    }
    attachMedia(media) {
      this.media = media;
    }
    destroy() {
      this.destroyed = true;
    }
    emit(event, data) {
      this.handlers[event](event, data);
    }
  };
  page.window.Hls.Events = { ERROR: "hlsError" };
  return made;
}

test("an .m3u8 address with a query plays through hls.js; only fatal errors fail it", async () => {
  const page = openModule();
  const made = fakeHls(page);
  const url = "https://cdn.example.com/live/index.m3u8?token=abc";
  const region = mountIn(page, stream(url), { muted: false, volume: 0.35, loop: true });
  await page.clock.advance(0);
  assert.equal(made.length, 1);
  const hls = made[0];
  assert.deepEqual(
    { ...hls.config },
    { enableWorker: false, maxBufferLength: 20, maxMaxBufferLength: 40, backBufferLength: 30, liveDurationInfinity: true }
  );
  const video = region.container.querySelector("video");
  assert.equal(hls.source, url);
  assert.equal(hls.media, video);
  assert.deepEqual([video.muted, video.volume, video.loop, video.autoplay, video.style.objectFit], [false, 0.35, true, true, "cover"]);

  video.dispatchEvent(new page.window.Event("playing"));
  hls.emit("hlsError", { fatal: false, details: "bufferSeekOverHole" });
  assert.deepEqual(region.names(), ["ready", "recovered"]);
  hls.emit("hlsError", { fatal: true, details: "manifestLoadError" });
  assert.deepEqual(region.names().slice(2), ["error Live stream unavailable", "ready", "skip"]);
  assert.equal(hls.destroyed, true);
  assert.equal(region.container.querySelector("video"), null);

  const cases = [
    ["hls format without hls.js or native HLS", stream("https://cdn.example.com/feed", { streamFormat: "hls" }), false, "HLS is unsupported on this player"],
    ["a fragment after .m3u8 still counts", stream("https://cdn.example.com/a.m3u8#t=1"), false, "HLS is unsupported on this player"],
  ];
  for (const [label, descriptor, supported, expected] of cases) {
    const p = openModule();
    fakeHls(p, supported);
    const r = mountIn(p, descriptor);
    await p.clock.advance(0);
    assert.deepEqual(r.names(), ["error " + expected, "ready", "skip"], label);
  }
  const plain = openModule();
  const plainMade = fakeHls(plain);
  const r = mountIn(plain, stream("https://cdn.example.com/clip.m3u8.mp4?f=x.m3u8"));
  await plain.clock.advance(0);
  assert.equal(plainMade.length, 0, "not HLS by its query or a .m3u8 inside the path");
  assert.equal(r.container.querySelector("video").getAttribute("src"), "https://cdn.example.com/clip.m3u8.mp4?f=x.m3u8");
});

test("a stream fails when its position stops moving for 20 s, or when playback is refused", async () => {
  const page = openModule();
  const region = mountIn(page, stream("https://cdn.example.com/a.mp4"));
  await page.clock.advance(0);
  const video = region.container.querySelector("video");
  video.dispatchEvent(new page.window.Event("playing"));
  for (let t = 1; t <= 9; t++) {
    video.currentTime = t;
    await page.clock.advance(1000);
  }
  video.currentTime = 9.005; // a crawl below 0.01 s counts as standing still
  await page.clock.advance(20000);
  assert.deepEqual(region.names(), ["ready", "recovered"], "still inside 20 s of the last movement");
  await page.clock.advance(3000);
  assert.deepEqual(region.names().slice(2), ["error Stream stopped responding", "ready", "skip"]);

  const refused = openModule();
  refused.window.HTMLMediaElement.prototype.play = () => Promise.reject(Object.assign(new Error("no"), { name: "NotAllowedError" }));
  const r = mountIn(refused, stream("https://cdn.example.com/a.mp4"));
  await refused.clock.advance(0);
  assert.deepEqual(r.names(), ["error Stream autoplay failed", "ready", "skip"]);
});

test("a stalled stream is noticed after the wall clock steps back", async () => {
  const page = openModule();
  const region = mountIn(page, stream("https://cdn.example.com/a.mp4"));
  await page.clock.advance(0);
  region.container.querySelector("video").dispatchEvent(new page.window.Event("playing"));
  await page.clock.advance(1000);
  page.clock.stepWall(-3600000);
  await page.clock.advance(20000);
  assert.deepEqual(region.names(), ["ready", "recovered", "error Stream stopped responding", "ready", "skip"]);
});

// A stand-in for the YouTube IFrame Player API.
function fakeYouTube(page) {
  const players = [];
  page.window.YT = {
    PlayerState: { ENDED: 0, PLAYING: 1, PAUSED: 2 },
    Player: class {
      constructor(element, config) {
        this.element = element;
        this.events = config.events;
        this.calls = [];
        this.state = -1;
        players.push(this);
      }
      mute() {
        this.calls.push("mute");
      }
      playVideo() {
        this.calls.push("play");
      }
      seekTo(t) {
        this.calls.push("seek " + t);
      }
      getPlayerState() {
        return this.state;
      }
      getCurrentTime() {
        return 12;
      }
      getDuration() {
        return 0;
      }
      destroy() {
        this.calls.push("destroy");
      }
    },
  };
  return players;
}

test("YouTube: probed at the check address, played muted, looped, reported, and its errors", async () => {
  const page = openModule();
  const players = fakeYouTube(page);
  const region = mountIn(page, { version: 1, kind: "youtube", url: "https://www.youtube.com/live/dQw4w9WgXcQ", offlineAction: "skip" }, { loop: true });
  assert.equal(region.container.dataset.youtube, "1");
  assert.equal(page.online.isYouTubeContent(region.container), true);
  await page.clock.advance(0);
  assert.equal(page.probes[0].url, "https://www.youtube.com/generate_204");
  const player = players[0];
  const frame = player.element;
  assert.equal(frame.tagName, "IFRAME");
  const src = new URL(frame.src);
  assert.equal(src.origin + src.pathname, "https://www.youtube.com/embed/dQw4w9WgXcQ");
  assert.deepEqual(
    ["enablejsapi", "autoplay", "mute", "playsinline", "origin"].map((k) => src.searchParams.get(k)),
    ["1", "1", "1", "1", PAGE_ORIGIN]
  );
  assert.equal(frame.getAttribute("sandbox"), "allow-scripts allow-same-origin allow-presentation");
  assert.equal(frame.getAttribute("allow"), "autoplay; encrypted-media; fullscreen");
  assert.equal(frame.getAttribute("referrerpolicy"), "strict-origin-when-cross-origin");

  player.events.onReady({ target: player });
  assert.deepEqual(player.calls, ["mute", "play"]);
  player.state = 1;
  player.events.onStateChange({ data: 1 });
  assert.deepEqual(region.names(), ["ready", "recovered"]);
  await page.clock.advance(500);
  assert.deepEqual(region.calls.at(-1), ["progress", 12, 0, true, ""], "a playing live source");
  player.state = 2;
  await page.clock.advance(500);
  assert.deepEqual(region.calls.at(-1), ["progress", 12, 0, false, "Paused"]);
  player.events.onStateChange({ data: 0 });
  assert.deepEqual(player.calls.slice(2), ["seek 0", "play"], "looped, not ended");

  player.events.onError({ data: 150 });
  assert.deepEqual(region.names().slice(2), ["error YouTube playback unavailable (150)", "ready", "skip"]);
  assert.equal(player.calls.at(-1), "destroy");
  region.dispose();
  assert.equal(region.container.dataset.youtube, undefined);

  const blocked = mountIn(page, { version: 1, kind: "youtube", url: "https://youtu.be/dQw4w9WgXcQ", offlineAction: "skip" });
  await page.clock.advance(0);
  players.at(-1).events.onAutoplayBlocked();
  assert.deepEqual(blocked.names(), ["error YouTube autoplay was blocked", "ready", "skip"]);
});

test("the YouTube API script loads once; a load error fails the source and a later mount retries", async () => {
  const page = openModule();
  const yt = { version: 1, kind: "youtube", url: "https://youtu.be/dQw4w9WgXcQ", offlineAction: "skip" };
  const scripts = () => [...page.document.querySelectorAll("script")].filter((s) => s.src === "https://www.youtube.com/iframe_api");
  const a = mountIn(page, yt);
  const b = mountIn(page, yt);
  await page.clock.advance(0);
  assert.equal(scripts().length, 1, "one script for both regions");
  scripts()[0].dispatchEvent(new page.window.Event("error"));
  await page.clock.advance(0);
  assert.deepEqual(a.names(), ["error YouTube API unavailable", "ready", "skip"]);
  assert.deepEqual(b.names(), ["error YouTube API unavailable", "ready", "skip"]);
  assert.equal(scripts().length, 0);

  await page.clock.advance(60000);
  assert.equal(scripts().length, 1, "the retry loads the script again");
  const players = fakeYouTube(page);
  page.window.onYouTubeIframeAPIReady();
  await page.clock.advance(0);
  assert.equal(players.length, 2, "both regions get a player once the API is ready");
});

test("disposal stops every timer, listener and element", async () => {
  const page = openModule();
  fakeHls(page);
  const timersBefore = page.clock.timers.size;
  const sources = [
    webpage({ webpage: { actions: true, refreshSeconds: 30 } }),
    stream("https://cdn.example.com/a.m3u8"),
    webpage({ offlineAction: "fallback", fallbackMediaId: "clip" }),
  ];
  const regions = sources.map((d) => mountIn(page, d));
  await page.clock.advance(0);
  page.window.dispatchEvent(new page.window.Event("offline")); // the third now shows its fallback video
  assert.ok(regions[2].container.querySelector("video"));
  const counts = regions.map((r) => r.calls.length);
  for (const r of regions) r.dispose();

  assert.equal(page.clock.timers.size, timersBefore, "no timer left");
  for (const r of regions) assert.equal(r.container.children.length, 0, "no element left");
  const probes = page.probes.length;
  page.window.dispatchEvent(new page.window.Event("online"));
  page.online.refreshWebpages();
  await page.clock.advance(120000);
  assert.deepEqual(regions.map((r) => r.calls.length), counts, "no callback after disposal");
  assert.equal(page.probes.length, probes);
});
