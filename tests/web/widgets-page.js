// Loads the QR library and the widgets module into jsdom with a fake clock and a fake layout
// server, so a widget's timers and requests run on the test's command.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { JSDOM } = require("jsdom");
const { FakeClock } = require("./harness.js");

const root = path.join(__dirname, "..", "..");
const qrLibrary = fs.readFileSync(require.resolve("qrcode-generator"), "utf8");
const widgets = fs.readFileSync(path.join(root, "player", "web", "widgets.js"), "utf8");

// server(url) answers the page's requests with { status, body }, or null for a refused
// connection; dom.storage is shared between pages to stand for the browser profile.
function widgetPage({ start = Date.UTC(2026, 11, 15, 12, 0), server = () => null, storage = {} } = {}) {
  const dom = new JSDOM("<!DOCTYPE html><html><body><div id=stage></div></body></html>", {
    url: "http://127.0.0.1:8080/0123456789abcdef/",
    runScripts: "outside-only",
    pretendToBeVisual: true,
  });
  const { window } = dom;
  const clock = new FakeClock(start);
  clock.install(window);
  for (const [k, v] of Object.entries(storage)) window.localStorage.setItem(k, v);

  const requests = [];
  window.fetch = async (url, options = {}) => {
    requests.push({ url: String(url), options });
    const answer = server(String(url));
    if (!answer) throw new window.TypeError("Failed to fetch");
    return {
      ok: answer.status >= 200 && answer.status < 300,
      status: answer.status,
      json: async () => JSON.parse(JSON.stringify(answer.body)),
    };
  };
  window.eval(qrLibrary);
  window.eval(widgets);

  const page = {
    window,
    document: window.document,
    clock,
    requests,
    problems: [],
    storage: () => Object.fromEntries(Object.keys(window.localStorage).map((k) => [k, window.localStorage.getItem(k)])),
    // Draws node into a fresh region body, as the drawing core does.
    render(node, state = {}) {
      const body = window.document.createElement("div");
      body.className = "region-body";
      window.document.getElementById("stage").append(body);
      const dispose = window.velkorWidgets.render(body, node, {
        state,
        documentWidth: 1920,
        renderedWidth: () => 960,
        problem: (id, message) => page.problems.push(id + ": " + message),
        markReady() {},
      });
      return { body, dispose };
    },
  };
  return page;
}

module.exports = { widgetPage };
