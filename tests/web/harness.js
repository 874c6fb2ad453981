// Loads the layout page's template and runtime script into jsdom with a fake clock and a
// fake layout server, so the runtime's timers and requests run on the test's command.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { JSDOM } = require("jsdom");

const web = path.join(__dirname, "..", "..", "player", "web");
const template = fs.readFileSync(path.join(web, "page.html"), "utf8").replace('<script src="runtime.js"></script>', "");
// The runtime script's pieces in their order (without the HLS library, which jsdom cannot use).
const runtime = [
  fs.readFileSync(path.join(web, "online.js"), "utf8"),
  fs.readFileSync(require.resolve("qrcode-generator"), "utf8"),
  fs.readFileSync(path.join(web, "widgets.js"), "utf8"),
  fs.readFileSync(path.join(web, "composition.js"), "utf8"),
].join("\n;\n");

// Timers ordered by due time, then by creation. performance.now() is the clock's own time;
// Date.now() is that plus a wall offset that stepWall moves, as a clock set over the network.
class FakeClock {
  constructor(start) {
    this.start = start;
    this.now = 0;
    this.timers = new Map();
    this.nextId = 1;
    this.fired = 0; // timer callbacks run so far
  }

  add(fn, ms, repeat) {
    const id = this.nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    this.timers.set(id, { fn, due: this.now + delay, delay, repeat, order: id });
    return id;
  }

  clear(id) {
    this.timers.delete(id);
  }

  install(window) {
    window.setTimeout = (fn, ms) => this.add(fn, ms, false);
    window.setInterval = (fn, ms) => this.add(fn, ms, true);
    window.clearTimeout = (id) => this.clear(id);
    window.clearInterval = (id) => this.clear(id);
    window.Date.now = () => this.start + this.now;
    window.performance.now = () => this.now;
  }

  // Steps the wall clock by ms (back when negative); timers and performance.now() stay put.
  stepWall(ms) {
    this.start += ms;
  }

  // Runs every timer due within ms, in order, letting promises settle after each one.
  async advance(ms) {
    const end = this.now + ms;
    await settle();
    for (;;) {
      let first = null;
      for (const [id, t] of this.timers) {
        if (t.due <= end && (!first || t.due < first.t.due || (t.due === first.t.due && t.order < first.t.order))) {
          first = { id, t };
        }
      }
      if (!first) break;
      this.now = first.t.due;
      if (first.t.repeat) {
        first.t.due += Math.max(1, first.t.delay);
        first.t.order = this.nextId++;
      } else {
        this.timers.delete(first.id);
      }
      this.fired += 1;
      first.t.fn();
      await settle();
    }
    this.now = end;
  }
}

function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

// A page at the given instant with the given window size. server(url, options) answers the
// page's requests with { status, body }; posts to "health" are recorded.
// storage holds local-storage entries from an earlier run of the page (the browser profile).
async function openPage({ state, start = Date.UTC(2026, 11, 15, 12, 0), width = 1920, height = 1080, server, storage = {} } = {}) {
  const dom = new JSDOM(template, { url: "http://127.0.0.1:8080/0123456789abcdef/", runScripts: "outside-only", pretendToBeVisual: true });
  const { window } = dom;
  const clock = new FakeClock(start);
  clock.install(window);
  for (const [k, v] of Object.entries(storage)) window.localStorage.setItem(k, v);
  Object.defineProperty(window, "innerWidth", { value: width, configurable: true, writable: true });
  Object.defineProperty(window, "innerHeight", { value: height, configurable: true, writable: true });

  const requests = [];
  const page = { window, document: window.document, clock, requests, state };
  page.storage = () => Object.fromEntries(Object.keys(window.localStorage).map((k) => [k, window.localStorage.getItem(k)]));
  window.fetch = async (url, options = {}) => {
    requests.push({ url: String(url), method: options.method || "GET" });
    let answer = { status: 404, body: null };
    if (url === "state") answer = { status: 200, body: page.state };
    else if (url === "health") answer = { status: 204, body: null };
    else if (server) answer = server(String(url), options) || answer;
    return {
      ok: answer.status >= 200 && answer.status < 300,
      status: answer.status,
      json: async () => JSON.parse(JSON.stringify(answer.body)),
    };
  };

  // jsdom has no media pipeline: videos "play" at once and their position is set by the test.
  const media = window.HTMLMediaElement.prototype;
  media.play = function () {
    return Promise.resolve();
  };
  media.pause = function () {};
  media.load = function () {};
  for (const key of ["currentTime", "ended"]) {
    Object.defineProperty(media, key, {
      configurable: true,
      get() {
        return this["_test_" + key] || (key === "ended" ? false : 0);
      },
      set(v) {
        this["_test_" + key] = v;
      },
    });
  }

  window.eval(runtime);
  await clock.advance(0);
  return page;
}

// The health record as the player reads it (plain JSON, out of the page's realm).
function health(page) {
  return JSON.parse(JSON.stringify(page.window.velkorHealth()));
}

// The media element of region id (its body's img or video), or null.
function mediaOf(page, id) {
  const region = page.document.querySelector('[data-id="' + id + '"] .region-body');
  return region ? region.querySelector("img, video") : null;
}

function regionText(page, id) {
  const region = page.document.querySelector('[data-id="' + id + '"] .region-body');
  return region ? region.textContent : null;
}

function fire(page, target, type) {
  target.dispatchEvent(new page.window.Event(type));
}

module.exports = { FakeClock, openPage, health, mediaOf, regionText, fire, settle };
