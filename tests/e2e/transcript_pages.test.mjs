import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { By, until } from "selenium-webdriver";
import { makePlace, saveScreenshot, withApp } from "./harness.mjs";

// Hang guards only.
const PAGE_MS = 20000;
const SCRIPT_MS = 30000;
const MODEL = "fake-coder";
// Enough turns that the conversation opens on its latest page and has older ones to read.
const TURNS = 100;

// Writes a conversation of TURNS turns through the core, in the page; answers {ok: its id} or {error}.
const seed = `
  const [workspace, turns, model, done] = arguments;
  const ask = (cmd, args) =>
    window.webkit.messageHandlers.quarro.postMessage(JSON.stringify({ cmd, args })).then((text) => JSON.parse(text));
  (async () => {
    const created = await ask("create_conversation", { request: { model, title: "A long conversation", runner: "native", workspace } });
    for (let i = 0; i < turns; i++)
      await ask("append_turn", {
        request: {
          conversation_id: created.id, model, input_tokens: 120, output_tokens: 30, duration_ms: 1000,
          user_content: "Question " + i + ": why does step " + i + " take so long?",
          assistant_content: Array.from({ length: 1 + (i % 4) }, (_, k) => "Step **" + i + "**, part " + k + ": it waits on the cache.").join("\\n\\n"),
        },
      });
    return created.id;
  })().then((id) => done({ ok: id }), (failure) => done({ error: String(failure) }));`;

// Runs \`then\` once \`ready()\` has held for 30 frames in a row.
const afterFrames = `(ready, then) => {
  let frames = 0;
  const check = () => {
    frames = ready() ? frames + 1 : 0;
    if (frames > 30) then();
    else requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
}`;

// Opens the conversation and answers, once its last row has been in view for a while, the rows drawn.
const open = `
  const [id, done] = arguments;
  document.querySelector('[data-conversation="' + id + '"] button.open').click();
  const lastInView = () => {
    const rows = document.querySelectorAll("[data-row]");
    const last = rows[rows.length - 1], view = document.querySelector(".transcript");
    return Boolean(last && view && last.getBoundingClientRect().bottom <= view.getBoundingClientRect().bottom + 1);
  };
  (${afterFrames})(lastInView, () => done(document.querySelectorAll("[data-row]").length));`;

// Holds the core's answers to reads of older pages until \`window.__older.release()\`, so the test sees
// the view as the person does before they arrive.
const holdOlder = `
  const handler = window.webkit.messageHandlers.quarro;
  const post = handler.postMessage.bind(handler);
  const held = [];
  window.__older = { held, release: () => held.splice(0).forEach((go) => go()) };
  handler.postMessage = (text) => {
    const { cmd, args } = JSON.parse(text);
    if (cmd !== "get_conversation_page" || args.before == null) return post(text);
    const answer = post(text);
    return new Promise((resolve, reject) => held.push(() => answer.then(resolve, reject)));
  };`;

// Scrolls the transcript to \`y\`, its scroll seen, which asks for the page before its first row; returns
// once that ask is held and the view has been drawn there.
const scrollTo = `
  const [y, done] = arguments;
  const view = document.querySelector(".transcript");
  view.scrollTop = y;
  (${afterFrames})(() => window.__older.held.length === 1, () => done(view.scrollTop));`;

// The first row wholly in the transcript's view and where it is on screen.
const firstSeen = `() => {
  const box = document.querySelector(".transcript").getBoundingClientRect();
  for (const row of document.querySelectorAll("[data-row]")) {
    const top = row.getBoundingClientRect().top;
    if (top >= box.top) return { id: row.dataset.row, top };
  }
  return null;
}`;

// Lets the older page in (the view brought to \`y\` in the same moment when \`y\` is a number) and
// answers the first row seen before it came, and where that row is once the page is in and measured.
const letIn = `
  const [y, done] = arguments;
  const view = document.querySelector(".transcript");
  if (y !== null) view.scrollTop = y;
  const before = (${firstSeen})();
  const from = view.scrollTop;
  window.__older.release();
  (${afterFrames})(() => view.scrollTop > from + 1000, () => {
    const row = document.querySelector('[data-row="' + before.id + '"]');
    done({ before, after: row ? row.getBoundingClientRect().top : null });
  });`;

// Where the person has brought the view when the older page arrives: within a screen of the first row
// read, at its very top where there is no room above, and reaching the very top in that moment,
// before the scroll's event.
const CASES = [
  { name: "near-top", scrollTop: 200 },
  { name: "very-top", scrollTop: 0 },
  { name: "reaching-top", scrollTop: 0, unseen: true },
];

test("in the real window, older pages of a long conversation arrive above without moving the row in view", async () => {
  const place = makePlace();
  const workspace = path.join(place.root, "project");
  mkdirSync(workspace);
  try {
    await withApp(
      async (driver) => {
        await driver.manage().setTimeouts({ script: SCRIPT_MS });
        await driver.wait(until.elementLocated(By.css("section.first-run")), PAGE_MS);
        const created = await driver.executeAsyncScript(seed, workspace, TURNS, MODEL);
        assert.ok(created.ok, `seeded: ${JSON.stringify(created)}`);
        const settings = { "quarro.firstRunSeen": "1", "quarro.workspace": workspace, "quarro.defaultWorkspace": workspace, "quarro.defaultRunner": "native", "quarro.defaultModel": MODEL };
        await driver.executeScript("for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);", settings);
        const moved = [];
        for (const { name, scrollTop, unseen } of CASES) {
          await driver.get("quarro://app/");
          await driver.wait(until.elementLocated(By.css(`[data-conversation="${created.ok}"] button.open`)), PAGE_MS);
          assert.ok((await driver.executeAsyncScript(open, created.ok)) > 0, `${name}: rows drawn`);
          await driver.executeScript(holdOlder);
          await driver.executeAsyncScript(scrollTo, unseen ? 200 : scrollTop);
          const { before, after } = await driver.executeAsyncScript(letIn, unseen ? scrollTop : null);
          const shift = after === null ? null : after - before.top;
          if (shift === null || Math.abs(shift) >= 2) await saveScreenshot(driver, `transcript-pages-${name}`);
          moved.push({ name, shift });
        }
        // The first row seen stays put in each case, but for WebKit scrolling by whole pixels while it
        // lays rows out at fractions of one.
        const told = moved.map(({ name, shift }) => `${name} ${shift === null ? "not drawn" : shift.toFixed(2)}`).join(", ");
        assert.ok(moved.every(({ shift }) => shift !== null && Math.abs(shift) < 2), `the row in view moved (px): ${told}`);
      },
      { place },
    );
  } finally {
    place.remove();
  }
});
