// The real window as a person reads and steers it: their own long token wraps inside its bubble, and
// Esc stops a running turn from the page, from a sidebar button and from a code block's copy button.
import assert from "node:assert/strict";
import { test } from "node:test";
import { By, Key, until } from "selenium-webdriver";
import { addFakeEndpoint, callBridge, makePlace, makeProject, saveScreenshot, startFakeProvider, streamedReply, withApp } from "./harness.mjs";

// Hang guards only.
const PAGE_MS = 20000;
const TURN_MS = 60000;
const MODEL = "fake-coder";
const CHAT_PATH = "/v1/chat/completions";
const RUNNING = 'article.turn.assistant[data-streaming="true"]';

// How far the transcript and the page scroll sideways.
const sideways = (driver) =>
  driver.executeScript(
    `const t = document.querySelector(".transcript"), d = document.documentElement;
     return Math.max(t.scrollWidth - t.clientWidth, d.scrollWidth - d.clientWidth);`,
  );

test("in the real window a person's long token wraps, and Esc stops a turn from wherever the focus is", async () => {
  const fake = await startFakeProvider();
  const place = makePlace();
  const token = "https://example.com/" + "a1b2c3d4".repeat(75);
  // Where the focus is when Esc is pressed, each while a turn runs whose reply so far holds a code block.
  const FROM = [
    ["the page, after a click on the reply", `${RUNNING} .prose p`, "click"],
    ["the sidebar's New chat button", 'button[aria-label="New chat"]', "focus"],
    ["a code block's copy button", `${RUNNING} .code-copy-btn`, "focus"],
  ];
  try {
    const project = await makeProject(place, fake, MODEL);
    await fake.push(CHAT_PATH, streamedReply(MODEL, ["Seen it."]));
    // Each holds after its first words until the client leaves.
    for (let i = 0; i < FROM.length; i++)
      await fake.push(CHAT_PATH, streamedReply(MODEL, ["Here:\n\n```sh\nmake check\n```\n\nand then", " the rest."], { pauseMs: 120000 }));

    await withApp(
      async (driver) => {
        await driver.wait(until.elementLocated(By.css('#chat-route [data-connected="true"]')), PAGE_MS);
        await addFakeEndpoint(driver, fake, PAGE_MS);
        assert.deepEqual(await callBridge(driver, "set_workspace_trust", { workspace: project, trust: "trusted" }), { ok: null });
        await driver.executeScript(`for (const [key, value] of Object.entries(arguments[0])) localStorage.setItem(key, value);`, {
          "quarro.firstRunSeen": "1",
          "quarro.workspace": project,
          "quarro.defaultWorkspace": project,
          "quarro.defaultRunner": "native",
          "quarro.defaultModel": MODEL,
        });
        await driver.get("quarro://app/");
        const box = await driver.wait(until.elementLocated(By.css('#chat-route [data-connected="true"] textarea')), PAGE_MS);

        // The token goes in at once, as a paste puts it: typed a key at a time it would take the
        // window most of a minute, redrawing after each of its 620 keys.
        await box.sendKeys("Look at ");
        await driver.executeScript("document.execCommand('insertText', false, arguments[0])", token);
        await box.sendKeys(" please", Key.ENTER);
        await driver.wait(until.elementLocated(By.css('article.turn.assistant[data-streaming="false"] .meta')), TURN_MS);
        assert.equal(await sideways(driver), 0, "the transcript does not scroll sideways");
        const fits = await driver.executeScript(
          `const row = document.querySelector("article.turn.user"), text = row.querySelector(".plain");
           return text.getBoundingClientRect().right <= row.getBoundingClientRect().right && row.getBoundingClientRect().right <= innerWidth;`,
        );
        assert.ok(fits, "the token stays inside its bubble");
        assert.equal(await driver.executeScript(`return document.querySelector("article.turn.user .plain").textContent.trim()`), `Look at ${token} please`);
        await saveScreenshot(driver, "reading-long-token");

        for (const [where, selector, how] of FROM) {
          await box.sendKeys("Show me the code.", Key.ENTER);
          const button = await driver.wait(until.elementLocated(By.css(`${RUNNING} .code-copy-btn`)), TURN_MS);
          assert.ok(button);
          const target = await driver.findElement(By.css(selector));
          if (how === "click") await target.click();
          else await driver.executeScript("arguments[0].focus()", target);
          assert.notEqual(await driver.executeScript("return document.activeElement?.tagName"), "TEXTAREA", where);
          await driver.actions().sendKeys(Key.ESCAPE).perform();
          await driver.wait(async () => (await driver.findElements(By.css(RUNNING))).length === 0, PAGE_MS, `Esc from ${where} stops the turn`);
          const rows = await driver.findElements(By.css("article.turn.assistant"));
          assert.match(await rows.at(-1).getText(), /stopped — this turn didn’t finish\./, where);
        }
        await saveScreenshot(driver, "reading-stopped-by-esc");
      },
      { place },
    );
  } finally {
    await fake.release().catch(() => {});
    await fake.stop();
    place.remove();
  }
});
