import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { callsOf, screenshot, startPages } from "./harness.js";
import { SETTINGS_CORE } from "./settings_fixtures.js";

const UPDATE = { version: "1.4.0", currentVersion: "1.3.2", date: "2026-12-01", body: "Faster start.\nFixes a crash when a folder vanished.", rawJson: {} };
let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

// The settings page, whose sidebar offers a hidden update, with the feed answering `update`.
async function openWithUpdate(over = {}) {
  const page = await pages.open("/settings", { ...SETTINGS_CORE, "updater.check": UPDATE, ...over });
  await page.waitForSelector(".update-dialog");
  return page;
}
const text = (page, selector) => page.textContent(selector).then((t) => t.replace(/\s+/g, " ").trim());
const run = (convId) => ({
  convId, title: "t", openTurnId: "t", cliSessionId: null, slashCommands: [], userText: "go", startedAt: 0, model: "m", runner: "native",
  content: "", items: [], subagents: new Map(), agentToolNames: {}, roleNames: {}, toolBusyMs: 0, toolsInFlight: 0, toolSpanStart: 0,
  approval: null, question: null,
});

describe("update dialog", () => {
  test("calm: nothing running; Later hides it and the sidebar's offer brings it back", async () => {
    const page = await openWithUpdate();
    assert.equal(await text(page, "#update-heading"), "quarro 1.4.0 is available");
    assert.equal(await text(page, ".update-dialog .current"), "You have 1.3.2.");
    assert.equal(await text(page, ".calm"), "Nothing is running right now, so this is a good moment.");
    assert.equal(await text(page, ".install"), "Install and restart");
    assert.deepEqual(await callsOf(page, "updater.check"), [{ timeoutMs: 20000 }]);
    await screenshot(page, "update-calm");
    await page.click('button:text("Later")');
    await page.waitForSelector(".update-dialog", { state: "detached" });
    await screenshot(page, "update-later");
    await page.click(".nudge");
    await page.waitForSelector(".update-dialog");
    await page.context().close();
  });

  test("busy: a streaming reply and background chats", async () => {
    const page = await openWithUpdate();
    await page.evaluate(() => window.__pageTest.setLiveWork(true, 0));
    await page.waitForSelector(".warning");
    assert.equal(
      await text(page, ".warning"),
      "Updating restarts quarro. You have a reply that is still coming in. Restarting ends that where it stands — it does not resume afterwards. Your saved chats are safe.",
    );
    assert.equal(await text(page, ".install"), "Stop work and update");
    await screenshot(page, "update-busy-streaming");
    await page.evaluate(([a, b]) => {
      window.__pageTest.setLiveWork(false, 0);
      for (const r of [a, b]) window.__pageTest.putRun({ ...r, subagents: new Map() });
    }, [run("c1"), run("c2")]);
    await page.waitForFunction(() => document.querySelector(".warning")?.textContent.includes("2 chats"));
    assert.equal(
      await text(page, ".warning"),
      "Updating restarts quarro. You have 2 chats still working in the background. Restarting ends it where it stands — it does not resume afterwards. Your saved chats are safe.",
    );
    await screenshot(page, "update-busy-background");
    await page.context().close();
  });

  test("installing shows progress and locks both buttons; a finished install restarts", async () => {
    const page = await openWithUpdate({ "updater.download_and_install": { pending: true } });
    await page.click(".install");
    await page.waitForFunction(() => window.__mockBridge.callsOf("updater.download_and_install").length === 1);
    await page.evaluate(() => {
      window.__mockBridge.emit("updater-progress", { event: "Started", data: { contentLength: 1000 } });
      window.__mockBridge.emit("updater-progress", { event: "Progress", data: { chunkLength: 420 } });
    });
    await page.waitForFunction(() => document.querySelector(".install").textContent.includes("42%"));
    assert.equal(await page.isDisabled('button:text("Later")'), true);
    assert.equal(await page.isDisabled(".install"), true);
    await screenshot(page, "update-installing");
    await page.context().close();

    const done = await openWithUpdate({ "updater.download_and_install": null, "process.restart": { pending: true } });
    await done.click(".install");
    await done.waitForFunction(() => document.querySelector(".install").textContent === "Restarting…");
    assert.deepEqual(await callsOf(done, "process.restart"), [{}]);
    await done.context().close();
  });

  test("a failed install shows the fixed text and gives both buttons back", async () => {
    const page = await openWithUpdate({ "updater.download_and_install": { error: "signature does not verify" } });
    await page.click(".install");
    await page.waitForSelector(".problem");
    assert.equal(
      await text(page, ".problem"),
      "Could not install the update: The update could not be installed. Quarro is still on the version you have — try again later.",
    );
    assert.equal(await page.isDisabled(".install"), false);
    assert.equal(await text(page, ".install"), "Install and restart");
    await screenshot(page, "update-failed");
    await page.context().close();
  });

  test("no update, or a check that fails, shows nothing", async () => {
    for (const answer of [null, { error: "feed unreachable" }]) {
      const page = await pages.open("/settings", { ...SETTINGS_CORE, "updater.check": answer });
      await page.waitForFunction(() => window.__mockBridge.callsOf("updater.check").length === 1);
      await page.waitForSelector(".section-button");
      assert.equal(await page.$$eval(".update-dialog, .nudge", (n) => n.length), 0);
      await page.context().close();
    }
  });
});
