// The widgets module: its pure rules in node, and a few widgets drawn in jsdom.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const qrcode = require("qrcode-generator");
const w = require("../../player/web/widgets.js");
const c = require("../../player/web/composition.js");
const { widgetPage } = require("./widgets-page.js");

const HOUR = 3600000;

test("page model: pages, the page at an index and over time, the drawn nodes", () => {
  const doc = {
    width: 1920,
    height: 1080,
    pageSeconds: 10,
    background: { colour: "#111111" },
    nodes: [{ id: "a", visible: true }, { id: "b" }, { id: "c", visible: false }, null, { id: "d", visible: true }],
    pages: [{ pageSeconds: 20, width: 10, nodes: [{ id: "e", visible: true }] }],
  };
  assert.deepEqual(w.layoutPages(doc), [doc, doc.pages[0]]);
  assert.equal(w.pageAt(doc, 0), doc);
  const second = w.pageAt(doc, 1);
  assert.deepEqual([second.width, second.height, second.background, second.nodes], [1920, 1080, doc.background, doc.pages[0].nodes]);
  assert.deepEqual(w.layoutNodes(doc).map((n) => n.id), ["a", "d"]);

  // (model.test.js has the table of pages over time.)
  const once = { ...doc, pageLoop: false };
  assert.equal(w.pageIndexAt(once, 3600000), 1, "without a loop the last page stays");
});

test("box styling: defaults by type, design pixels scaled or in container units", () => {
  const sizes = { documentWidth: 1920, renderedWidth: () => 960 };
  const clock = w.widgetPresentation({ type: "clock" }, sizes);
  assert.equal(clock["background-color"], "rgba(36, 38, 36, 1)");
  assert.equal(clock["font-family"], "Archivo, Arial, sans-serif");
  assert.equal(clock["font-style"], "normal");
  assert.equal(clock["--vk-padding"], undefined);
  for (const type of ["content", "html"]) assert.equal(w.widgetPresentation({ type }, sizes)["background-color"], "rgba(36, 38, 36, 0)", type);

  const node = {
    type: "notice",
    background: "#ff8000",
    backgroundOpacity: 50,
    colour: "#fafafa",
    fontSize: 48,
    fontFamily: "noto-serif",
    fontWeight: 700,
    italic: true,
    textAlign: "right",
    padding: 20,
    cornerRadius: 8,
    backgroundImageId: "bg 1",
    backgroundFit: "contain",
  };
  assert.deepEqual(w.widgetPresentation(node, sizes), {
    "background-color": "rgba(255, 128, 0, 0.5)",
    color: "#fafafa",
    "font-size": "24px",
    "font-family": '"Noto Serif", Georgia, serif',
    "font-style": "italic",
    "border-radius": "4px",
    "background-image": 'url("media/bg%201")',
    "background-position": "center",
    "background-repeat": "no-repeat",
    "background-size": "contain",
    "font-weight": "700",
    "--vk-weight": "700",
    "text-align": "right",
    "--vk-align": "right",
    "--vk-flex-align": "flex-end",
    "--vk-padding": "10px",
  });
  const unsized = w.widgetPresentation(node, { documentWidth: 1920, renderedWidth: () => 0 });
  assert.deepEqual([unsized["font-size"], unsized["--vk-padding"], unsized["border-radius"]], ["2.5cqw", "1.042cqw", "0.417cqw"]);
  assert.equal(w.widgetPresentation({ textAlign: "center" }, sizes)["--vk-flex-align"], "center");
});

test("background pictures: object-fit words become background sizes the browser keeps", () => {
  const cases = [
    [undefined, "cover"],
    ["", "cover"],
    ["cover", "cover"],
    ["contain", "contain"],
    ["fill", "100% 100%"],
    ["Fill", "100% 100%"],
    ["none", "auto"],
    ["scale-down", "contain"],
  ];
  const sizes = { documentWidth: 1920, renderedWidth: () => 960 };
  for (const [fit, want] of cases) {
    assert.equal(w.widgetPresentation({ type: "notice", backgroundImageId: "bg", backgroundFit: fit }, sizes)["background-size"], want, String(fit));
  }
});

test("QR destinations: http and https only, no credentials, at most 1000 characters", () => {
  const long = (n) => "https://example.com/" + "a".repeat(n - "https://example.com/".length);
  const cases = [
    ["  https://Example.COM  ", "https://example.com/"],
    ["http://example.com/a b?q=ü", "http://example.com/a%20b?q=%C3%BC"],
    [long(1000), long(1000)],
    [long(1001), null],
    ["https://user@example.com/", null],
    ["https://:secret@example.com/", null],
    ["ftp://example.com/file", null],
    ["mailto:someone@example.com", null],
    ["example.com/path", null],
    ["", null],
    [undefined, null],
  ];
  for (const [input, want] of cases) assert.equal(w.qrUrl(input), want, String(input).slice(0, 40));
  // 320 characters as typed, 1820 once percent-encoded: the limit holds for both forms.
  assert.equal(w.qrUrl("https://example.com/" + "é".repeat(300)), null);
});

