// The widgets module: draws every non-media node of a layout (QR codes, countdowns,
// announcements, clocks, weather, tickers, html snippets, notices), the box styling of every
// region and the progress indicator of media regions. Published as window.velkorWidgets.
// Classic script: it is joined with the other modules into runtime.js, so no module syntax here.
(() => {
  "use strict";

  const DEFAULT_BACKGROUND = "#242624";
  const FEED_REFRESH_MS = 300000;
  const FEED_JITTER_MS = 15000;
  const SOCIAL_CHECK_MS = 15000;
  const SOCIAL_MAX_AGE_MS = 3600000;
  const ANNOUNCEMENT_CHECK_MS = 200;
  const PROGRESS_MS = 500;
  // Each ticker step costs the browser a frame of the whole window in software; measured with
  // the sample layout, 30 steps a second cost about 8 % of a core, 15 about 1 %.
  const TICKER_STEPS_PER_S = 15;
  const PROGRESS_COLOUR = "#f0642c";
  const SVG_NS = "http://www.w3.org/2000/svg";
  const CREDIT = "MET Norway · CC BY 4.0";
  const DASH = "—";

  const FONTS = {
    archivo: "Archivo, Arial, sans-serif",
    inter: "Inter, Arial, sans-serif",
    "noto-serif": '"Noto Serif", Georgia, serif',
    "roboto-mono": '"Roboto Mono", monospace',
  };

  // ---- Small helpers ---------------------------------------------------------------------------

  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const finite = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const round3 = (n) => Math.round(n * 1000) / 1000;
  const pad2 = (n) => String(n).padStart(2, "0");
  const blank = (s) => typeof s !== "string" || s.trim() === "";

  // The page loads the QR library as the global `qrcode`; node tests load it as a package.
  function qrLibrary() {
    if (typeof qrcode === "function") return qrcode;
    if (typeof require === "function") return require("qrcode-generator");
    throw new Error("QR encoder unavailable");
  }

  // ---- Page model ------------------------------------------------------------------------------

  function layoutPages(doc) {
    if (!isObject(doc)) return [];
    return [doc].concat(Array.isArray(doc.pages) ? doc.pages.filter(isObject) : []);
  }

  function pageSpans(doc) {
    return layoutPages(doc).map((p) => (Number(p.pageSeconds) > 0 ? Number(p.pageSeconds) : 30) * 1000);
  }

  // Which page is on screen elapsedMs after the page run started.
  function pageIndexAt(doc, elapsedMs) {
    const spans = pageSpans(doc);
    if (spans.length === 0) return 0;
    const total = spans.reduce((a, b) => a + b, 0);
    let t = Math.max(0, Number(elapsedMs) || 0);
    if (doc.pageLoop !== false) t %= total;
    for (let i = 0; i < spans.length; i++) {
      if (t < spans[i]) return i;
      t -= spans[i];
    }
    return spans.length - 1;
  }

  // A further page is the document with the page's keys laid over it, at the document's size.
  function pageAt(doc, index) {
    const pages = Array.isArray(doc.pages) ? doc.pages : [];
    if (!index || !isObject(pages[index - 1])) return doc;
    return Object.assign({}, doc, pages[index - 1], { width: doc.width, height: doc.height });
  }

  function layoutNodes(page) {
    const nodes = page && Array.isArray(page.nodes) ? page.nodes : [];
    return nodes.filter((n) => isObject(n) && n.visible === true);
  }

  // ---- Box styling -----------------------------------------------------------------------------

  function hexColour(text, alpha) {
    const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(String(text || "").trim());
    if (!m) return null;
    const [r, g, b] = m.slice(1).map((h) => parseInt(h, 16));
    return "rgba(" + r + ", " + g + ", " + b + ", " + round3(alpha) + ")";
  }

  // The fit of a background picture as a background-size. Fits are object-fit words, and the
  // browser drops "fill", "none" and "scale-down" as background sizes (the picture would show at
  // its natural size), so those three are translated.
  const BACKGROUND_SIZES = { fill: "100% 100%", none: "auto", "scale-down": "contain" };
  function backgroundSize(fit) {
    if (blank(fit)) return "cover";
    const word = fit.trim();
    return BACKGROUND_SIZES[word.toLowerCase()] || word;
  }

  // Design pixels scale with the rendered stage; before the stage has a size they are a share
  // of its inline size, which the stage exposes as a container.
  function lengthIn(value, documentWidth, renderedWidth) {
    const n = Number(value);
    const docWidth = Number(documentWidth) > 0 ? Number(documentWidth) : 1920;
    if (renderedWidth > 0) return round3((n / docWidth) * renderedWidth) + "px";
    return round3((n / docWidth) * 100) + "cqw";
  }

  function widgetPresentation(node, sizes) {
    const documentWidth = sizes && sizes.documentWidth;
    let rendered = sizes && sizes.renderedWidth;
    if (typeof rendered === "function") rendered = rendered();
    rendered = Number(rendered) > 0 ? Number(rendered) : 0;
    const length = (v) => lengthIn(v, documentWidth, rendered);
    const style = {};

    const transparentByDefault = node.type === "content" || node.type === "html";
    const opacity = finite(node.backgroundOpacity) === null ? (transparentByDefault ? 0 : 100) : node.backgroundOpacity;
    const alpha = Math.min(1, Math.max(0, opacity / 100));
    style["background-color"] = hexColour(node.background, alpha) || hexColour(DEFAULT_BACKGROUND, alpha);
    if (!blank(node.colour)) style.color = node.colour;
    if (finite(node.fontSize) !== null && node.fontSize > 0) style["font-size"] = length(node.fontSize);
    style["font-family"] = FONTS[node.fontFamily] || FONTS.archivo;
    style["font-style"] = node.italic ? "italic" : "normal";
    style["border-radius"] = length(finite(node.cornerRadius) || 0);
    if (!blank(node.backgroundImageId)) {
      style["background-image"] = 'url("media/' + encodeURIComponent(node.backgroundImageId) + '")';
      style["background-position"] = "center";
      style["background-repeat"] = "no-repeat";
      style["background-size"] = backgroundSize(node.backgroundFit);
    }
    if (finite(node.fontWeight) !== null) {
      style["font-weight"] = String(node.fontWeight);
      style["--vk-weight"] = String(node.fontWeight);
    }
    const flex = { left: "flex-start", center: "center", right: "flex-end" }[node.textAlign];
    if (flex) {
      style["text-align"] = node.textAlign;
      style["--vk-align"] = node.textAlign;
      style["--vk-flex-align"] = flex;
    }
    if (finite(node.padding) !== null) style["--vk-padding"] = length(Math.max(0, node.padding));
    return style;
  }

  // ---- QR codes --------------------------------------------------------------------------------

  // The normalised destination, or null when it may not be encoded.
  function qrUrl(value) {
    if (typeof value !== "string") return null;
    const text = value.trim();
    if (text === "" || text.length > 1000) return null;
    let url;
    try {
      url = new URL(text);
    } catch {
      return null;
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") return null;
    if (!url.hostname || url.username || url.password) return null;
    return url.href.length > 1000 ? null : url.href;
  }

  function qrAlignmentCentres(version) {
    if (version < 2) return [];
    const count = version * 4 + 17;
    const n = Math.floor(version / 7) + 2;
    // The quotient is rounded down: rounding it up misplaces the centres of versions 7, 14, ...
    const step = version === 32 ? 26 : Math.floor((4 * version + 2 * n + 1) / (2 * n - 2)) * 2;
    const rest = [];
    for (let i = 0; i < n - 1; i++) rest.unshift(count - 7 - i * step);
    return [6].concat(rest);
  }

  // Finder, timing, format, version and alignment modules: always drawn as plain squares so
  // that scanners find the symbol whatever the style.
  function qrFunctionModule(x, y, count, version, centres) {
    if (x < 9 && y < 9) return true;
    if (x >= count - 8 && y < 9) return true;
    if (x < 9 && y >= count - 8) return true;
    if (x === 6 || y === 6 || x === 8 || y === 8) return true;
    if (version >= 7 && ((x >= count - 11 && y < 6) || (y >= count - 11 && x < 6))) return true;
    for (const cx of centres) {
      if (Math.abs(x - cx) > 2) continue;
      for (const cy of centres) if (Math.abs(y - cy) <= 2) return true;
    }
    return false;
  }

  // The symbol in drawing coordinates: a square of count + 8 with a 4-module quiet zone, and the
  // dark modules with the shape each is drawn in.
  function qrMatrix(text, options) {
    const opts = options || {};
    const style = blank(opts.style) ? "classic" : opts.style;
    const level = opts.logo || style !== "classic" ? "H" : "M";
    const qr = qrLibrary()(0, level);
    qr.addData(String(text));
    qr.make();
    const count = qr.getModuleCount();
    const version = (count - 17) / 4;
    const centres = qrAlignmentCentres(version);
    const modules = [];
    for (let y = 0; y < count; y++) {
      for (let x = 0; x < count; x++) {
        if (!qr.isDark(y, x)) continue;
        let shape = "square";
        if (style !== "classic" && !qrFunctionModule(x, y, count, version, centres)) shape = style === "dots" ? "dot" : "rounded";
        modules.push({ x: x + 4, y: y + 4, shape });
      }
    }
    const size = count + 8;
    let logo = null;
    if (opts.logo) {
      const side = Math.max(3, Math.floor(count * 0.18));
      logo = { x: (size - side) / 2, y: (size - side) / 2, size: side };
    }
    return { level, version, count, size, style, modules, logo };
  }

  function qrPath(modules) {
    const parts = [];
    for (const m of modules) {
      if (m.shape === "dot") {
        parts.push("M" + (m.x + 0.02) + " " + (m.y + 0.5) + "a0.48 0.48 0 1 0 0.96 0a0.48 0.48 0 1 0 -0.96 0z");
      } else if (m.shape === "rounded") {
        parts.push(
          "M" + (m.x + 0.22) + " " + m.y +
            "h0.56a0.22 0.22 0 0 1 0.22 0.22v0.56a0.22 0.22 0 0 1 -0.22 0.22h-0.56" +
            "a0.22 0.22 0 0 1 -0.22 -0.22v-0.56a0.22 0.22 0 0 1 0.22 -0.22z"
        );
      } else {
        parts.push("M" + m.x + " " + m.y + "h1v1h-1z");
      }
    }
    return parts.join("");
  }

  // ---- Countdowns ------------------------------------------------------------------------------

  const formatters = new Map();
  function formatter(locale, options) {
    const key = locale + JSON.stringify(options);
    let f = formatters.get(key);
    if (!f) {
      f = new Intl.DateTimeFormat(locale, options); // RangeError for an unknown zone
      formatters.set(key, f);
    }
    return f;
  }

  function zoneParts(ms, timeZone) {
    const f = formatter("en-US", {
      timeZone,
      hourCycle: "h23",
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
    });
    const p = {};
    for (const part of f.formatToParts(new Date(ms))) p[part.type] = part.value;
    return { year: Number(p.year), month: Number(p.month), day: Number(p.day), hour: Number(p.hour) % 24, minute: Number(p.minute), second: Number(p.second) };
  }

  function utcMs(year, month, day, hour, minute, second) {
    const d = new Date(0);
    d.setUTCFullYear(year, month - 1, day);
    d.setUTCHours(hour, minute, second || 0, 0);
    return d.getTime();
  }

  function wallText(p) {
    return String(p.year).padStart(4, "0") + "-" + pad2(p.month) + "-" + pad2(p.day) + "T" + pad2(p.hour) + ":" + pad2(p.minute);
  }

  // The instant of a local date and time in a zone, or null when the time is not a real one,
  // is skipped or repeated by a clock change, or the zone is unknown. The zone offsets of a day
  // and a half around it cover every change of offset.
  function countdownTarget(at, timeZone) {
    const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(typeof at === "string" ? at : "");
    if (!m || blank(timeZone)) return null;
    const [year, month, day, hour, minute] = m.slice(1).map(Number);
    const wall = utcMs(year, month, day, hour, minute);
    const check = new Date(wall);
    if (check.getUTCFullYear() !== year || check.getUTCMonth() !== month - 1 || check.getUTCDate() !== day || hour > 23 || minute > 59) return null;
    const found = new Set();
    try {
      for (const hours of [-36, -12, 0, 12, 36]) {
        const probe = wall + hours * 3600000;
        const p = zoneParts(probe, timeZone);
        const offset = utcMs(p.year, p.month, p.day, p.hour, p.minute, p.second) - Math.floor(probe / 1000) * 1000;
        const candidate = wall - offset;
        if (wallText(zoneParts(candidate, timeZone)) === at) found.add(candidate);
      }
    } catch (e) {
      if (e instanceof RangeError) return null;
      throw e;
    }
    return found.size === 1 ? found.values().next().value : null;
  }

  const UNITS = [
    ["days", 86400],
    ["hours", 3600],
    ["minutes", 60],
    ["seconds", 1],
  ];

  // Remaining time split into the chosen units; a unit left out rolls into the next smaller one.
  function countdownParts(target, now, units) {
    const remaining = Math.max(0, Math.ceil((target - now) / 1000));
    let chosen = UNITS.filter(([name]) => Array.isArray(units) && units.includes(name));
    if (chosen.length === 0) chosen = UNITS;
    if (remaining === 0) return { remaining, ended: true, parts: [] };
    let rest = remaining;
    const parts = chosen.map(([unit, seconds]) => {
      const value = Math.floor(rest / seconds);
      rest -= value * seconds;
      return { unit, value, text: pad2(value) };
    });
    return { remaining, ended: false, parts };
  }

  // ---- Announcements ---------------------------------------------------------------------------

  function announcementItems(node) {
    const texts = Array.isArray(node.announcements) ? node.announcements : [];
    const durations = Array.isArray(node.announcementDurations) ? node.announcementDurations : [];
    const items = [];
    texts.forEach((text, i) => {
      if (blank(text)) return;
      const own = Number(durations[i]);
      const seconds = Number.isFinite(own) && own > 0 ? own : Number(node.announcementSeconds) || 0;
      items.push({ text, ms: Math.max(2, seconds) * 1000 });
    });
    return items;
  }

  function announcementIndex(items, elapsedMs) {
    if (items.length === 0) return -1;
    const total = items.reduce((a, item) => a + item.ms, 0);
    let t = Math.max(0, elapsedMs) % total;
    for (let i = 0; i < items.length; i++) {
      if (t < items[i].ms) return i;
      t -= items[i].ms;
    }
    return items.length - 1;
  }

  // ---- Clocks ----------------------------------------------------------------------------------

  function clockZone(node) {
    return blank(node.timezone) ? "UTC" : node.timezone.trim();
  }

  // The texts and hands of a clock at an instant; throws when the zone cannot be formatted.
  function clockState(node, date) {
    const timeZone = clockZone(node);
    const time = { timeZone, hour: "2-digit", minute: "2-digit" };
    if (node.clockShowSeconds) time.second = "2-digit";
    if (node.clockHour12) time.hour12 = true;
    else time.hourCycle = "h23";
    let dateText;
    if (node.clockDateFormat === "iso") {
      const p = zoneParts(date.getTime(), timeZone);
      dateText = String(p.year).padStart(4, "0") + "-" + pad2(p.month) + "-" + pad2(p.day);
    } else {
      const options = {
        long: { weekday: "long", day: "numeric", month: "long", year: "numeric" },
        numeric: { day: "2-digit", month: "2-digit", year: "numeric" },
      }[node.clockDateFormat] || { weekday: "short", day: "numeric", month: "short" };
      dateText = formatter("en-AU", Object.assign({ timeZone }, options)).format(date);
    }
    const p = zoneParts(date.getTime(), timeZone);
    return {
      time: formatter("en-AU", time).format(date),
      date: dateText,
      zone: timeZone.replace(/_/g, " "),
      hours: p.hour,
      minutes: p.minute,
      seconds: p.second,
    };
  }

  // Hand angles in degrees, clockwise from twelve.
  function analogueClock(hours, minutes, seconds) {
    return { hour: (hours % 12) * 30 + minutes / 2, minute: minutes * 6 + seconds / 10, second: seconds * 6 };
  }

  // ---- Widget data -----------------------------------------------------------------------------

  // Stored widget data: "velkor:" + device id + ":" + … + ":" + the JSON list for weather and
  // feed tickers, "velkor:html:" + … for html widgets; the page tells its entries apart by
  // these shapes.
  const HTML_PREFIX = "velkor:html:";
  const DATA_KEY = /^velkor:[A-Za-z0-9_-]{1,64}:.*:\[.*\]$/s;

  function dataKey(deviceId, layoutId, node) {
    const listed = [node.feedUrl, node.itemsPath, node.titleField, node.latitude, node.longitude, node.social];
    return "velkor:" + deviceId + ":" + layoutId + ":" + node.id + ":" + JSON.stringify(listed);
  }

  function htmlDataKey(deviceId, node) {
    return HTML_PREFIX + deviceId + ":" + node.id + ":" + node.feedUrl + ":" + JSON.stringify(node.social === undefined ? null : node.social);
  }

  const fetchedAt = (v) => (isObject(v) && finite(v.fetchedAt) !== null ? v.fetchedAt : null);

  // The prefetched value, unless storage holds a newer one.
  function dataValue(prefetched, stored) {
    const p = isObject(prefetched) ? prefetched : null;
    const s = fetchedAt(stored) !== null ? stored : null;
    if (!p) return s;
    if (s && (fetchedAt(p) === null || s.fetchedAt > p.fetchedAt)) return s;
    return p;
  }

  // A maxAge that is absent or not positive sets no age limit.
  function valueUsable(value, maxAge, now) {
    const at = fetchedAt(value);
    if (at === null) return false;
    const limit = Number(maxAge);
    return !(limit > 0) || now - at < limit * 1000;
  }

  function readStored(key) {
    try {
      const text = localStorage.getItem(key);
      return text ? JSON.parse(text) : null;
    } catch {
      return null;
    }
  }

  function writeStored(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch {
      // A full or unavailable store only costs the offline copy.
    }
  }

  function isStoredData(key) {
    return key.startsWith(HTML_PREFIX) || DATA_KEY.test(key);
  }

  // The storage keys that the nodes of the snapshot's layout (every page, drawn or not) use.
  function dataKeysInUse(state) {
    const layout = (state && state.output && state.output.layout) || {};
    let doc = layout.document;
    if (typeof doc === "string") {
      try {
        doc = JSON.parse(doc);
      } catch {
        doc = null;
      }
    }
    const keys = new Set();
    for (const page of layoutPages(doc)) {
      for (const node of Array.isArray(page.nodes) ? page.nodes : []) {
        if (!isObject(node)) continue;
        if (node.type === "weather" || (node.type === "ticker" && node.feedType !== "list")) keys.add(dataKey(state.deviceId, layout.id, node));
        else if (node.type === "html" && !blank(node.feedUrl)) keys.add(htmlDataKey(state.deviceId, node));
      }
    }
    return keys;
  }

  // Removes the stored widget data that no node of the snapshot's layout uses: entries of
  // earlier layouts and changed nodes would otherwise fill the store until writes fail.
  function pruneStored(state) {
    try {
      const used = dataKeysInUse(state);
      const keys = [];
      for (let i = 0; i < localStorage.length; i++) keys.push(localStorage.key(i));
      for (const key of keys) if (key !== null && isStoredData(key) && !used.has(key)) localStorage.removeItem(key);
    } catch {
      // No storage: nothing to prune.
    }
  }

  // ---- Weather ---------------------------------------------------------------------------------

  function weatherIcon(symbol) {
    const s = String(symbol == null ? "" : symbol).toLowerCase().replace(/\s/g, "");
    const night = s.includes("_night");
    if (s === "") return "unknown";
    if (s.includes("thunder")) return "thunder";
    if (s.includes("sleet")) return "sleet";
    if (s.includes("snow")) return "snow";
    if (s.includes("rain")) return "rain";
    if (s.includes("fog")) return "fog";
    if (s.includes("partlycloudy") || s.includes("fair")) return night ? "partly-night" : "partly";
    if (s.includes("cloud")) return "cloud";
    if (s.includes("clear")) return night ? "clear-night" : "clear";
    return "cloud";
  }

  function weatherState(node, value, now) {
    const usable = valueUsable(value, node.maxAge, now);
    let temperature = DASH;
    const celsius = usable ? finite(value.temperature) : null;
    if (celsius !== null) {
      const degrees = node.units === "fahrenheit" ? (celsius * 9) / 5 + 32 : celsius;
      temperature = String(Math.round(degrees) || 0) + "°";
    }
    const symbol = usable ? value.symbolCode || value.symbol : "";
    return {
      usable,
      location: node.location || "",
      temperature,
      icon: weatherIcon(symbol),
      condition: usable && !blank(value.symbol) ? value.symbol.replace(/_/g, " ") : "Forecast unavailable",
      credit: CREDIT + (usable && value.stale ? " · cached" : ""),
    };
  }

  // Line drawings in a 24 × 24 box.
  const CLOUD = "M7 19h10a4 4 0 0 0 .6-7.95A6 6 0 0 0 6.2 11.1 4 4 0 0 0 7 19z";
  const HIGH_CLOUD = "M7 15h10a3.5 3.5 0 0 0 .5-6.96A5.5 5.5 0 0 0 6.6 8.3 3.4 3.4 0 0 0 7 15z";
  const SUN_RAYS = "M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4";
  const ICONS = {
    unknown: ["M12 2a10 10 0 1 0 0 20 10 10 0 1 0 0-20z", "M9.5 9a2.5 2.5 0 1 1 3.4 2.3c-.6.3-.9.8-.9 1.4V14", "M12 17.5h.01"],
    thunder: [HIGH_CLOUD, "M12.5 15l-2 3.5h3l-2 3.5"],
    sleet: [HIGH_CLOUD, "M8 18l-1 2", "M16 18l-1 2", "M12 18.5v2M11 19.5h2"],
    snow: [HIGH_CLOUD, "M8 18v2M7 19h2", "M12 20v2M11 21h2", "M16 18v2M15 19h2"],
    rain: [HIGH_CLOUD, "M8 18l-1 2.5", "M12 18l-1 2.5", "M16 18l-1 2.5"],
    fog: [HIGH_CLOUD, "M4 18.5h16", "M6 21.5h12"],
    partly: ["M8 3v1.5M3 8h1.5M4.5 4.5l1 1M11.5 4.5l-1 1", "M5.6 10.4a3 3 0 1 1 5.3-2.9", "M9 20h8a3.5 3.5 0 0 0 .4-6.97A5 5 0 0 0 8.4 13.4 3.3 3.3 0 0 0 9 20z"],
    "partly-night": ["M10.5 7.5A4.5 4.5 0 0 1 4.7 3.6a4.5 4.5 0 1 0 5.8 3.9z", "M9 20h8a3.5 3.5 0 0 0 .4-6.97A5 5 0 0 0 8.4 13.4 3.3 3.3 0 0 0 9 20z"],
    cloud: [CLOUD],
    clear: ["M12 8a4 4 0 1 0 0 8 4 4 0 1 0 0-8z", SUN_RAYS],
    "clear-night": ["M20 14.5A8.5 8.5 0 0 1 9.5 4 8.5 8.5 0 1 0 20 14.5z"],
  };

  // ---- Tickers ---------------------------------------------------------------------------------

  function tickerText(entries, separator) {
    const gap = separator === "none" ? "     " : separator === "dash" ? "   —   " : "   •   ";
    return (Array.isArray(entries) ? entries : [])
      .map((e) => (e == null ? "" : String(e).trim()))
      .filter((e) => e !== "")
      .join(gap);
  }

  const lines = (text) => (typeof text === "string" ? text.split(/\r?\n/) : []);

  // What a feed ticker shows: the feed's items, else nothing for a social feed, else its lines.
  // Posts of a social feed fetched over an hour ago are not shown, whatever maxAge allows.
  function feedTickerEntries(node, value, now) {
    const fresh = !node.social || now - fetchedAt(value) <= SOCIAL_MAX_AGE_MS;
    const usable = valueUsable(value, node.maxAge, now) && fresh && Array.isArray(value.items);
    const items = usable ? value.items.filter((i) => i != null && String(i).trim() !== "") : [];
    if (items.length > 0) return items;
    return node.social ? [] : lines(node.text);
  }

  // One copy (text and spacing) is `period` pixels wide; enough copies cover the box while the
  // track slides left by one period per loop.
  function tickerMetrics(m) {
    const period = Number(m.period) || 0;
    if (period <= 0) return { copies: 1, duration: 0, scale: 0, steps: 0 };
    const design = Number(m.designFontSize);
    const rendered = Number(m.fontSize);
    const scale = design > 0 && rendered > 0 ? rendered / design : Number(m.stageScale) > 0 ? Number(m.stageScale) : 1;
    const copies = Math.max(2, Math.ceil((Number(m.containerWidth) || 0) / period) + 1);
    const pace = Math.max(0.1, (Number(m.speed) || 0) * scale);
    const duration = period / pace;
    // The text moves in whole-pixel steps, at most TICKER_STEPS_PER_S a second: a smooth slide
    // makes the browser draw the whole window at the display's frame rate.
    const stepPixels = Math.max(1, Math.ceil(pace / TICKER_STEPS_PER_S));
    const steps = Math.max(1, Math.round(period / stepPixels));
    return { copies, duration, scale, steps };
  }

  // Where a stepping ticker stands `ms` into its loop: a whole number of pixels, from 0 to
  // -period for text moving left (the reverse for "right").
  function tickerPhase(ms, m) {
    const loopMs = (Number(m.duration) || 0) * 1000;
    if (!(loopMs > 0)) return 0;
    const t = ((ms % loopMs) + loopMs) % loopMs;
    return Math.floor((t / loopMs) * m.steps) / m.steps;
  }

  function tickerOffset(ms, m, direction) {
    const shift = Math.round(tickerPhase(ms, m) * (Number(m.period) || 0));
    const x = direction === "right" ? shift - Math.round(Number(m.period) || 0) : -shift;
    return x === 0 ? 0 : x;
  }

  // Milliseconds from `ms` to the loop's next step.
  function tickerNextStepMs(ms, m) {
    const stepMs = ((Number(m.duration) || 0) * 1000) / Math.max(1, m.steps);
    if (!(stepMs > 0)) return 1000;
    const into = ((ms % stepMs) + stepMs) % stepMs;
    return Math.max(1, Math.ceil(stepMs - into));
  }

  // ---- Progress --------------------------------------------------------------------------------

  function clock(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    return Math.floor(s / 60) + ":" + pad2(s % 60);
  }

  function playbackProgress(p) {
    const elapsed = Math.max(0, finite(p && p.elapsed) || 0);
    const raw = finite(p && p.duration);
    const live = !!(p && p.live);
    const duration = !live && raw !== null && raw > 0 ? raw : 0;
    const status = p && typeof p.status === "string" ? p.status : "";
    let label;
    if (status) label = status;
    else if (duration) label = clock(elapsed) + " / " + clock(duration);
    else label = (live ? "Live · " : "Elapsed · ") + clock(elapsed);
    const kind = status ? "status" : live ? "live" : duration ? "finite" : "unknown";
    return { fraction: duration ? Math.min(1, elapsed / duration) : 0, kind, label, elapsed, duration, live, status };
  }

  const DOT_COLOURS = { live: "#3ec46d", status: "#e3d3ae", finite: "#9a9d99", unknown: "#9a9d99" };

  // Where and how the indicator is drawn for a box of width × height showing the given media.
  function progressPresentation(input) {
    const options = isObject(input.options) ? input.options : {};
    const progress = input.progress || playbackProgress({});
    const style = options.style === "bar" ? "bar" : "ring";
    const position = input.youtube || options.position === "below" ? "below" : "inside";
    const width = Math.max(0, Number(input.width) || 0);
    const height = Math.max(0, Number(input.height) || 0);
    const size = Math.min(24, Math.max(10, height * 0.035));
    const strip = position === "below" ? size + 8 : 0;
    const finiteMedia = progress.kind === "finite";
    let right = 0;
    let bottom = 0;
    const mw = Number(input.mediaWidth) || 0;
    const mh = Number(input.mediaHeight) || 0;
    if (position === "inside" && input.fit === "contain" && mw > 0 && mh > 0 && width > 0 && height > 0) {
      const scale = Math.min(width / mw, height / mh);
      right = Math.max(0, (width - mw * scale) / 2);
      bottom = Math.max(0, (height - mh * scale) / 2);
    }
    return {
      style,
      position,
      size: round3(size),
      strip: round3(strip),
      right: round3(right),
      bottom: round3(bottom),
      fraction: progress.fraction,
      ring: style === "ring" && finiteMedia,
      bar: style === "bar" && finiteMedia,
      dot: style === "ring" && !finiteMedia ? DOT_COLOURS[progress.kind] : null,
      label: options.label ? progress.label : "",
    };
  }

  // ---- DOM pieces ------------------------------------------------------------------------------

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function svg(tag, attrs) {
    const e = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
    return e;
  }

  // Timers, listeners and clean-ups of one drawn widget, all undone by dispose.
  function scope() {
    const undo = [];
    const s = {
      disposed: false,
      every(fn, ms) {
        const t = setInterval(() => !s.disposed && fn(), ms);
        undo.push(() => clearInterval(t));
      },
      later(fn, ms) {
        const t = setTimeout(() => !s.disposed && fn(), ms);
        undo.push(() => clearTimeout(t));
      },
      // fn at every whole second of the wall clock, so that a clock changes with the second
      // and screens side by side tick together.
      everySecond(fn) {
        let t = null;
        const arm = () => {
          const due = (Math.floor(Date.now() / 1000) + 1) * 1000;
          const fire = () => {
            if (s.disposed) return;
            const left = due - Date.now();
            // Fired a little early: wait out the second. (After a step of the clock, go on.)
            if (left > 0 && left < 1000) {
              t = setTimeout(fire, left);
              return;
            }
            fn();
            arm();
          };
          t = setTimeout(fire, due - Date.now());
        };
        arm();
        undo.push(() => clearTimeout(t));
      },
      on(target, type, fn) {
        target.addEventListener(type, fn);
        undo.push(() => target.removeEventListener(type, fn));
      },
      add(fn) {
        undo.push(fn);
      },
      dispose() {
        if (s.disposed) return;
        s.disposed = true;
        for (const fn of undo.splice(0).reverse()) {
          try {
            fn();
          } catch {
            // The others still run.
          }
        }
      },
    };
    return s;
  }

  function reducedMotion() {
    try {
      return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
    } catch {
      return false;
    }
  }

  function widgetBox(body, kind) {
    const box = el("div", "vk-widget vk-" + kind);
    body.append(box);
    return box;
  }

  function iconElement(name) {
    const icon = svg("svg", {
      viewBox: "0 0 24 24",
      fill: "none",
      stroke: "currentColor",
      "stroke-width": 2,
      "stroke-linecap": "round",
      "stroke-linejoin": "round",
      class: "vk-weather-icon",
      "aria-hidden": "true",
      "data-icon": name,
    });
    for (const d of ICONS[name] || ICONS.cloud) icon.append(svg("path", { d }));
    return icon;
  }

  // ---- Widgets ---------------------------------------------------------------------------------

  function drawNotice(body, node) {
    body.append(el("div", "notice vk-notice", typeof node.text === "string" ? node.text : ""));
  }

  function drawQr(body, node, ctx) {
    const box = widgetBox(body, "qr");
    const destination = qrUrl(node.qrUrl);
    if (!destination) {
      box.append(el("div", "vk-empty", "Enter a destination URL"));
      ctx.problem(node.id, "QR destination unavailable");
      return;
    }
    const logoId = blank(node.qrLogoId) ? "" : node.qrLogoId;
    const matrix = qrMatrix(destination, { style: node.qrStyle, logo: !!logoId });
    const colour = (v, fallback) => (/^#[0-9a-f]{6}$/i.test(String(v || "")) ? v : fallback);
    const background = colour(node.qrBackground, "#ffffff");
    const code = svg("svg", {
      class: "vk-qr-code",
      viewBox: "0 0 " + matrix.size + " " + matrix.size,
      role: "img",
      "aria-label": "QR code for " + destination,
    });
    code.append(svg("rect", { x: 0, y: 0, width: matrix.size, height: matrix.size, fill: background }));
    const modules = svg("path", { d: qrPath(matrix.modules), fill: colour(node.qrForeground, "#000000") });
    if (matrix.style === "classic") modules.setAttribute("shape-rendering", "crispEdges");
    code.append(modules);

    if (matrix.logo) {
      const { x, y, size } = matrix.logo;
      const logo = svg("g", { class: "vk-qr-logo", visibility: "hidden" });
      logo.append(svg("rect", { x, y, width: size, height: size, rx: 0.5, ry: 0.5, fill: background }));
      const image = svg("image", {
        x: x + 0.65,
        y: y + 0.65,
        width: size - 1.3,
        height: size - 1.3,
        preserveAspectRatio: "xMidYMid meet",
        href: "media/" + encodeURIComponent(logoId),
      });
      logo.append(image);
      code.append(logo);
      image.addEventListener("load", () => logo.setAttribute("visibility", "visible"));
      image.addEventListener("error", () => {
        if (!logo.parentNode) return;
        logo.remove();
        ctx.problem(node.id, "QR logo unavailable; displaying the code without a logo");
      });
    }
    box.append(code);
    if (!blank(node.text)) box.append(el("div", "vk-caption", node.text));
  }

  function drawCountdown(body, node, ctx, s) {
    const box = widgetBox(body, "countdown");
    if (!blank(node.text)) box.append(el("div", "vk-title", node.text));
    const face = el("div", "vk-countdown-face");
    box.append(face);
    const target = countdownTarget(node.countdownAt, node.timezone);
    if (target === null) {
      face.append(el("div", "vk-empty", "Choose a date and timezone"));
      ctx.problem(node.id, "Countdown date unavailable");
      return;
    }
    // The units are drawn once; each second only their numbers' text changes.
    let numbers = null;
    let ended = false;
    const update = () => {
      const c = countdownParts(target, Date.now(), node.countdownUnits);
      if (c.ended) {
        if (ended) return;
        ended = true;
        numbers = null;
        face.replaceChildren(el("div", "vk-countdown-end", typeof node.countdownEndText === "string" ? node.countdownEndText : ""));
        return;
      }
      ended = false;
      if (!numbers) {
        numbers = c.parts.map((p) => el("div", "vk-countdown-number", p.text));
        face.replaceChildren(
          ...c.parts.map((p, i) => {
            const unit = el("div", "vk-countdown-unit");
            unit.dataset.unit = p.unit;
            unit.append(numbers[i], el("div", "vk-countdown-word", p.unit));
            return unit;
          })
        );
        return;
      }
      c.parts.forEach((p, i) => {
        if (numbers[i].textContent !== p.text) numbers[i].textContent = p.text;
      });
    };
    update();
    s.everySecond(update);
  }

  function drawAnnouncements(body, node, ctx, s) {
    const box = widgetBox(body, "announcements");
    const items = announcementItems(node);
    if (items.length === 0) {
      box.append(el("div", "vk-empty", "Add an announcement"));
      return;
    }
    // The rotation runs on the monotonic clock, so a step of the wall clock does not stall it.
    const start = performance.now();
    const fade = node.announcementTransition === "fade" && !reducedMotion();
    let index = -1;
    const update = () => {
      const i = announcementIndex(items, performance.now() - start);
      if (i === index) return;
      const first = index === -1;
      index = i;
      const text = el("div", "vk-announcement" + (fade && !first ? " vk-fade-in" : ""), items[i].text);
      box.replaceChildren(text);
    };
    update();
    if (items.length > 1) s.every(update, ANNOUNCEMENT_CHECK_MS);
  }

  function analogueFace(showSeconds, showNumbers) {
    const face = svg("svg", { class: "vk-clock-face", viewBox: "0 0 100 100", role: "img" });
    face.append(svg("circle", { class: "vk-clock-rim", cx: 50, cy: 50, r: 47 }));
    for (let i = 0; i < 12; i++) {
      face.append(svg("line", { class: "vk-clock-tick", x1: 50, y1: 6, x2: 50, y2: 10, transform: "rotate(" + i * 30 + " 50 50)" }));
    }
    if (showNumbers) {
      for (let n = 1; n <= 12; n++) {
        const a = (n * 30 * Math.PI) / 180;
        const label = svg("text", { class: "vk-clock-number", x: round3(50 + 35 * Math.sin(a)), y: round3(50 - 35 * Math.cos(a)) });
        label.textContent = String(n);
        face.append(label);
      }
    }
    const hand = (tip, width, extra) => {
      const line = svg("line", Object.assign({ class: "vk-clock-hand", x1: 50, y1: 50, x2: 50, y2: tip, "stroke-width": width }, extra));
      face.append(line);
      return line;
    };
    const hands = { hour: hand(26, 3), minute: hand(15, 2), second: showSeconds ? hand(12, 0.8, { opacity: 0.65 }) : null };
    face.append(svg("circle", { class: "vk-clock-pin", cx: 50, cy: 50, r: 2.5 }));
    return {
      face,
      set(angles) {
        for (const name of ["hour", "minute", "second"]) {
          if (hands[name]) hands[name].setAttribute("transform", "rotate(" + round3(angles[name]) + " 50 50)");
        }
      },
    };
  }

  function drawClock(body, node, ctx, s) {
    const box = widgetBox(body, "clock");
    const analogue = node.clockStyle === "analogue";
    const showDate = node.clockShowDate !== false;
    const showTime = node.clockShowTime !== false;
    const date = el("div", "vk-clock-date");
    const time = el("div", "vk-clock-time");
    const zone = el("div", "vk-clock-zone");
    const face = analogue && showTime ? analogueFace(!!node.clockShowSeconds, node.clockShowNumbers !== false) : null;
    const update = () => {
      let c;
      try {
        c = clockState(node, new Date(Date.now()));
      } catch {
        box.replaceChildren(el("div", "vk-clock-time", DASH));
        return;
      }
      const parts = [];
      if (showDate) {
        date.textContent = c.date;
        parts.push(date);
      }
      if (showTime && face) {
        face.set(analogueClock(c.hours, c.minutes, c.seconds));
        parts.push(face.face);
      } else if (showTime) {
        time.textContent = c.time;
        parts.push(time);
      }
      if (node.clockShowTimezone) {
        zone.textContent = c.zone;
        parts.push(zone);
      }
      if (parts.some((p, i) => box.childNodes[i] !== p) || box.childNodes.length !== parts.length) box.replaceChildren(...parts);
    };
    update();
    s.everySecond(update);
  }

  // Per data widget (by its storage key), across draws: when its feed was last asked, on the
  // monotonic clock; its refresh period; the reply on its way. A page change draws a widget
  // again, and asking at every draw made a fleet of screens ask many times a minute.
  const feeds = new Map();

  // Asks for node's feed when the last ask is a period old (at once on the first draw), then
  // every period while drawn. apply(value) gets each reply with a fetchedAt, else null; a reply
  // is stored even when its draw has gone, and reaches the draw that follows.
  function followFeed(node, key, period, s, apply) {
    let f = feeds.get(key);
    if (!f) {
      f = { askedAt: null, period, pending: null };
      feeds.set(key, f);
    }
    const follow = (pending) => pending.then((value) => !s.disposed && apply(value));
    const ask = () => {
      f.askedAt = performance.now();
      const pending = fetch("feed/" + encodeURIComponent(node.id), { cache: "no-store" })
        .then((reply) => (reply.ok ? reply.json() : null))
        .then((value) => {
          if (fetchedAt(value) === null) return null;
          writeStored(key, value);
          return value;
        })
        .catch(() => null)
        .then((value) => {
          if (f.pending === pending) f.pending = null;
          return value;
        });
      f.pending = pending;
      follow(pending);
    };
    if (f.pending) follow(f.pending);
    const start = () => {
      ask();
      s.every(ask, f.period);
    };
    const age = f.askedAt === null ? Infinity : performance.now() - f.askedAt;
    if (age >= f.period) start();
    else s.later(start, f.period - age);
  }

  // Weather and feed tickers: a value from the layout or storage, refreshed from the feed route.
  function dataFeed(node, ctx, s, changed) {
    const state = ctx.state || {};
    const layout = (state.output && state.output.layout) || {};
    const key = dataKey(state.deviceId, layout.id, node);
    const prefetched = isObject(layout.data) ? layout.data[node.id] : null;
    const feed = { value: dataValue(prefetched, readStored(key)) };
    // Drawing checks a social feed's age (at once, too); this takes posts off as they age.
    if (node.social) s.every(changed, SOCIAL_CHECK_MS);
    followFeed(node, key, FEED_REFRESH_MS + Math.floor(Math.random() * FEED_JITTER_MS), s, (value) => {
      if (value) feed.value = value;
      changed();
    });
    return feed;
  }

  function drawWeather(body, node, ctx, s) {
    const box = widgetBox(body, "weather");
    if (node.weatherStyle === "compact") box.classList.add("vk-weather-compact");
    let feed = null;
    const draw = () => {
      const w = weatherState(node, feed ? feed.value : null, Date.now());
      const main = el("div", "vk-weather-main");
      if (node.weatherShowIcon !== false) main.append(iconElement(w.icon));
      main.append(el("div", "vk-weather-temperature", w.temperature));
      const location = node.weatherShowLocation !== false && !blank(w.location) ? el("div", "vk-weather-location", w.location) : null;
      const condition = node.weatherShowCondition !== false ? el("div", "vk-weather-condition", w.condition) : null;
      const credit = el("div", "vk-weather-credit", w.credit);
      if (node.weatherStyle === "compact") {
        const texts = el("div", "vk-weather-texts");
        texts.append(...[location, condition, credit].filter(Boolean));
        box.replaceChildren(main, texts);
      } else {
        box.replaceChildren(...[location, main, condition, credit].filter(Boolean));
      }
    };
    feed = dataFeed(node, ctx, s, draw);
    draw();
  }

  // A seamless loop: copies of the text slide by one copy's width per loop.
  function mountTicker(container, text, options) {
    const opts = options || {};
    const s = scope();
    const track = el("div", "vk-ticker-track");
    container.append(track);
    const spacing = finite(opts.spacing) !== null ? Math.max(0, opts.spacing) : 3;
    let current = null;
    let metrics = { copies: 0, duration: 0 };
    let observer = null;

    const copy = () => {
      const span = el("span", "vk-ticker-copy", current);
      span.style.paddingRight = spacing + "em";
      return span;
    };

    const measure = () => {
      if (s.disposed || !track.firstChild) return;
      const period = track.firstChild.getBoundingClientRect().width;
      let fontSize = 0;
      try {
        fontSize = parseFloat(getComputedStyle(container).fontSize) || 0;
      } catch {
        fontSize = 0;
      }
      const m = tickerMetrics({
        period,
        containerWidth: container.clientWidth,
        fontSize,
        designFontSize: opts.designFontSize,
        stageScale: typeof opts.stageScale === "function" ? opts.stageScale() : opts.stageScale,
        speed: opts.speed,
      });
      while (track.childNodes.length < m.copies) track.append(copy());
      while (track.childNodes.length > m.copies) track.lastChild.remove();
      const changed = m.duration !== metrics.duration || period !== metrics.period || m.steps !== metrics.steps;
      metrics = Object.assign({ period }, m);
      if (changed) animate();
    };

    // A timer moves the track one step at a time. A compositor animation, even a stepped one,
    // makes the browser compose a frame at the display's rate for as long as it runs; this
    // costs one small style change per step. The loop's phase survives re-measurements, so a
    // resize does not make the text jump.
    let timer = null;
    let origin = 0;
    let previous = metrics;
    const stop = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    };
    const animate = () => {
      const running = timer !== null && metrics.duration > 0;
      const before = running ? tickerPhase(performance.now() - origin, previous) : 0;
      stop();
      track.style.transform = "";
      previous = metrics;
      if (!(metrics.duration > 0) || reducedMotion()) return;
      const loopMs = metrics.duration * 1000;
      origin = performance.now() - before * loopMs;
      const step = () => {
        if (s.disposed) return;
        const at = performance.now() - origin;
        const offset = tickerOffset(at, metrics, opts.direction);
        const transform = "translateX(" + offset + "px)";
        if (track.style.transform !== transform) track.style.transform = transform;
        timer = setTimeout(step, tickerNextStepMs(at, metrics));
      };
      step();
    };

    const setText = (text) => {
      const t = typeof text === "string" ? text : "";
      if (t === current) return;
      current = t;
      track.replaceChildren();
      metrics = { copies: 0, duration: 0 };
      if (t === "") {
        stop();
        track.style.transform = "";
        return;
      }
      track.append(copy());
      if (observer) {
        observer.disconnect();
        observer.observe(container);
        observer.observe(track.firstChild);
      }
      measure();
    };

    if (typeof ResizeObserver === "function") {
      observer = new ResizeObserver(() => measure());
      s.add(() => observer.disconnect());
    }
    try {
      if (typeof document !== "undefined" && document.fonts && document.fonts.ready) document.fonts.ready.then(() => measure(), () => {});
    } catch {
      // Fonts already settled; the first measurement stands.
    }
    try {
      const query = typeof matchMedia === "function" ? matchMedia("(prefers-reduced-motion: reduce)") : null;
      if (query && typeof query.addEventListener === "function") s.on(query, "change", () => animate());
    } catch {
      // No media queries: motion stays as first set.
    }
    s.add(() => {
      stop();
      track.remove();
    });
    setText(text);
    return { setText, measure, dispose: s.dispose, get metrics() { return metrics; } };
  }

  function drawTicker(body, node, ctx, s) {
    const box = widgetBox(body, "ticker");
    const ticker = mountTicker(box, "", {
      spacing: finite(node.tickerSpacing) !== null ? node.tickerSpacing : 3,
      speed: node.speed,
      direction: node.tickerDirection,
      designFontSize: node.fontSize,
      stageScale: () => {
        const rendered = typeof ctx.renderedWidth === "function" ? Number(ctx.renderedWidth()) : 0;
        return rendered > 0 && ctx.documentWidth > 0 ? rendered / ctx.documentWidth : 1;
      },
    });
    s.add(ticker.dispose);
    if (node.feedType === "list") {
      ticker.setText(tickerText(lines(node.text), node.tickerSeparator));
      return;
    }
    let feed = null;
    const draw = () => ticker.setText(tickerText(feedTickerEntries(node, feed ? feed.value : null, Date.now()), node.tickerSeparator));
    feed = dataFeed(node, ctx, s, draw);
    draw();
  }

  function drawHtml(body, node, ctx, s) {
    const snippet = "html/" + encodeURIComponent(node.id);
    const frame = el("iframe", "vk-html-frame");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.setAttribute("title", node.name || "HTML widget");
    frame.setAttribute("src", snippet);
    body.append(frame);
    if (blank(node.feedUrl)) return;

    const state = ctx.state || {};
    const key = htmlDataKey(state.deviceId, node);
    const social = !!node.social;
    let value = readStored(key);
    let blanked = false;

    const usable = () => {
      const now = Date.now();
      if (!valueUsable(value, node.maxAge, now)) return false;
      if (!social) return true;
      const synced = isObject(value.data) ? finite(value.data.syncedAt) : null;
      return synced !== null && now - synced < SOCIAL_MAX_AGE_MS;
    };

    // A social feed without fresh posts shows nothing rather than an outdated wall.
    const send = () => {
      const ok = usable();
      if (social && !ok) {
        if (!blanked) {
          blanked = true;
          frame.style.visibility = "hidden";
          frame.setAttribute("src", "about:blank");
        }
        return;
      }
      if (social && blanked) {
        blanked = false;
        frame.style.visibility = "";
        frame.setAttribute("src", snippet); // its load event delivers the value
        return;
      }
      if (!ok || blanked || !frame.contentWindow) return;
      frame.contentWindow.postMessage({ type: "velkor:data", data: value.data, fetchedAt: value.fetchedAt, stale: !!value.stale }, "*");
    };

    s.on(frame, "load", send);
    followFeed(node, key, FEED_REFRESH_MS, s, (reply) => {
      if (reply) value = reply;
      send();
    });
    if (social) s.every(send, SOCIAL_CHECK_MS);
  }

  const DRAW = {
    qrcode: drawQr,
    countdown: drawCountdown,
    announcements: drawAnnouncements,
    clock: drawClock,
    weather: drawWeather,
    ticker: drawTicker,
    html: drawHtml,
  };

  // Draws one non-media node into body; the returned function undoes every timer and listener.
  function render(body, node, ctx) {
    const s = scope();
    const context = Object.assign({ problem() {}, markReady() {} }, ctx);
    try {
      (DRAW[node.type] || drawNotice)(body, node, context, s);
    } catch (e) {
      s.dispose();
      throw e;
    }
    return s.dispose;
  }

  // ---- Progress indicator ----------------------------------------------------------------------

  // How many distinct lengths the ring's arc and the bar's fill can take on screen: one per
  // pixel of their length, so a redraw happens only when a drawn pixel would change.
  function progressSteps(p, boxWidth) {
    const size = Math.max(1, Number(p.size) || 0);
    const ring = Math.max(1, Math.round(2 * Math.PI * 9 * (size / 24)));
    const barWidth = p.position === "below" ? Number(boxWidth) || 0 : size * 8;
    return { ring, bar: Math.max(1, Math.round(barWidth)) };
  }

  function mountProgress(box, progressOptions, read) {
    const s = scope();
    const content = el("div", "vk-progress-content");
    const indicator = el("div", "vk-progress");
    const label = el("span", "vk-progress-label");
    const bar = el("div", "vk-progress-bar");
    const fill = el("div", "vk-progress-fill");
    bar.append(fill);
    const dot = el("span", "vk-progress-dot");
    const ring = svg("svg", { class: "vk-progress-ring", viewBox: "0 0 24 24", "aria-hidden": "true" });
    const RADIUS = 9;
    const CIRCUMFERENCE = 2 * Math.PI * RADIUS;
    ring.append(svg("circle", { class: "vk-progress-base", cx: 12, cy: 12, r: RADIUS }));
    const arc = svg("circle", {
      class: "vk-progress-arc",
      cx: 12,
      cy: 12,
      r: RADIUS,
      stroke: PROGRESS_COLOUR,
      "stroke-dasharray": round3(CIRCUMFERENCE),
      transform: "rotate(-90 12 12)",
    });
    ring.append(arc);
    indicator.append(label, bar, ring, dot);
    box.append(content, indicator);

    // Every write goes through `put`, which skips values already on screen: an unchanged
    // indicator costs no style, layout or paint work at all.
    const written = new Map();
    const put = (key, value, write) => {
      if (written.get(key) === value) return;
      written.set(key, value);
      write(value);
    };
    const show = (e, key, on) => put(key, on, (v) => (e.style.display = v ? "" : "none"));
    const update = () => {
      let reading = {};
      try {
        reading = read() || {};
      } catch {
        reading = {};
      }
      const media = reading.media || null;
      const width = box.clientWidth;
      const p = progressPresentation({
        options: progressOptions,
        youtube: !!reading.youtube,
        width,
        height: box.clientHeight,
        mediaWidth: media ? media.naturalWidth || media.videoWidth || 0 : 0,
        mediaHeight: media ? media.naturalHeight || media.videoHeight || 0 : 0,
        fit: reading.fit,
        progress: playbackProgress(reading),
      });
      put("class", "vk-progress vk-progress-" + p.position + " vk-progress-" + p.style, (v) => (indicator.className = v));
      put("strip", p.strip, (v) => (content.style.bottom = v + "px"));
      put("size", p.size, (v) => indicator.style.setProperty("--vk-progress-size", v + "px"));
      if (p.position === "below") {
        put("place", "below " + p.strip, () => {
          indicator.style.height = p.strip + "px";
          indicator.style.right = "0px";
          indicator.style.bottom = "0px";
        });
      } else {
        put("place", "inside " + round3(p.right) + " " + round3(p.bottom), () => {
          indicator.style.height = "";
          indicator.style.right = round3(8 + p.right) + "px";
          indicator.style.bottom = round3(8 + p.bottom) + "px";
        });
      }
      show(ring, "ring", p.ring);
      show(bar, "bar", p.bar);
      show(dot, "dot", !!p.dot);
      show(label, "label", !!p.label);
      const steps = progressSteps(p, width);
      if (p.ring) put("arc", Math.round(p.fraction * steps.ring), (v) => arc.setAttribute("stroke-dashoffset", String(round3(CIRCUMFERENCE * (1 - v / steps.ring)))));
      if (p.bar) put("fill", Math.round(p.fraction * steps.bar), (v) => (fill.style.width = round3((v / steps.bar) * 100) + "%"));
      if (p.dot) put("dot-colour", p.dot, (v) => (dot.style.backgroundColor = v));
      put("text", p.label, (v) => (label.textContent = v));
      put("hidden", !p.ring && !p.bar && !p.dot && !p.label, (v) => (indicator.hidden = v));
    };
    update();
    s.every(update, PROGRESS_MS);
    s.add(() => {
      content.remove();
      indicator.remove();
    });
    return { content, dispose: s.dispose };
  }

  const velkorWidgets = {
    render,
    layoutPages,
    layoutNodes,
    pageAt,
    pageIndexAt,
    widgetPresentation,
    backgroundSize,
    qrUrl,
    qrMatrix,
    qrAlignmentCentres,
    countdownTarget,
    countdownParts,
    announcementItems,
    announcementIndex,
    clockState,
    analogueClock,
    dataKey,
    htmlDataKey,
    isStoredData,
    dataKeysInUse,
    pruneStored,
    dataValue,
    valueUsable,
    weatherIcon,
    weatherState,
    tickerText,
    feedTickerEntries,
    tickerMetrics,
    tickerOffset,
    tickerNextStepMs,
    mountTicker,
    mountProgress,
    playbackProgress,
    progressPresentation,
  };
  if (typeof window === "object" && window) window.velkorWidgets = velkorWidgets;
  if (typeof module === "object" && module && module.exports) module.exports = velkorWidgets;
})();
