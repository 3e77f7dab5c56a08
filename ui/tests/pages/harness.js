// Builds the page-test bundle once, serves it on loopback, and opens it in Debian's headless shell of
// Chromium with the mock bridge installed before any page script runs.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { availableParallelism, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { installMockBridge } from "../mock_bridge.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, "../..");
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".png": "image/png", ".json": "application/json" };

// Builds the bundle into a fresh folder; the caller removes it.
export function buildPageBundle(out) {
  execFileSync(process.execPath, [path.join(ui, "node_modules/vite/bin/vite.js"), "build", "--config", path.join(here, "vite.config.js")], {
    cwd: ui,
    env: { ...process.env, QUARRO_PAGE_TEST_OUT: out },
    stdio: ["ignore", "ignore", "inherit"],
  });
}

// The headless shell: the same engine as the browser without its windows and their user interface,
// which cost the full browser, for each context, a window, its views and two renderers for the
// address bar's suggestion popups, nearly as much processor time as the page itself. A spare renderer
// kept warm for the next navigation is thrown away with its context unused. chromium.sh keeps
// Playwright's own list of features to leave off beside these.
const CHROMIUM = {
  executablePath: path.join(here, "chromium.sh"),
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,SpareRendererForSitePerProcess",
  ],
};

// A page file keeps about two processors busy (its own process, the browser's, and its page's
// renderer), so files run side by side only where there are processors for each: one at a time on
// two, three at once on six.
const filesAtOnce = () => Math.max(1, Math.min(4, Math.floor(availableParallelism() / 2)));

// Runs every page file against one bundle and one browser: a browser costs a few seconds of
// processor time to start, more than many a file's tests. Each file still opens its pages in
// contexts of its own. Resolves to node --test's exit status.
export async function runAllPages() {
  const bundle = mkdtempSync(path.join(tmpdir(), "quarro-pages-"));
  let server;
  try {
    buildPageBundle(bundle);
    server = await chromium.launchServer(CHROMIUM);
    const run = spawn(process.execPath, ["--test", `--test-concurrency=${filesAtOnce()}`, path.join(here)], {
      cwd: ui,
      env: { ...process.env, QUARRO_PAGE_BUNDLE: bundle, QUARRO_PAGE_BROWSER: server.wsEndpoint() },
      stdio: "inherit",
    });
    return await new Promise((resolve) => run.on("exit", (code, signal) => resolve(code ?? (signal ? 1 : 0))));
  } finally {
    await server?.close();
    rmSync(bundle, { recursive: true, force: true });
  }
}

export async function startPages() {
  // A run of every page test builds the bundle once and names it in QUARRO_PAGE_BUNDLE; a file run
  // alone builds its own.
  const shared = process.env.QUARRO_PAGE_BUNDLE;
  const out = shared || mkdtempSync(path.join(tmpdir(), "quarro-pages-"));
  if (!shared) buildPageBundle(out);
  const server = createServer((request, response) => {
    const { pathname } = new URL(request.url, "http://localhost");
    let file = path.join(out, path.normalize(pathname));
    const isFile = file.startsWith(out) && (() => {
      try {
        return statSync(file).isFile();
      } catch {
        return false;
      }
    })();
    if (!isFile) file = path.join(out, "index.html");
    response.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  // The run of every file shares its browser (closing a connection to it closes only what this file
  // opened); a file run alone launches its own, with a fresh throwaway profile.
  const endpoint = process.env.QUARRO_PAGE_BROWSER;
  const browser = endpoint ? await chromium.connect(endpoint) : await chromium.launch(CHROMIUM);
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    // A fresh page at `address` with `fixtures` as the core's answers and `storage` preset, in a
    // window of `viewport` (1000×700 unless given).
    async open(address, fixtures = {}, storage = {}, viewport = { width: 1000, height: 700 }) {
      const context = await browser.newContext({ viewport });
      await context.addInitScript({
        content: `for (const [k, v] of Object.entries(${JSON.stringify(storage)})) localStorage.setItem(k, v);
          (${installMockBridge.toString()})(window, ${JSON.stringify(fixtures)});`,
      });
      const page = await context.newPage();
      await page.goto(origin + address);
      return page;
    },
    async close() {
      await browser.close();
      server.close();
      if (!shared) rmSync(out, { recursive: true, force: true });
    },
  };
}

export const callsOf = (page, cmd) => page.evaluate((name) => window.__mockBridge.callsOf(name), cmd);
// Later answers of the mock core, and scripted session events of one conversation.
export const answer = (page, cmd, value) => page.evaluate(([c, v]) => window.__mockBridge.answer(c, v), [cmd, value]);
export const release = (page, cmd, value) => page.evaluate(([c, v]) => window.__mockBridge.release(c, v), [cmd, value]);
export const play = (page, id, events) => page.evaluate(([i, e]) => window.__mockBridge.play(i, e), [id, events]);
// Hands `record` to the background-run store, its sub-agent map made in the page.
export const putRun = (page, record) => page.evaluate((r) => window.__pageTest.putRun({ ...r, subagents: new Map() }), record);

const screenshots = path.resolve(ui, "../build/page-screenshots");
// Saves the page as build/page-screenshots/{name}.png for a person to look at.
export async function screenshot(page, name) {
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: path.join(screenshots, `${name}.png`), fullPage: false });
}