test("QR matrix: the library's symbol in a quiet zone, function modules kept square", () => {
  const text = "https://example.com/";
  const m = w.qrMatrix(text, { style: "dots" });
  const ref = qrcode(0, "H");
  ref.addData(text);
  ref.make();
  const count = ref.getModuleCount();
  assert.deepEqual([m.level, m.count, m.size, m.version], ["H", count, count + 8, (count - 17) / 4]);

  const drawn = new Map(m.modules.map((d) => [d.x + "," + d.y, d.shape]));
  let dark = 0;
  for (let row = 0; row < count; row++) for (let col = 0; col < count; col++) if (ref.isDark(row, col)) dark++;
  assert.equal(drawn.size, dark, "exactly the library's dark modules");
  const at = (col, row) => drawn.get(col + 4 + "," + (row + 4));
  assert.ok(m.modules.every((d) => d.x >= 4 && d.y >= 4 && d.x < count + 4 && d.y < count + 4), "4 modules of quiet zone");

  assert.equal(at(0, 0), "square", "finder corner");
  assert.equal(at(7, 0), undefined, "finder separator is light");
  assert.equal(at(3, 3), "square", "finder centre");
  assert.equal(at(count - 1, 0), "square");
  assert.equal(at(0, count - 1), "square");
  assert.equal(at(8, count - 8), "square", "the dark module beside the lower finder");
  for (let i = 8; i < count - 8; i++) assert.equal(at(i, 6), i % 2 === 0 ? "square" : undefined, `timing row at ${i}`);
  const [, centre] = w.qrAlignmentCentres(m.version);
  assert.equal(at(centre, centre), "square", "alignment centre");
  assert.equal(at(centre - 2, centre - 2), "square", "alignment edge");
  assert.ok(m.modules.some((d) => d.shape === "dot"), "data modules take the style");
  for (const d of m.modules) {
    const col = d.x - 4;
    const row = d.y - 4;
    const inFinder = (col < 9 && row < 9) || (col >= count - 8 && row < 9) || (col < 9 && row >= count - 8);
    if (inFinder || col === 6 || row === 6) assert.equal(d.shape, "square", `${col},${row}`);
  }

  const levels = [
    [{}, "M"],
    [{ style: "classic" }, "M"],
    [{ style: "classic", logo: true }, "H"],
    [{ style: "dots" }, "H"],
    [{ style: "rounded" }, "H"],
  ];
  for (const [options, level] of levels) assert.equal(w.qrMatrix(text, options).level, level, JSON.stringify(options));
  assert.ok(w.qrMatrix(text, { style: "soft" }).modules.some((d) => d.shape === "rounded"));
  assert.ok(w.qrMatrix(text, {}).modules.every((d) => d.shape === "square"));

  const withLogo = w.qrMatrix(text, { logo: true });
  const side = Math.max(3, Math.floor(withLogo.count * 0.18));
  assert.deepEqual(withLogo.logo, { x: (withLogo.size - side) / 2, y: (withLogo.size - side) / 2, size: side });
});

test("QR alignment centres match the library's patterns in every version", () => {
  for (let version = 2; version <= 40; version++) {
    const qr = qrcode(version, "L");
    qr.make();
    const n = qr.getModuleCount();
    const centres = w.qrAlignmentCentres(version);
    assert.equal(centres.length, Math.floor(version / 7) + 2, `version ${version}`);
    for (const x of centres) {
      for (const y of centres) {
        if ((x < 9 && y < 9) || (x >= n - 8 && y < 9) || (x < 9 && y >= n - 8)) continue;
        const pattern = [qr.isDark(y, x), qr.isDark(y - 1, x + 1), qr.isDark(y + 1, x), qr.isDark(y - 2, x - 2), qr.isDark(y + 2, x + 1)];
        assert.deepEqual(pattern, [true, false, false, true, true], `version ${version} centre ${x},${y}`);
      }
    }
  }
  assert.deepEqual(w.qrAlignmentCentres(1), []);
});

test("countdown target: one instant for a real local time, none when skipped, repeated or unknown", () => {
  const cases = [
    ["winter time in Berlin", "2026-12-31T23:59", "Europe/Berlin", Date.UTC(2026, 11, 31, 22, 59)],
    ["summer time in Berlin", "2026-07-01T12:00", "Europe/Berlin", Date.UTC(2026, 6, 1, 10, 0)],
    ["just after the spring change", "2026-03-29T03:00", "Europe/Berlin", Date.UTC(2026, 2, 29, 1, 0)],
    ["skipped by the spring change", "2026-03-29T02:30", "Europe/Berlin", null],
    ["repeated by the autumn change", "2026-10-25T02:30", "Europe/Berlin", null],
    ["a half-hour zone", "2026-01-15T09:00", "Asia/Kolkata", Date.UTC(2026, 0, 15, 3, 30)],
    ["an unknown zone", "2026-12-31T23:59", "Mars/Olympus", null],
    ["no zone", "2026-12-31T23:59", "", null],
    ["no such day", "2026-02-30T10:00", "UTC", null],
    ["no such hour", "2026-02-10T24:00", "UTC", null],
    ["seconds are not the fixed form", "2026-02-10T10:00:00", "UTC", null],
  ];
  for (const [name, at, zone, want] of cases) assert.equal(w.countdownTarget(at, zone), want, name);
});

