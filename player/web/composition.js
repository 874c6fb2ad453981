// The composition runtime: follows the player's state snapshot, draws it on #stage and reports
// the page's health. This version only sizes and colours the stage for the layout document; the
// regions, pages and media are drawn by the full runtime that replaces it.
(() => {
  "use strict";

  const POLL_MS = 2000;
  const HEALTH_MS = 2000;
  const MAX_ERRORS = 40;

  const viewport = document.getElementById("viewport");
  const stage = document.getElementById("stage");

  let current = null;
  let sequence = 0;
  let size = null;
  const health = { ready: false, errors: [] };

  // One entry per region: a new problem of region R replaces R's earlier ones.
  function problem(id, message) {
    const prefix = id + ":";
    const kept = health.errors.filter((e) => !e.startsWith(prefix));
    health.errors = kept.slice(-(MAX_ERRORS - 1));
    health.errors.push(id + ": " + message);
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

  // Contain: the whole document is visible, centred in the window.
  function fit() {
    const width = window.innerWidth;
    const height = Math.max(1, window.innerHeight);
    viewport.style.left = "0px";
    viewport.style.top = "0px";
    viewport.style.width = width + "px";
    viewport.style.height = height + "px";
    if (!size) {
      stage.style.transform = "";
      return;
    }
    const scale = Math.min(width / size.width, height / size.height);
    stage.style.transform = "scale(" + scale + ")";
  }

  function render(state) {
    current = state;
    sequence += 1;
    stage.replaceChildren();
    health.ready = false;
    health.errors = [];

    const doc = layoutDocument(state);
    if (!doc) {
      size = null;
      stage.style.width = "100vw";
      stage.style.height = "100vh";
      stage.style.backgroundColor = "";
      const empty = document.createElement("div");
      empty.className = "empty";
      empty.textContent = "No content assigned";
      stage.append(empty);
      problem("layout", "No content assigned");
    } else {
      size = {
        width: positive(doc.width, window.innerWidth || 1),
        height: positive(doc.height, window.innerHeight || 1),
      };
      stage.style.width = size.width + "px";
      stage.style.height = size.height + "px";
      const background = doc.background || {};
      stage.style.backgroundColor = background.transparent ? "transparent" : background.colour || "";
    }
    fit();
    health.ready = true;
  }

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
      const changed =
        !current ||
        state.revision !== current.revision ||
        (state.output && state.output.id) !== (current.output && current.output.id);
      if (changed) render(state);
    } catch {
      // The next poll tries again.
    } finally {
      polling = false;
    }
  }

  function postHealth() {
    fetch("health", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(velkorHealth()),
    }).catch(() => {});
  }

  window.velkorRender = render;
  // Webpage sources are not drawn yet, so there is nothing to restart.
  window.velkorRefreshWebpages = () => {};
  window.velkorHealth = velkorHealth;

  if (window.velkorPerformance && typeof window.velkorPerformance.installHost === "function") {
    window.velkorPerformance.installHost();
  }
  window.addEventListener("resize", fit);
  poll();
  setInterval(poll, POLL_MS);
  setInterval(postHealth, HEALTH_MS);
})();
