// Reading the chat as a person does, at the window sizes people use: long lines wrap inside their
// bubble, tables keep whole words and scroll inside themselves, right-to-left text reads right to
// left, Esc stops a turn from wherever the focus is, and a refusal carries the provider's reason.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { a11yFindings, answer, callsOf, play, screenshot, startPages } from "./harness.js";
import { CONVERSATIONS, DETAILS, assistantMessage, detail, openChat, summary, userMessage } from "./chat_fixtures.js";
import { coreReply } from "../unit/core_fixtures.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
];

// An open conversation of `messages`, in a window of `viewport`, once its last row is drawn.
async function conversation(messages, viewport = SIZES[0], extra = {}) {
  const page = await openChat(pages, { get_conversation: detail(DETAILS.c2.conversation, messages), ...extra }, {}, viewport);
  await page.click('[data-conversation="c2"]');
  await page.waitForSelector(`[data-row="${messages.at(-1).id}"]`);
  return page;
}

// How far the transcript and the page can be scrolled sideways.
const sideways = (page) =>
  page.evaluate(() => {
    const transcript = /** @type {HTMLElement} */ (document.querySelector(".transcript"));
    return Math.max(transcript.scrollWidth - transcript.clientWidth, document.documentElement.scrollWidth - document.documentElement.clientWidth);
  });

// The cells of `selector` whose text is laid out on more than one line, as their text.
const brokenCells = (page, selector) =>
  page.$$eval(selector, (cells) =>
    cells
      .filter((cell) => {
        const range = document.createRange();
        range.selectNodeContents(cell);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        return tops.size > 1;
      })
      .map((cell) => cell.textContent),
  );

const WORDS = ["merged", "yesterday", "reviewed", "pipeline", "artefacts", "deployment", "rollback", "verified"];
const table = (columns, cell) =>
  [`| ${columns.map((_, i) => `h${i}`).join(" | ")} |`, `| ${columns.map(() => "---").join(" | ")} |`, `| ${columns.map(cell).join(" | ")} |`].join("\n");