test("countdown parts: units, roll-over into smaller units, the end", () => {
  const target = Date.UTC(2026, 11, 31, 0, 0);
  const before = (s) => target - s * 1000;
  const day = 86400;
  const show = (r) => (r.ended ? "end" : r.parts.map((p) => p.text + " " + p.unit).join(", "));
  const cases = [
    ["a day and a second", day + 1, undefined, "01 days, 00 hours, 00 minutes, 01 seconds"],
    ["a whole day", day, undefined, "01 days, 00 hours, 00 minutes, 00 seconds"],
    ["across the boundary", day - 1, undefined, "00 days, 23 hours, 59 minutes, 59 seconds"],
    ["a part second counts up", 0.2, undefined, "00 days, 00 hours, 00 minutes, 01 seconds"],
    ["days roll into hours", 2 * day + 3 * 3600 + 4 * 60, ["hours", "minutes"], "51 hours, 04 minutes"],
    ["minutes roll into seconds", 3600 + 2 * 60 + 3, ["seconds", "hours"], "01 hours, 123 seconds"],
    ["the rest below the smallest unit is dropped", 2 * day + 5 * 3600, ["days"], "02 days"],
    ["at the target", 0, undefined, "end"],
    ["past the target", -3600, ["hours"], "end"],
  ];
  for (const [name, seconds, units, want] of cases) assert.equal(show(w.countdownParts(target, before(seconds), units)), want, name);
});

test("announcements: durations with a 2-second floor, blanks dropped, rotation", () => {
  const node = { announcements: ["Short", "Long"], announcementDurations: [1, 5] };
  const items = w.announcementItems(node);
  assert.deepEqual(items, [{ text: "Short", ms: 2000 }, { text: "Long", ms: 5000 }]);
  const cases = [[0, 0], [1999, 0], [2000, 1], [6999, 1], [7000, 0], [9000, 1]];
  for (const [ms, want] of cases) assert.equal(w.announcementIndex(items, ms), want, `at ${ms} ms`);

  const mixed = w.announcementItems({ announcements: ["  ", "Kept", "", "Also"], announcementDurations: [9, 0, 9, 4], announcementSeconds: 6 });
  assert.deepEqual(mixed, [{ text: "Kept", ms: 6000 }, { text: "Also", ms: 4000 }], "durations stay with their texts");
  assert.deepEqual(w.announcementItems({ announcements: [" "] }), []);
  assert.equal(w.announcementIndex([], 0), -1);
});

test("clock: time zone, 12 and 24 hours, seconds, date formats, zone name", () => {
  const instant = new Date(Date.UTC(2026, 11, 15, 13, 5, 9)); // 08:05:09 on Tuesday in New York
  const ny = { timezone: "America/New_York" };
  const cases = [
    [{}, "13:05", "Tue, 15 Dec"],
    [{ ...ny }, "08:05", "Tue, 15 Dec"],
    [{ ...ny, clockShowSeconds: true }, "08:05:09", "Tue, 15 Dec"],
    [{ ...ny, clockHour12: true }, "08:05 am", "Tue, 15 Dec"],
    [{ timezone: "Australia/Sydney", clockHour12: true, clockDateFormat: "iso" }, "12:05 am", "2026-12-16"],
    [{ timezone: "Australia/Sydney", clockDateFormat: "long" }, "00:05", "Wednesday 16 December 2026"],
    [{ timezone: "Australia/Sydney", clockDateFormat: "numeric" }, "00:05", "16/12/2026"],
  ];
  for (const [node, time, date] of cases) {
    const s = w.clockState(node, instant);
    assert.deepEqual([s.time, s.date], [time, date], JSON.stringify(node));
  }
  const s = w.clockState({ timezone: "America/Argentina/Buenos_Aires" }, instant);
  assert.deepEqual([s.zone, s.hours, s.minutes, s.seconds], ["America/Argentina/Buenos Aires", 10, 5, 9]);
  assert.equal(w.clockState({}, instant).zone, "UTC");
  assert.throws(() => w.clockState({ timezone: "Mars/Olympus" }, instant), RangeError);

  assert.deepEqual(w.analogueClock(15, 30, 45), { hour: 105, minute: 184.5, second: 270 });
  assert.deepEqual(w.analogueClock(0, 0, 0), { hour: 0, minute: 0, second: 0 });
});

test("ticker text and loop metrics", () => {
  const entries = ["  Opening soon ", "", "   ", "Doors at 9", null];
  assert.equal(w.tickerText(entries), "Opening soon   •   Doors at 9");
  assert.equal(w.tickerText(entries, "dash"), "Opening soon   —   Doors at 9");
  assert.equal(w.tickerText(entries, "none"), "Opening soon     Doors at 9");
  assert.equal(w.tickerText(["", " "]), "");

  const cases = [
    // period, container width, rendered and design font size, speed → copies, seconds per loop,
    // steps per loop (whole pixels, at most 15 steps a second)
    [[500, 1920, 24, 48, 60], 5, 500 / 30, 250, "30 px a second: 2-pixel steps, 15 a second"],
    [[500, 1000, 48, 48, 100], 3, 5, 71, "100 px a second: 7-pixel steps"],
    [[2000, 1000, 48, 48, 100], 2, 20, 286],
    [[1000, 1000, 48, 48, 61], 2, 1000 / 61, 200, "61 px a second: 5-pixel steps"],
    [[1000, 1000, 48, 48, 15], 2, 1000 / 15, 1000, "15 px a second: one pixel a step"],
    [[100, 1000, 48, 48, 0], 11, 1000, 100, "a stopped ticker crawls at the floor"],
    [[100, 1000, 24, 48, 0.1], 11, 1000, 100, "the floor applies after scaling"],
  ];
  for (const [[period, containerWidth, fontSize, designFontSize, speed], copies, duration, steps, name] of cases) {
    const m = w.tickerMetrics({ period, containerWidth, fontSize, designFontSize, speed });
    assert.equal(m.copies, copies, name || `${period} in ${containerWidth}`);
    assert.ok(Math.abs(m.duration - duration) < 1e-9, `${name || period}: ${m.duration}`);
    assert.equal(m.steps, steps, name || `steps of ${period}`);
    assert.ok(m.steps / m.duration <= 15 + 1e-9, `${name || period}: ${m.steps / m.duration} steps a second`);
  }
  assert.equal(w.tickerMetrics({ period: 500, containerWidth: 1000, fontSize: 24, stageScale: 0.5, speed: 100 }).duration, 10, "without a design size the stage scale counts");
  assert.equal(w.tickerMetrics({ period: 0, containerWidth: 1000, speed: 100 }).duration, 0, "nothing measured, nothing moves");

  // A 500-px loop in 5 s with 125 steps: a 4-px step every 40 ms.
  const loop = { period: 500, duration: 5, steps: 125 };
  const offsets = [
    // ms into the loop, direction → offset in pixels, ms to the next step
    [0, "left", 0, 40],
    [39.9, "left", 0, 1],
    [40, "left", -4, 40],
    [1234, "left", -120, 6],
    [4999, "left", -496, 1],
    [5000, "left", 0, 40],
    [0, "right", -500, 40],
    [40, "right", -496, 40],
    [-40, "left", -496, 40],
  ];
  for (const [ms, direction, offset, next] of offsets) {
    assert.equal(w.tickerOffset(ms, loop, direction), offset, `${ms} ms ${direction}`);
    assert.equal(w.tickerNextStepMs(ms, loop), next, `next step after ${ms} ms`);
  }
  const odd = { period: 333.3, duration: 10, steps: 111 };
  for (let ms = 0; ms < 10000; ms += 37) assert.ok(Number.isInteger(w.tickerOffset(ms, odd, "left")), "whole pixels at " + ms);
});

