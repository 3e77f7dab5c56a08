// The conversation list in Chromium against the mock bridge: grouping, rename, delete and status.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { callsOf, focusLandsOn, play, putRun, screenshot, startPages } from "./harness.js";
import { CORE, REPLAYED_TURN, backgroundRun, detail, openChat as openPage, summary } from "./chat_fixtures.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const openChat = (extra, storage) => openPage(pages, extra, storage);
const shot = (page, name) => screenshot(page, `sidebar-${name}`);
const titles = (page) => page.$$eval(".conversation .title", (rows) => rows.map((r) => r.textContent));

const SPREAD = [
  summary("a", "In proj10", { workspace: "/w/proj10", updated_at: "2026-12-03T09:00:00+00:00" }),
  summary("b", "In proj2", { workspace: "/w/proj2/", updated_at: "2026-12-02T09:00:00+00:00" }),
  summary("c", "Old one", { workspace: null, updated_at: "2026-12-04T09:00:00+00:00" }),
  summary("d", "Also proj2", { workspace: "/w/proj2/", updated_at: "2026-12-05T09:00:00+00:00" }),
];

describe("sidebar: groups", () => {
  test("one folder shows no toggle and the flat list", async () => {
    const page = await openChat();
    await page.waitForSelector('[data-conversation="c2"]');
    assert.equal(await page.$('button[aria-label="Group chats by folder"]'), null);
    assert.equal(await page.$(".folder"), null);
    assert.deepEqual(await titles(page), ["Fix the parser", "Tidy the build"]);
    await shot(page, "one-folder");
    await page.context().close();
  });

  test("several folders are grouped in numeric order; the toggle flips and is stored; a folder collapses", async () => {
    const page = await openChat({ list_conversations: SPREAD });
    await page.waitForSelector(".folder");
    const heads = await page.$$eval(".folder", (f) => f.map((h) => [h.querySelector(".name").textContent, h.querySelector(".count").textContent, h.title]));
    assert.deepEqual(heads, [
      ["proj2", "2", "/w/proj2/"],
      ["proj10", "1", "/w/proj10"],
      ["no folder recorded", "1", "These chats were saved before quarro recorded a folder"],
    ]);
    assert.deepEqual(await titles(page), ["Also proj2", "In proj2", "In proj10", "Old one"]);
    await shot(page, "grouped");

    await page.click('.folder:has-text("proj2")');
    assert.equal(await page.getAttribute('.folder:has-text("proj2")', "aria-expanded"), "false");
    assert.deepEqual(await titles(page), ["In proj10", "Old one"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("quarro.collapsedFolders")), '["/w/proj2/"]');

    const toggle = 'button[aria-label="Group chats by folder"]';
    assert.equal(await page.getAttribute(toggle, "aria-pressed"), "true");
    assert.equal(await page.getAttribute(toggle, "title"), "Grouped by folder — switch to most recent first");
    await page.click(toggle);
    assert.equal(await page.getAttribute(toggle, "aria-pressed"), "false");
    assert.equal(await page.getAttribute(toggle, "title"), "Most recent first — switch to grouped by folder");
    assert.equal(await page.evaluate(() => localStorage.getItem("quarro.chatGrouping")), "recent");
    assert.deepEqual(await titles(page), ["In proj10", "In proj2", "Old one", "Also proj2"]);
    await shot(page, "recent");
    await page.context().close();
  });

  test("an empty list says so", async () => {
    const page = await openChat({ list_conversations: [] });
    await page.waitForSelector("text=No chats yet");
    await page.context().close();
  });
});

describe("sidebar: rename", () => {
  test("blanks keep the title; Enter renames; Escape abandons", async () => {
    const page = await openChat({ rename_conversation: true });
    await page.waitForSelector('[data-conversation="c1"]');
    await page.hover('[data-conversation="c1"]');
    await page.click('[data-conversation="c1"] button[aria-label="Rename chat"]');
    const field = '[data-rename="c1"]';
    assert.equal(await page.evaluate((f) => document.activeElement === document.querySelector(f), field), true);
    assert.deepEqual(await page.$eval(field, (f) => [f.selectionStart, f.selectionEnd, f.maxLength]), [0, 14, 120]);
    await page.fill(field, "   ");
    await page.press(field, "Enter");
    await page.waitForSelector(field, { state: "detached" });
    assert.deepEqual(await callsOf(page, "rename_conversation"), []);
    assert.equal(await page.textContent('[data-conversation="c1"] .title'), "Fix the parser");

    await page.hover('[data-conversation="c1"]');
    await page.click('[data-conversation="c1"] button[aria-label="Rename chat"]');
    await page.fill(field, "Abandoned");
    await page.press(field, "Escape");
    assert.equal(await page.textContent('[data-conversation="c1"] .title'), "Fix the parser");

    await page.hover('[data-conversation="c1"]');
    await page.click('[data-conversation="c1"] button[aria-label="Rename chat"]');
    await page.fill(field, "  Parse the dates  ");
    await page.press(field, "Enter");
    await page.waitForSelector('[data-conversation="c1"] .title:text("Parse the dates")');
    assert.deepEqual(await callsOf(page, "rename_conversation"), [{ conversationId: "c1", title: "Parse the dates" }]);
    assert.deepEqual(await callsOf(page, "get_conversation_page"), [], "the row's buttons do not open it");
    await shot(page, "renamed");
    await page.context().close();
  });
});

