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
import { addFakeEndpoint, button, callBridge, makePlace, makeProject, saveScreenshot, shown as waitShown, startFakeProvider, streamedReply, transitionsEnded, withApp } from "./harness.mjs";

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

test("a walk at 800×600: every state on screen, pictured, and quiet for the accessibility checker", async () => {
  const fake = await startFakeProvider();
  const place = makePlace();
  try {
    const project = await makeProject(place, fake, MODEL);
    await fake.push(CHAT_PATH, streamedReply(MODEL, ["Run this:\n\n```sh\nmake check\n```\n\nThen `make install`."]));
    await fake.push(CHAT_PATH, streamedReply(MODEL, ["slow0 slow1"], { pauseMs: 120000 }));
    await withScreen(800, 600, (display) =>
      withApp(
        async (driver) => {
          const firstRun = await shown(driver, By.css('section.first-run[aria-label="Getting started"]'));
          await driver.wait(async () => (await firstRun.getAttribute("data-state")) !== "loading", PAGE_MS);
          const at = await sizes(driver, "section.first-run");
          assert.ok(at.outer[0] <= 800 && at.outer[1] <= 600, `window ${at.outer.join("×")} on an 800×600 screen`);
          await state(driver, "first-run");

          await addFakeEndpoint(driver, fake, PAGE_MS);
          // The first run reads the models it offers when the page opens.
          await driver.navigate().refresh();
          await shown(driver, By.css("section.first-run"));
          await driver.findElement(button('//div[@data-step="1"]', "Choose a folder")).click();
          await driver.wait(async () => /✓ project/.test(await driver.findElement(By.css('[data-step="1"]')).getText()), PAGE_MS);
          const start = await shown(driver, button('//div[@data-step="3"]', "Start"));
          await state(driver, "first-run-ready");
          await start.click();

          const box = await shown(driver, By.css('#chat-route [data-connected="true"] textarea'));
          assert.ok((await sizes(driver, 'button[aria-label="Send"]')).inView, "Send is on screen");
          await state(driver, "new-chat");

          await box.sendKeys("How do I check?", Key.ENTER);
          await driver.wait(async () => (await driver.findElements(By.css('article.turn.assistant[data-streaming="false"] pre code'))).length === 1, TURN_MS);
          assert.equal(await driver.executeScript("return document.activeElement?.tagName"), "TEXTAREA", "the box has the focus after the turn");
          await state(driver, "reply-with-code");

          for (const label of ["changed files", "subagents", "plans"]) {
            const toggle = await driver.findElement(By.css(`header.titlebar button.pane[data-pane="${label}"]`));
            await toggle.click();
            await transitionsEnded(driver);
            assert.ok((await sizes(driver, 'button[aria-label="Send"]')).inView, `${label}: Send is on screen`);
            await state(driver, `pane-${label.replace(" ", "-")}`);
            await toggle.click();
          }

          await box.sendKeys("Tell me slowly.", Key.ENTER);
          await driver.wait(async () => (await driver.findElements(By.css('button[aria-label="Stop the current turn"]'))).length === 1, TURN_MS);
          await driver.findElement(By.css('header.titlebar button.pane[data-pane="changed files"]')).click();
          await transitionsEnded(driver);
          const stop = await driver.executeScript(
            `const b = document.querySelector('button[aria-label="Stop the current turn"]'); const r = b.getBoundingClientRect();
             return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('button') === b;`,
          );
          assert.ok(stop, "the changes pane leaves Stop uncovered");
          await state(driver, "running-with-pane");
          await box.sendKeys(Key.ESCAPE);
          await driver.wait(async () => (await driver.findElements(By.css('article.turn.assistant[data-streaming="true"]'))).length === 0, PAGE_MS);
          await state(driver, "stopped");
          await fake.release();

          const row = await shown(driver, By.css(".conversation[data-conversation]"));
          await driver.actions().move({ origin: row }).perform();
          await row.findElement(By.css('button[aria-label="Delete chat"]')).click();
          await shown(driver, By.css('[role="group"][aria-label="Delete this chat? This cannot be undone."]'));
          await state(driver, "delete-asks");
          await driver.findElement(By.xpath('//*[@role="group"]//button[normalize-space()="Cancel"]')).click();

          for (const section of ["models", "defaults", "costs", "skills", "data"]) {
            await driver.get(`quarro://app/settings/?section=${section}`);
            await shown(driver, By.css(`.settings .section-button[data-section="${section}"][aria-current="page"]`));
            await driver.sleep(300);
            await state(driver, `settings-${section}`);
          }
        },
        { place, env: { DISPLAY: display, QUARRO_AUTOMATION_DIALOGS: JSON.stringify([project]) } },
      ),
    );
  } finally {
    await fake.stop();
    place.remove();
  }
});

