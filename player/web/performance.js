// Performance captures, page side. The layout page (installHost, called by the runtime) polls
// its server's "performance" route; while a capture runs it counts its own animation-frame
// callbacks and long tasks, shows a readout over the layout, invites the frames of the page to
// measure themselves, and posts the results back. An instrumented page shown in a frame calls
// installChild and reports to its parent. What is counted are callbacks and frame updates, not
// what the display shows.
(() => {
  "use strict";

  const POLL_MS = 1000;
  const SECOND_MS = 1000;
  const UPLOAD_MS = 4000;
  const MAX_RUN_MS = 60000;
  const LATE_MS = 30000; // frame results and uploads are taken this long after the end
  const GAP_MS = 100;
  const MAX_TIMELINE = 61;
  const MAX_BODY = 32768;
  const MAX_SUMMARY = 10000;
  const MAX_INVITED = 20;
  const MAX_SOURCES = 2;
  const MAX_RENDERER = 240;
  const CHILD_HORIZON_MS = 61000;
  const GPU_SCOPE = "WebGL context renderer; page acceleration unconfirmed";
  const FRAME_SCOPE = "Observed animation frame updates";

  const tenth = (v) => Math.round(v * 10) / 10;

  // The WebGL renderer string, unmasked when the browser allows it.
  function gpuRenderer() {
    try {
      const gl = document.createElement("canvas").getContext("webgl");
      if (!gl) return "Unavailable";
      const info = gl.getExtension("WEBGL_debug_renderer_info");
      const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) || "");
      return name ? name.slice(0, MAX_RENDERER) : "Unavailable";
    } catch {
      return "Unavailable";
    }
  }

  function metadata() {
    return {
      userAgent: navigator.userAgent,
      logicalCPUs: navigator.hardwareConcurrency || 0,
      width: window.innerWidth,
      height: window.innerHeight,
      pixelRatio: window.devicePixelRatio || 1,
      visibility: document.visibilityState,
      gpuRenderer: gpuRenderer(),
      gpuScope: GPU_SCOPE,
    };
  }

  // One measurement until `endsAt` (Unix ms): animation-frame callbacks (only those in which
  // `counter` changed, when given), gaps, long tasks, and a timeline entry every second, after
  // which `onSecond` runs.
  function createMeter({ endsAt, counter, onSecond }) {
    const started = performance.now();
    let frames = 0;
    let last = started;
    let maxGap = 0;
    let gapsOver = 0;
    let longTasks = 0;
    let longTaskMs = 0;
    let lastCount = counter ? counter() : 0;
    const timeline = [];
    let second = { start: started, frames: 0, maxGap: 0, longTaskMs: 0 };
    let running = true;
    let raf = 0;
    let observer = null;
    let longTasksSupported = false;
    const info = metadata();

    function frame(t) {
      if (!running) return;
      raf = requestAnimationFrame(frame);
      if (counter) {
        const count = counter();
        if (count === lastCount) return;
        lastCount = count;
      }
      const now = typeof t === "number" ? t : performance.now();
      const gap = now - last;
      last = now;
      frames++;
      second.frames++;
      if (gap > maxGap) maxGap = gap;
      if (gap > second.maxGap) second.maxGap = gap;
      if (gap > GAP_MS) gapsOver++;
    }

    try {
      const types = (window.PerformanceObserver && PerformanceObserver.supportedEntryTypes) || [];
      if (types.includes("longtask")) {
        observer = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) {
            longTasks++;
            longTaskMs += entry.duration;
            second.longTaskMs += entry.duration;
          }
        });
        observer.observe({ type: "longtask", buffered: false });
        longTasksSupported = true;
      }
    } catch {
      longTasksSupported = false;
    }

    const tick = setInterval(() => {
      if (!running) return;
      const now = performance.now();
      const open = now - last; // the gap still open counts as one
      const entry = {
        at: Date.now(),
        fps: tenth((second.frames * 1000) / Math.max(1, now - second.start)),
        maxGapMs: tenth(Math.max(second.maxGap, open)),
        longTaskMs: tenth(second.longTaskMs),
      };
      if (performance.memory && typeof performance.memory.usedJSHeapSize === "number") {
        entry.heapUsedBytes = performance.memory.usedJSHeapSize;
      }
      if (timeline.length < MAX_TIMELINE) timeline.push(entry);
      second = { start: now, frames: 0, maxGap: 0, longTaskMs: 0 };
      if (onSecond) onSecond(entry);
      if (Date.now() >= endsAt) stop();
    }, SECOND_MS);
    raf = requestAnimationFrame(frame);

    function summary() {
      const now = running ? performance.now() : stoppedAt;
      const duration = now - started;
      return {
        fps: tenth((frames * 1000) / Math.max(1, duration)),
        frames,
        maxGapMs: tenth(Math.max(maxGap, now - last)),
        gapsOver100ms: gapsOver,
        durationMs: Math.round(duration),
        longTasks,
        longTaskMs: tenth(longTaskMs),
        longTasksSupported,
        timeline: timeline.slice(),
        metadata: info,
      };
    }

    let stoppedAt = 0;
    function stop() {
      if (!running) return;
      stoppedAt = performance.now();
      running = false;
      clearInterval(tick);
      cancelAnimationFrame(raf);
      if (observer) observer.disconnect();
    }

    return { summary, stop, last: () => timeline[timeline.length - 1] || null, running: () => running };
  }

  // ---- the readout ----

  const number = (v, unit) => (typeof v === "number" && Number.isFinite(v) ? tenth(v).toFixed(1) + unit : "Unavailable");

  function readoutLines(s) {
    const sys = s.system || {};
    const net = sys.network || {};
    const secondsLeft = Math.max(0, Math.ceil((s.endsAt - Date.now()) / 1000));
    const lastSecond = s.meter ? s.meter.last() : null;
    const frame = s.sources.size ? s.sources.values().next().value : null;
    const frameLast = frame && Array.isArray(frame.timeline) && frame.timeline.length ? frame.timeline[frame.timeline.length - 1] : null;
    const pageRenderer = s.meter ? s.meter.summary().metadata.gpuRenderer : "";
    const frameRenderer = frame && frame.metadata ? frame.metadata.gpuRenderer : "";
    const renderer = [frameRenderer, pageRenderer].find((r) => r && r !== "Unavailable") || "Unavailable";
    const interfaces = (Array.isArray(net.interfaces) ? net.interfaces : [])
      .slice(0, 4)
      .map((i) => i.name + " " + (i.addresses || []).join(", "));
    const gateways = (Array.isArray(net.defaultGateways) ? net.defaultGateways : []).map((g) => g.address + " (" + g.interface + ")");
    const dns = Array.isArray(net.dnsServers) ? net.dnsServers : [];
    const lines = [
      "Performance · " + secondsLeft + "s · Player " + (sys.playerVersion || "Unavailable"),
      "Layout callbacks: " + number(lastSecond && lastSecond.fps, " fps") + " · Max gap: " + number(lastSecond && lastSecond.maxGapMs, " ms"),
      frame
        ? "Animation updates: " +
          number(frameLast ? frameLast.fps : frame.fps, " fps") +
          " / " +
          number(frame.expectedFps, "") +
          " target · Max gap: " +
          number(frameLast ? frameLast.maxGapMs : frame.maxGapMs, " ms")
        : "Content FPS: awaiting an instrumented page",
      "CPU: " +
        number(sys.cpuPercent, "%") +
        " · Busiest core: " +
        number(sys.maxCorePercent, "%") +
        " · RAM available: " +
        number(typeof sys.memoryAvailableBytes === "number" ? sys.memoryAvailableBytes / 2 ** 30 : undefined, " GB"),
      "Temperature: " + number(sys.temperatureC, "°C") + " · " + (sys.cpuModel || "CPU model unavailable"),
      "Renderer: " + renderer,
      "Display check: " + number(sys.displayQueryMs, " ms") + " · " + (sys.displayQueryMode || "Unavailable"),
      "Network: " + (interfaces.length ? interfaces.join(" · ") : "Unavailable"),
      "Gateway: " + (gateways.length ? gateways.join(", ") : "Unavailable") + " · DNS: " + (dns.length ? dns.join(", ") : "Unavailable"),
      "Callbacks / frame updates; not physical display FPS. Saves automatically.",
    ];
    if (s.localConsole) lines.push(s.localConsole);
    return lines;
  }

  function createOverlay() {
    const box = document.createElement("div");
    box.id = "velkor-performance";
    Object.assign(box.style, {
      position: "fixed",
      left: "18px",
      top: "18px",
      zIndex: "2147483647",
      pointerEvents: "none",
      background: "#242624f5",
      color: "#F5F0E7",
      borderLeft: "5px solid #F0642C",
      font: '18px "Archivo", Arial, sans-serif',
      lineHeight: "1.4",
      padding: "14px 18px",
      maxWidth: "calc(100vw - 36px)",
      boxSizing: "border-box",
    });
    const plate = document.createElement("div");
    Object.assign(plate.style, { background: "#F5F0E7", display: "inline-block", padding: "6px 8px", marginBottom: "8px" });
    const logo = document.createElement("img");
    logo.src = "performance-logo.png";
    logo.alt = "";
    logo.style.width = "148px";
    logo.style.display = "block";
    plate.appendChild(logo);
    const text = document.createElement("div");
    box.appendChild(plate);
    box.appendChild(text);
    (document.body || document.documentElement).appendChild(box);
    return {
      draw(lines) {
        const rows = lines.map((line) => {
          const row = document.createElement("div");
          row.textContent = line;
          return row;
        });
        text.replaceChildren(...rows);
      },
      remove() {
        box.remove();
      },
    };
  }

  // ---- the layout page ----

  function installHost() {
    let session = null; // the capture being measured or last measured
    let uploading = false;
    let queued = null; // "regular" or "final": an upload asked for during a post
    let lastUpload = -Infinity;

    function report(s) {
      const frames = [];
      for (const [source, summary] of s.sources) frames.push({ source, summary });
      return { layout: s.meter.summary(), frames, iframeCount: document.querySelectorAll("iframe").length };
    }

    async function upload(s, final) {
      if (!s.meter) return;
      if (uploading) {
        if (final || !queued) queued = final ? "final" : "regular";
        return;
      }
      if (!final && performance.now() - lastUpload < UPLOAD_MS) return;
      const body = JSON.stringify({ sessionId: s.id, browser: report(s) });
      if (body.length > MAX_BODY) return;
      uploading = true;
      lastUpload = performance.now();
      try {
        await fetch("performance", { method: "POST", headers: { "Content-Type": "application/json" }, body });
      } catch {
        // The next report tries again.
      }
      uploading = false;
      if (queued) {
        const wasFinal = queued === "final";
        queued = null;
        upload(s, wasFinal);
      }
    }

    function redraw() {
      if (session && session.overlay) session.overlay.draw(readoutLines(session));
    }

    function finish() {
      const s = session;
      if (!s || s.finished) return;
      s.finished = true;
      clearTimeout(s.timer);
      if (s.meter) s.meter.stop();
      if (s.overlay) s.overlay.remove();
      s.overlay = null;
      upload(s, true);
    }

    function begin(reply) {
      finish();
      lastUpload = -Infinity; // a new session reports its first second at once
      const s = {
        id: reply.sessionId,
        endsAt: Math.min(reply.endsAt, Date.now() + MAX_RUN_MS),
        sources: new Map(),
        system: reply.system,
        localConsole: reply.localConsole || "",
        finished: false,
      };
      session = s;
      s.overlay = createOverlay();
      s.meter = createMeter({
        endsAt: s.endsAt,
        onSecond: () => {
          redraw();
          upload(s, false);
        },
      });
      s.timer = setTimeout(finish, Math.max(0, s.endsAt - Date.now()));
    }

    function invite(s) {
      const frames = Array.from(document.querySelectorAll("iframe")).slice(0, MAX_INVITED);
      for (const frame of frames) {
        let origin = "null";
        try {
          origin = new URL(frame.getAttribute("src") || "about:blank", location.href).origin;
        } catch {
          origin = "null";
        }
        if (origin === "null" || !frame.contentWindow) continue;
        try {
          frame.contentWindow.postMessage({ type: "velkor:performance-start", sessionId: s.id, endsAt: s.endsAt }, origin);
        } catch {
          // A frame that went away meanwhile.
        }
      }
    }

    async function poll() {
      let reply;
      try {
        const response = await fetch("performance", { cache: "no-store" });
        reply = await response.json();
      } catch {
        return;
      }
      if (!reply || typeof reply.sessionId !== "string" || !reply.sessionId || !(reply.endsAt > Date.now())) {
        finish();
        return;
      }
      if (!session || session.id !== reply.sessionId) begin(reply);
      if (session.finished) return;
      session.system = reply.system;
      session.localConsole = typeof reply.localConsole === "string" ? reply.localConsole : "";
      invite(session);
      redraw();
    }

    window.addEventListener("message", (event) => {
      const s = session;
      const data = event.data;
      if (!s || !data || data.type !== "velkor:performance-result" || data.sessionId !== s.id) return;
      if (Date.now() > s.endsAt + LATE_MS) return;
      const frames = Array.from(document.querySelectorAll("iframe"));
      const index = frames.findIndex((f) => f.contentWindow === event.source);
      if (index < 0) return;
      let origin = "null";
      try {
        origin = new URL(frames[index].getAttribute("src") || "about:blank", location.href).origin;
      } catch {
        return;
      }
      if (origin === "null" || event.origin !== origin) return;
      const summary = data.summary;
      if (!summary || typeof summary !== "object") return;
      let size = 0;
      try {
        size = JSON.stringify(summary).length;
      } catch {
        return;
      }
      if (size > MAX_SUMMARY) return;
      const region = frames[index].closest("[data-id]");
      const source = region && region.dataset.id ? region.dataset.id : "iframe-" + index;
      if (!s.sources.has(source) && s.sources.size >= MAX_SOURCES) return;
      s.sources.set(source, summary);
      redraw();
      upload(s, Date.now() >= s.endsAt);
    });

    poll();
    setInterval(poll, POLL_MS);
  }

  // ---- an instrumented page in a frame ----

  // options: { expectedFps, counter } where counter() returns how many updates the page drew.
  function installChild(options = {}) {
    const seen = new Set();
    window.addEventListener("message", (event) => {
      const data = event.data;
      if (event.source !== window.parent || !data || data.type !== "velkor:performance-start") return;
      if (event.origin !== location.origin && !/^http:\/\/127\.0\.0\.1:\d+$/.test(event.origin)) return;
      if (typeof data.sessionId !== "string" || !data.sessionId || data.sessionId.length > 64) return;
      const now = Date.now();
      if (typeof data.endsAt !== "number" || data.endsAt <= now || data.endsAt > now + CHILD_HORIZON_MS) return;
      if (seen.has(data.sessionId)) return;
      seen.add(data.sessionId);
      const parentOrigin = event.origin;
      const meter = createMeter({
        endsAt: data.endsAt,
        counter: typeof options.counter === "function" ? options.counter : null,
        onSecond: () => {
          const summary = meter.summary();
          summary.expectedFps = typeof options.expectedFps === "number" ? options.expectedFps : null;
          summary.scope = FRAME_SCOPE;
          window.parent.postMessage({ type: "velkor:performance-result", sessionId: data.sessionId, summary }, parentOrigin);
        },
      });
    });
  }

  window.velkorPerformance = { installHost, installChild };
})();