test("weather: the newer of prefetched and stored values, age limit, units, icon", () => {
  const now = Date.UTC(2026, 11, 15, 12, 0);
  const older = { fetchedAt: now - 20 * 60000, temperature: 10, symbol: "rain" };
  const newer = { fetchedAt: now - 5 * 60000, temperature: 12.6, symbolCode: "partlycloudy_night", symbol: "partlycloudy_night", stale: true };
  assert.equal(w.dataValue(older, newer), newer);
  assert.equal(w.dataValue(newer, older), newer);
  assert.equal(w.dataValue(null, older), older);
  assert.equal(w.dataValue(older, { temperature: 30 }), older, "a stored value without fetchedAt is ignored");

  const node = { location: "Hobart", maxAge: 3600 };
  assert.deepEqual(w.weatherState(node, newer, now), {
    usable: true,
    location: "Hobart",
    temperature: "13°",
    icon: "partly-night",
    condition: "partlycloudy night",
    credit: "MET Norway · CC BY 4.0 · cached",
  });
  assert.equal(w.weatherState({ ...node, units: "fahrenheit" }, newer, now).temperature, "55°");
  assert.equal(w.weatherState({ ...node, units: "fahrenheit" }, { ...newer, temperature: -40 }, now).temperature, "-40°");

  const twoHoursOld = { ...newer, fetchedAt: now - 2 * HOUR };
  const old = w.weatherState(node, twoHoursOld, now);
  assert.deepEqual([old.temperature, old.condition, old.icon, old.credit], ["—", "Forecast unavailable", "unknown", "MET Norway · CC BY 4.0"]);
  assert.equal(w.weatherState({ ...node, maxAge: 3 * 3600 }, twoHoursOld, now).temperature, "13°");
  assert.equal(w.weatherState(node, null, now).temperature, "—");
});

test("weather icons: the first matching rule wins, night variants", () => {
  const cases = [
    ["", "unknown"],
    [undefined, "unknown"],
    ["heavyrainandthunder", "thunder"],
    ["lightsleetshowersandthunder_night", "thunder"],
    ["sleet", "sleet"],
    ["snowshowers_day", "snow"],
    ["Light Rain", "rain"],
    ["rainshowers_night", "rain"],
    ["fog", "fog"],
    ["partlycloudy_day", "partly"],
    ["fair_night", "partly-night"],
    ["cloudy", "cloud"],
    ["clearsky_day", "clear"],
    ["clearsky_night", "clear-night"],
    ["volcanic_ash", "cloud"],
  ];
  for (const [symbol, icon] of cases) assert.equal(w.weatherIcon(symbol), icon, String(symbol));
});

test("feed ticker entries: usable items, else the text lines, else nothing for social feeds", () => {
  const now = 1e12;
  const fresh = { fetchedAt: now - 1000, items: ["One", "Two"] };
  const node = { text: "Fallback one\nFallback two", maxAge: 600 };
  assert.deepEqual(w.feedTickerEntries(node, fresh, now), ["One", "Two"]);
  assert.deepEqual(w.feedTickerEntries(node, { ...fresh, items: ["", "  "] }, now), ["Fallback one", "Fallback two"]);
  assert.deepEqual(w.feedTickerEntries(node, { ...fresh, fetchedAt: now - 601000 }, now), ["Fallback one", "Fallback two"]);
  assert.deepEqual(w.feedTickerEntries({ ...node, social: { network: "x" } }, null, now), []);

  const social = { ...node, social: { network: "x" }, maxAge: 86400 };
  const cases = [
    // age of the social feed's value, what the ticker shows
    [50 * 60000, ["One", "Two"]],
    [HOUR, ["One", "Two"]],
    [HOUR + 1, []],
    [2 * HOUR, []],
  ];
  for (const [age, want] of cases) assert.deepEqual(w.feedTickerEntries(social, { ...fresh, fetchedAt: now - age }, now), want, `${age} ms old`);
});