describe("long lines and tables", () => {
  for (const size of SIZES) {
    test(`a person's 600-character token wraps inside its bubble at ${size.width}×${size.height}`, async () => {
      const token = "https://example.com/" + "a1b2c3d4".repeat(73) + "x";
      assert.ok(token.length >= 600);
      const page = await conversation([userMessage("m1", `Look at ${token} please`), assistantMessage("m2", "Seen.")], size);
      assert.equal(await sideways(page), 0);
      const bubble = await page.$eval('[data-row="m1"]', (row) => {
        const box = row.getBoundingClientRect();
        const text = /** @type {HTMLElement} */ (row.querySelector(".plain")).getBoundingClientRect();
        return { right: box.right, textRight: text.right, window: innerWidth };
      });
      assert.ok(bubble.textRight <= bubble.right && bubble.right <= bubble.window, JSON.stringify(bubble));
      await screenshot(page, `reading-long-token-${size.width}`);
      await page.context().close();
    });

    test(`a table's cells keep whole words, and a wide one scrolls inside its wrapper, at ${size.width}×${size.height}`, async () => {
      const eight = table(WORDS, (word) => word);
      const wide = table(Array.from({ length: 200 }), (_, i) => WORDS[i % WORDS.length]);
      const page = await conversation([userMessage("m1", "Tables?"), assistantMessage("m2", `${eight}\n\nAnd the wide one:\n\n${wide}`)], size);
      const cells = '[data-row="m2"] .prose td, [data-row="m2"] .prose th';
      await page.waitForSelector(cells);
      assert.deepEqual(await brokenCells(page, cells), []);
      assert.equal(await sideways(page), 0, "the transcript itself does not scroll sideways");
      const wrappers = await page.$$eval('[data-row="m2"] .table-wrap', (all) =>
        all.map((w) => ({ scrolls: w.scrollWidth > w.clientWidth, tabIndex: w.tabIndex })),
      );
      assert.equal(wrappers.length, 2);
      assert.equal(wrappers[1].scrolls, true, "the 200-column table scrolls in its wrapper");
      // The keyboard reaches the wrapper and scrolls it.
      const wideWrap = '[data-row="m2"] .table-wrap >> nth=1';
      await page.focus(wideWrap);
      assert.equal(await page.$eval(wideWrap, (w) => w === document.activeElement), true);
      await page.keyboard.press("ArrowRight");
      await page.waitForFunction(() => document.querySelectorAll('[data-row="m2"] .table-wrap')[1].scrollLeft > 0);
      await screenshot(page, `reading-tables-${size.width}`);
      await page.context().close();
    });
  }

  test("Show all on one long line runs the line on across its parts, leaving no short line at a part's end", async () => {
    const line = "abcdefghij".repeat(13_000);
    const page = await conversation([userMessage("m1", line), assistantMessage("m2", "That is long.")]);
    await page.click('[data-row="m1"] button:text("Show all")');
    await page.waitForSelector('[data-row="m1"] .whole span');
    for (let i = 0; i < 20 && (await page.$$('[data-row="m1"] .whole span')).length < 2; i++) {
      await page.$eval('[data-row="m1"] .cut-note', (note) => note.scrollIntoView());
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    }
    const seam = await page.$eval('[data-row="m1"] .whole', (paragraph) => {
      const [a, b] = [...paragraph.querySelectorAll("span")].map((span) => /** @type {Text} */ (span.firstChild));
      const range = document.createRange();
      range.setStart(a, a.length - 1);
      range.setEnd(a, a.length);
      const last = range.getBoundingClientRect();
      range.setStart(b, 0);
      range.setEnd(b, 1);
      const first = range.getBoundingClientRect();
      return { sameLine: Math.abs(last.top - first.top) < 1, lineFull: paragraph.getBoundingClientRect().right - last.right < 2 * last.width };
    });
    assert.ok(seam.sameLine || seam.lineFull, JSON.stringify(seam));
    assert.equal(await sideways(page), 0);
    await page.context().close();
  });

  test("the copy button sits beside long code lines, never over them", async () => {
    const line = "const answer = compute(" + "argument, ".repeat(40) + ");";
    const page = await conversation([userMessage("m1", "Code?"), assistantMessage("m2", "```js\n" + line + "\n```")]);
    await page.waitForSelector('[data-row="m2"] .code-copy-btn');
    const sides = await page.$eval('[data-row="m2"] pre', (pre) => ({
      code: /** @type {HTMLElement} */ (pre.querySelector("code")).getBoundingClientRect().right,
      button: /** @type {HTMLElement} */ (pre.querySelector(".code-copy-btn")).getBoundingClientRect().left,
    }));
    assert.ok(sides.code <= sides.button, JSON.stringify(sides));
    await page.context().close();
  });

  test("a picture in a reply has the Markdown's alt text, empty when it gives none", async () => {
    const png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    const page = await conversation([userMessage("m1", "Pictures?"), assistantMessage("m2", `![the build graph](${png}) and ![](${png})`)]);
    await page.waitForSelector('[data-row="m2"] img');
    assert.deepEqual(await page.$$eval('[data-row="m2"] .prose img', (images) => images.map((i) => i.getAttribute("alt"))), ["the build graph", ""]);
    await page.context().close();
  });
});

describe("right-to-left text", () => {
  test("an Arabic paragraph, a person's and a reply's, reads right to left; an English one stays left to right", async () => {
    const arabic = "هذا هو الملف الذي يحتوي على الإعدادات، افتح config ثم احفظه.";
    const page = await conversation([
      userMessage("m1", arabic),
      assistantMessage("m2", `${arabic}\n\nThe English paragraph stays put.\n\n- ${arabic}\n\n| عمود | ثاني |\n| --- | --- |\n| نعم | لا |`),
    ]);
    const direction = (selector) => page.$eval(selector, (node) => getComputedStyle(node).direction);
    assert.equal(await direction('[data-row="m1"] .plain'), "rtl");
    assert.equal(await direction('[data-row="m2"] .prose p >> nth=0'), "rtl");
    assert.equal(await direction('[data-row="m2"] .prose p >> nth=1'), "ltr");
    assert.equal(await direction('[data-row="m2"] .prose li'), "rtl");
    assert.equal(await direction('[data-row="m2"] .prose table'), "rtl");
    await screenshot(page, "reading-arabic");
    await page.context().close();
  });
});

