// The chat page at the window's minimum size (800×600) with each pane open: every region keeps a
// usable size.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { coreReply } from "../unit/core_fixtures.js";
import { play, screenshot, startPages, transitionsEnded } from "./harness.js";
import { openChat } from "./chat_fixtures.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const MINIMUM = { width: 800, height: 600 };

// A new chat with one message on its way, in the smallest window.
async function sending(extra = {}) {
  const page = await openChat(pages, { list_changes: coreReply("change_list"), review_plan: null, ...extra }, {}, MINIMUM);
  await page.waitForSelector(".empty");
  await page.fill("textarea", "tidy the repo");
  await page.press("textarea", "Enter");
  await page.waitForSelector('[data-streaming="true"]');
  return page;
}

// Rectangles of the regions that must stay usable, and of what is open beside them.
const regions = (page) =>
  page.evaluate(() => {
    const box = (selector) => {
      const node = document.querySelector(selector);
      if (!node) return null;
      const r = node.getBoundingClientRect();
      return { left: r.left, right: r.right, width: r.width, height: r.height };
    };
    // Lines of the chip row: controls whose middles lie more than half a chip apart.
    const middles = [...document.querySelectorAll(".composer .chips > .chip, .composer .action")]
      .map((n) => n.getBoundingClientRect())
      .map((r) => r.top + r.height / 2)
      .sort((a, b) => a - b);
    const chipRows = middles.filter((m, i) => i === 0 || m - middles[i - 1] > 10).length;
    return {
      sidebar: box(".sidebar"),
      transcript: box(".transcript"),
      chat: box(".chat-area"),
      pane: box(".side-pane") ?? box('.docked:not([data-open=""])'),
      chipRows,
      overflow: document.documentElement.scrollWidth > window.innerWidth,
    };
  });

const PANES = [
  ["changed files", async (page) => {
    await page.click('button[data-pane="changed files"]');
    await page.waitForSelector(".changes-pane:not([hidden])");
  }],
  ["plans", async (page) => {
    // A plan opens its pane by itself.
    await play(page, "c-new", [{ kind: "tool_use", id: "p1", name: "ExitPlanMode", input: { plan: "# Move the parser\n\n1. split it" } }]);
    await page.waitForSelector(".plan-pane");
  }],
  ["subagents", async (page) => {
    await play(page, "c-new", [{ kind: "tool_use", id: "a1", name: "Agent", input: { description: "Reviewer — check it", prompt: "look" } }]);
    await page.click('button[data-pane="subagents"]');
    await page.waitForSelector(".agents-pane");
  }],
  ["approval", async (page) => {
    await play(page, "c-new", [{ kind: "approval_needed", request: { id: "ap1", tool: "Bash", detail: "make test", risk: "execute", reason: "" } }]);
    await page.waitForSelector(".side-pane .approval-card");
  }],
  ["question", async (page) => {
    await play(page, "c-new", [{ kind: "question_asked", question: { id: "q1", questions: [{ question: "Which file?" }] } }]);
    await page.waitForSelector(".side-pane");
  }],
];

describe("the smallest window", () => {
  for (const [name, openPane] of PANES) {
    test(`with the ${name} pane open, the sidebar, transcript and message box stay usable`, async () => {
      const page = await sending();
      await openPane(page);
      await transitionsEnded(page);
      const r = await regions(page);
      await screenshot(page, `small-window-${name.replace(" ", "-")}`);
      assert.ok(r.pane && r.pane.width >= 300, `the pane is open at a usable width: ${JSON.stringify(r.pane)}`);
      assert.ok(r.sidebar.width >= 200 || r.sidebar.width <= 60, `the sidebar is either whole or folded, not squeezed: ${r.sidebar.width}`);
      assert.ok(r.chat.width >= 360, `the chat keeps its width under or beside the pane: ${r.chat.width}`);
      assert.ok(r.transcript.height >= 250, `the transcript keeps its height: ${r.transcript.height}`);
      assert.ok(r.chipRows <= 2, `the chips take at most two rows: ${r.chipRows}`);
      assert.equal(r.overflow, false, "nothing runs off the window's right edge");
      await page.context().close();
    });
  }
});

// 800×600 at a zoom of 200% lays the page out in 400×300: what the person acts on is in sight as it
// stands, with nothing to scroll first, and nothing lies over it.
describe("the smallest window at twice the size", () => {
  const STATES = [
    ["a new chat", false, [".send-button", 'button[data-picker="Trust"]']],
    ["a turn running", true, [".action.stop", 'button[data-picker="Trust"]']],
    ["an approval waiting", true, [
      ".approval-pane .headline", '.approval-pane pre[aria-label="What it will do"]', ".approval-pane .buttons .pill:first-child",
      ".approval-pane .buttons .pill.primary", ".action.stop",
    ]],
  ];
  for (const [state, running, controls] of STATES)
    test(`with ${state}, the controls are in sight and the transcript keeps some lines`, async () => {
      const page = await openChat(pages, {}, {}, { width: 400, height: 300 });
      await page.waitForSelector(".empty");
      await page.fill("textarea", "tidy the repo");
      if (running) {
        await page.press("textarea", "Enter");
        await page.waitForSelector('[data-streaming="true"]');
      }
      if (state === "an approval waiting") {
        await play(page, "c-new", [
          { kind: "tool_use", id: "ap1", name: "Bash", input: { command: "make test" } },
          { kind: "approval_needed", request: { id: "ap1", tool: "Bash", detail: "make test", risk: "execute", reason: "" } },
        ]);
        await page.waitForSelector(".side-pane .approval-card");
        await transitionsEnded(page);
      }
      for (const control of [...controls, 'textarea[aria-label="Message to quarro"]']) {
        const seen = await page.$eval(control, (node) => {
          const r = node.getBoundingClientRect();
          const atMiddle = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth && node.contains(atMiddle);
        });
        assert.ok(seen, `${control} is in sight and not covered`);
      }
      const room = await page.evaluate(() => ({
        transcript: document.querySelector(".transcript").getBoundingClientRect().height,
        pane: document.querySelector(".approval-pane .body")?.clientHeight ?? null,
      }));
      if (room.pane != null) assert.ok(room.pane >= 100, `the approval has room to be read: ${room.pane}`);
      else assert.ok(room.transcript >= 60, `the transcript keeps a few lines: ${room.transcript}`);
      await screenshot(page, `small-window-200-${state.replaceAll(" ", "-")}`);
      await page.context().close();
    });
});