test("storage keys: any listed node key starts a fresh entry; html key form", () => {
  const node = { id: "n1", feedUrl: "https://feed.example/rss", itemsPath: "items", titleField: "title", latitude: -42.88, longitude: 147.33, social: null };
  const key = w.dataKey("dev1", "lay1", node);
  assert.equal(key, 'velkor:dev1:lay1:n1:["https://feed.example/rss","items","title",-42.88,147.33,null]');
  const changes = { feedUrl: "https://feed.example/atom", itemsPath: "entries", titleField: "name", latitude: -42.9, longitude: 147.3, social: { network: "x" } };
  for (const [k, v] of Object.entries(changes)) assert.notEqual(w.dataKey("dev1", "lay1", { ...node, [k]: v }), key, k);
  assert.equal(w.dataKey("dev1", "lay1", { ...node, text: "other", maxAge: 5 }), key, "other keys share the entry");
  assert.notEqual(w.dataKey("dev1", "lay2", node), key);

  assert.equal(w.htmlDataKey("dev1", { id: "h1", feedUrl: "https://x.example/f" }), "velkor:html:dev1:h1:https://x.example/f:null");
  assert.equal(w.htmlDataKey("dev1", { id: "h1", feedUrl: "https://x.example/f", social: { a: 1 } }), 'velkor:html:dev1:h1:https://x.example/f:{"a":1}');
});

test("stored widget data that no node of the layout uses is removed; other entries stay", () => {
  const weather = { id: "wx", type: "weather", latitude: 1, longitude: 2 };
  const ticker = { id: "tk", type: "ticker", feedType: "rss", feedUrl: "https://f.example/rss" };
  const list = { id: "ls", type: "ticker", feedType: "list", text: "Hello" };
  const html = { id: "ht", type: "html", feedUrl: "https://h.example/f" };
  const doc = { version: 1, width: 1920, height: 1080, nodes: [weather], pages: [{ nodes: [ticker, list, html] }] };
  const state = { deviceId: "dev1", output: { id: "o1", layout: { id: "lay1", document: JSON.stringify(doc) } } };
  const cases = [
    // name, key, kept
    ["a weather node's entry", w.dataKey("dev1", "lay1", weather), true],
    ["a further page's ticker", w.dataKey("dev1", "lay1", ticker), true],
    ["an html node's entry", w.htmlDataKey("dev1", html), true],
    ["an earlier layout's entry", w.dataKey("dev1", "lay0", weather), false],
    ["a ticker whose feed changed", w.dataKey("dev1", "lay1", { ...ticker, feedUrl: "https://f.example/atom" }), false],
    ["a list ticker has no feed", w.dataKey("dev1", "lay1", list), false],
    ["an html node whose feed changed", w.htmlDataKey("dev1", { ...html, feedUrl: "https://h.example/old" }), false],
    ["a data entry of a node no layout has", 'velkor:dev1:lay1:gone:[null,null,null,1,2,null]', false],
    ["a key of another kind", "velkor:settings", true],
    ["a key of someone else", "theme", true],
  ];
  const page = widgetPage({ storage: Object.fromEntries(cases.map(([, key]) => [key, "{}"])) });
  page.window.velkorWidgets.pruneStored(state);
  const left = page.storage();
  for (const [name, key, kept] of cases) assert.equal(key in left, kept, name);
});

test("progress: label, kind and fraction; indicator size, place and look", () => {
  const cases = [
    [{ elapsed: 61, duration: 95 }, "finite", "1:01 / 1:35", 61 / 95],
    [{ elapsed: 120, duration: 95 }, "finite", "2:00 / 1:35", 1],
    [{ elapsed: 3725, live: true, duration: 4000 }, "live", "Live · 62:05", 0],
    [{ elapsed: 5.9, duration: Infinity }, "unknown", "Elapsed · 0:05", 0],
    [{ elapsed: 5, duration: -1 }, "unknown", "Elapsed · 0:05", 0],
    [{ elapsed: 5, duration: 95, status: "Paused" }, "status", "Paused", 5 / 95],
    [{ elapsed: NaN, duration: NaN }, "unknown", "Elapsed · 0:00", 0],
  ];
  for (const [input, kind, label, fraction] of cases) {
    const p = w.playbackProgress(input);
    assert.deepEqual([p.kind, p.label], [kind, label], JSON.stringify(input));
    assert.ok(Math.abs(p.fraction - fraction) < 1e-9, label);
  }

  const present = (more) => w.progressPresentation({ options: {}, width: 1600, height: 400, progress: w.playbackProgress({ elapsed: 1, duration: 2 }), ...more });
  assert.deepEqual([present({}).size, present({ height: 100 }).size, present({ height: 2000 }).size], [14, 10, 24]);
  const inside = present({});
  assert.deepEqual([inside.style, inside.position, inside.ring, inside.bar, inside.dot, inside.label, inside.strip], ["ring", "inside", true, false, null, "", 0]);
  assert.deepEqual([present({ youtube: true }).position, present({ options: { position: "below" } }).strip], ["below", 14 + 8]);
  const bar = present({ options: { style: "bar", label: true } });
  assert.deepEqual([bar.bar, bar.ring, bar.label], [true, false, "0:01 / 0:02"]);

  const dots = [
    [{ elapsed: 1, live: true }, "ring", "#3ec46d"],
    [{ elapsed: 1, status: "Loading" }, "ring", "#e3d3ae"],
    [{ elapsed: 1 }, "ring", "#9a9d99"],
    [{ elapsed: 1, live: true }, "bar", null],
  ];
  for (const [input, style, dot] of dots) {
    const p = present({ options: { style }, progress: w.playbackProgress(input) });
    assert.deepEqual([p.dot, p.ring, p.bar], [dot, false, false], JSON.stringify(input) + " " + style);
  }

  // A 4:3 picture fitted into a 1600 × 400 box: 533.3 pixels wide, centred.
  const letterbox = present({ fit: "contain", mediaWidth: 800, mediaHeight: 600 });
  assert.deepEqual([letterbox.right, letterbox.bottom], [533.333, 0]);
  assert.deepEqual([present({ fit: "cover", mediaWidth: 800, mediaHeight: 600 }).right, present({ fit: "contain", mediaWidth: 800, mediaHeight: 600, youtube: true }).right], [0, 0]);
});

