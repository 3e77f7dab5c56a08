import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { answer, callsOf, release, startPages } from "./harness.js";
import { CORE, STORAGE, assistantMessage, detail, summary, userMessage } from "./chat_fixtures.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const MESSAGES = 2000;
const long = summary("c-long", "A long conversation");
const messages = [];
for (let i = 0; i < MESSAGES / 2; i++) {
  messages.push(userMessage(`u${i}`, `Question ${i}: why does step ${i} take so long?`));
  messages.push(assistantMessage(`a${i}`, Array.from({ length: 1 + (i % 4) }, (_, k) => `Step **${i}**, part ${k}: it waits on the cache.`).join("\n\n")));
}
const whole = detail(long, messages);

const settle = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(done)))));

// The chat page with the long conversation listed; the page has settled.
async function chatWith(conversation) {
  const page = await pages.open("/", { ...CORE, list_conversations: [conversation.conversation, ...CORE.list_conversations], get_conversation: conversation }, STORAGE);
  await page.waitForSelector(".empty");
  return page;
}

// Clicks the conversation and answers, from the frame its last row is first in view: how many pages
// had been asked for and the rows drawn.
const openAndSee = (page, id, last) =>
  page.evaluate(
    ([conv, row]) =>
      new Promise((resolve) => {
        document.querySelector(`[data-conversation="${conv}"] button.open`).click();
        const check = () => {
          const shown = document.querySelector(`[data-row="${row}"]`);
          const view = document.querySelector(".transcript").getBoundingClientRect();
          if (shown && shown.getBoundingClientRect().bottom <= view.bottom + 1 && shown.getBoundingClientRect().height > 0)
            return resolve({
              pages: window.__mockBridge.callsOf("get_conversation_page"),
              whole: window.__mockBridge.callsOf("get_conversation").length,
              drawn: [...document.querySelectorAll("[data-row]")].map((r) => r.dataset.row),
            });
          requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    [id, last],
  );

// The first row wholly in the transcript's view and where it is on screen; run in the page.
function firstSeen() {
  const box = document.querySelector(".transcript").getBoundingClientRect();
  for (const row of document.querySelectorAll("[data-row]")) {
    const top = row.getBoundingClientRect().top;
    if (top >= box.top) return { id: row.dataset.row, top };
  }
  return null;
}
const firstVisible = (page) => page.evaluate(firstSeen);
const topOfRow = (page, id) => page.$eval(`[data-row="${id}"]`, (row) => row.getBoundingClientRect().top);

describe("transcript: a conversation read a page at a time", () => {
  test("the last screenful is drawn from the first reply, which holds the latest messages only", async () => {
    const page = await chatWith(whole);
    const seen = await openAndSee(page, "c-long", `a${MESSAGES / 2 - 1}`);
    assert.equal(seen.whole, 0, "the whole conversation is never asked for");
    assert.equal(seen.pages.length, 1, "one reply read when the last row shows");
    assert.equal(seen.pages[0].before, null);
    assert.ok(seen.pages[0].limit > 0 && seen.pages[0].limit <= 100, `a bounded first page (${seen.pages[0].limit})`);
    const first = MESSAGES - seen.pages[0].limit;
    for (const id of seen.drawn) {
      const index = 2 * Number(id.slice(1)) + (id[0] === "a" ? 1 : 0);
      assert.ok(index >= first, `${id} came in the first reply`);
    }
    // The header counts the whole conversation, the messages not read yet included.
    assert.match(await page.textContent(".totals"), new RegExp(`^${MESSAGES / 2} turns · ${(MESSAGES / 2 * 1540).toLocaleString("en-US")} tokens processed`));
    await page.context().close();
  });

  // Where the person has brought the view when the older page arrives: within a screen of the first
  // row read, or at its very top (the scrollbar dragged up, Home pressed), where the browser has no
  // room above to keep the view in by itself; and brought there in the same moment the page arrives,
  // before the scroll's event.
  const OLDER_CASES = [
    { name: "a screen from the start", scrollTop: 200 },
    { name: "at the very top", scrollTop: 0 },
    { name: "reaching the very top as the page arrives", scrollTop: 0, unseen: true },
  ];
  for (const { name, scrollTop, unseen } of OLDER_CASES)
    test(`older pages load above without moving the view (${name}), up to the first message`, async () => {
      const page = await chatWith(whole);
      await openAndSee(page, "c-long", `a${MESSAGES / 2 - 1}`);
      await settle(page);
      const firstPage = (await callsOf(page, "get_conversation_page"))[0];
      const oldest = messages[MESSAGES - firstPage.limit];
      // The next page is held until the view has been looked at.
      await answer(page, "get_conversation_page", { held: true });
      await page.$eval(
        ".transcript",
        (t, y) => {
          t.scrollTop = y;
          t.dispatchEvent(new Event("scroll"));
        },
        unseen ? 200 : scrollTop,
      );
      await page.waitForFunction(() => window.__mockBridge.callsOf("get_conversation_page").length === 2);
      const asked = (await callsOf(page, "get_conversation_page"))[1];
      assert.equal(asked.before, oldest.id, "the page before the first row read");
      await settle(page);
      const end = MESSAGES - firstPage.limit;
      const start = Math.max(0, end - asked.limit);
      const older = { ...whole, messages: messages.slice(start, end), earlier: { messages: start, assistant_turns: start / 2, tokens: (start / 2) * 1540, cache_read_tokens: 0, own_hardware_only: start === 0, subagent_billed: 0, subagent_plan: 0, subagent_unpriced: 0 } };
      let before;
      if (!unseen) {
        before = await firstVisible(page);
        await release(page, "get_conversation_page", older);
      } else
        before = await page.evaluate(
          ([y, reply, seen]) => {
            document.querySelector(".transcript").scrollTop = y;
            const view = (0, eval)(`(${seen})`)();
            window.__mockBridge.release("get_conversation_page", reply);
            return view;
          },
          [scrollTop, older, firstSeen.toString()],
        );
      await page.waitForSelector(`[data-row="${messages[end - 1].id}"]`, { state: "attached" });
      await settle(page);
      await settle(page);
      const after = await topOfRow(page, before.id);
      assert.ok(Math.abs(after - before.top) <= 1, `the row in view stays where it was: ${before.id} from ${before.top} to ${after}`);
      // Scrolling on to the start reads every older page.
      await page.evaluate(() => window.__mockBridge.forget("get_conversation_page"));
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const box = document.querySelector(".transcript");
            const step = () => {
              if (document.querySelector('[data-row="u0"]') && box.scrollTop <= 0) return resolve();
              box.scrollTop = Math.max(0, box.scrollTop - box.clientHeight);
              requestAnimationFrame(step);
            };
            requestAnimationFrame(step);
          }),
      );
      const asks = await callsOf(page, "get_conversation_page");
      assert.ok(asks.length > 2, `${asks.length} pages read`);
      assert.equal(new Set(asks.map((a) => a.before)).size, asks.length, "no page read twice");
      assert.match(await page.textContent('[data-row="u0"]'), /Question 0:/);
      await page.context().close();
    });

  test("a huge message opens cut, copies whole, and shows all on request a part at a time", async () => {
    const huge = summary("c-huge", "A pasted log");
    const page = await chatWith(detail(huge, []));
    // Twenty megabytes of Markdown list, made in the page: the core would send it whole.
    const length = await page.evaluate((conversation) => {
      const line = (i) => `- line ${i} of the log: the step waited on the cache\n`;
      const parts = [];
      let size = 0;
      for (let i = 0; size < 20 * 1024 * 1024; i++) size += (parts[i] = line(i)).length;
      const text = parts.join("");
      const message = (id, role, content) => ({
        id, role, content, created_at: "2026-12-01T09:00:00+00:00", model: role === "user" ? null : "claude-sonnet-5",
        runner: null, cost_total: null, input_tokens: 0, output_tokens: 0, cache_read_tokens: null, cache_write_tokens: null,
        cache_write_5m_tokens: null, cache_write_1h_tokens: null, calls: null, generating_ms: null, generated_tokens: null,
        cli_session_id: null, cost_basis: null, cost_input: null, cost_output: null, cost_cache_read: null,
        cost_cache_write: null, duration_ms: 10, items: role === "user" ? null : [{ kind: "text", text: content }],
        subagents: null, status: null, error: null,
      });
      window.__mockBridge.answer("get_conversation", {
        conversation,
        messages: [message("u0", "user", text), message("a0", "assistant", text), message("u1", "user", "thanks"), message("a1", "assistant", "Glad it helped.")],
      });
      return text.length;
    }, huge);
    const opened = openAndSee(page, "c-huge", "a1");
    const guard = new Promise((_, fail) => setTimeout(() => fail(new Error("the conversation did not open within 20 s")), 20000));
    await Promise.race([opened, guard]);
    await settle(page);
    const drawnText = (id) => page.$eval(`[data-row="${id}"]`, (row) => row.textContent.length);
    for (const id of ["a0", "u0"]) {
      if (id === "u0")
        await page.$eval(".transcript", (t) => {
          t.scrollTop = 0;
          t.dispatchEvent(new Event("scroll"));
        });
      await page.waitForSelector(`[data-row="${id}"]`);
      await settle(page);
      assert.ok((await drawnText(id)) < 60000, `${id} is drawn cut (${await drawnText(id)} characters)`);
      assert.match(await page.textContent(`[data-row="${id}"]`), new RegExp(`This message is ${length.toLocaleString("en-US")} characters long`));
    }
    // Copying the answer copies all of it.
    await page.$eval(".transcript", (t) => {
      t.scrollTop = t.scrollHeight;
      t.dispatchEvent(new Event("scroll"));
    });
    await page.waitForSelector('[data-row="a0"] button[aria-label="Copy response"]');
    await settle(page);
    await page.evaluate(() => {
      window.__copied = null;
      navigator.clipboard.writeText = async (text) => void (window.__copied = text.length);
    });
    await page.click('[data-row="a0"] button[aria-label="Copy response"]');
    await page.waitForFunction(() => window.__copied !== null);
    assert.equal(await page.evaluate(() => window.__copied), length);
    // Show all: the text as plain text, drawn a part at a time as the reader goes down it.
    await page.click('[data-row="a0"] button:text("Show all")');
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));
    const first = await drawnText("a0");
    assert.ok(first > 40000 && first < length / 10, `parts drawn a few at a time (${first} characters)`);
    assert.equal(await page.$$eval('[data-row="a0"] li', (items) => items.length), 0, "plain text, not Markdown");
    for (let i = 0; i < 6; i++) {
      await page.$eval('[data-row="a0"] .cut-note', (note) => note.scrollIntoView());
      await settle(page);
    }
    assert.ok((await drawnText("a0")) > first, "more is drawn as the reader reaches the end");
    assert.ok((await drawnText("a0")) < length, "not all at once");
    await page.context().close();
  });
});
