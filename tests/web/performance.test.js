// The page's side of a performance capture in jsdom with a fake clock: the poll, the readout,
// the uploads and their spacing, frame results, and an instrumented page in a frame.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const test = require("node:test");
const assert = require("node:assert/strict");
const { JSDOM } = require("jsdom");
const { FakeClock } = require("./harness.js");

const script = fs.readFileSync(path.join(__dirname, "..", "..", "player", "web", "performance.js"), "utf8");
const START = Date.UTC(2026, 11, 16, 12, 0);

const system = {
  sampledAt: START,
  platform: "linux/amd64",
  playerVersion: "0.7.16",
  logicalCPUs: 4,
  cpuScope: "whole-system",
  cpuPercent: 12.54,
  maxCorePercent: 40,
  memoryAvailableBytes: 2 * 2 ** 30,
  displayQueryMs: 7.25,
  displayQueryMode: "cached-current",
  unsupported: ["gpuAcceleration", "temperature"],
  network: {
    capturedAt: START,
    interfaces: [{ name: "eth0", addresses: ["192.168.1.5/24", "fe80::2/64"] }],
    defaultGateways: [{ interface: "eth0", address: "192.168.1.1" }],
    dnsServers: ["192.168.1.1", "fe80::1%eth0"],
    dnsSource: "/etc/resolv.conf",
    unsupported: [],
  },
};

// A page with the performance module; `report` is what GET "performance" answers.
function openPage({ report = { sessionId: "" }, body = "" } = {}) {
  const dom = new JSDOM(`<!DOCTYPE html><body>${body}</body>`, {
    url: "http://127.0.0.1:8080/0123456789abcdef/",
    runScripts: "outside-only",
    pretendToBeVisual: true,
  });
  const { window } = dom;
  window.HTMLCanvasElement.prototype.getContext = () => null; // no WebGL in jsdom
  const clock = new FakeClock(START);
  clock.install(window);
  window.requestAnimationFrame = (fn) => clock.add(() => fn(window.performance.now()), 16, false);
  window.cancelAnimationFrame = (id) => clock.clear(id);
  const page = { window, document: window.document, clock, report, posts: [] };
  window.fetch = async (url, options = {}) => {
    if (url === "performance" && (options.method || "GET") === "POST") {
      page.posts.push({ at: clock.now, body: JSON.parse(options.body) });
      return { ok: true, status: 204, json: async () => null };
    }
    return { ok: true, status: 200, json: async () => JSON.parse(JSON.stringify(page.report)) };
  };
  window.eval(script);
  return page;
}

const overlay = (page) => page.document.getElementById("velkor-performance");
const lines = (page) => Array.from(overlay(page).lastChild.children, (row) => row.textContent);
const session = (id, more) => ({ sessionId: id, startedAt: START, endsAt: START + 60000, state: "collecting", system, ...more });

test("no capture: nothing is shown or posted", async () => {
  const page = openPage();
  page.window.velkorPerformance.installHost();
  await page.clock.advance(5000);
  assert.equal(overlay(page), null);
  assert.equal(page.posts.length, 0);
});

test("a capture shows the readout and posts at most every 4 s, then once at the end", async () => {
  const page = openPage({ report: session("s1", { localConsole: "Keyboard: press D to open the local console." }) });
  page.window.velkorPerformance.installHost();
  await page.clock.advance(1000);
  assert.ok(overlay(page), "the readout is on screen");
  assert.equal(overlay(page).style.pointerEvents, "none");
  const shown = lines(page);
  assert.equal(shown[0], "Performance · 59s · Player 0.7.16");
  assert.match(shown[1], /^Layout callbacks: \d+\.\d fps · Max gap: \d+\.\d ms$/);
  assert.deepEqual(shown.slice(2), [
    "Content FPS: awaiting an instrumented page",
    "CPU: 12.5% · Busiest core: 40.0% · RAM available: 2.0 GB",
    "Temperature: Unavailable · CPU model unavailable",
    "Renderer: Unavailable",
    "Display check: 7.3 ms · cached-current",
    "Network: eth0 192.168.1.5/24, fe80::2/64",
    "Gateway: 192.168.1.1 (eth0) · DNS: 192.168.1.1, fe80::1%eth0",
    "Callbacks / frame updates; not physical display FPS. Saves automatically.",
    "Keyboard: press D to open the local console.",
  ]);

  await page.clock.advance(9000);
  assert.deepEqual(page.posts.map((p) => p.at), [1000, 5000, 9000]);
  const last = page.posts[page.posts.length - 1].body;
  assert.equal(last.sessionId, "s1");
  assert.equal(last.browser.iframeCount, 0);
  assert.deepEqual(last.browser.frames, []);
  const layout = last.browser.layout;
  assert.equal(layout.timeline.length, 9);
  assert.ok(layout.fps > 50 && layout.fps <= 63, "about one callback per 16 ms: " + layout.fps);
  assert.equal(layout.gapsOver100ms, 0);
  assert.equal(layout.metadata.gpuScope, "WebGL context renderer; page acceleration unconfirmed");

  await page.clock.advance(52000);
  assert.equal(overlay(page), null, "the readout goes at the end");
  const final = page.posts[page.posts.length - 1];
  assert.equal(final.at, 60000);
  assert.ok(final.body.browser.layout.timeline.length <= 61);
  assert.ok(final.body.browser.layout.durationMs >= 59000);
});