// ---- Drawn in jsdom -----------------------------------------------------------------------------

const layoutState = (data) => ({ deviceId: "dev1", revision: "r1", output: { id: "o1", layout: { id: "lay1", revision: 1, document: {}, data } } });

test("a weather widget stores a feed reply, keeps it when a refresh fails, and shows it offline", async () => {
  const start = Date.UTC(2026, 11, 15, 12, 0);
  const node = { id: "wx", type: "weather", location: "Hobart", maxAge: 3600 };
  let online = true;
  const reply = { fetchedAt: start - 60000, temperature: 17.4, symbolCode: "clearsky_day", symbol: "clearsky_day", stale: false };
  const page = widgetPage({ start, server: (url) => (url === "feed/wx" && online ? { status: 200, body: reply } : { status: 503, body: null }) });
  const prefetched = { fetchedAt: start - 30 * 60000, temperature: 9, symbol: "rain" };
  const { body } = page.render(node, layoutState({ wx: prefetched }));
  const temperature = (b) => b.querySelector(".vk-weather-temperature").textContent;
  assert.equal(temperature(body), "9°", "the prefetched value first");

  await page.clock.advance(0);
  assert.deepEqual(page.requests.map((r) => [r.url, r.options.cache]), [["feed/wx", "no-store"]]);
  assert.equal(temperature(body), "17°");
  assert.equal(body.querySelector(".vk-weather-condition").textContent, "clearsky day");
  const key = w.dataKey("dev1", "lay1", node);
  assert.deepEqual(JSON.parse(page.storage()[key]), reply);

  online = false;
  await page.clock.advance(315000);
  assert.equal(page.requests.length, 2, "refreshed within 5 minutes and 15 seconds");
  assert.equal(temperature(body), "17°", "a failed refresh keeps the value");

  // The next start of the page: the feed is refused and the prefetched value is older.
  const offline = widgetPage({ start: start + 10 * 60000, storage: page.storage() });
  const again = offline.render(node, layoutState({ wx: prefetched }));
  await offline.clock.advance(0);
  assert.equal(offline.requests.length, 1);
  assert.equal(temperature(again.body), "17°");

  // An hour after it was fetched the value is too old to show.
  await offline.clock.advance(HOUR);
  assert.equal(temperature(again.body), "—");
  assert.equal(again.body.querySelector(".vk-weather-condition").textContent, "Forecast unavailable");
});

test("a feed ticker draws the feed's items, else its lines; disposal stops the refreshes", async () => {
  const start = Date.UTC(2026, 11, 15, 12, 0);
  const node = { id: "tk", type: "ticker", text: "Welcome\n\nVisit us", tickerSeparator: "dash", speed: 60, fontSize: 48 };
  const reply = { fetchedAt: start, items: ["Feed one", "Feed two"] };
  let answer = { status: 503, body: null };
  const page = widgetPage({ start, server: () => answer });
  const { body, dispose } = page.render(node, layoutState({}));
  const shown = () => body.querySelector(".vk-ticker-copy").textContent;
  await page.clock.advance(0);
  assert.equal(shown(), "Welcome   —   Visit us");
  answer = { status: 200, body: reply };
  await page.clock.advance(315000);
  assert.equal(shown(), "Feed one   —   Feed two");
  dispose();
  await page.clock.advance(3 * 315000);
  assert.equal(page.requests.length, 2);
  assert.equal(body.querySelector(".vk-ticker-track"), null);
});

test("an offline social ticker never shows posts over an hour old, drawn again and again", async () => {
  const start = Date.UTC(2026, 11, 15, 12, 0);
  const node = { id: "so", type: "ticker", feedType: "rss", social: { network: "x" }, maxAge: 86400, text: "Not for social feeds" };
  const old = { fetchedAt: start - 2 * HOUR, items: ["An old post"] };
  const page = widgetPage({ start, storage: { [w.dataKey("dev1", "lay1", node)]: JSON.stringify(old) } });
  // Two 10-second pages: the ticker's page is drawn for 10 s out of every 20.
  for (let i = 0; i < 3; i++) {
    const { body, dispose } = page.render(node, layoutState({}));
    assert.equal(body.querySelector(".vk-ticker-copy"), null, `draw ${i + 1}`);
    await page.clock.advance(10000);
    assert.equal(body.querySelector(".vk-ticker-copy"), null, `draw ${i + 1}, 10 s on`);
    dispose();
    await page.clock.advance(10000);
  }
});

