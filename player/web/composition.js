// The composition runtime: follows the player's state snapshot, draws the layout document on
// #stage (pages, regions, media) and reports the page's health every 2 seconds.
// Classic script: it is joined with the other modules into runtime.js, so no module syntax here.
(() => {
  "use strict";

  const POLL_MS = 2000;
  const HEALTH_MS = 2000;
  const PAGE_CHECK_MS = 200;
  const SCHEDULE_CHECK_MS = 1000;
  const RETRY_MS = 2000;
  const SLOW_RETRY_MS = 30000;
  const STALL_CHECK_MS = 3000;
  const STALL_MS = 20000;
  const MAX_ERRORS = 40;
  const ONLINE_MIME = "application/vnd.velkor.online+json";

  // ---- Pure pieces (no DOM, no timers) -------------------------------------------------------

  // One entry per region: a new problem of region R replaces R's earlier ones; the list keeps
  // the latest MAX_ERRORS entries.
  function withProblem(errors, id, message) {
    const prefix = id + ":";
    const kept = errors.filter((e) => !e.startsWith(prefix)).slice(-(MAX_ERRORS - 1));
    kept.push(id + ": " + message);
    return kept;
  }

  function withoutProblems(errors, id) {
    const prefix = id + ":";
    return errors.filter((e) => !e.startsWith(prefix));
  }

  // The snapshot carries the document either as an object or as its JSON text.
  function layoutDocument(state) {
    let doc = state && state.output && state.output.layout ? state.output.layout.document : null;
    if (typeof doc === "string") {
      try {
        doc = JSON.parse(doc);
      } catch {
        doc = null;
      }
    }
    return doc && typeof doc === "object" ? doc : null;
  }

  function positive(value, fallback) {
    const n = Number(value);
    return Number.isFinite(n) && n > 0 ? n : fallback;
  }

  // Where the stage goes: the viewport box (content area or window), the stage's rendered size
  // (before rotation) and its rotation in degrees.
  function stageGeometry(output, docWidth, docHeight, winWidth, winHeight) {
    const settings = (output && output.displaySettings) || {};
    const area = {
      x: Number(settings.x) || 0,
      y: Number(settings.y) || 0,
      width: Number(settings.width) || 0,
      height: Number(settings.height) || 0,
    };
    const fits =
      settings.kind === "region" &&
      area.width > 0 &&
      area.height > 0 &&
      area.x + area.width <= winWidth &&
      area.y + area.height <= winHeight;
    const viewport = fits ? area : { x: 0, y: 0, width: winWidth, height: winHeight };
    viewport.height = Math.max(1, viewport.height);
    const rotation = Number(output && output.rotation) || 0;
    const swapped = rotation % 180 !== 0;
    const availWidth = swapped ? viewport.height : viewport.width;
    const availHeight = swapped ? viewport.width : viewport.height;
    const fit = output && output.fit;
    let width = availWidth;
    let height = availHeight;
    if (fit !== "stretch") {
      const rx = availWidth / docWidth;
      const ry = availHeight / docHeight;
      const scale = fit === "fill" ? Math.max(rx, ry) : Math.min(rx, ry);
      width = docWidth * scale;
      height = docHeight * scale;
    }
    return { viewport, width, height, rotation };
  }

  // One formatter per zone, made once: the schedule is read every second. An unknown zone keeps
  // its RangeError, thrown again at every reading.
  const zoneFormats = new Map();
  function zoneFormat(timeZone) {
    let format = zoneFormats.get(timeZone);
    if (format === undefined) {
      try {
        format = new Intl.DateTimeFormat("en-US", {
          timeZone,
          weekday: "short",
          year: "numeric",
          month: "2-digit",
          day: "2-digit",
          hour: "2-digit",
          minute: "2-digit",
          hourCycle: "h23",
        });
      } catch (e) {
        format = e;
      }
      zoneFormats.set(timeZone, format);
    }
    if (format instanceof Error) throw format;
    return format;
  }

  // The output's local weekday, date text and minute of the day at the given instant.
  function localClock(date, timeZone) {
    const parts = {};
    for (const p of zoneFormat(timeZone || "UTC").formatToParts(date)) parts[p.type] = p.value;
    const weekday = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"].indexOf(parts.weekday);
    return {
      weekday,
      date: parts.year + "-" + parts.month + "-" + parts.day,
      minute: (Number(parts.hour) % 24) * 60 + Number(parts.minute),
    };
  }

  // The same rule as the player's: the first matching slot, else the default playlist; a zone
  // the browser does not know gives the default, as it does in the player.
  function scheduledPlaylistId(output, date) {
    let clock;
    try {
      clock = localClock(date, output.timezone);
    } catch {
      return output.defaultPlaylistId;
    }
    for (const slot of output.slots || []) {
      if (slot.weekday !== clock.weekday) continue;
      if (!(slot.start_minute <= clock.minute && clock.minute < slot.end_minute)) continue;
      if (slot.start_date && slot.start_date > clock.date) continue;
      if (slot.end_date && slot.end_date < clock.date) continue;
      return slot.playlist_id;
    }
    return output.defaultPlaylistId;
  }

  function shuffled(items, random) {
    const list = items.slice();
    for (let i = list.length - 1; i > 0; i--) {
      const j = Math.floor(random() * (i + 1));
      [list[i], list[j]] = [list[j], list[i]];
    }
    return list;
  }

  function findPlaylist(state, id) {
    return (state.playlists || []).find((p) => p.id === id) || null;
  }

  // The items a media region plays, rebuilt (and reshuffled) at every pass.
  function buildPlayList(state, source, sourceId, date, random) {
    let playlist = null;
    if (source === "screen") playlist = findPlaylist(state, scheduledPlaylistId(state.output || {}, date));
    else if (source === "playlist") playlist = findPlaylist(state, sourceId);
    else return sourceId ? [{ mediaId: sourceId, duration: 10 }] : [];
    if (!playlist || !Array.isArray(playlist.items)) return [];
    return playlist.shuffle ? shuffled(playlist.items, random) : playlist.items.slice();
  }

  // Seconds an image item stays up; 0 or absent means the default.
  function itemSeconds(item, fallback) {
    return Math.max(1, Number(item.duration) || fallback);
  }

  const pure = {
    withProblem,
    withoutProblems,
    layoutDocument,
    stageGeometry,
    localClock,
    scheduledPlaylistId,
    shuffled,
    buildPlayList,
    itemSeconds,
  };
  if (typeof module === "object" && module && module.exports) module.exports = pure;
  if (typeof document === "undefined") return; // loaded by node for the pure pieces only

  // ---- Runtime state --------------------------------------------------------------------------

  const viewport = document.getElementById("viewport");
  const stage = document.getElementById("stage");
  // The page model, widgets and progress indicators (loaded before this script in runtime.js).
  const widgets = window.velkorWidgets;

  // Intervals (page runs, item times, stall checks) run on the monotonic clock: the wall clock
  // steps when the network sets it, and a page would then hang on or jump ahead.
  const monotonicMs = () => performance.now();

  let current = null;
  let runStart = 0; // monotonic
  let sequence = 0;
  let drawnPage = 0;
  let pruned = false; // stored widget data is pruned once, by the first layout drawn
  let cleanups = [];
  let pending = new Set();
  let sizeStage = () => {};
  const health = { ready: false, errors: [] };

  function problem(id, message) {
    health.errors = withProblem(health.errors, id, message);
  }

  function markReady(id) {
    pending.delete(id);
    health.ready = pending.size === 0;
  }

  // Timers of a render: cleared by the next render, and silent if they fire after it anyway.
  function later(fn, ms) {
    const seq = sequence;
    const t = setTimeout(() => seq === sequence && fn(), ms);
    cleanups.push(() => clearTimeout(t));
    return t;
  }

  function every(fn, ms) {
    const seq = sequence;
    const t = setInterval(() => seq === sequence && fn(), ms);
    cleanups.push(() => clearInterval(t));
    return t;
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function fillStyle(e) {
    Object.assign(e.style, { position: "absolute", left: "0", top: "0", width: "100%", height: "100%" });
  }

  // Releases the decoder: a paused video keeps it until its source is gone and reloaded.
  function unloadVideos(root) {
    for (const v of root.querySelectorAll("video")) {
      try {
        v.pause();
        v.removeAttribute("src");
        v.load();
      } catch {
        // Already released.
      }
    }
  }

  // ---- Render ---------------------------------------------------------------------------------

  function render(state, continuing) {
    if (!continuing) runStart = monotonicMs();
    current = state;
    sequence += 1;
    const old = cleanups;
    cleanups = [];
    for (const action of old) {
      try {
        action();
      } catch {
        // A failing clean-up must not stop the others.
      }
    }
    unloadVideos(stage);
    stage.replaceChildren();
    health.ready = false;
    health.errors = [];
    pending = new Set();

    const doc = layoutDocument(state);
    if (!doc) {
      sizeStage = () => {
        Object.assign(viewport.style, { left: "0px", top: "0px", width: window.innerWidth + "px" });
        viewport.style.height = Math.max(1, window.innerHeight) + "px";
        Object.assign(stage.style, { width: "100vw", height: "100vh", transform: "", backgroundColor: "", backgroundImage: "" });
      };
      sizeStage();
      stage.append(element("div", "empty", "No content assigned"));
      problem("layout", "No content assigned");
      health.ready = true;
      return;
    }

    if (!pruned) {
      pruned = true;
      widgets.pruneStored(state);
    }
    drawnPage = widgets.pageIndexAt(doc, monotonicMs() - runStart);
    every(() => {
      if (widgets.pageIndexAt(doc, monotonicMs() - runStart) !== drawnPage) render(current, true);
    }, PAGE_CHECK_MS);
    const page = widgets.pageAt(doc, drawnPage);
    const docWidth = positive(doc.width, 1920);
    const docHeight = positive(doc.height, 1080);

    const background = page.background || {};
    stage.style.backgroundColor = background.transparent ? "transparent" : background.colour || "";
    if (background.imageId) {
      stage.style.backgroundImage = 'url("media/' + encodeURIComponent(background.imageId) + '")';
      stage.style.backgroundSize = widgets.backgroundSize(background.fit);
      stage.style.backgroundRepeat = "no-repeat";
    } else {
      stage.style.backgroundImage = "";
    }

    // Regions take their box styling in pixels of the rendered stage, so again at every resize.
    const styled = [];
    let stageWidth = 0;
    const present = (region, node) => {
      const style = widgets.widgetPresentation(node, { documentWidth: docWidth, renderedWidth: stageWidth });
      for (const [name, value] of Object.entries(style)) region.style.setProperty(name, value);
    };
    sizeStage = () => {
      const g = stageGeometry(state.output, docWidth, docHeight, window.innerWidth, window.innerHeight);
      stageWidth = g.width;
      Object.assign(viewport.style, {
        left: g.viewport.x + "px",
        top: g.viewport.y + "px",
        width: g.viewport.width + "px",
        height: g.viewport.height + "px",
      });
      stage.style.width = g.width + "px";
      stage.style.height = g.height + "px";
      stage.style.transform = g.rotation ? "rotate(" + g.rotation + "deg)" : "";
      for (const [region, node] of styled) present(region, node);
    };
    sizeStage();

    // Read as the player reads it when it checks the document: a node without `visible` is hidden.
    const nodes = widgets.layoutNodes(page);
    for (const n of nodes) if (n.type === "content") pending.add(n.id);

    if (background.videoId || background.onlineId) {
      const box = element("div", "background");
      fillStyle(box);
      stage.append(box);
      pending.add(":background");
      mediaRegion(box, {
        id: ":background",
        name: "Background",
        source: background.onlineId ? "online" : "video",
        sourceId: background.onlineId || background.videoId,
        fit: background.fit || "cover",
        loop: true,
        muted: true,
        showProgress: !!background.showProgress,
        progressOptions: background.progressOptions,
      });
    }

    const draw = { docWidth, renderedWidth: () => stageWidth, styled, present };
    for (let i = nodes.length - 1; i >= 0; i--) drawNode(nodes[i], draw);
    health.ready = pending.size === 0;
  }

  function drawNode(node, draw) {
    const region = element("div", "region");
    region.dataset.id = node.id;
    Object.assign(region.style, {
      position: "absolute",
      left: (Number(node.x) || 0) + "%",
      top: (Number(node.y) || 0) + "%",
      width: (Number(node.width) || 0) + "%",
      height: (Number(node.height) || 0) + "%",
      overflow: "hidden",
      display: "flex",
      alignItems: "center",
      justifyContent: "center",
    });
    draw.present(region, node);
    draw.styled.push([region, node]);
    stage.append(region);

    if (node.backgroundVideoId || node.backgroundOnlineId) {
      const box = element("div", "region-background");
      fillStyle(box);
      region.append(box);
      const id = node.id + ":background";
      pending.add(id);
      mediaRegion(box, {
        id,
        name: (node.name || node.id) + " background",
        source: node.backgroundOnlineId ? "online" : "video",
        sourceId: node.backgroundOnlineId || node.backgroundVideoId,
        fit: node.backgroundFit || "cover",
        loop: true,
        muted: true,
        showProgress: !!node.backgroundShowProgress,
        progressOptions: node.backgroundProgressOptions,
      });
    }

    const body = element("div", "region-body");
    fillStyle(body);
    region.append(body);
    if (node.type === "content") {
      mediaRegion(body, {
        id: node.id,
        name: node.name || node.id,
        source: node.source,
        sourceId: node.sourceId,
        fit: node.fit || "contain",
        loop: !!node.loop,
        muted: !!node.muted,
        showProgress: !!node.showProgress,
        progressOptions: node.progressOptions,
      });
      return;
    }
    // Every other type belongs to the widgets module; what it returns is run when the page goes.
    try {
      const dispose = widgets.render(body, node, {
        state: current,
        documentWidth: draw.docWidth,
        renderedWidth: draw.renderedWidth,
        problem,
        markReady,
      });
      if (typeof dispose === "function") cleanups.push(dispose);
    } catch (e) {
      problem(node.id, String((e && e.message) || e));
    }
  }

  // ---- Media regions --------------------------------------------------------------------------

  function mediaRegion(region, options) {
    const { id, name, source, sourceId, fit } = options;
    const state = current;
    const seq = sequence;
    const output = state.output || {};
    const volume = Number(output.volume);
    const muted = options.muted || volume === 0;
    // The output's volume, as a media element takes it; videos and streams alike follow it.
    const level = Number.isFinite(volume) ? Math.min(1, Math.max(0, volume / 100)) : 1;
    const assets = new Map((state.assets || []).map((a) => [a.id, a]));
    const build = () => buildPlayList(state, source, sourceId, new Date(Date.now()), Math.random);

    let list = build();
    let index = 0;
    let failures = 0;
    let disposed = false;
    let itemTimers = [];
    let itemDispose = null;
    let itemStart = monotonicMs();
    let onlineProgress = null; // what the mounted online source last reported

    // With a progress indicator the media goes into the indicator's inner box.
    let box = region;
    if (options.showProgress) {
      const indicator = widgets.mountProgress(region, options.progressOptions || {}, () => progressNow());
      box = indicator.content;
      cleanups.push(indicator.dispose);
    }

    // The current item's clock: the online source's own, else the video's, else the time
    // since the item came up against its duration.
    function progressNow() {
      const media = box.querySelector("video, img");
      const online = window.velkorOnline;
      const youtube = !!(online && typeof online.isYouTubeContent === "function" && online.isYouTubeContent(box));
      if (onlineProgress) return Object.assign({}, onlineProgress, { youtube, media, fit });
      if (media && media.tagName === "VIDEO") {
        const duration = Number(media.duration);
        return { elapsed: media.currentTime, duration, live: duration === Infinity, status: "", youtube, media, fit };
      }
      const item = list[index];
      const duration = item ? itemSeconds(item, 10) : 0;
      return { elapsed: (monotonicMs() - itemStart) / 1000, duration, live: false, status: "", youtube, media, fit };
    }

    // Item timers end with the item (or with the region, at the next render's clean-up).
    function itemLater(fn, ms) {
      itemTimers.push(setTimeout(() => live() && fn(), ms));
    }

    function clearItem() {
      for (const t of itemTimers) {
        clearTimeout(t);
        clearInterval(t);
      }
      itemTimers = [];
      if (itemDispose) {
        const d = itemDispose;
        itemDispose = null;
        try {
          d();
        } catch {
          // The item is gone either way.
        }
      }
      unloadVideos(box);
      box.replaceChildren();
      region.style.visibility = "";
      onlineProgress = null;
      itemStart = monotonicMs();
    }

    cleanups.push(() => {
      disposed = true;
      clearItem();
    });

    function live() {
      return !disposed && seq === sequence;
    }

    function ready() {
      markReady(id);
    }

    function recovered() {
      failures = 0;
      health.errors = withoutProblems(health.errors, id);
    }

    function next() {
      index += 1;
      show();
    }

    // A failed item counts once; after every item failed in a row, retries slow down.
    function failer() {
      let failed = false;
      return () => {
        if (failed || !live()) return;
        failed = true;
        failures += 1;
        problem(id, name + ": media unavailable");
        ready();
        clearItem();
        box.append(element("div", "notice", "Content unavailable"));
        itemLater(next, failures >= list.length ? SLOW_RETRY_MS : RETRY_MS);
      };
    }

    function show() {
      if (!live()) return;
      clearItem();
      if (list.length === 0) {
        box.append(element("div", "empty", "No content assigned"));
        problem(id, "No content assigned");
        ready();
        return;
      }
      if (index >= list.length) {
        list = build();
        index = 0;
        return show();
      }
      const item = list[index];
      const asset = assets.get(item.mediaId);
      if (!asset) {
        problem(id, "Media unavailable");
        ready();
        itemLater(next, RETRY_MS);
        return;
      }
      const mime = String(asset.mime || "");
      const url = "media/" + encodeURIComponent(asset.id);
      if (mime === ONLINE_MIME) showOnline(item, url);
      else if (mime.startsWith("video/")) showVideo(url);
      else showImage(item, url);
    }

    function showImage(item, url) {
      const img = element("img");
      Object.assign(img.style, { width: "100%", height: "100%", objectFit: fit });
      const fail = failer();
      img.addEventListener("load", () => {
        if (!live() || !box.contains(img)) return;
        recovered();
        ready();
        if (list.length > 1) itemLater(next, itemSeconds(item, 10) * 1000);
      });
      img.addEventListener("error", () => box.contains(img) && fail());
      img.src = url;
      box.append(img);
    }

    function showVideo(url) {
      const video = element("video");
      Object.assign(video.style, { width: "100%", height: "100%", objectFit: fit });
      const stay = source === "video" && !options.loop;
      video.muted = muted;
      video.volume = level;
      video.autoplay = true;
      video.playsInline = true;
      video.setAttribute("playsinline", "");
      video.loop = list.length === 1 && source === "video" && !!options.loop;
      const fail = failer();
      const mine = (fn) => () => live() && box.contains(video) && fn();
      video.addEventListener("playing", mine(() => {
        recovered();
        ready();
      }));
      video.addEventListener("ended", mine(() => !stay && next()));
      video.addEventListener("error", mine(fail));

      let position = 0;
      let movedAt = monotonicMs();
      itemTimers.push(setInterval(mine(() => {
        const now = monotonicMs();
        if (Math.abs(video.currentTime - position) > 0.01 || video.ended) {
          position = video.currentTime;
          movedAt = now;
        } else if (now - movedAt >= STALL_MS) {
          fail();
        }
      }), STALL_CHECK_MS));

      video.src = url;
      box.append(video);
      try {
        const started = video.play();
        if (started && typeof started.catch === "function") started.catch(mine(fail));
      } catch {
        fail();
      }
    }

    function showOnline(item, url) {
      const inPlaylist = source === "screen" || source === "playlist";
      const unavailable = () => {
        if (!live()) return;
        problem(id, "Online content settings unavailable");
        ready();
        itemLater(next, SLOW_RETRY_MS);
      };
      const online = window.velkorOnline;
      if (!online || typeof online.mount !== "function") return unavailable();
      const token = {};
      itemDispose = () => (token.gone = true);
      fetch(url)
        .then((reply) => (reply.ok ? reply.json() : Promise.reject(new Error(reply.status))))
        .then((descriptor) => {
          if (!live() || token.gone) return;
          const skipped = () => {
            if (!inPlaylist) {
              region.style.visibility = "hidden";
              return;
            }
            failures += 1;
            itemLater(next, failures >= list.length ? SLOW_RETRY_MS : 100);
          };
          const active = (fn) => (...args) => live() && !token.gone && fn(...args);
          const dispose = online.mount(box, descriptor, {
            name,
            fit,
            muted,
            volume: level,
            loop: source === "online" && !!options.loop,
            mediaURL: (assetId) => "media/" + encodeURIComponent(assetId),
            fallbackAsset: (assetId) => assets.get(assetId) || null,
            onProgress: active((elapsed, duration, live, status) => {
              onlineProgress = { elapsed: Number(elapsed) || 0, duration: Number(duration) || 0, live: !!live, status: status || "" };
            }),
            onReady: active(ready),
            onError: active((message) => problem(id, String(message))),
            onRecovered: active(() => {
              recovered();
              region.style.visibility = "";
            }),
            onSkip: active(skipped),
            onEnded: active(() => inPlaylist && next()),
          });
          itemDispose = () => {
            token.gone = true;
            if (typeof dispose === "function") dispose();
          };
          if (inPlaylist) {
            const seconds = Math.max(1, Number(item.duration) || 30);
            itemLater(next, seconds * 1000);
          }
        })
        .catch(() => !token.gone && unavailable());
    }

    if (source === "screen") {
      let playlistId = scheduledPlaylistId(output, new Date(Date.now()));
      every(() => {
        if (disposed) return;
        const now = scheduledPlaylistId(output, new Date(Date.now()));
        if (now === playlistId) return;
        playlistId = now;
        list = build();
        index = 0;
        show();
      }, SCHEDULE_CHECK_MS);
    }
    show();
  }

  // ---- Health and polling ---------------------------------------------------------------------

  function velkorHealth() {
    return {
      ready: health.ready,
      errors: health.errors.slice(),
      videos: [],
      sequence,
      visible: document.visibilityState === "visible",
    };
  }

  let polling = false;
  async function poll() {
    if (polling) return;
    polling = true;
    try {
      const reply = await fetch("state", { cache: "no-store" });
      if (!reply.ok) return;
      const state = await reply.json();
      const outputId = (s) => (s && s.output ? s.output.id : undefined);
      if (!current || state.revision !== current.revision || outputId(state) !== outputId(current)) render(state);
    } catch {
      // The next poll tries again.
    } finally {
      polling = false;
    }
  }

  function postHealth() {
    try {
      fetch("health", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(velkorHealth()),
      }).catch(() => {});
    } catch {
      // The next post tries again.
    }
  }

  window.velkorRender = (state) => render(state, false);
  window.velkorRefreshWebpages = () => {
    const online = window.velkorOnline;
    if (online && typeof online.refreshWebpages === "function") online.refreshWebpages();
  };
  window.velkorHealth = velkorHealth;

  if (window.velkorPerformance && typeof window.velkorPerformance.installHost === "function") {
    try {
      window.velkorPerformance.installHost();
    } catch {
      // Capture is optional; the page draws without it.
    }
  }
  window.addEventListener("resize", () => sizeStage());
  poll();
  setInterval(poll, POLL_MS);
  setInterval(postHealth, HEALTH_MS);
})();
