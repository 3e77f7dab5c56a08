import assert from "node:assert/strict";
import { test } from "node:test";
import { By, until } from "selenium-webdriver";
import { callBridge, saveScreenshot, withApp } from "./harness.mjs";

test("the app starts on a fresh data folder, answers ping, and keeps the page to its permissions", async () => {
  await withApp(async (driver) => {
    const answer = await driver.wait(until.elementLocated(By.id("ping-answer")), 20000);
    assert.equal(await answer.getText(), "pong: quarro");
    assert.equal(await driver.getTitle(), "quarro");

    const refusals = [];
    for (const operation of ["window.close", "window.create", "process.exit"])
      refusals.push([operation, await callBridge(driver, operation)]);
    assert.deepEqual(refusals, [
      ["window.close", { error: "Command window.close not allowed by ACL" }],
      ["window.create", { error: "Command window.create not allowed by ACL" }],
      ["process.exit", { error: "Command process.exit not allowed by ACL" }],
    ]);
    assert.deepEqual(await callBridge(driver, "app.version"), { ok: "1.3.2" });
    assert.deepEqual(await callBridge(driver, "no_such_command"), { error: "Command no_such_command not found" });

    const file = await saveScreenshot(driver, "main-window");
    console.log(`screenshot: ${file}`);
  });
});
