import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { addFakeEndpoint, button, callBridge, makePlace, makeProject, saveScreenshot, shown as waitShown, startFakeProvider, streamedReply, transcriptText, withApp } from "./harness.mjs";

// Hang guards only.
const PAGE_MS = 20000;
const TURN_MS = 60000;
const MODEL = "fake-coder";
const CHAT_PATH = "/v1/chat/completions";
const ANSWER = "Done: notes.md holds the line. I also looked at";


// The shared wait for a shown element, with this file's guard.
const shown = (driver, locator, ms = PAGE_MS) => waitShown(driver, locator, ms);

test("the main road: first run, a folder from the chip, a guarded Write allowed once, its diff, a refused outside link, the chat found again after a restart", async () => {
  const fake = await startFakeProvider();
  const place = makePlace();
  try {
    const project = await makeProject(place, fake, MODEL);
    execFileSync("git", ["init", "-q", project]);
    const outside = path.join(place.root, "outside.txt");
    writeFileSync(outside, "Not for the agent.\n");
    await fake.push(CHAT_PATH, streamedReply(MODEL, [], { calls: [{ id: "w1", name: "Write", input: { file_path: "notes.md", content: "A guarded line.\n" } }] }));
    await fake.push(CHAT_PATH, streamedReply(MODEL, [`${ANSWER} `, `[the outside file](${outside}).`]));

    await withApp(
      async (driver) => {
        // A fresh data folder opens on the first-run screen.
        const firstRun = await shown(driver, By.css('section.first-run[aria-label="Getting started"]'));
        await driver.wait(async () => (await firstRun.getAttribute("data-state")) !== "loading", PAGE_MS);
        assert.equal(await firstRun.findElement(By.css("h1")).getText(), "one place, every model.");
        await saveScreenshot(driver, "main-road-first-run");

        await addFakeEndpoint(driver, fake, PAGE_MS);
        assert.deepEqual(await callBridge(driver, "set_workspace_trust", { workspace: project, trust: "guarded" }), { ok: null });
        // Past the first run with this model, but no folder yet: the folder comes from the chip.
        await driver.executeScript(
          `for (const [key, value] of Object.entries(arguments[0])) localStorage.setItem(key, value);`,
          { "quarro.firstRunSeen": "1", "quarro.defaultRunner": "native", "quarro.defaultModel": MODEL },
        );
        await driver.get("quarro://app/");
        await shown(driver, By.css('#chat-route [data-connected="true"] textarea'));

        const chip = await shown(driver, By.css(".chips button.folder-chip"));
        assert.notEqual(await chip.getAttribute("title"), project);
        await chip.click();
        await driver.wait(async () => (await driver.findElement(By.css(".chips button.folder-chip")).getAttribute("title")) === project, PAGE_MS);
        await driver.wait(async () => (await driver.findElement(By.css(".chips")).getText()).includes("asks first"), PAGE_MS);
        await saveScreenshot(driver, "main-road-folder-chosen");

        const box = await driver.findElement(By.css('textarea[aria-label="Message to quarro"]'));
        await box.sendKeys("Write notes.md with one line.");
        await box.sendKeys(Key.ENTER);

        // The guarded folder stops the Write and asks in the approval pane.
        const pane = await shown(driver, By.css('section.approval-pane[aria-label="Approval"]'), TURN_MS);
        assert.match(await pane.getText(), /notes\.md/);
        await saveScreenshot(driver, "main-road-approval");
        await driver.findElement(button('//section[contains(@class,"approval-pane")]', "Allow once")).click();

        await driver.wait(async () => (await transcriptText(driver)).includes(ANSWER), TURN_MS);
        await shown(driver, By.css("article.turn.assistant .meta"), TURN_MS);
        assert.equal(readFileSync(path.join(project, "notes.md"), "utf8"), "A guarded line.\n");
        await saveScreenshot(driver, "main-road-allowed");

        // The written file in the changes pane, and its diff.
        await driver.findElement(By.css('header.titlebar button.pane[data-pane="changed files"]')).click();
        const row = await shown(driver, By.xpath('//section[contains(@class,"changes-pane")]//button[contains(@class,"change")][.//span[contains(@class,"name") and normalize-space()="notes.md"]]'));
        await saveScreenshot(driver, "main-road-changes");
        await row.click();
        const diff = await shown(driver, By.css('[role="dialog"][aria-label="notes.md — what changed"]'));
        await driver.wait(async () => (await diff.findElements(By.css('.line[data-kind="add"]'))).length > 0, PAGE_MS);
        assert.match(await diff.findElement(By.css('.line[data-kind="add"]')).getText(), /A guarded line\./);
        await saveScreenshot(driver, "main-road-diff");
        await diff.findElement(By.css("button.back")).click();
        await driver.wait(async () => (await driver.findElements(By.css('[role="dialog"][aria-label="notes.md — what changed"]'))).length === 0, PAGE_MS);

        // A link out of the folder: the file viewer shows the core's refusal, not the file.
        await driver.findElement(By.xpath('//article[contains(@class,"turn") and contains(@class,"assistant")]//a[normalize-space()="the outside file"]')).click();
        const peek = await shown(driver, By.css('[role="dialog"][aria-label="A file from this folder"]'));
        const problem = await shown(driver, By.css('[role="dialog"][aria-label="A file from this folder"] .problem'));
        assert.match(await problem.getText(), /outside the workspace/);
        assert.doesNotMatch(await peek.getText(), /Not for the agent/);
        await saveScreenshot(driver, "main-road-outside-refused");
      },
      { place, env: { QUARRO_AUTOMATION_DIALOGS: JSON.stringify([project]) } },
    );

    // The same folders again: the chat is in the sidebar and opens with its turn.
    await withApp(
      async (driver) => {
        await shown(driver, By.css('#chat-route [data-connected="true"] textarea'));
        await driver.wait(async () => (await driver.findElements(By.css(".conversation[data-conversation]"))).length === 1, PAGE_MS);
        await saveScreenshot(driver, "main-road-sidebar-after-restart");
        await driver.findElement(By.css(".conversation[data-conversation]")).click();
        await driver.wait(async () => (await transcriptText(driver)).includes(ANSWER), PAGE_MS);
        assert.match(await transcriptText(driver), /Write notes\.md with one line\./);
        await saveScreenshot(driver, "main-road-reopened");
      },
      { place },
    );
    assert.equal((await fake.requests()).filter((r) => r.path === CHAT_PATH).length, 2);
  } finally {
    await fake.stop();
    place.remove();
  }
});
