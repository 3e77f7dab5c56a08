import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { screenshot, startPages } from "./harness.js";
import { CORE, STORAGE, assistantMessage, userMessage } from "./chat_fixtures.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

// Rows of different heights: short questions, answers of one to six paragraphs.
const rowsFrom = (from, to) => {
  const rows = [];
  for (let i = from; i < to; i++) {
    rows.push({ ...userMessage(`u${i}`, `Question ${i}`), images: [], streaming: false });
    const text = Array.from({ length: 1 + (i % 6) }, (_, k) => `Answer ${i}, part ${k}: the step waits on the cache.`).join("\n\n");
    rows.push({ ...assistantMessage(`a${i}`, text), images: [], streaming: false });
  }
  return rows;
};

// A transcript alone with `rows`, settled at its end.
async function transcriptOf(rows) {
  const page = await pages.open("/", CORE, STORAGE);
  await page.waitForSelector(".chat-area");
  await page.evaluate((r) => window.__pageTest.showTranscript(r), rows);
  await page.waitForSelector(`.transcript-alone [data-row="${rows.at(-1).id}"]`);
  await settle(page);
  return page;
}

const settle = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(done)))));

// The view's first row that is wholly visible and where it is on screen.
const firstVisible = (page) =>
  page.evaluate(() => {
    const box = document.querySelector(".transcript-alone .transcript").getBoundingClientRect();
    for (const row of document.querySelectorAll(".transcript-alone [data-row]")) {
      const top = row.getBoundingClientRect().top;
      if (top >= box.top) return { id: row.dataset.row, top };
    }
    return null;
  });
const topOfRow = (page, id) => page.$eval(`.transcript-alone [data-row="${id}"]`, (row) => row.getBoundingClientRect().top);
const distanceToEnd = (page) => page.$eval(".transcript-alone .transcript", (t) => t.scrollHeight - t.scrollTop - t.clientHeight);

// The person scrolls to `y` (a fraction of the transcript's height) and stays there.
async function scrollTo(page, fraction) {
  await page.$eval(".transcript-alone .transcript", (t, f) => {
    t.scrollTop = t.scrollHeight * f;
    t.dispatchEvent(new Event("scroll"));
  }, fraction);
  await settle(page);
  await settle(page);
}

describe("transcript: the person's bubble", () => {
  test("the avatar stands beside the first line and the lines start together, whatever the message's length", async () => {
    const messages = ["ok", "Please tidy the repo: ".repeat(40), "first line\nsecond line\nthird line"];
    const rows = messages.map((text, i) => ({ ...userMessage(`u${i}`, text), images: [], streaming: false }));
    const page = await transcriptOf(rows);
    for (const row of rows) {
      const at = await page.$eval(`.transcript-alone [data-row="${row.id}"]`, (turn) => {
        const avatar = /** @type {Element} */ (turn.querySelector(".who")).getBoundingClientRect();
        const text = /** @type {Element} */ (turn.querySelector(".plain")).getBoundingClientRect();
        // Every line of what they wrote starts at the same left edge, however short.
        const range = document.createRange();
        range.selectNodeContents(/** @type {Element} */ (turn.querySelector(".plain")));
        /** @type {Map<number, number>} */
        const lineStart = new Map();
        for (const r of range.getClientRects()) {
          const top = Math.round(r.top);
          if (r.width > 0) lineStart.set(top, Math.min(lineStart.get(top) ?? Infinity, Math.round(r.left)));
        }
        return { beside: avatar.right <= text.left, sameTop: Math.abs(avatar.top - text.top) < 6, linesStartTogether: new Set(lineStart.values()).size === 1 };
      });
      assert.deepEqual(at, { beside: true, sameTop: true, linesStartTogether: true }, row.id);
    }
    await screenshot(page, "transcript-user-bubbles");
    await page.close();
  });
});

