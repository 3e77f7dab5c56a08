import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { deflateSync } from "node:zlib";
import { By, Key, until } from "selenium-webdriver";
import { addFakeEndpoint, callBridge, makePlace, makeProject, saveScreenshot, startFakeProvider, streamedReply, transcriptText, withApp } from "./harness.mjs";

// Hang guards only.
const PAGE_MS = 20000;
const TURN_MS = 60000;
const MODEL = "fake-coder";
const CHAT_PATH = "/v1/chat/completions";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => (bytes.reduce((c, b) => CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8), 0xffffffff) ^ 0xffffffff) >>> 0;

// A small PNG of one colour.
function png(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(pixels)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}


// Local storage as a person who has been through the first run and picked this folder and model; the
// page reads it when it loads, so it loads again.
async function storeFirstRun(driver, folder) {
  await driver.executeScript(
    `for (const [key, value] of Object.entries(arguments[0])) localStorage.setItem(key, value);`,
    {
      "quarro.firstRunSeen": "1",
      "quarro.workspace": folder,
      "quarro.defaultWorkspace": folder,
      "quarro.defaultRunner": "native",
      "quarro.defaultModel": MODEL,
    },
  );
  await driver.get("quarro://app/");
  await driver.wait(until.elementLocated(By.css('#chat-route [data-connected="true"] textarea')), PAGE_MS);
}

test("a chat turn on the native runner: an image attached, the answer streamed, a file written, the turn kept across a restart", async () => {
  const fake = await startFakeProvider();
  const place = makePlace();
  try {
    const project = await makeProject(place, fake, MODEL);
    const image = path.join(place.root, "shot.png");
    writeFileSync(image, png(24, 16, [200, 40, 40]));
    // First the Write, then an answer that holds after its first words until the test lets it go.
    await fake.push(CHAT_PATH, streamedReply(MODEL, [], { calls: [{ id: "w1", name: "Write", input: { file_path: "notes.md", content: "A red picture.\n" } }] }));
    await fake.push(CHAT_PATH, streamedReply(MODEL, ["The picture is ", "plain red, and the notes are written."], { pauseMs: 120000 }));

    await withApp(
      async (driver) => {
        await driver.wait(until.elementLocated(By.css('#chat-route [data-connected="true"]')), PAGE_MS);
        await addFakeEndpoint(driver, fake, PAGE_MS);
        assert.deepEqual(await callBridge(driver, "set_workspace_trust", { workspace: project, trust: "trusted" }), { ok: null });
        await storeFirstRun(driver, project);

        await driver.findElement(By.css('button[aria-label="Attach an image or a file"]')).click();
        await driver.wait(until.elementLocated(By.css(".composer .staged img")), PAGE_MS);
        const box = await driver.findElement(By.css('textarea[aria-label="Message to quarro"]'));
        await box.sendKeys("What is in this picture? Write notes.md about it.");
        await saveScreenshot(driver, "chat-image-staged");
        await box.sendKeys(Key.ENTER);

        // The answer's first words show while the rest is held back.
        await driver.wait(async () => (await transcriptText(driver)).includes("The picture is"), TURN_MS);
        assert.equal(await driver.findElement(By.css("article.turn.assistant")).getAttribute("data-streaming"), "true");
        assert.doesNotMatch(await transcriptText(driver), /plain red/);
        await saveScreenshot(driver, "chat-streaming");
        await fake.release();

        const meta = await driver.wait(until.elementLocated(By.css("article.turn.assistant .meta")), TURN_MS);
        assert.match(await meta.getText(), /tokens/);
        assert.match(await transcriptText(driver), /plain red, and the notes are written\./);
        assert.match(await transcriptText(driver), /notes\.md/);
        assert.equal(readFileSync(path.join(project, "notes.md"), "utf8"), "A red picture.\n");
        await saveScreenshot(driver, "chat-turn-done");

        const chats = (await fake.requests()).filter((r) => r.path === CHAT_PATH);
        assert.equal(chats.length, 2);
        const first = JSON.parse(chats[0].body);
        assert.equal(first.model, MODEL);
        const parts = first.messages.at(-1).content;
        assert.ok(Array.isArray(parts), "the user message carries parts");
        const picture = parts.find((p) => p.type === "image_url");
        assert.ok(picture, "the image reached the provider");
        assert.match(picture.image_url.url, /^data:image\/(png|jpeg|webp);base64,/);
        assert.ok(parts.some((p) => p.type === "text" && p.text.includes("What is in this picture?")));
      },
      { place, env: { QUARRO_AUTOMATION_DIALOGS: JSON.stringify([[image]]) } },
    );

    // The same data folder and web storage: the stored turn comes back from the history.
    await withApp(
      async (driver) => {
        await driver.wait(until.elementLocated(By.css('#chat-route [data-connected="true"] textarea')), PAGE_MS);
        await driver.findElement(By.css('a.settings[href="/settings"]')).click();
        await driver.wait(until.elementLocated(By.css(".settings .section-button")), PAGE_MS);
        await driver.findElement(By.css("header.titlebar a.tab")).click();
        await driver.wait(async () => (await driver.findElements(By.css("article.turn.assistant .meta"))).length === 1, PAGE_MS);
        const text = await transcriptText(driver);
        assert.match(text, /What is in this picture\? Write notes\.md about it\./);
        assert.match(text, /The picture is plain red, and the notes are written\./);
        assert.equal((await driver.findElements(By.css("article.turn.user .images img"))).length, 1);
        await saveScreenshot(driver, "chat-after-restart");
      },
      { place },
    );
    assert.ok(existsSync(path.join(project, "notes.md")));
  } finally {
    await fake.stop();
    place.remove();
  }
});
