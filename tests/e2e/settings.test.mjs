import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { By, until } from "selenium-webdriver";
import { makePlace, saveScreenshot, startFakeProvider, waitFor, withApp } from "./harness.mjs";

// Hang guards only.
const PAGE_MS = 20000;
const RESTART_MS = 30000;

// A plain history file begins with SQLite's header; an encrypted one with random bytes.
const isEncrypted = (dataFolder) =>
  existsSync(path.join(dataFolder, "quarro.db")) &&
  readFileSync(path.join(dataFolder, "quarro.db")).subarray(0, 15).toString("latin1") !== "SQLite format 3";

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

test("settings in the real window: a local endpoint on the fake provider added, tested and its models listed; the default folder chosen", async () => {
  const fake = await startFakeProvider();
  const place = makePlace();
  try {
    await fake.serve("/v1/models", { chunks: [JSON.stringify({ object: "list", data: [{ id: "fake-coder", object: "model" }] })] });
    const folder = path.join(place.root, "project");
    mkdirSync(folder);
    await withApp(
      async (driver) => {
        await driver.wait(until.elementLocated(By.id("chat-route")), PAGE_MS);
        await driver.get("quarro://app/settings/?section=models");
        const add = await driver.wait(until.elementLocated(By.xpath('//button[normalize-space()="Add an endpoint"]')), PAGE_MS);
        await add.click();
        const form = await driver.wait(until.elementLocated(By.css('.form[data-form="new"]')), PAGE_MS);
        await form.findElement(By.css('input[placeholder="e.g. Together AI"]')).sendKeys("Fake local");
        await form.findElement(By.css('input[placeholder="https://api.together.xyz/v1"]')).sendKeys(`${fake.url}/v1`);
        await form.findElement(By.xpath('.//button[normalize-space()="Test connection"]')).click();
        const result = await driver.wait(until.elementLocated(By.css(".form .form-result")), PAGE_MS);
        await driver.wait(until.elementTextContains(result, "Connected in"), PAGE_MS);
        assert.match(await result.getText(), /^Connected in \d+ms — 1 model available\..*fake-coder$/);
        await saveScreenshot(driver, "settings-endpoint-tested");

        await form.findElement(By.xpath('.//button[normalize-space()="Add provider"]')).click();
        const card = await driver.wait(until.elementLocated(By.xpath('//div[@data-endpoint][.//strong[normalize-space()="Fake local"]]')), PAGE_MS);
        assert.match(await card.getText(), /yours/);
        // Saving does not ask the endpoint what it serves; "Refresh models" does, as the note says.
        await driver.findElement(By.xpath('//button[normalize-space()="Refresh models"]')).click();
        const model = await driver.wait(until.elementLocated(By.css('[data-model="fake-coder"]')), PAGE_MS);
        assert.match(await model.getText(), /fake-coder/);
        await saveScreenshot(driver, "settings-endpoint-added");
        assert.ok((await fake.requests()).some((r) => r.path === "/v1/models"), "the fake was asked for its models");

        await driver.findElement(By.css('.section-button[data-section="defaults"]')).click();
        const choose = await driver.wait(until.elementLocated(By.xpath('//button[normalize-space()="Choose a folder"]')), PAGE_MS);
        await choose.click();
        await driver.wait(until.elementLocated(By.xpath('//button[normalize-space()="Change"]')), PAGE_MS);
        assert.match(await driver.findElement(By.css(".settings")).getText(), new RegExp(folder.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
        assert.equal(await driver.executeScript('return localStorage.getItem("quarro.defaultWorkspace");'), folder);
        await saveScreenshot(driver, "settings-default-folder");
      },
      { place, env: { QUARRO_AUTOMATION_DIALOGS: JSON.stringify([folder]) } },
    );
  } finally {
    await fake.stop();
    place.remove();
  }
});

test("settings in the real window: a copy saved, encryption turned on, and on after the restart", async () => {
  const place = makePlace();
  try {
    const copy = path.join(place.root, "copy.db");
    const beforeEncrypting = path.join(place.root, "before-encrypting.db");
    await withApp(
      async (driver, dataFolder, errors) => {
        await driver.wait(until.elementLocated(By.id("chat-route")), PAGE_MS);
        await driver.get("quarro://app/settings/?section=data");
        // The data folder's path and figures arrive after the buttons and push them down: click once
        // they are in, or the click lands where the button was.
        await driver.wait(until.elementLocated(By.css(".figures")), PAGE_MS);
        const save = await driver.wait(until.elementLocated(By.xpath('//button[normalize-space()="Save a copy"]')), PAGE_MS);
        await save.click();
        const saved = await driver.wait(until.elementLocated(By.css(".saved-note")), PAGE_MS);
        assert.match(await saved.getText(), /^Saved .+\.$/);
        assert.ok(statSync(copy).size > 0, "the copy is on disk");
        await saveScreenshot(driver, "settings-copy-saved");

        await driver.findElement(By.xpath('//button[normalize-space()="Encrypt my history"]')).click();
        const key = await driver.wait(until.elementLocated(By.css("button.recovery-key")), PAGE_MS);
        assert.match(await key.getText(), /^[0-9A-Z]{4}(-[0-9A-Z]{4}){12}$/);
        assert.ok(existsSync(beforeEncrypting), "a plain copy was saved first");
        await saveScreenshot(driver, "settings-recovery-key");
        await driver.findElement(By.xpath('//label[contains(., "I have saved this recovery key")]/input')).click();
        await driver.findElement(By.xpath('//button[normalize-space()="Encrypt my history" and contains(@class, "primary") and not(@disabled)]')).click();
        // The encrypted copy takes the history's place and the program restarts in place; the new
        // start clears away the plain file that was set aside.
        await waitFor(
          () => isEncrypted(dataFolder) && !readdirSync(dataFolder).some((name) => name.startsWith("quarro.db.superseded-")),
          RESTART_MS,
          `no restart into the encrypted history:\n${errors()}`,
        );
      },
      { place, env: { QUARRO_AUTOMATION_DIALOGS: JSON.stringify([copy, beforeEncrypting]) } },
    );

    await withApp(
      async (driver) => {
        await driver.wait(until.elementLocated(By.id("chat-route")), PAGE_MS);
        await driver.get("quarro://app/settings/?section=data");
        const on = await driver.wait(until.elementLocated(By.css(".badge.on")), PAGE_MS);
        assert.equal(await on.getText(), "on");
        await driver.executeScript('arguments[0].scrollIntoView({ block: "start" });', on);
        assert.match(await driver.findElement(By.css(".settings")).getText(), /Your history is encrypted\./);
        assert.ok(isEncrypted(place.dataFolder));
        await saveScreenshot(driver, "settings-encryption-on");
      },
      { place },
    );
  } finally {
    place.remove();
  }
});