describe("Esc stops the turn from anywhere on the chat page", () => {
  // A new chat with a turn running whose reply so far holds a code block.
  async function running(extra = {}) {
    const page = await openChat(pages, extra);
    await page.waitForSelector(".empty");
    await page.fill("textarea", "show me the code");
    await page.press("textarea", "Enter");
    await page.waitForSelector('[data-streaming="true"]');
    await page.waitForFunction(() => window.__mockBridge.callsOf("send_harness_message").length === 1);
    await play(page, "c-new", [{ kind: "delta", text: "Here:\n\n```sh\nmake check\n```\n\nand then" }]);
    await page.waitForSelector('[data-streaming="true"] .code-copy-btn');
    return page;
  }
  const stops = (page) => callsOf(page, "stop_harness_session").then((calls) => calls.length);

  const FROM = [
    ["the page, after a click on the reply", (page) => page.click('[data-streaming="true"] .prose p')],
    ["the sidebar's New chat button", (page) => page.focus('button[aria-label="New chat"]')],
    ["a code block's copy button", (page) => page.focus('[data-streaming="true"] .code-copy-btn')],
  ];
  for (const [where, focus] of FROM) {
    test(`from ${where}`, async () => {
      const page = await running();
      await focus(page);
      assert.notEqual(await page.evaluate(() => document.activeElement?.tagName), "TEXTAREA");
      await page.keyboard.press("Escape");
      await page.waitForSelector("text=stopped — this turn didn’t finish.");
      assert.equal(await stops(page), 1);
      await page.context().close();
    });
  }

  test("an open sheet takes Esc first, and the turn runs on", async () => {
    const list = coreReply("change_list");
    const page = await running({ list_changes: list, change_diff: coreReply("change_diff") });
    await page.click('button[data-pane="changed files"]');
    await page.waitForSelector(".changes-pane:not([hidden])");
    await page.click(`.change[data-path="${list.rows.find((r) => r.label === "src/parse.c").path}"]`);
    const sheet = '[role=dialog][aria-label="parse.c — what changed"]';
    await page.waitForSelector(sheet);
    await page.keyboard.press("Escape");
    await page.waitForSelector(sheet, { state: "detached" });
    assert.equal(await stops(page), 0);
    assert.equal(await page.$eval('[data-streaming="true"]', () => true), true, "still running");
    await page.context().close();
  });
});

describe("a refusal carries the provider's reason", () => {
  const refusals = coreReply("provider_refusals");
  for (const [name, text] of Object.entries(refusals)) {
    test(`${name}: the sentence, then what the provider said, as text`, async () => {
      const page = await openChat(pages);
      await page.waitForSelector(".empty");
      await page.fill("textarea", "go");
      await page.press("textarea", "Enter");
      await page.waitForSelector('[data-streaming="true"]');
      await page.waitForFunction(() => window.__mockBridge.callsOf("send_harness_message").length === 1);
      await play(page, "c-new", [{ kind: "error", message: text }]);
      await page.waitForSelector(".failure");
      assert.equal(await page.textContent(".failure"), text);
      assert.match(text, /The provider said: “.+”( The provider asks to wait \d+ \w+ before sending again\.)?$/);
      await page.context().close();
    });
  }
});

describe("the header while the first turn runs", () => {
  test("shows the title the core gave the new chat", async () => {
    const page = await openChat(pages);
    await page.waitForSelector(".empty");
    await answer(page, "list_conversations", [summary("c-new", "Show me the code"), ...CONVERSATIONS]);
    await page.fill("textarea", "show me the code");
    await page.press("textarea", "Enter");
    await page.waitForSelector('[data-streaming="true"]');
    await page.waitForFunction(() => document.querySelector(".chat-header h1")?.textContent === "Show me the code");
    assert.equal(await page.$eval('[data-streaming="true"]', () => true), true, "still running");
    await page.context().close();
  });
});

describe("accessibility", () => {
  test("a reply with a wide table has no serious finding", async () => {
    const wide = table(Array.from({ length: 60 }), (_, i) => WORDS[i % WORDS.length]);
    for (const size of SIZES) {
      const page = await conversation([userMessage("m1", "Table?"), assistantMessage("m2", `${wide}\n\n\`\`\`\n${"long code ".repeat(40)}\n\`\`\``)], size);
      await page.waitForSelector('[data-row="m2"] .table-wrap');
      assert.deepEqual(await a11yFindings(page), [], `${size.width}: serious or critical findings`);
      await page.context().close();
    }
  });
});