describe("sidebar: rename from the keyboard", () => {
  // Closing the field from the keyboard leaves the focus on its row, not on the page's body.
  for (const [key, title] of [["Enter", "Parse the dates"], ["Escape", "Fix the parser"]]) {
    test(`${key} leaves the focus on the row`, async () => {
      const page = await openChat({ rename_conversation: true });
      await page.waitForSelector('[data-conversation="c1"]');
      // The new chat puts the focus in its message box first; the row's buttons show once it has the focus.
      await page.waitForFunction(() => document.activeElement?.matches("textarea"));
      await page.focus('[data-conversation="c1"] button.open');
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await page.waitForSelector('[data-rename="c1"]');
      await page.keyboard.type("Parse the dates");
      await page.keyboard.press(key);
      await page.waitForSelector(`[data-conversation="c1"] .title:text-is("${title}")`);
      await focusLandsOn(page, '[data-conversation="c1"] button.open');
      await page.context().close();
    });
  }
});

describe("sidebar: delete", () => {
  test("declining the confirmation deletes nothing and stops nothing", async () => {
    const page = await openChat({ delete_conversation: true });
    await page.waitForSelector('[data-conversation="c1"]');
    await page.hover('[data-conversation="c1"]');
    await page.click('[data-conversation="c1"] button[aria-label="Delete chat"]');
    await page.click('[role=group][aria-label="Delete this chat? This cannot be undone."] button:text-is("Cancel")');
    await page.waitForTimeout(100);
    assert.deepEqual(await callsOf(page, "delete_conversation"), []);
    assert.deepEqual(await callsOf(page, "stop_harness_session"), []);
    assert.ok(await page.$('[data-conversation="c1"]'));
    await page.context().close();
  });

  test("deleting the running current chat stops its turn first, then opens the next one", async () => {
    const page = await openChat({ delete_conversation: true, get_conversation: detail(CORE.list_conversations[0], []), list_conversations: [summary("c-new", "New chat"), ...CORE.list_conversations] });
    await page.waitForSelector(".empty");
    await page.fill("textarea", "run the tests");
    await page.press("textarea", "Enter");
    await page.waitForSelector('[data-streaming="true"]');
    await play(page, "c-new", REPLAYED_TURN.slice(0, 3));
    await page.hover('[data-conversation="c-new"]');
    await page.click('[data-conversation="c-new"] button[aria-label="Delete chat"]');
    await page.click('[role=group][aria-label="Delete this chat? This cannot be undone."] button:text-is("Delete")');
    await page.waitForSelector('[data-conversation="c-new"]', { state: "detached" });
    const order = await page.evaluate(() => window.__mockBridge.calls.map((c) => c.cmd).filter((c) => ["stop_harness_session", "delete_conversation", "append_turn"].includes(c)));
    assert.deepEqual(order.slice(0, 3), ["stop_harness_session", "append_turn", "delete_conversation"]);
    assert.equal((await callsOf(page, "append_turn"))[0].request.status, "interrupted");
    await page.waitForFunction(() => window.__mockBridge.callsOf("get_conversation_page").at(-1)?.conversationId === "c1");
    await shot(page, "deleted-running");
    await page.context().close();
  });

  test("deleting a chat that runs in the background denies its approval and stops its session", async () => {
    const page = await openChat({ delete_conversation: true });
    await page.waitForSelector('[data-conversation="c2"]');
    await putRun(page, backgroundRun("c2", "Tidy the build", { id: "ap1", tool: "Bash", detail: "make" }));
    await page.hover('[data-conversation="c2"]');
    await page.click('[data-conversation="c2"] button[aria-label="Delete chat"]');
    await page.click('[role=group][aria-label="Delete this chat? This cannot be undone."] button:text-is("Delete")');
    await page.waitForSelector('[data-conversation="c2"]', { state: "detached" });
    assert.deepEqual(await callsOf(page, "answer_approval"), [{ requestId: "ap1", answer: "deny" }]);
    assert.deepEqual(await callsOf(page, "stop_harness_session"), [{ conversationId: "c2" }]);
    await page.context().close();
  });
});

describe("sidebar: status", () => {
  test("\"needs you\" beats \"working\"; an idle row shows its age", async () => {
    const page = await openChat({
      running_turns: ["c1", "c2"],
      list_conversations: [summary("c1", "Fix the parser", { model: "qwen3:8b" }), summary("c2", "Tidy the build", { model: "" })],
    });
    await page.waitForSelector('[data-conversation="c2"][data-status="working"]');
    await putRun(page, backgroundRun("c1", "Fix the parser", { id: "ap1", tool: "Bash", detail: "make" }));
    await page.waitForSelector('[data-conversation="c1"][data-status="needs-you"]');
    assert.match(await page.textContent('[data-conversation="c1"] .line'), /Qwen3 8B\s*·\s*needs you/);
    assert.ok(await page.$('[data-conversation="c1"] .local-dot'));
    assert.match(await page.textContent('[data-conversation="c2"] .line'), /no model yet\s*·\s*working/);
    await shot(page, "status");
    await page.context().close();
  });
});