describe("transcript: a long conversation", () => {
  test("draws only the rows near the view, opens at its end, and draws earlier rows when scrolled to", async () => {
    const page = await transcriptOf(rowsFrom(0, 1000));
    const drawn = await page.$$eval(".transcript-alone [data-row]", (rows) => rows.length);
    assert.ok(drawn > 0 && drawn < 120, `${drawn} rows drawn`);
    assert.ok((await distanceToEnd(page)) < 24, "at the end");
    await scrollTo(page, 0);
    await page.waitForSelector('.transcript-alone [data-row="u0"]');
    assert.match(await page.textContent('.transcript-alone [data-row="a0"]'), /Answer 0, part 0/);
    await page.context().close();
  });

  test("opening at the end keeps the rows it drew first while it measures them", async () => {
    const rows = rowsFrom(0, 1000);
    const page = await pages.open("/", CORE, STORAGE);
    await page.waitForSelector(".chat-area");
    await page.evaluate((r) => {
      window.__removed = [];
      new MutationObserver((records) => {
        for (const record of records)
          for (const node of record.removedNodes) if (node instanceof HTMLElement && node.dataset.slot) window.__removed.push(node.dataset.slot);
      }).observe(document.body, { childList: true, subtree: true });
      window.__pageTest.showTranscript(r);
    }, rows);
    await page.waitForSelector(`.transcript-alone [data-row="${rows.at(-1).id}"]`);
    await settle(page);
    await settle(page);
    assert.deepEqual(await page.evaluate(() => window.__removed), [], "no row drawn and dropped again");
    assert.ok((await distanceToEnd(page)) < 24, "at the end");
    await page.context().close();
  });

  test("scrolling up a screen a frame moves up every frame while the rows it reaches are measured", async () => {
    const page = await transcriptOf(rowsFrom(0, 1000));
    const firsts = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const box = document.querySelector(".transcript-alone .transcript");
          const first = () => {
            const top = box.getBoundingClientRect().top;
            for (const row of box.querySelectorAll("[data-row]")) if (row.getBoundingClientRect().bottom > top) return row.dataset.row;
          };
          const seen = [];
          const step = () => {
            seen.push(first());
            if (seen.length > 12) return resolve(seen);
            box.scrollTop -= box.clientHeight;
            requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        }),
    );
    const order = (id) => 2 * Number(id.slice(1)) + (id[0] === "a" ? 1 : 0);
    for (let i = 1; i < firsts.length; i++) assert.ok(order(firsts[i]) < order(firsts[i - 1]), `frame ${i}: ${firsts.join(" ")}`);
    await page.context().close();
  });

  test("older rows arriving above keep the rows in view where they were", async () => {
    const page = await transcriptOf(rowsFrom(300, 500));
    await scrollTo(page, 0.4);
    const before = await firstVisible(page);
    await page.evaluate((older) => (window.__transcript.rows = [...older, ...window.__transcript.rows]), rowsFrom(0, 300));
    await settle(page);
    await settle(page);
    assert.ok(Math.abs((await topOfRow(page, before.id)) - before.top) <= 1, "the same row at the same place");
    // the same once the view has measured the rows that arrived
    await scrollTo(page, 0);
    await page.waitForSelector('.transcript-alone [data-row="u0"]');
    await page.context().close();
  });

  test("the last row growing while it streams: followed at the end, still when scrolled away", async () => {
    const page = await transcriptOf(rowsFrom(0, 200));
    const grow = (times) =>
      page.evaluate((n) => {
        const chat = window.__transcript;
        const rows = [...chat.rows];
        const last = rows.at(-1);
        rows[rows.length - 1] = { ...last, items: [{ kind: "text", text: `${last.content}\n\nmore of it`.repeat(n) }], content: `${last.content}\n\nmore of it`.repeat(n) };
        chat.rows = rows;
      }, times);
    await grow(4);
    await settle(page);
    await settle(page);
    assert.ok((await distanceToEnd(page)) < 24, "still at the end");
    await scrollTo(page, 0.5);
    const before = await firstVisible(page);
    await grow(12);
    await settle(page);
    await settle(page);
    assert.ok(Math.abs((await topOfRow(page, before.id)) - before.top) <= 1, "the rows in view stay");
    await page.context().close();
  });
});
