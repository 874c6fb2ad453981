// The online sources module: web pages, YouTube videos and video streams shown in a media region.
// A source is described by a small JSON descriptor; this module validates it, checks that the
// content is reachable, mounts it, watches it, and shows a cached fallback (or skips) when not.
// Classic script: it is joined with the other modules into runtime.js, so no module syntax here.
(() => {
  "use strict";

  const root = typeof window !== "undefined" ? window : globalThis;

  const MIME = "application/vnd.velkor.online+json";

  const MAX_URL_LENGTH = 2048;
  const PRIVATE_SUFFIXES = ["localhost", "local", "internal", "lan", "home", "test", "invalid", "onion"];
  const SERVICE_HOSTS = ["dashboard.velkor.io", "dev.velkor.io", "io.velkor.player"];
  const DEMO_HOST = "dashboard.velkor.io";
  const DEMO_PATH = "/demos/city-golf";

  const YOUTUBE_SHORT_HOST = "youtu.be";
  const YOUTUBE_WATCH_HOSTS = ["youtube.com", "www.youtube.com", "m.youtube.com", "www.youtube-nocookie.com"];
  const YOUTUBE_API_URL = "https://www.youtube.com/iframe_api";
  const YOUTUBE_CHECK_URL = "https://www.youtube.com/generate_204";
  const YOUTUBE_ID = /^[A-Za-z0-9_-]{11}$/;

  const LOAD_TIMEOUT_DEFAULT_S = 20;
  const PROBE_TIMEOUT_MS = 8000;
  const PROBE_EVERY_MS = 30000;
  const RETRY_MS = 60000;
  const ACK_TIMEOUT_MS = 5000;
  const YOUTUBE_PROGRESS_MS = 500;
  const FALLBACK_PROGRESS_MS = 500;
  const STREAM_PROGRESS_MS = 3000;
  const STALL_MS = 20000;
  const STALL_MOVEMENT_S = 0.01;
  const HLS_TYPE = "application/vnd.apple.mpegurl";
  const HLS_BACK_BUFFER_S = 30;

  const TEXT = {
    invalid: "Invalid online content settings",
    offline: "Connection unavailable",
    notReady: "Online content did not become ready",
    noControls: "This webpage has not enabled velkor controls",
    notAcknowledged: "Webpage controls were not acknowledged",
    rejected: "Webpage rejected its configured controls",
    youtubeApi: "YouTube API unavailable",
    youtubeBlocked: "YouTube autoplay was blocked",
    youtube: "YouTube is unavailable",
    streamFailed: "Stream playback failed",
    streamStalled: "Stream stopped responding",
    liveUnavailable: "Live stream unavailable",
    hlsUnsupported: "HLS is unsupported on this player",
    streamAutoplay: "Stream autoplay failed",
  };
  const youtubeError = (code) => "YouTube playback unavailable (" + code + ")";

  // ---- Validation (pure) ----------------------------------------------------------------------

  const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/i;
  const TOP_LABEL = /^[a-z]{2,63}$/i;

  const isHost = (host, name) => host === name || host.endsWith("." + name);

  // The normalised address text, or null when the address may not be shown.
  function publicURL(text) {
    if (typeof text !== "string" || text.length > MAX_URL_LENGTH) return null;
    let url;
    try {
      url = new URL(text);
    } catch {
      return null;
    }
    if (url.protocol !== "https:" || url.username !== "" || url.password !== "") return null;
    // The parser drops a default ":443", so any port left here is another one.
    if (url.port !== "") return null;
    const host = url.hostname.toLowerCase();
    const labels = host.split(".");
    // A single-label name only resolves on the local network.
    if (labels.length < 2 || !labels.every((l) => LABEL.test(l))) return null;
    if (!TOP_LABEL.test(labels[labels.length - 1])) return null;
    if (PRIVATE_SUFFIXES.some((s) => isHost(host, s))) return null;
    if (SERVICE_HOSTS.some((s) => isHost(host, s)) && !isDemoPage(url, text)) return null;
    return url.href;
  }

  // The one public page on our own hosts that a layout may embed.
  function isDemoPage(url, text) {
    return (
      url.hostname.toLowerCase() === DEMO_HOST &&
      url.pathname === DEMO_PATH &&
      (url.search === "" || url.search === "?embed=1") &&
      !text.includes("#")
    );
  }

  function youtubeParts(url) {
    const href = publicURL(url);
    if (!href) return null;
    const u = new URL(href);
    const host = u.hostname.toLowerCase();
    const segments = u.pathname.split("/").slice(1);
    if (host === YOUTUBE_SHORT_HOST) {
      return segments.length === 1 && YOUTUBE_ID.test(segments[0]) ? { id: segments[0], live: false } : null;
    }
    if (!YOUTUBE_WATCH_HOSTS.includes(host)) return null;
    if (u.pathname === "/watch") {
      const id = u.searchParams.get("v");
      return id !== null && YOUTUBE_ID.test(id) ? { id, live: false } : null;
    }
    if (segments.length === 2 && ["embed", "live", "shorts"].includes(segments[0]) && YOUTUBE_ID.test(segments[1])) {
      return { id: segments[1], live: segments[0] === "live" };
    }
    return null;
  }

  function youtubeId(url) {
    const parts = youtubeParts(url);
    return parts ? parts.id : null;
  }

  const pageDefaults = Object.freeze({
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

  const KEYS = ["", "Enter", "Escape", "ArrowDown", "ArrowUp", "ArrowLeft", "ArrowRight", "PageDown", "PageUp", "Home", "End", "f"];
  const between = (lo, hi) => (v) => Number.isInteger(v) && v >= lo && v <= hi;
  const zeroOr = (lo, hi) => (v) => v === 0 || between(lo, hi)(v);
  const PAGE_RULES = {
    refreshSeconds: zeroOr(30, 86400),
    loadTimeoutSeconds: between(5, 120),
    viewportWidth: zeroOr(320, 7680),
    viewportHeight: zeroOr(320, 7680),
    zoom: between(25, 200),
    offsetX: between(0, 7680),
    offsetY: between(0, 7680),
    actions: (v) => typeof v === "boolean",
    actionDelaySeconds: between(0, 60),
    scrollX: between(0, 100000),
    scrollY: between(0, 100000),
    autoScrollSpeed: zeroOr(10, 200),
    key: (v) => KEYS.includes(v),
  };

  const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

  // The page settings with their defaults; absent settings are all defaults.
  function webpageSettings(value) {
    if (value === undefined) return Object.assign({}, pageDefaults);
    if (!isRecord(value)) return null;
    const settings = Object.assign({}, pageDefaults);
    for (const key of Object.keys(value)) {
      if (!has(PAGE_RULES, key) || !PAGE_RULES[key](value[key])) return null;
      settings[key] = value[key];
    }
    return settings;
  }

  const KINDS = ["webpage", "youtube", "stream"];
  const ASSET_ID = /^[A-Za-z0-9_-]{1,128}$/;

  // The validated, normalised descriptor, or null when any rule is broken.
  function descriptor(value) {
    if (!isRecord(value)) return null;
    if (value.version !== 1 || !KINDS.includes(value.kind)) return null;
    const url = publicURL(value.url);
    if (!url) return null;
    const kind = value.kind;
    if (value.offlineAction !== "fallback" && value.offlineAction !== "skip") return null;
    let fallbackMediaId = null;
    if (value.offlineAction === "fallback") {
      if (typeof value.fallbackMediaId !== "string" || !ASSET_ID.test(value.fallbackMediaId)) return null;
      fallbackMediaId = value.fallbackMediaId;
    }
    if (has(value, "webpage") && kind !== "webpage") return null;
    const webpage = kind === "webpage" ? webpageSettings(value.webpage) : null;
    if (kind === "webpage" && !webpage) return null;
    for (const key of ["live", "requireReady"]) {
      if (has(value, key) && typeof value[key] !== "boolean") return null;
    }
    if (has(value, "streamFormat") && typeof value.streamFormat !== "string") return null;
    let videoId = null;
    let live = value.live === true;
    if (kind === "youtube") {
      const parts = youtubeParts(url);
      if (!parts) return null;
      videoId = parts.id;
      live = live || parts.live;
    }
    return {
      version: 1,
      kind,
      url,
      offlineAction: value.offlineAction,
      fallbackMediaId,
      webpage,
      live,
      streamFormat: value.streamFormat === "hls" ? "hls" : "auto",
      requireReady: value.requireReady === true || !!(webpage && webpage.actions),
      videoId,
    };
  }

  // HLS when asked for, or when the address path names a playlist (query and fragment aside).
  function isHLS(source) {
    return source.streamFormat === "hls" || new URL(source.url).pathname.toLowerCase().endsWith(".m3u8");
  }

  function randomToken() {
    const bytes = new Uint8Array(16);
    root.crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  const pure = { MIME, publicURL, youtubeId, pageDefaults, webpageSettings, descriptor };

  // ---- The YouTube IFrame Player API, loaded once per page ---------------------------------------

  let youtubeAPI = null;

  function loadYouTubeAPI() {
    if (root.YT && typeof root.YT.Player === "function") return Promise.resolve(root.YT);
    if (youtubeAPI) return youtubeAPI;
    youtubeAPI = new Promise((resolve, reject) => {
      const previous = root.onYouTubeIframeAPIReady;
      root.onYouTubeIframeAPIReady = () => {
        if (typeof previous === "function") previous();
        resolve(root.YT);
      };
      const script = document.createElement("script");
      script.src = YOUTUBE_API_URL;
      script.async = true;
      script.addEventListener("error", () => {
        script.remove();
        root.onYouTubeIframeAPIReady = previous;
        youtubeAPI = null; // a later mount tries again
        reject(new Error(TEXT.youtubeApi));
      });
      (document.head || document.documentElement).append(script);
    });
    return youtubeAPI;
  }

  function isYouTubeContent(container) {
    return !!(container && container.dataset && container.dataset.youtube === "1");
  }

  // ---- Mounting -------------------------------------------------------------------------------

  const mounted = new Set();

  function refreshWebpages() {
    for (const entry of Array.from(mounted)) if (entry.kind === "webpage") entry.restart();
  }

  function fillStyle(e) {
    Object.assign(e.style, { position: "absolute", left: "0", top: "0", width: "100%", height: "100%" });
  }

  function mount(container, rawDescriptor, options) {
    const opts = options || {};
    const source = descriptor(rawDescriptor);
    const call = (name, ...args) => {
      if (disposed || typeof opts[name] !== "function") return;
      try {
        opts[name](...args);
      } catch {
        // The region's callback failing must not stop the source.
      }
    };
    const mediaURL = (id) =>
      typeof opts.mediaURL === "function" ? opts.mediaURL(id) : "media/" + encodeURIComponent(id);
    const fit = opts.fit || "contain";

    let disposed = false;
    let run = null; // the current start: { failed, readied, cleanups }
    const timers = new Set();

    function after(ms, fn) {
      const id = root.setTimeout(() => {
        timers.delete(id);
        if (!disposed) fn();
      }, ms);
      timers.add(id);
      return id;
    }

    function every(ms, fn) {
      const id = root.setInterval(() => !disposed && fn(), ms);
      timers.add(id);
      return id;
    }

    function cancel(id) {
      if (id === null || id === undefined) return;
      root.clearTimeout(id);
      root.clearInterval(id);
      timers.delete(id);
    }

    // Timers and elements that end with the run's content (at its failure or the next start).
    function own(r, fn) {
      r.cleanups.push(fn);
    }
    function runAfter(r, ms, fn) {
      const id = after(ms, () => r === run && fn());
      own(r, () => cancel(id));
      return id;
    }
    function runEvery(r, ms, fn) {
      const id = every(ms, () => r === run && fn());
      own(r, () => cancel(id));
      return id;
    }
    function clearRun(r) {
      const list = r.cleanups;
      r.cleanups = [];
      for (const fn of list) {
        try {
          fn();
        } catch {
          // The content is gone either way.
        }
      }
    }
    const alive = (r) => !disposed && r === run && !r.failed;

    // ---- Reachability ----

    const probes = new Set();
    function probe() {
      if (!source || (root.navigator && root.navigator.onLine === false)) return Promise.resolve(false);
      if (typeof root.fetch !== "function") return Promise.resolve(false);
      const target = source.kind === "youtube" ? YOUTUBE_CHECK_URL : source.url;
      const abort = typeof root.AbortController === "function" ? new root.AbortController() : null;
      const entry = { abort };
      entry.timer = after(PROBE_TIMEOUT_MS, () => abort && abort.abort());
      probes.add(entry);
      return Promise.resolve()
        .then(() =>
          root.fetch(target, {
            method: "HEAD",
            mode: "no-cors",
            credentials: "omit",
            cache: "no-store",
            signal: abort ? abort.signal : undefined,
          })
        )
        .then(
          () => true,
          () => false
        )
        .then((ok) => {
          cancel(entry.timer);
          probes.delete(entry);
          return ok;
        });
    }

    // ---- Start, ready, fail ----

    function start() {
      if (disposed) return;
      if (run) clearRun(run);
      const r = { failed: false, readied: false, cleanups: [] };
      run = r;
      call("onProgress", 0, 0, false, "Loading");
      const seconds = source && source.webpage ? source.webpage.loadTimeoutSeconds : LOAD_TIMEOUT_DEFAULT_S;
      r.loadTimer = runAfter(r, seconds * 1000, () => fail(r, TEXT.notReady));
      if (!source) {
        fail(r, TEXT.invalid);
        return;
      }
      probe().then((ok) => {
        if (!alive(r)) return;
        if (!ok) return fail(r, TEXT.offline);
        try {
          if (source.kind === "webpage") showWebpage(r);
          else if (source.kind === "youtube") showYouTube(r);
          else showStream(r);
        } catch {
          fail(r, source.kind === "youtube" ? TEXT.youtube : TEXT.streamFailed);
        }
      });
    }

    function ready(r) {
      if (!alive(r)) return;
      cancel(r.loadTimer);
      if (r.readied) return;
      r.readied = true;
      call("onReady");
      call("onRecovered");
      if (source.kind === "webpage") {
        call("onProgress", 0, 0, source.live, "");
        const refresh = source.webpage.refreshSeconds;
        if (refresh > 0) runAfter(r, refresh * 1000, start);
      }
    }

    function fail(r, message) {
      if (!alive(r)) return;
      r.failed = true;
      clearRun(r);
      call("onError", message);
      call("onProgress", 0, 0, false, "Fallback");
      call("onReady");
      const asset = fallbackAsset();
      if (asset) showFallback(r, asset);
      else call("onSkip");
      runAfter(r, RETRY_MS, start);
    }

    function fallbackAsset() {
      if (!source || source.offlineAction !== "fallback" || typeof opts.fallbackAsset !== "function") return null;
      try {
        const asset = opts.fallbackAsset(source.fallbackMediaId);
        return asset && asset.id ? asset : null;
      } catch {
        return null;
      }
    }

    // The run's element, removed with its content.
    function place(r, e) {
      container.append(e);
      own(r, () => e.remove());
      return e;
    }

    function releaseVideo(video) {
      try {
        video.pause();
        video.removeAttribute("src");
        video.load();
      } catch {
        // Already released.
      }
    }

    // ---- Fallback ----

    function showFallback(r, asset) {
      const isVideo = String(asset.mime || "").startsWith("video/");
      const e = document.createElement(isVideo ? "video" : "img");
      fillStyle(e);
      e.style.objectFit = fit;
      let skipped = false;
      const cannotShow = () => {
        if (skipped || r !== run || disposed) return;
        skipped = true;
        e.remove();
        call("onSkip");
      };
      e.addEventListener("error", cannotShow);
      if (isVideo) {
        e.muted = true;
        e.loop = true;
        e.autoplay = true;
        e.playsInline = true;
        e.setAttribute("playsinline", "");
        own(r, () => releaseVideo(e));
      }
      e.src = mediaURL(asset.id);
      place(r, e);
      if (isVideo) {
        try {
          const started = e.play();
          if (started && typeof started.catch === "function") {
            started.catch((err) => !(err && err.name === "AbortError") && cannotShow());
          }
        } catch {
          cannotShow();
        }
      }
      runEvery(r, FALLBACK_PROGRESS_MS, () => {
        if (skipped) return;
        const duration = isVideo && Number.isFinite(e.duration) ? e.duration : 0;
        call("onProgress", isVideo ? e.currentTime || 0 : 0, duration, false, "Fallback");
      });
    }

    // ---- Web page ----

    function showWebpage(r) {
      const settings = source.webpage;
      const origin = new URL(source.url).origin;
      const holder = document.createElement("div");
      fillStyle(holder);
      holder.style.overflow = "hidden";
      const frame = document.createElement("iframe");
      frame.title = opts.name || "Webpage";
      frame.setAttribute("sandbox", "allow-scripts allow-same-origin");
      frame.setAttribute("referrerpolicy", "strict-origin-when-cross-origin");
      Object.assign(frame.style, { position: "absolute", left: "0", top: "0", border: "0", transformOrigin: "0 0" });

      const size = () => {
        const z = settings.zoom / 100;
        const width = settings.viewportWidth || container.clientWidth / z;
        const height = settings.viewportHeight || container.clientHeight / z;
        frame.style.width = width + "px";
        frame.style.height = height + "px";
        frame.style.transform =
          "translate(" + -settings.offsetX * z + "px, " + -settings.offsetY * z + "px) scale(" + z + ")";
      };
      size();
      root.addEventListener("resize", size);
      own(r, () => root.removeEventListener("resize", size));
      if (typeof root.ResizeObserver === "function") {
        const observer = new root.ResizeObserver(() => r === run && size());
        observer.observe(container);
        own(r, () => observer.disconnect());
      }

      frame.addEventListener("load", () => {
        if (!source.requireReady) ready(r);
      });

      let readySeen = false;
      let token = null;
      const onMessage = (event) => {
        if (!alive(r) || event.source !== frame.contentWindow || event.origin !== origin) return;
        const data = event.data;
        if (!isRecord(data)) return;
        if (data.type === "velkor:ready") {
          if (!settings.actions) return ready(r);
          if (readySeen) return;
          readySeen = true;
          cancel(r.loadTimer);
          if (data.controlsVersion !== 1) return fail(r, TEXT.noControls);
          runAfter(r, settings.actionDelaySeconds * 1000, () => {
            token = randomToken();
            const target = frame.contentWindow;
            if (target) {
              target.postMessage(
                {
                  type: "velkor:control",
                  version: 1,
                  id: token,
                  scrollX: settings.scrollX,
                  scrollY: settings.scrollY,
                  autoScrollSpeed: settings.autoScrollSpeed,
                  key: settings.key,
                },
                origin
              );
            }
            r.ackTimer = runAfter(r, ACK_TIMEOUT_MS, () => fail(r, TEXT.notAcknowledged));
          });
        } else if (data.type === "velkor:control-result" && token !== null && data.id === token) {
          cancel(r.ackTimer);
          if (data.ok === true) {
            token = null;
            ready(r);
          } else {
            fail(r, TEXT.rejected);
          }
        }
      };
      root.addEventListener("message", onMessage);
      own(r, () => root.removeEventListener("message", onMessage));

      frame.src = source.url;
      holder.append(frame);
      place(r, holder);
    }

    // ---- YouTube ----

    function showYouTube(r) {
      loadYouTubeAPI().then(
        (YT) => {
          if (!alive(r)) return;
          try {
            createYouTubePlayer(r, YT);
          } catch {
            fail(r, TEXT.youtube);
          }
        },
        () => fail(r, TEXT.youtubeApi)
      );
    }

    function createYouTubePlayer(r, YT) {
      if (!YT || typeof YT.Player !== "function") throw new Error("no player");
      const states = YT.PlayerState || {};
      const PLAYING = states.PLAYING !== undefined ? states.PLAYING : 1;
      const ENDED = states.ENDED !== undefined ? states.ENDED : 0;
      // The frame is ours so that its sandbox and permissions hold from its first navigation;
      // the API attaches to it through enablejsapi.
      const params = new URLSearchParams({
        enablejsapi: "1",
        autoplay: "1",
        mute: "1",
        playsinline: "1",
        origin: root.location.origin,
      });
      const frame = document.createElement("iframe");
      fillStyle(frame);
      frame.style.border = "0";
      frame.title = opts.name || "YouTube video";
      frame.setAttribute("referrerpolicy", "strict-origin-when-cross-origin");
      frame.setAttribute("sandbox", "allow-scripts allow-same-origin allow-presentation");
      frame.setAttribute("allow", "autoplay; encrypted-media; fullscreen");
      frame.src = "https://www.youtube.com/embed/" + encodeURIComponent(source.videoId) + "?" + params;
      place(r, frame);

      let playerReady = false;
      const player = new YT.Player(frame, {
        events: {
          onReady: () => {
            if (!alive(r)) return;
            playerReady = true;
            try {
              player.mute();
              player.playVideo();
            } catch {
              fail(r, TEXT.youtube);
            }
          },
          onStateChange: (event) => {
            if (!alive(r)) return;
            const state = event && event.data;
            if (state === PLAYING) ready(r);
            else if (state === ENDED) {
              if (opts.loop) {
                player.seekTo(0);
                player.playVideo();
              } else {
                call("onEnded");
              }
            }
          },
          onError: (event) => fail(r, youtubeError(event && event.data)),
          onAutoplayBlocked: () => fail(r, TEXT.youtubeBlocked),
        },
      });
      own(r, () => {
        try {
          player.destroy();
        } catch {
          // The frame is removed anyway.
        }
      });

      runEvery(r, YOUTUBE_PROGRESS_MS, () => {
        if (!playerReady || !alive(r)) return;
        try {
          const playing = player.getPlayerState() === PLAYING;
          const duration = Number(player.getDuration()) || 0;
          call("onProgress", Number(player.getCurrentTime()) || 0, duration, source.live && playing, playing ? "" : "Paused");
        } catch {
          // The player is between videos; the next tick reads it again.
        }
      });
    }

    // ---- Stream ----

    function showStream(r) {
      const url = source.url;
      const video = document.createElement("video");
      Object.assign(video.style, { width: "100%", height: "100%", objectFit: fit });
      video.autoplay = true;
      video.playsInline = true;
      video.setAttribute("playsinline", "");
      video.muted = opts.muted !== false;
      const volume = Number(opts.volume);
      if (opts.volume !== undefined && Number.isFinite(volume)) video.volume = Math.min(1, Math.max(0, volume));
      video.loop = !!opts.loop;
      own(r, () => releaseVideo(video));

      let hls = null;
      if (isHLS(source)) {
        const Hls = root.Hls;
        if (Hls && typeof Hls.isSupported === "function" && Hls.isSupported()) {
          hls = new Hls({
            enableWorker: false,
            maxBufferLength: 20,
            maxMaxBufferLength: 40,
            // The library keeps everything already played by default, which grows without end
            // on a live stream that runs for weeks.
            backBufferLength: HLS_BACK_BUFFER_S,
            liveDurationInfinity: true,
          });
          const instance = hls;
          own(r, () => instance.destroy());
        } else if (!video.canPlayType(HLS_TYPE)) {
          return fail(r, TEXT.hlsUnsupported);
        }
      }

      const report = () => {
        if (!alive(r)) return;
        const d = video.duration;
        const duration = d === Infinity || Number.isFinite(d) ? d : 0;
        const status = video.paused ? "Paused" : r.readied ? "" : "Loading";
        call("onProgress", video.currentTime || 0, duration, d === Infinity && !video.paused, status);
      };
      video.addEventListener("playing", () => ready(r));
      video.addEventListener("error", () => fail(r, TEXT.streamFailed));
      video.addEventListener("ended", () => alive(r) && call("onEnded"));
      video.addEventListener("timeupdate", report);

      let position = video.currentTime || 0;
      // Stalls are timed on the monotonic clock, which no clock setting moves.
      let movedAt = root.performance.now();
      runEvery(r, STREAM_PROGRESS_MS, () => {
        report();
        const now = root.performance.now();
        if (Math.abs(video.currentTime - position) > STALL_MOVEMENT_S || video.ended) {
          position = video.currentTime;
          movedAt = now;
        } else if (now - movedAt >= STALL_MS) {
          fail(r, TEXT.streamStalled);
        }
      });

      place(r, video);
      if (hls) {
        const Hls = root.Hls;
        const errorEvent = (Hls.Events && Hls.Events.ERROR) || "hlsError";
        // Only fatal errors end playback; hls.js recovers from the others (buffer holes and such).
        hls.on(errorEvent, (event, data) => data && data.fatal && fail(r, TEXT.liveUnavailable));
        hls.attachMedia(video);
        hls.loadSource(url);
      } else {
        video.src = url;
      }
      try {
        const started = video.play();
        if (started && typeof started.catch === "function") {
          // An interrupted start (a new load) is not a refusal.
          started.catch((err) => !(err && err.name === "AbortError") && fail(r, TEXT.streamAutoplay));
        }
      } catch {
        fail(r, TEXT.streamAutoplay);
      }
    }

    // ---- Mount-level watching ----

    const onOffline = () => run && fail(run, TEXT.offline);
    const onOnline = () => run && run.failed && start();
    root.addEventListener("offline", onOffline);
    root.addEventListener("online", onOnline);
    every(PROBE_EVERY_MS, () => {
      const r = run;
      if (!r || r.failed) return;
      probe().then((ok) => !ok && fail(r, TEXT.offline));
    });

    const entry = { kind: source ? source.kind : null, restart: start };
    mounted.add(entry);
    if (source && source.kind === "youtube") container.dataset.youtube = "1";

    start();

    return function dispose() {
      if (disposed) return;
      if (run) clearRun(run);
      disposed = true;
      run = null;
      for (const p of probes) if (p.abort) p.abort.abort();
      probes.clear();
      for (const id of Array.from(timers)) cancel(id);
      root.removeEventListener("offline", onOffline);
      root.removeEventListener("online", onOnline);
      mounted.delete(entry);
      if (container.dataset && container.dataset.youtube === "1") delete container.dataset.youtube;
    };
  }

  const api = Object.assign({}, pure, { mount, refreshWebpages, isYouTubeContent });
  if (typeof module === "object" && module && module.exports) module.exports = api;
  if (typeof window !== "undefined") window.velkorOnline = api;
})();