// Chooses `value` in the chip row's picker named `label`, with the pointer.
export async function pick(page, label, value) {
  await page.click(`button[data-picker="${label}"]`);
  await page.click(`[role=listbox][aria-label="${label}"] [role=option][data-value="${value}"]`);
  await page.waitForSelector(`[role=listbox][aria-label="${label}"]`, { state: "detached" });
}
// The value the picker named `label` shows as chosen.
export const pickerValue = (page, label) => page.getAttribute(`button[data-picker="${label}"]`, "data-value");

const axeSource = readFileSync(path.join(ui, "node_modules/axe-core/axe.min.js"), "utf8");
// The accessibility checker's serious and critical findings on the page, as "rule: element" lines.
export async function a11yFindings(page) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }).then((r) => r.violations));
  return violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")} — ${n.failureSummary?.split("\n")[1]?.trim() ?? ""}`));
}

// Tab and Shift+Tab, pressed more often than the dialog has controls, never leave `dialog`.
export async function assertFocusStaysIn(page, dialog) {
  const inside = () => page.evaluate((s) => document.querySelector(s)?.contains(document.activeElement) ?? false, dialog);
  await page.waitForFunction((s) => document.querySelector(s)?.contains(document.activeElement), dialog);
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(key);
      if (!(await inside())) throw new Error(`${key} ×${i + 1} left ${dialog} for ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
    }
  }
}

// Waits for the transitions and animations that end (a pane sliding in, a column changing width) to
// end, endless ones (a pulse while a turn runs) left going; a frame is let by first, so those that a
// change just made are started.
export const transitionsEnded = (page) =>
  page.evaluate(async () => {
    await new Promise((frame) => requestAnimationFrame(() => requestAnimationFrame(frame)));
    const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => {})));
  });

// The element matching `selector` has the keyboard focus.
export const hasFocus = (page, selector) => page.evaluate((s) => document.activeElement === document.querySelector(s), selector);

// The contrast ratio of the text of the first element matching `selector` against the ground it is
// drawn on: the nearest ancestor's background, half-transparent grounds laid over what is beneath.
export const contrastOf = (page, selector) =>
  page.evaluate((s) => {
    const node = document.querySelector(s);
    if (!node) throw new Error(`no ${s}`);
    const rgba = (text) => {
      const m = text.match(/[\d.]+/g).map(Number);
      return { r: m[0], g: m[1], b: m[2], a: m.length > 3 ? m[3] : 1 };
    };
    const layers = [];
    for (let at = node; at; at = at.parentElement) {
      const ground = rgba(getComputedStyle(at).backgroundColor);
      if (ground.a > 0) layers.push(ground);
      if (ground.a >= 1) break;
    }
    let ground = { r: 255, g: 255, b: 255 };
    for (const layer of layers.reverse())
      ground = { r: layer.r * layer.a + ground.r * (1 - layer.a), g: layer.g * layer.a + ground.g * (1 - layer.a), b: layer.b * layer.a + ground.b * (1 - layer.a) };
    const ink = rgba(getComputedStyle(node).color);
    const fg = { r: ink.r * ink.a + ground.r * (1 - ink.a), g: ink.g * ink.a + ground.g * (1 - ink.a), b: ink.b * ink.a + ground.b * (1 - ink.a) };
    const lum = ({ r, g, b }) =>
      [r, g, b].map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const [hi, lo] = [lum(fg), lum(ground)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  }, selector);

// The focused element's ring: whether one is drawn, and its contrast against the ground around it.
export const focusRing = (page) =>
  page.evaluate(() => {
    const node = document.activeElement;
    if (!node || node === document.body) return { where: "body", drawn: false, contrast: 0 };
    const style = getComputedStyle(node);
    const where = node.outerHTML.slice(0, 90);
    const drawn = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
    const rgba = (text) => {
      const m = text.match(/[\d.]+/g).map(Number);
      return { r: m[0], g: m[1], b: m[2], a: m.length > 3 ? m[3] : 1 };
    };
    let ground = { r: 255, g: 255, b: 255 };
    for (let at = node.parentElement; at; at = at.parentElement) {
      const g = rgba(getComputedStyle(at).backgroundColor);
      if (g.a >= 1) {
        ground = g;
        break;
      }
    }
    const lum = ({ r, g, b }) =>
      [r, g, b].map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const [hi, lo] = [lum(rgba(style.outlineColor)), lum(ground)].sort((x, y) => y - x);
    return { where, drawn, contrast: (hi + 0.05) / (lo + 0.05) };
  });

// Fails the test when the page opens one of the browser's own dialogs (alert, confirm, prompt).
export function refuseStockDialogs(page) {
  const seen = [];
  page.on("dialog", (dialog) => {
    seen.push(`${dialog.type()}: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  return seen;
}

// Waits for the keyboard focus to reach `selector`; fails naming where it went instead.
export async function focusLandsOn(page, selector) {
  const target = await page.waitForSelector(selector);
  const there = await page.waitForFunction((el) => el === document.activeElement, target, { timeout: 3000 }).then(() => true, () => false);
  const at = await page.evaluate(() => (document.activeElement === document.body ? "the body" : (document.activeElement?.outerHTML.slice(0, 100) ?? "nothing")));
  if (!there) throw new Error(`the focus is on ${at}, not on ${selector}`);
}