test("data widgets drawn again and again ask their feed once per refresh period", async () => {
  const start = Date.UTC(2026, 11, 15, 12, 0);
  const reply = { fetchedAt: start, temperature: 5, items: ["News"], data: {} };
  const nodes = [
    { id: "wx", type: "weather", maxAge: 3600 },
    { id: "tk", type: "ticker", feedType: "rss", maxAge: 3600 },
    { id: "ht", type: "html", feedUrl: "https://data.example/feed", maxAge: 3600 },
  ];
  for (const node of nodes) {
    const asked = [];
    const page = widgetPage({ start, server: () => (asked.push(page.clock.now), { status: 200, body: reply }) });
    page.window.Math.random = () => 0; // no jitter: the period is 300 s
    // Two 10-second pages for 10 minutes: the widget's page is drawn 31 times.
    for (let t = 0; t <= 600000; t += 20000) {
      const { dispose } = page.render(node, layoutState({}));
      await page.clock.advance(10000);
      dispose();
      await page.clock.advance(10000);
    }
    assert.deepEqual(asked, [0, 300000, 600000], node.type);
  }
});

test("a feed reply that arrives after its draw has gone is stored and shown by the next draw", async () => {
  const start = Date.UTC(2026, 11, 15, 12, 0);
  const node = { id: "wx", type: "weather", maxAge: 3600 };
  const page = widgetPage({ start, server: () => ({ status: 200, body: { fetchedAt: start, temperature: 21 } }) });
  page.render(node, layoutState({})).dispose(); // gone before the reply came
  const { body } = page.render(node, layoutState({}));
  await page.clock.advance(0);
  assert.equal(page.requests.length, 1, "the second draw waits for the first one's reply");
  assert.equal(body.querySelector(".vk-weather-temperature").textContent, "21°");
  assert.ok(page.storage()[w.dataKey("dev1", "lay1", node)]);
});

test("the html widget's frame is sandboxed to scripts and receives its feed data", async () => {
  const start = Date.UTC(2026, 11, 15, 12, 0);
  const node = { id: "h 1", type: "html", text: "<p>hi</p>", feedUrl: "https://data.example/feed", maxAge: 600 };
  const reply = { fetchedAt: start - 1000, stale: true, data: { score: 3 } };
  const page = widgetPage({ start, server: (url) => (url === "feed/h%201" ? { status: 200, body: reply } : null) });
  const { body } = page.render(node, layoutState({}));
  const frame = body.querySelector("iframe");
  assert.equal(frame.getAttribute("sandbox"), "allow-scripts");
  assert.equal(frame.getAttribute("src"), "html/h%201");

  const messages = [];
  frame.contentWindow.postMessage = (message, origin) => messages.push([JSON.parse(JSON.stringify(message)), origin]);
  await page.clock.advance(0);
  assert.deepEqual(messages, [[{ type: "velkor:data", data: { score: 3 }, fetchedAt: start - 1000, stale: true }, "*"]]);
  assert.ok(page.storage()[w.htmlDataKey("dev1", node)], "the reply is stored");
  frame.dispatchEvent(new page.window.Event("load"));
  assert.equal(messages.length, 2, "sent again on every frame load");
});

test("a social html widget hides its frame without fresh posts", async () => {
  const start = Date.UTC(2026, 11, 15, 12, 0);
  const node = { id: "s1", type: "html", feedUrl: "https://social.example/wall", social: { network: "x" }, maxAge: 86400 };
  const reply = { fetchedAt: start, data: { syncedAt: start - 50 * 60000, posts: [] } };
  const page = widgetPage({ start, server: () => ({ status: 200, body: reply }) });
  const { body } = page.render(node, layoutState({}));
  const frame = body.querySelector("iframe");
  await page.clock.advance(0);
  assert.deepEqual([frame.getAttribute("src"), frame.style.visibility], ["html/s1", ""]);
  await page.clock.advance(10 * 60000 + 15000);
  assert.deepEqual([frame.getAttribute("src"), frame.style.visibility], ["about:blank", "hidden"], "posts synced over an hour ago");
});

test("widgets without usable settings draw their hint and report their problem", () => {
  const page = widgetPage();
  const countdown = page.render({ id: "cd", type: "countdown", countdownAt: "2026-03-29T02:30", timezone: "Europe/Berlin", text: "Launch" });
  assert.equal(countdown.body.textContent, "LaunchChoose a date and timezone");
  const qr = page.render({ id: "qr", type: "qrcode", qrUrl: "ftp://example.com" });
  assert.equal(qr.body.textContent, "Enter a destination URL");
  const none = page.render({ id: "an", type: "announcements", announcements: [" "] });
  assert.equal(none.body.textContent, "Add an announcement");
  const notice = page.render({ id: "nt", type: "banner", text: "Back at 2" });
  assert.equal(notice.body.textContent, "Back at 2");
  assert.deepEqual(page.problems, ["cd: Countdown date unavailable", "qr: QR destination unavailable"]);
});

test("a countdown ticks down to its end text", async () => {
  const start = Date.UTC(2026, 11, 31, 22, 58, 58); // 23:58:58 in Berlin
  const page = widgetPage({ start });
  const { body } = page.render({ id: "cd", type: "countdown", countdownAt: "2026-12-31T23:59", timezone: "Europe/Berlin", countdownUnits: ["minutes", "seconds"], countdownEndText: "Happy new year" });
  const numbers = () => [...body.querySelectorAll(".vk-countdown-number")].map((e) => e.textContent).join(":");
  assert.equal(numbers(), "00:02");
  const drawn = body.querySelector(".vk-countdown-face").innerHTML;
  const seconds = body.querySelectorAll(".vk-countdown-number")[1];
  await page.clock.advance(1000);
  assert.equal(numbers(), "00:01");
  assert.equal(body.querySelectorAll(".vk-countdown-number")[1], seconds, "a tick changes the text, not the elements");
  await page.clock.advance(1000);
  assert.equal(body.textContent, "Happy new year");

  // After the wall clock steps back before the target, the units are drawn again.
  page.clock.stepWall(-2000);
  await page.clock.advance(1000);
  assert.equal(body.querySelector(".vk-countdown-face").innerHTML, drawn.replace("02", "01"));
});

