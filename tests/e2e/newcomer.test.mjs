import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { button, makePlace, makeProject, saveScreenshot, shown as waitShown, startFakeProvider, streamedReply, transcriptText, withApp } from "./harness.mjs";

// A newcomer's first hour as a person walks it: nothing is set up behind the window's back and
// "Refresh models" is never pressed. Hang guards only.
const PAGE_MS = 20000;
const TURN_MS = 60000;
const MODEL = "fake-coder";
const CHAT_PATH = "/v1/chat/completions";
const STREAMED = "slow0 slow1 slow2";

const shot = (driver, name) => saveScreenshot(driver, `newcomer-${name}`);

// The shared wait for a shown element, with this file's guard.
const shown = (driver, locator, ms = PAGE_MS) => waitShown(driver, locator, ms);

async function gone(driver, locator, ms = PAGE_MS) {
  await driver.wait(async () => (await driver.findElements(locator)).length === 0, ms);
}

test("a newcomer's road: a local endpoint added in Settings, the first run offers to start, a guarded Write allowed and undone, the sidebar idle, and a stopped reply kept across a restart", async () => {
  const fake = await startFakeProvider();
  const place = makePlace();
  try {
    const project = await makeProject(place, fake, MODEL);
    execFileSync("git", ["init", "-q", project]);
    await fake.push(CHAT_PATH, streamedReply(MODEL, [], { calls: [{ id: "w1", name: "Write", input: { file_path: "notes.md", content: "A guarded line.\n" } }] }));
    await fake.push(CHAT_PATH, streamedReply(MODEL, ["Done: notes.md holds the line."]));
    // Three words at once, then the finish held back until Stop.
    await fake.push(CHAT_PATH, streamedReply(MODEL, [STREAMED], { pauseMs: 120000 }));

    await withApp(
      async (driver) => {
        const firstRun = await shown(driver, By.css('section.first-run[aria-label="Getting started"]'));
        await driver.wait(async () => (await firstRun.getAttribute("data-state")) === "none", PAGE_MS);
        await shot(driver, "first-run");

        // The local door leads to Settings, where the endpoint is added by hand.
        await driver.findElement(button('//div[@data-door="local"]', "Get a model")).click();
        await shown(driver, By.css(".settings .section-button"));
        await driver.findElement(button("", "Add an endpoint")).click();
        const form = await shown(driver, By.css('.form[data-form="new"]'));
        const fields = await form.findElements(By.css('input[type="text"]'));
        await fields[0].sendKeys("Fake local");
        await fields[1].sendKeys(`${fake.url}/v1`);
        await form.findElement(button("", "Test connection")).click();
        await driver.wait(async () => /1 model available/.test(await form.getText()), PAGE_MS);
        await form.findElement(button("", "Add provider")).click();
        const card = await shown(driver, By.css('[data-endpoint="fake-local"]'));
        await driver.wait(async () => /1 model/.test(await card.getText()), PAGE_MS);
        assert.doesNotMatch(await card.getText(), /nothing answered/);
        await shot(driver, "endpoint-added");

        // Back on the chat page the first run offers to start, with the folder chosen there.
        await driver.findElement(By.css('a.back[href="/"]')).click();
        const ready = await shown(driver, By.css("section.first-run"));
        await driver.wait(async () => ["ready", "local"].includes(await ready.getAttribute("data-state")), PAGE_MS);
        await driver.findElement(button('//div[@data-step="1"]', "Choose a folder")).click();
        await driver.wait(async () => /✓ project/.test(await driver.findElement(By.css('[data-step="1"]')).getText()), PAGE_MS);
        await shot(driver, "first-run-ready");
        await driver.findElement(button('//div[@data-step="3"]', "Start")).click();
        await shown(driver, By.css('#chat-route [data-connected="true"] textarea'));
        await driver.wait(async () => (await driver.findElement(By.css(".chips")).getText()).includes("asks first"), PAGE_MS);

        const box = await driver.findElement(By.css('textarea[aria-label="Message to quarro"]'));
        await box.sendKeys("Write notes.md with one line.");
        await box.sendKeys(Key.ENTER);
        const pane = await shown(driver, By.css('section.approval-pane[aria-label="Approval"]'), TURN_MS);
        assert.match(await pane.getText(), /notes\.md/);
        await shot(driver, "approval");
        await driver.findElement(button('//section[contains(@class,"approval-pane")]', "Allow once")).click();
        await driver.wait(async () => (await transcriptText(driver)).includes("Done: notes.md holds the line."), TURN_MS);
        assert.ok(existsSync(path.join(project, "notes.md")));
        await shot(driver, "allowed");

        // The changes pane, the file's diff, and undo.
        await driver.findElement(By.css('header.titlebar button.pane[data-pane="changed files"]')).click();
        const row = await shown(driver, By.xpath('//section[contains(@class,"changes-pane")]//button[contains(@class,"change")][.//span[contains(@class,"name") and normalize-space()="notes.md"]]'));
        await shot(driver, "changes");
        await row.click();
        const diff = await shown(driver, By.css('[role="dialog"][aria-label="notes.md — what changed"]'));
        await diff.findElement(By.css("footer button.pill")).click();
        await driver.wait(() => !existsSync(path.join(project, "notes.md")), PAGE_MS);
        await diff.findElement(By.css("button.back")).click();
        await gone(driver, By.css('[role="dialog"][aria-label="notes.md — what changed"]'));

        // Nothing left to review, and the sidebar row idle.
        await gone(driver, By.xpath('//button[starts-with(normalize-space(), "Review ")]'));
        await driver.wait(async () => (await driver.findElements(By.css('.conversation[data-status="idle"]'))).length === 1, PAGE_MS);
        assert.equal((await driver.findElements(By.css('.conversation[data-status="working"]'))).length, 0);
        await shot(driver, "undone-idle");

        // A slow reply stopped part-way keeps what had streamed.
        await box.sendKeys("Tell me slowly.");
        await box.sendKeys(Key.ENTER);
        await driver.wait(async () => (await transcriptText(driver)).includes(STREAMED), TURN_MS);
        await driver.findElement(By.css('button[aria-label="Stop the current turn"]')).click();
        await driver.wait(async () => (await driver.findElements(By.css('article.turn.assistant[data-streaming="true"]'))).length === 0, PAGE_MS);
        assert.match(await transcriptText(driver), new RegExp(STREAMED));
        await shot(driver, "stopped");
        await fake.release();
      },
      { place, env: { QUARRO_AUTOMATION_DIALOGS: JSON.stringify([project]) } },
    );

    // After a restart the stopped turn still holds the streamed words.
    await withApp(
      async (driver) => {
        await shown(driver, By.css('#chat-route [data-connected="true"] textarea'));
        await driver.wait(async () => (await driver.findElements(By.css(".conversation[data-conversation]"))).length === 1, PAGE_MS);
        await driver.findElement(By.css(".conversation[data-conversation]")).click();
        await driver.wait(async () => (await transcriptText(driver)).includes(STREAMED), PAGE_MS);
        await shot(driver, "stopped-after-restart");
      },
      { place },
    );
    const asked = (await fake.requests()).map((r) => r.path);
    assert.equal(asked.filter((p) => p === CHAT_PATH).length, 3, "every turn went to the local endpoint");
    assert.ok(asked.includes("/v1/models"));
  } finally {
    await fake.stop();
    place.remove();
  }
});
