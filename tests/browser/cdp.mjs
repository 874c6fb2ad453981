// Looks into a running kiosk browser from a test, through the DevTools port that the test
// browser (tests/fakes/chromium) opens and records in its profile.
//
//   node cdp.mjs PROFILE eval 'EXPRESSION'             prints the value as JSON
//   node cdp.mjs PROFILE wait 'EXPRESSION' [SECONDS]   polls until the value is truthy (default
//                                                      30 s) and prints it; exit 1 on time-out
//   node cdp.mjs PROFILE url                           prints the page's address
//
// The expression runs in the page (a promise is awaited). The browser may still be starting:
// the profile's DevToolsActivePort and the page are waited for, 10 seconds for eval and url,
// the whole time for wait. Exit 1 on any failure, 2 on wrong usage. Leaving does not close the
// browser; the connection just ends with this process.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const usage = "usage: cdp.mjs PROFILE eval EXPR | wait EXPR [SECONDS] | url";
const [profile, command, expression, secondsText] = process.argv.slice(2);
const known = { eval: 1, wait: 1, url: 0 };
if (!profile || !(command in known) || (known[command] && !expression)) fail(usage, 2);
const seconds = command === 'wait' && secondsText !== undefined ? Number(secondsText) : command === 'wait' ? 30 : 10;
if (!(seconds > 0)) fail(usage, 2);
const deadline = Date.now() + seconds * 1000;

function fail(message, status = 1) {
  process.stderr.write(`cdp.mjs: ${message}\n`);
  process.exit(status);
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// "PORT\n/devtools/browser/<id>\n", written by Chromium once it listens.
function endpoint() {
  try {
    const [port, path] = readFileSync(join(profile, 'DevToolsActivePort'), 'utf8').split('\n');
    if (/^\d+$/.test(port) && path.startsWith('/')) return `ws://127.0.0.1:${port}${path}`;
  } catch {}
  return null;
}

// The web page the kiosk shows: the first one that is not one of the browser's own.
function pageOf(browser) {
  for (const context of browser.contexts())
    for (const page of context.pages())
      if (!/^(devtools|chrome|chrome-extension):/.test(page.url())) return page;
  return null;
}

let browser = null, page = null, last = 'no DevToolsActivePort in ' + profile;
while (!page && Date.now() < deadline) {
  try {
    const ws = endpoint();
    if (ws && !browser) browser = await chromium.connectOverCDP(ws, { timeout: Math.max(1000, deadline - Date.now()) });
    if (browser) {
      page = pageOf(browser);
      if (!page) last = 'the browser shows no page';
    }
  } catch (e) {
    last = e.message.split('\n')[0];
    browser = null;  // a profile left from an earlier browser names a port nobody listens on
  }
  if (!page) await pause(200);
}
if (!page) fail(last);

const print = (value) => process.stdout.write(JSON.stringify(value === undefined ? null : value) + '\n');

if (command === 'url') {
  print(page.url());
} else if (command === 'eval') {
  try {
    print(await page.evaluate(expression));
  } catch (e) {
    fail(e.message.split('\n')[0]);
  }
} else {
  // Errors while polling (a page that is navigating) count as not yet.
  let value = null;
  for (;;) {
    try {
      value = await page.evaluate(expression);
      last = `still ${JSON.stringify(value === undefined ? null : value)}`;
    } catch (e) {
      value = null;
      last = e.message.split('\n')[0];
    }
    if (value || Date.now() >= deadline) break;
    await pause(250);
  }
  if (!value) fail(`${expression}: not true within ${seconds} s (${last})`);
  print(value);
}
process.exit(0);
