import assert from "node:assert/strict";
import { test } from "node:test";
import { By, until } from "selenium-webdriver";
import { saveScreenshot, withApp } from "./harness.mjs";

test("settings in the real window: a subscription price saved through the core", async () => {
  await withApp(async (driver) => {
    // The start page first, as a person arrives; a load asked for before it ends can be dropped.
    await driver.wait(until.elementLocated(By.id("chat-route")), 20000);
    await driver.get("quarro://app/settings/?section=costs");
    const add = await driver.wait(until.elementLocated(By.css('[data-runner="claude-code"] button')), 20000);
    assert.equal(await add.getText(), "Add what you pay");
    await add.click();
    await driver.findElement(By.css('input[aria-label="What this plan is called"]')).sendKeys("Max 5x");
    await driver.findElement(By.css('input[aria-label="What it costs a month, in dollars"]')).sendKeys("100");
    await driver.findElement(By.css('[data-runner="claude-code"] button.primary')).click();
    const row = await driver.findElement(By.css('[data-runner="claude-code"]'));
    await driver.wait(async () => (await row.getText()).includes("$100/mo"), 20000);
    assert.match(await row.getText(), /Max 5x/);
    const summary = await driver.findElement(By.css('[data-section="costs"] .section-summary'));
    assert.equal(await summary.getText(), "1 of 2 plans priced");
    await saveScreenshot(driver, "settings-plan-saved");
  });
});