test("announcements keep their time when the wall clock steps", async () => {
  for (const step of [-3600000, 3600000]) {
    const page = widgetPage();
    const { body } = page.render({ id: "an", type: "announcements", announcements: ["Short", "Long"], announcementDurations: [2, 5] });
    await page.clock.advance(1000);
    page.clock.stepWall(step);
    await page.clock.advance(800);
    assert.equal(body.textContent, "Short", `step ${step}`);
    await page.clock.advance(200);
    assert.equal(body.textContent, "Long", `step ${step}`);
  }
});

test("clocks and countdowns change at the wall clock's whole seconds", async () => {
  const start = Date.UTC(2026, 11, 31, 22, 58, 57, 400); // 23:58:57.4 in Berlin
  const berlin = { timezone: "Europe/Berlin" };
  const cases = [
    // node, what it reads: at draw, 599 ms later, 600 ms later (a whole second), 1600 ms later
    [{ type: "clock", ...berlin, clockShowSeconds: true, clockShowDate: false }, (b) => b.textContent, ["23:58:57", "23:58:57", "23:58:58", "23:58:59"]],
    [{ type: "clock", ...berlin, clockStyle: "analogue", clockShowSeconds: true, clockShowDate: false }, (b) => b.querySelectorAll(".vk-clock-hand")[2].getAttribute("transform"), ["rotate(342 50 50)", "rotate(342 50 50)", "rotate(348 50 50)", "rotate(354 50 50)"]],
    [{ type: "countdown", ...berlin, countdownAt: "2026-12-31T23:59", countdownUnits: ["seconds"] }, (b) => b.querySelector(".vk-countdown-number").textContent, ["03", "03", "02", "01"]],
  ];
  for (const [node, read, want] of cases) {
    const page = widgetPage({ start });
    const { body } = page.render({ id: "n", ...node });
    const seen = [read(body)];
    for (const ms of [599, 1, 1000]) {
      await page.clock.advance(ms);
      seen.push(read(body));
    }
    assert.deepEqual(seen, want, node.type + " " + (node.clockStyle || ""));
  }
});

test("a QR code is drawn as inline vector art; a logo that fails is removed and reported", () => {
  const page = widgetPage();
  const { body } = page.render({ id: "qr", type: "qrcode", qrUrl: "https://example.com", qrLogoId: "logo", qrForeground: "#123456", text: "Scan me" });
  const code = body.querySelector("svg");
  assert.equal(code.getAttribute("aria-label"), "QR code for https://example.com/");
  assert.equal(code.querySelector("path").getAttribute("fill"), "#123456");
  assert.equal(code.querySelector("rect").getAttribute("fill"), "#ffffff");
  assert.equal(body.querySelector(".vk-caption").textContent, "Scan me");
  const logo = code.querySelector("g");
  assert.equal(logo.getAttribute("visibility"), "hidden", "invisible until loaded");
  assert.equal(logo.querySelector("image").getAttribute("href"), "media/logo");
  logo.querySelector("image").dispatchEvent(new page.window.Event("error"));
  assert.equal(code.querySelector("g"), null);
  assert.deepEqual(page.problems, ["qr: QR logo unavailable; displaying the code without a logo"]);
});

test("the progress indicator reads the region every 500 ms and redraws only when a drawn pixel changes", async () => {
  const page = widgetPage();
  const box = page.document.createElement("div");
  page.document.body.append(box);
  let reading = { elapsed: 61, duration: 95 };
  const { content, dispose } = page.window.velkorWidgets.mountProgress(box, { style: "bar", label: true }, () => reading);
  assert.equal(content.parentNode, box);
  const label = box.querySelector(".vk-progress-label");
  const fill = box.querySelector(".vk-progress-fill");
  assert.equal(label.textContent, "1:01 / 1:35");
  reading = { elapsed: 62, duration: 95 };
  await page.clock.advance(499);
  assert.equal(label.textContent, "1:01 / 1:35");
  await page.clock.advance(1);
  assert.equal(label.textContent, "1:02 / 1:35");
  const before = parseFloat(fill.style.width);
  assert.ok(Math.abs(before - 65.263) < 1, "about 62 of 95 seconds: " + fill.style.width);

  let records = [];
  const writes = new page.window.MutationObserver((list) => records.push(...list));
  const taken = () => {
    const all = records.concat(writes.takeRecords()).map((r) => r.type + " " + (r.attributeName || ""));
    records = [];
    return all;
  };
  writes.observe(box, { attributes: true, childList: true, characterData: true, subtree: true });
  reading = { elapsed: 62.001, duration: 95 };
  await page.clock.advance(500);
  assert.deepEqual(taken(), [], "nothing on screen changed");
  reading = { elapsed: 90, duration: 95 };
  await page.clock.advance(500);
  assert.ok(taken().length > 0);
  assert.ok(parseFloat(fill.style.width) > 90, fill.style.width);
  assert.equal(label.textContent, "1:30 / 1:35");
  dispose();
  assert.equal(box.childNodes.length, 0);
});
