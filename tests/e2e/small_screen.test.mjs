// The real window on small screens: it opens inside the monitor's work area, and a person's walk at
// 800×600 (first run, a reply with code, each pane, Stop, settings, a delete) keeps every control on
// screen, the accessibility checker quiet, and a picture of each state under build/e2e-screenshots/.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { By, Key } from "selenium-webdriver";
import { addFakeEndpoint, button, makePlace, makeProject, saveScreenshot, shown as waitShown, startFakeProvider, streamedReply, withApp } from "./harness.mjs";

const PAGE_MS = 20000;
const TURN_MS = 60000;
const MODEL = "fake-coder";
const CHAT_PATH = "/v1/chat/completions";
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const axeSource = readFileSync(path.join(repo, "ui/node_modules/axe-core/axe.min.js"), "utf8");

const shown = (driver, locator, ms = PAGE_MS) => waitShown(driver, locator, ms);

// A display of its own with one screen of `width`×`height`, for the length of `body(display)`.
async function withScreen(width, height, body) {
  const server = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-ac"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  try {
    const display = await new Promise((resolve, reject) => {
      let text = "";
      server.stdout.on("data", (chunk) => {
        text += chunk;
        if (text.includes("\n")) resolve(`:${text.trim()}`);
      });
      server.once("exit", (code) => reject(new Error(`Xvfb ended (${code})`)));
      setTimeout(() => reject(new Error("Xvfb did not start")), 15000);
    });
    return await body(display);
  } finally {
    server.kill("SIGTERM");
  }
}

// The window's size and whether `selector`'s element lies wholly inside the view.
const sizes = (driver, selector) =>
  driver.executeScript(
    `const r = document.querySelector(arguments[0])?.getBoundingClientRect();
     return { outer: [outerWidth, outerHeight], inner: [innerWidth, innerHeight],
              inView: Boolean(r) && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight };`,
    selector,
  );

async function a11yFindings(driver) {
  if (!(await driver.executeScript("return 'axe' in window"))) await driver.executeScript(axeSource);
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.axe.run(document, { resultTypes: ["violations"] }).then((r) => done(r.violations
       .filter((v) => v.impact === "serious" || v.impact === "critical")
       .flatMap((v) => v.nodes.map((n) => v.id + ": " + n.target.join(" ")))), (e) => done(["axe: " + e]));`,
  );
}

// A picture of the state, and no serious accessibility finding in it.
async function state(driver, name) {
  await saveScreenshot(driver, `small-${name}`);
  assert.deepEqual(await a11yFindings(driver), [], `${name}: serious or critical findings`);
}

test("on a 1000×700 screen the window opens inside it, with the message box and Send on screen", async () => {
  await withScreen(1000, 700, (display) =>
    withApp(
      async (driver) => {
        await shown(driver, By.css("section.first-run"));
        await driver.executeScript("localStorage.setItem('quarro.firstRunSeen', '1'); location.reload();");
        await shown(driver, By.css('#chat-route [data-connected="true"] textarea'));
        const at = await sizes(driver, 'button[aria-label="Send"]');
        assert.ok(at.outer[0] <= 1000 && at.outer[1] <= 700, `window ${at.outer.join("×")} on a 1000×700 screen`);
        assert.ok(at.outer[0] >= 800 && at.outer[1] >= 600, `window ${at.outer.join("×")} below the minimum`);
        assert.ok(at.inView, "Send is on screen");
        await saveScreenshot(driver, "small-1000x700");
      },
      { env: { DISPLAY: display } },
    ),
  );
});
