import assert from "node:assert/strict";
import os from "node:os";
import { test } from "node:test";
import { By, until } from "selenium-webdriver";
import { callBridge, saveScreenshot, withApp } from "./harness.mjs";

test("the app starts on a fresh data folder with the title bar and the empty chat route, and keeps the page to its permissions", async () => {
  await withApp(async (driver) => {
    await driver.wait(until.elementLocated(By.css('#chat-route [data-connected="true"]')), 20000);
    assert.equal(await driver.getTitle(), "quarro — chat");
    const tab = await driver.findElement(By.css("header.titlebar a.tab"));
    assert.equal(await tab.getText(), "chat");
    assert.equal(await tab.getAttribute("aria-current"), "page");
    const paneButtons = await driver.findElements(By.css("header.titlebar button.pane"));
    assert.deepEqual(await Promise.all(paneButtons.map((b) => b.getAttribute("aria-label"))), ["plans", "subagents", "changed files"]);
    assert.equal(await driver.findElement(By.css("header.titlebar .word")).getText(), "quarro");

    const refusals = [];
    for (const operation of ["window.close", "window.create", "process.exit"])
      refusals.push([operation, await callBridge(driver, operation)]);
    assert.deepEqual(refusals, [
      ["window.close", { error: "Command window.close not allowed by ACL" }],
      ["window.create", { error: "Command window.create not allowed by ACL" }],
      ["process.exit", { error: "Command process.exit not allowed by ACL" }],
    ]);
    assert.deepEqual(await callBridge(driver, "app.version"), { ok: "1.3.2" });
    assert.deepEqual(await callBridge(driver, "path.standard_folder", { folder: "home" }), { ok: os.homedir() });
    assert.equal(typeof (await callBridge(driver, "path.standard_folder", { folder: "desktop" })).ok, "string");
    assert.deepEqual(await callBridge(driver, "no_such_command"), { error: "Command no_such_command not found" });

    const file = await saveScreenshot(driver, "main-window");
    console.log(`screenshot: ${file}`);
  });
});

test("the window stays on the app's own pages", async () => {
  await withApp(async (driver) => {
    await driver.wait(until.elementLocated(By.id("chat-route")), 20000);
    assert.equal(await driver.executeScript('return window.open("http://127.0.0.1:9/") === null;'), true);
    // A refused navigation never finishes loading, so the driver waits out its page-load limit;
    // an allowed one would fail at once on the closed port and leave the URL changed.
    await driver.manage().setTimeouts({ pageLoad: 3000 });
    await driver.get("http://127.0.0.1:9/").catch(() => {});
    await driver.manage().setTimeouts({ pageLoad: 20000 });
    assert.equal(await driver.getCurrentUrl(), "quarro://app/");

    await driver.get("quarro://app/settings/");
    const section = await driver.wait(until.elementLocated(By.css('.settings .section-button[aria-current="page"]')), 20000);
    assert.equal(await section.getAttribute("data-section"), "models");
    await saveScreenshot(driver, "settings");
    await driver.get("quarro://app/no-such-page/");
    const status = await driver.wait(until.elementLocated(By.css("h1")), 20000);
    assert.equal(await status.getText(), "404");
  });
});

test("under automation the file dialogs answer from the list in the environment, in order", async () => {
  const answers = [["/tmp/shot.PNG", "/tmp/notes.txt"], "/tmp/export.jsonl", null];
  await withApp(
    async (driver) => {
      await driver.wait(until.elementLocated(By.css('#chat-route [data-connected="true"]')), 20000);
      assert.deepEqual(await callBridge(driver, "dialog.open", { multiple: true }), { ok: ["/tmp/shot.PNG", "/tmp/notes.txt"] });
      assert.deepEqual(await callBridge(driver, "dialog.save", { defaultPath: "/tmp/x.jsonl" }), { ok: "/tmp/export.jsonl" });
      assert.deepEqual(await callBridge(driver, "dialog.open", { directory: true }), { ok: null });
    },
    { env: { QUARRO_AUTOMATION_DIALOGS: JSON.stringify(answers) } },
  );
});