test("a stalled page shows its gap; a new session starts afresh", async () => {
  const page = openPage({ report: session("s1") });
  page.window.velkorPerformance.installHost();
  await page.clock.advance(1000);
  // The next animation frame comes 300 ms late: one gap over 100 ms.
  const raf = page.window.requestAnimationFrame;
  page.window.requestAnimationFrame = (fn) => {
    page.window.requestAnimationFrame = raf;
    return page.clock.add(() => fn(page.window.performance.now()), 300, false);
  };
  await page.clock.advance(500);
  page.report = session("s2", { endsAt: START + 90000 });
  await page.clock.advance(4000);
  const s1 = page.posts.filter((p) => p.body.sessionId === "s1");
  assert.ok(s1.length >= 1);
  const layout = s1[s1.length - 1].body.browser.layout;
  assert.ok(layout.maxGapMs >= 300, "the stall is the longest gap");
  assert.equal(layout.gapsOver100ms, 1);
  assert.ok(page.posts.some((p) => p.body.sessionId === "s2"), "the new session is measured");
  assert.equal(page.document.querySelectorAll("#velkor-performance").length, 1);
});

test("frame results from the frame's own origin are kept per region, others are ignored", async () => {
  const page = openPage({
    report: session("s1"),
    body: '<div data-id="web-1"><iframe src="http://127.0.0.1:9000/page.html"></iframe></div>',
  });
  page.window.velkorPerformance.installHost();
  await page.clock.advance(1000);
  const frame = page.document.querySelector("iframe").contentWindow;
  const summary = { fps: 29.9, expectedFps: 30, maxGapMs: 40, timeline: [{ fps: 30, maxGapMs: 35 }], scope: "Observed animation frame updates" };
  const send = (origin, data) =>
    page.window.dispatchEvent(new page.window.MessageEvent("message", { data, origin, source: frame }));
  send("http://127.0.0.1:9999", { type: "velkor:performance-result", sessionId: "s1", summary: { fps: 1 } });
  send("http://127.0.0.1:9000", { type: "velkor:performance-result", sessionId: "other", summary: { fps: 2 } });
  send("http://127.0.0.1:9000", { type: "velkor:performance-result", sessionId: "s1", summary });
  assert.equal(lines(page)[2], "Animation updates: 30.0 fps / 30.0 target · Max gap: 35.0 ms");
  await page.clock.advance(4000);
  const frames = page.posts[page.posts.length - 1].body.browser.frames;
  assert.deepEqual(frames, [{ source: "web-1", summary }]);
  assert.equal(page.posts[page.posts.length - 1].body.browser.iframeCount, 1);
});

test("an instrumented page measures itself once per session and reports to its parent", async () => {
  const page = openPage();
  const sent = [];
  page.window.postMessage = (data, origin) => sent.push({ data, origin });
  let updates = 0;
  page.window.velkorPerformance.installChild({ expectedFps: 30, counter: () => updates });
  const start = (data, origin = "http://127.0.0.1:8080") =>
    page.window.dispatchEvent(new page.window.MessageEvent("message", { data, origin, source: page.window }));
  const endsAt = START + 10000;
  start({ type: "velkor:performance-start", sessionId: "far", endsAt: START + 62000 }); // beyond 61 s
  start({ type: "velkor:performance-start", sessionId: "x".repeat(65), endsAt });
  start({ type: "velkor:performance-start", sessionId: "s1", endsAt }, "https://elsewhere.example");
  start({ type: "velkor:performance-start", sessionId: "s1", endsAt });
  start({ type: "velkor:performance-start", sessionId: "s1", endsAt }); // once per session
  // The page draws every other animation frame: about half the callbacks count.
  const draw = () => {
    updates++;
    page.clock.add(draw, 32, false);
  };
  draw();
  await page.clock.advance(3000);
  assert.equal(sent.length, 3, "one result a second, from one measurement");
  const { data, origin } = sent[2];
  assert.equal(origin, "http://127.0.0.1:8080");
  assert.equal(data.type, "velkor:performance-result");
  assert.equal(data.sessionId, "s1");
  assert.equal(data.summary.expectedFps, 30);
  assert.equal(data.summary.scope, "Observed animation frame updates");
  assert.ok(data.summary.fps > 25 && data.summary.fps < 35, "counted updates, not callbacks: " + data.summary.fps);
});