// Each element in sight without scrolling anything, and what is drawn at its middle (not a pane over it).
const inSight = (driver, selectors) =>
  driver.executeScript(
    `return arguments[0].map((selector) => {
       const node = document.querySelector(selector);
       if (!node) return selector + ": missing";
       const r = node.getBoundingClientRect();
       const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
       const whole = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth && r.height > 0;
       return whole && node.contains(hit) ? "" : selector + ": " + JSON.stringify([r.top, r.bottom, r.left, r.right]) + " in " + innerWidth + "×" + innerHeight;
     }).filter(Boolean);`,
    selectors,
  );

test("at 200% on 800×600 the approval's action and its answers, and the message box with Send or Stop, are in sight", async () => {
  const fake = await startFakeProvider();
  const place = makePlace();
  try {
    const project = await makeProject(place, fake, MODEL);
    await fake.push(CHAT_PATH, streamedReply(MODEL, [], { calls: [{ id: "w1", name: "Write", input: { file_path: "notes.md", content: "A guarded line.\n" } }] }));
    await fake.push(CHAT_PATH, streamedReply(MODEL, ["Written."]));
    await withScreen(800, 600, (display) =>
      withApp(
        async (driver) => {
          await shown(driver, By.css("section.first-run"));
          await addFakeEndpoint(driver, fake, PAGE_MS);
          assert.deepEqual(await callBridge(driver, "set_workspace_trust", { workspace: project, trust: "guarded" }), { ok: null });
          await driver.executeScript(
            `for (const [key, value] of Object.entries(arguments[0])) localStorage.setItem(key, value);`,
            { "quarro.firstRunSeen": "1", "quarro.defaultRunner": "native", "quarro.defaultModel": MODEL, "quarro.defaultWorkspace": project, "quarro.zoom": "2" },
          );
          await driver.get("quarro://app/");
          const box = await shown(driver, By.css('#chat-route [data-connected="true"] textarea'));
          const [width, height] = await driver.executeScript("return [innerWidth, innerHeight]");
          assert.ok(width <= 400 && height <= 300, `the page is laid out at twice the size: ${width}×${height}`);
          await box.sendKeys("Write notes.md with one line.");
          assert.deepEqual(await inSight(driver, ['button[aria-label="Send"]', 'textarea[aria-label="Message to quarro"]']), []);
          await saveScreenshot(driver, "small-200-new-chat");

          await box.sendKeys(Key.ENTER);
          const pane = await shown(driver, By.css('section.approval-pane[aria-label="Approval"]'), TURN_MS);
          await transitionsEnded(driver);
          await saveScreenshot(driver, "small-200-approval");
          assert.match(await pane.getText(), /notes\.md/);
          assert.deepEqual(
            await inSight(driver, [
              ".approval-pane .headline",
              '.approval-pane pre[aria-label="What it will do"]',
              ".approval-pane .buttons .pill:first-child",
              ".approval-pane .buttons .pill.primary",
              'button[aria-label="Stop the current turn"]',
              'textarea[aria-label="Message to quarro"]',
            ]),
            [],
          );
          const room = await driver.executeScript(`return document.querySelector(".approval-pane .body").clientHeight`);
          assert.ok(room >= 100, `the approval's body has room to read: ${room} px`);
          assert.deepEqual(await a11yFindings(driver), []);

          // By keyboard: WebKitWebDriver places its clicks without the page's zoom.
          const allow = await driver.findElement(button('//section[contains(@class,"approval-pane")]', "Allow once"));
          await driver.executeScript("arguments[0].focus()", allow);
          await allow.sendKeys(Key.ENTER);
          await driver.wait(async () => (await driver.findElements(By.css('button[aria-label="Send"]'))).length === 1, TURN_MS);
          await box.sendKeys("Thanks.");
          assert.deepEqual(await inSight(driver, ['button[aria-label="Send"]', 'textarea[aria-label="Message to quarro"]']), []);
          await saveScreenshot(driver, "small-200-answered");
        },
        { place, env: { DISPLAY: display } },
      ),
    );
  } finally {
    await fake.stop();
    place.remove();
  }
});
