import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { answer, callsOf, pick, pickerValue, play, release, startPages } from "./harness.js";
import { CORE, DETAILS, REPLAYED_TURN, assistantMessage, detail, openChat as openPage, summary, userMessage } from "./chat_fixtures.js";

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../build/page-screenshots");
mkdirSync(shots, { recursive: true });

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const openChat = (extra, storage) => openPage(pages, extra, storage);
const shot = (page, name) => page.screenshot({ path: path.join(shots, `chat-${name}.png`) });
const noteText = (page) => page.$$eval(".note", (notes) => notes.map((n) => n.textContent.replace("×", "").trim()));

async function type(page, text) {
  await page.fill("textarea", text);
  await page.press("textarea", "Enter");
}

// A new chat with a message sent; the session of "c-new" is watched.
async function sent(page, text = "run the tests") {
  await page.waitForSelector(".empty");
  await type(page, text);
  await page.waitForSelector('[data-streaming="true"]');
  await page.waitForFunction(() => window.__mockBridge.callsOf("send_harness_message").length === 1);
}

const lastAppend = async (page) => (await callsOf(page, "append_turn")).at(-1)?.request;

describe("chat page: opening", () => {
  test("the first visit shows a new chat; back from settings reopens the last conversation", async () => {
    const page = await openChat({}, { "quarro.lastConversation": "c2" });
    await page.waitForSelector("text=What should we work on?");
    assert.deepEqual(await callsOf(page, "get_conversation_page"), []);
    assert.equal(await page.evaluate(() => document.title), "quarro — chat");
    await shot(page, "new-chat");
    await page.click("a.settings");
    await page.waitForSelector(".settings .section-button[aria-current=page]");
    await page.click("a.tab");
    await page.waitForSelector('[data-row="m2"]');
    assert.deepEqual(await callsOf(page, "get_conversation_page"), [{ conversationId: "c2", before: null, limit: 40 }]);
    assert.equal(await page.textContent(".chat-header h1"), "Tidy the build");
    assert.match(await page.textContent(".totals"), /1 turn · 1,540 tokens processed · \$0\.0000 charged|1 turn/);
    await shot(page, "back-to-last");
    await page.context().close();
  });

  test("back from settings, an unsent new chat comes back from the carry-over", async () => {
    const page = await openChat();
    await page.waitForSelector(".empty");
    await page.fill("textarea", "half a thought");
    await pick(page, "Runner", "codex");
    await page.click("a.settings");
    await page.waitForSelector(".settings .section-button[aria-current=page]");
    await page.click("a.tab");
    await page.waitForSelector(".empty");
    assert.equal(await page.inputValue("textarea"), "half a thought");
    assert.equal(await pickerValue(page, "Runner"), "codex");
    await page.context().close();
  });

  test("a deleted conversation leaves the list; the one shown stays", async () => {
    const page = await openChat({}, {});
    await page.waitForSelector(".empty");
    await page.click('[data-conversation="c2"]');
    await page.waitForSelector('[data-row="m2"]');
    await answer(page, "get_conversation", null);
    await page.click('[data-conversation="c1"]');
    await page.waitForSelector('[data-conversation="c1"]', { state: "detached" });
    assert.equal(await page.textContent(".chat-header h1"), "Tidy the build");
    assert.ok(await page.$('[data-row="m2"]'));
    assert.deepEqual(await callsOf(page, "stop_harness_session"), [{ conversationId: "c2" }], "its session ended");
    await shot(page, "deleted");
    await page.context().close();
  });
});

describe("chat page: a turn", () => {
  test("a replayed turn streams, shows its Bash step and meta line, and is saved", async () => {
    const page = await openChat();
    await sent(page);
    assert.deepEqual(await callsOf(page, "create_conversation"), [{ request: { model: "claude-sonnet-5", runner: "native", workspace: "/home/ann/proj" } }]);
    assert.deepEqual(await callsOf(page, "begin_turn"), [{ conversationId: "c-new", userContent: "run the tests", model: "claude-sonnet-5", runner: "native", attachmentIds: [] }]);
    assert.deepEqual(await callsOf(page, "send_harness_message"), [{ conversationId: "c-new", text: "run the tests", messageId: "u1" }]);
    await play(page, "c-new", REPLAYED_TURN.slice(0, 3));
    await page.waitForSelector("text=Let me run the tests.");
    await shot(page, "streaming");
    await play(page, "c-new", REPLAYED_TURN.slice(3, 5));
    await page.waitForSelector(".tool:has-text('Running')");
    await play(page, "c-new", REPLAYED_TURN.slice(5));
    await page.waitForSelector('[data-streaming="false"] .meta');
    const tool = await page.textContent(".tool");
    assert.match(tool, /Ran\s*npm test\s*2 lines/);
    const meta = await page.textContent(".turn.assistant .meta");
    assert.match(meta, /seconds|ms/);
    assert.match(meta, /2,420 tokens/);
    assert.match(meta, /60 tok\/s/);
    assert.match(meta, /\$0\.006500 charged/);
    assert.match(await page.textContent(".turn.assistant"), /All 12 tests pass\./);
    await page.click(".tool");
    assert.equal(await page.textContent(".output"), "12 passed\n0 failed");
    await page.click('button[aria-label="Show what this cost is made of"]');
    assert.match(await page.textContent(".breakdown"), /new input\s*1,500 tokens\s*\$0\.004500[\s\S]*cache read[\s\S]*model calls\s*2/);
    const request = await lastAppend(page);
    assert.deepEqual(
      { ...request, duration_ms: 0 },
      {
        conversation_id: "c-new", turn_id: "r1", cli_session_id: null, user_content: "run the tests",
        assistant_content: "All 12 tests pass.", model: "claude-sonnet-5", runner: "native", cost_total: 0.0065,
        input_tokens: 1500, output_tokens: 120, cache_read_tokens: 800, cache_write_tokens: 0, cache_write_5m_tokens: null,
        cache_write_1h_tokens: null, calls: 2, reasoning_tokens: null, generating_ms: 2000, generated_tokens: 120,
        cost_basis: "billed", cost_input: 0.0045, cost_output: 0.0018, cost_cache_read: 0.0002, cost_cache_write: 0,
        duration_ms: 0, items: [
          { kind: "text", text: "Let me run the tests." },
          { kind: "tool_use", id: "t1", name: "Bash", input: { command: "npm  test" } },
          { kind: "tool_result", tool_use_id: "t1", is_error: false, content: "12 passed\n0 failed" },
          { kind: "text", text: "All 12 tests pass." },
        ], subagents: [], error: null,
      },
    );
    await page.waitForSelector(".chat-header h1:text('Run the tests')");
    await shot(page, "finished");
    await page.context().close();
  });

  test("Send while busy sends nothing more", async () => {
    const page = await openChat();
    await sent(page);
    await page.evaluate(() => {
      const area = document.querySelector("textarea");
      area.readOnly = false;
    });
    await type(page, "and again");
    await page.waitForTimeout(200);
    assert.equal((await callsOf(page, "begin_turn")).length, 1);
    assert.equal((await callsOf(page, "send_harness_message")).length, 1);
    await page.context().close();
  });

  // The first press is still making the chat, or starting its session, when the second comes.
  for (const slow of ["create_conversation", "start_harness_session"])
    test(`Enter twice while ${slow} is under way sends one message in one chat`, async () => {
      const page = await openChat({ [slow]: { held: true } });
      await page.waitForSelector(".empty");
      await page.fill("textarea", "hello");
      await page.press("textarea", "Enter");
      await page.waitForFunction((c) => window.__mockBridge.callsOf(c).length === 1, slow);
      await page.press("textarea", "Enter");
      await release(page, slow, slow === "create_conversation" ? summary("c-new", "New chat") : { dropped: 0 });
      await page.waitForFunction(() => window.__mockBridge.callsOf("send_harness_message").length === 1);
      await play(page, "c-new", REPLAYED_TURN);
      await page.waitForFunction(() => window.__mockBridge.callsOf("append_turn").length === 1);
      for (const cmd of ["create_conversation", "start_harness_session", "begin_turn", "send_harness_message"])
        assert.equal((await callsOf(page, cmd)).length, 1, cmd);
      assert.equal(await page.$$eval("article.turn.user", (rows) => rows.length), 1);
      assert.equal(await page.$('button[aria-label="Stop the current turn"]'), null);
      await page.context().close();
    });

  test("Stop before any event saves an interrupted turn with no content", async () => {
    const page = await openChat();
    await sent(page);
    await page.click('button[aria-label="Stop the current turn"]');
    await page.waitForSelector("text=stopped — this turn didn’t finish.");
    const request = await lastAppend(page);
    assert.equal(request.status, "interrupted");
    assert.equal(request.assistant_content, "");
    assert.equal(request.turn_id, "r1");
    assert.equal(request.cost_basis, "unrecorded");
    assert.deepEqual(await callsOf(page, "stop_harness_session"), [{ conversationId: "c-new" }]);
    assert.ok(await page.$('button[aria-label="Attach an image or a file"]'));
    await shot(page, "stopped");
    await page.context().close();
  });

  test("an error, then the engine's closing done with is_error: one failed save", async () => {
    const page = await openChat();
    await sent(page);
    await play(page, "c-new", [
      { kind: "text", text: "Working on it" },
      { kind: "error", message: "The provider refused the request." },
      { kind: "done", result: "The provider refused the request.", is_error: true },
    ]);
    await page.waitForSelector('[data-status="failed"]');
    assert.match(await page.textContent('[data-status="failed"] .failure'), /The provider refused the request\./);
    await page.waitForTimeout(100);
    const saves = await callsOf(page, "append_turn");
    assert.equal(saves.length, 1);
    assert.equal(saves[0].request.status, "failed");
    assert.equal(saves[0].request.error, "The provider refused the request.");
    assert.equal(saves[0].request.assistant_content, "Working on it");
    await shot(page, "failed");
    await page.context().close();
  });

  test("a message the agent never got fails and is saved as failed", async () => {
    const page = await openChat({ send_harness_message: { error: "no session" } });
    await page.waitForSelector(".empty");
    await type(page, "hello");
    await page.waitForSelector('[data-status="failed"]');
    assert.match(await page.textContent(".failure"), /Quarro could not hand your message to the agent, so nothing was sent\. Try again\./);
    const request = await lastAppend(page);
    assert.equal(request.status, "failed");
    await page.context().close();
  });

  test("without a folder the send stops and the text stays", async () => {
    const page = await openChat({}, { "quarro.workspace": "", "quarro.defaultWorkspace": "" });
    await page.waitForSelector(".empty");
    await type(page, "hello");
    await page.waitForSelector(".error-note");
    assert.deepEqual(await noteText(page), ["Quarro is not working in a folder yet. Choose one with the folder button beside the message box."]);
    assert.equal(await page.inputValue("textarea"), "hello");
    await page.context().close();
  });
});

describe("chat page: a message the renderer cannot take", () => {
  const DEEP_QUOTE = `${"> ".repeat(3000)}the bottom`;
  const DEEP_EMPHASIS = `${"*".repeat(6000)}<b>loud</b>${"*".repeat(6000)}`;

  test("a stored 3,000-deep quote opens with the rest of the conversation intact", async () => {
    const stored = detail(summary("c2", "Tidy the build"), [
      ...DETAILS.c2.messages,
      userMessage("m3", "quote me"),
      assistantMessage("m4", DEEP_QUOTE),
      assistantMessage("m5", DEEP_EMPHASIS),
    ]);
    const page = await openChat({ get_conversation: stored });
    await page.waitForSelector(".empty");
    await page.click('[data-conversation="c2"]');
    await page.waitForSelector('[data-row="m5"]');
    assert.match(await page.textContent('[data-row="m5"] .plain'), /<b>loud<\/b>/, "shown as text, escaped");
    assert.equal(await page.$('[data-row="m5"] b'), null);
    // The rows above are drawn once the view reaches them.
    await page.$eval(".transcript", (t) => (t.scrollTop = 0));
    await page.waitForSelector('[data-row="m2"] strong');
    assert.equal(await page.textContent('[data-row="m2"] strong'), "every", "the earlier reply still renders");
    assert.ok(await page.$('[data-row="m3"]'));
    assert.match(await page.textContent('[data-row="m4"]'), /the bottom/);
    assert.equal(await page.$$eval('[data-row="m4"] blockquote', (quotes) => quotes.length), 32);
    await page.context().close();
  });

  test("while streaming, the same reply shows as text and the turn goes on", async () => {
    const page = await openChat();
    await sent(page);
    await play(page, "c-new", [{ kind: "delta", text: DEEP_EMPHASIS }]);
    await page.waitForSelector('[data-streaming="true"] .plain');
    assert.match(await page.textContent('[data-streaming="true"] .plain'), /<b>loud<\/b>/);
    await play(page, "c-new", [{ kind: "delta", text: " and more" }, { kind: "done", result: `${DEEP_EMPHASIS} and more`, is_error: false, cost_basis: "billed" }]);
    await page.waitForSelector('[data-streaming="false"] .meta');
    assert.ok(await page.$("text=run the tests"), "the person's message stays");
    await page.context().close();
  });
});

describe("chat page: away and back", () => {
  test("away mid-turn and back shows the turn still streaming with its steps", async () => {
    const page = await openChat();
    await answer(page, "list_conversations", [summary("c-new", "Run the tests"), ...CORE.list_conversations]);
    await sent(page);
    await play(page, "c-new", [{ kind: "tool_use", id: "t1", name: "Read", input: { file_path: "src/a/b/main.rs" } }]);
    await page.waitForSelector(".tool");
    await page.click('button[aria-label="New chat"]');
    await page.waitForSelector(".empty");
    assert.deepEqual(await callsOf(page, "stop_harness_session"), [], "the session runs on");
    await play(page, "c-new", [{ kind: "tool_result", tool_use_id: "t1", is_error: false, content: "fn main() {}" }]);
    await answer(page, "get_conversation", detail(summary("c-new", "Run the tests"), [userMessage("u1", "run the tests")]));
    await page.click('[data-conversation="c-new"]');
    await page.waitForSelector('[data-streaming="true"] .tool');
    assert.match(await page.textContent(".tool"), /Read\s*…\/b\/main\.rs\s*1 line/);
    await shot(page, "resumed");
    await play(page, "c-new", [{ kind: "done", result: "Read it.", is_error: false, cost_basis: "billed" }]);
    await page.waitForSelector('[data-streaming="false"] .meta');
    const request = await lastAppend(page);
    assert.equal(request.turn_id, "r1");
    assert.equal(request.user_content, "run the tests");
    assert.equal(request.items.length, 3);
    await page.context().close();
  });

  test("away until it ends: the background run is saved and shown on return", async () => {
    const page = await openChat();
    await sent(page);
    await answer(page, "list_conversations", [summary("c-new", "Run the tests"), ...CORE.list_conversations]);
    await page.click('button[aria-label="New chat"]');
    await page.waitForSelector(".empty");
    await play(page, "c-new", [{ kind: "text", text: "Done." }, { kind: "done", result: "Done.", is_error: false, cost_basis: "billed" }]);
    await page.waitForFunction(() => window.__mockBridge.callsOf("append_turn").length === 1);
    const request = await lastAppend(page);
    assert.equal(request.assistant_content, "Done.");
    assert.deepEqual(await callsOf(page, "stop_harness_session"), [{ conversationId: "c-new" }]);
    await answer(page, "get_conversation", detail(summary("c-new", "Run the tests"), [userMessage("u1", "run the tests"), assistantMessage("r1", "Done.")]));
    await page.click('[data-conversation="c-new"]');
    await page.waitForSelector('[data-row="r1"]');
    assert.equal(await page.$('[data-streaming="true"]'), null);
    await page.context().close();
  });
});

describe("chat page: runner, trust and slash commands", () => {
  test("switching to Codex moves the model and says so, with no conversation to speak of in a new chat", async () => {
    const page = await openChat();
    await page.waitForSelector(".empty");
    await pick(page, "Runner", "codex");
    await page.waitForSelector(".runner-note");
    assert.equal(
      (await noteText(page))[0],
      "Now on Codex, on your ChatGPT plan. Its own sandbox is the only limit — quarro’s guard does not apply. Moved you to let Codex choose, because it cannot run the one you had.",
    );
    assert.equal(await pickerValue(page, "Model"), "codex-default");
    await shot(page, "codex-note");
    await page.context().close();
  });

  test("the session's note that its commands run unconfined shows as the runner note, and the turn runs on", async () => {
    const unconfined =
      "This computer cannot confine commands (bubblewrap or user namespaces are missing), so in this trusted folder they can read the places where credentials are kept.";
    const page = await openChat();
    await sent(page);
    await play(page, "c-new", [
      { kind: "tool_use", id: "t1", name: "Bash", input: { command: "echo one" } },
      { kind: "note", text: unconfined },
      { kind: "tool_result", tool_use_id: "t1", is_error: false, content: "one" },
    ]);
    await page.waitForSelector(".runner-note");
    assert.deepEqual(await noteText(page), [unconfined]);
    await page.waitForSelector('[data-streaming="true"] .tool');
    await shot(page, "unconfined-note");
    await page.context().close();
  });

  test("a trust change that is not stored shows the old trust again", async () => {
    const page = await openChat({ set_workspace_trust: { error: "disk full" } });
    await page.waitForSelector(".empty");
    await pick(page, "Trust", "trusted");
    await page.waitForSelector(".error-note");
    assert.deepEqual(await noteText(page), ["Quarro could not save that choice. Reason: disk full"]);
    assert.equal(await pickerValue(page, "Trust"), "guarded");
    await page.context().close();
  });

  test("slash menu: Claude Code keeps the text around a command; a path opens nothing; OpenCode has none; a skill expands", async () => {
    const page = await openChat({ expand_skill_command: "Cut a release of this folder." });
    await page.waitForSelector(".empty");
    await pick(page, "Runner", "claude-code");
    await page.click("textarea");
    await page.keyboard.type("please /comp");
    await page.waitForSelector('[role="listbox"]');
    assert.deepEqual(await page.$$eval('[role="option"] .name', (o) => o.map((x) => x.textContent)), ["/compact"]);
    await shot(page, "slash-menu");
    await page.keyboard.type(" tidy");
    assert.equal(await page.$('[role="listbox"]'), null);
    await page.fill("textarea", "");
    await page.keyboard.type("please /co the rest");
    for (let i = 0; i < " the rest".length; i++) await page.keyboard.press("ArrowLeft");
    await page.keyboard.type("m");
    await page.waitForSelector('[role="listbox"]');
    await page.keyboard.press("Enter");
    assert.equal(await page.inputValue("textarea"), "please /compact the rest");
    await page.fill("textarea", "");
    await page.keyboard.type("see /usr/bin");
    assert.equal(await page.$('[role="listbox"]'), null);

    // OpenCode is not offered on the chip row; a conversation kept on it brings it back.
    await answer(page, "get_conversation", detail(summary("c1", "Fix the parser", { runner: "open-code" }), []));
    await page.click('[data-conversation="c1"]');
    await page.waitForFunction(() => document.querySelector('button[data-picker="Runner"]')?.dataset.value === "open-code");
    await page.fill("textarea", "");
    await page.keyboard.type("/");
    assert.equal(await page.$('[role="listbox"]'), null);

    await pick(page, "Runner", "native");
    await page.fill("textarea", "");
    await page.keyboard.type("first /rel");
    await page.waitForSelector('[role="option"]:has-text("Cut a release")');
    await page.keyboard.press("Tab");
    await page.waitForFunction(() => document.querySelector("textarea").value === "Cut a release of this folder.");
    assert.deepEqual(await callsOf(page, "expand_skill_command"), [{ workspace: "/home/ann/proj", name: "release" }]);
    await page.context().close();
  });
});

describe("chat page: attachments", () => {
  const PREVIEW = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const staged = (id, name) => ({ id, media_type: "image/png", name, width: 1, height: 1, byte_len: 68, preview: PREVIEW });

  test("Attach stages a .PNG by path and adds other files' paths to the text", async () => {
    const page = await openChat({ "dialog.open": ["/tmp/Shot.PNG", "/tmp/notes.txt"], stage_attachment_path: staged("a1", "Shot.PNG") });
    await page.waitForSelector(".empty");
    await page.fill("textarea", "look at");
    await page.click('button[aria-label="Attach an image or a file"]');
    await page.waitForSelector('.staged img[alt="Shot.PNG"]');
    assert.deepEqual(await callsOf(page, "stage_attachment_path"), [{ path: "/tmp/Shot.PNG" }]);
    assert.equal(await page.inputValue("textarea"), "look at\n/tmp/notes.txt");
    await shot(page, "staged");
    await page.click('button[aria-label="Remove Shot.PNG"]');
    assert.deepEqual(await callsOf(page, "discard_attachment"), [{ id: "a1" }]);
    await page.context().close();
  });

  test("a pasted image is sent byte for byte; pasted text is not taken over", async () => {
    const page = await openChat({ stage_attachment_bytes: staged("a2", "pasted.png") });
    await page.waitForSelector(".empty");
    const expected = await page.evaluate(() => {
      const bytes = new Uint8Array(70000).map((_, i) => (i * 31 + 7) % 256);
      const data = new DataTransfer();
      data.items.add(new File([bytes], "pasted.png", { type: "image/png" }));
      document.querySelector("textarea").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      let binary = "";
      for (const b of bytes) binary += String.fromCharCode(b);
      return btoa(binary);
    });
    await page.waitForSelector('.staged img[alt="pasted.png"]');
    assert.deepEqual(await callsOf(page, "stage_attachment_bytes"), [{ name: "pasted.png", data: expected }]);
    const taken = await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData("text/plain", "words");
      const event = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
      document.querySelector("textarea").dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(taken, false);
    await page.context().close();
  });

  test("an image-only message keeps its reply", async () => {
    const page = await openChat({ "dialog.open": ["/tmp/a.png"], stage_attachment_path: staged("a1", "a.png") });
    await page.waitForSelector(".empty");
    await page.click('button[aria-label="Attach an image or a file"]');
    await page.waitForSelector(".staged img");
    await page.press("textarea", "Enter");
    await page.waitForSelector('[data-streaming="true"]');
    assert.deepEqual((await callsOf(page, "begin_turn"))[0].attachmentIds, ["a1"]);
    await answer(page, "begin_turn", { reply_id: "r2", user_message_id: "u2" });
    await play(page, "c-new", [{ kind: "done", result: "A cat on a mat.", is_error: false, cost_basis: "billed" }]);
    await page.waitForFunction(() => window.__mockBridge.callsOf("append_turn").length === 1);
    const request = await lastAppend(page);
    assert.equal(request.user_content, "");
    assert.equal(request.assistant_content, "A cat on a mat.");
    assert.ok(await page.$('.turn.user img[alt="a.png"]'));
    await page.context().close();
  });

  test("a message the core could not store puts its images back; the text still goes", async () => {
    const page = await openChat({ "dialog.open": ["/tmp/a.png"], stage_attachment_path: staged("a1", "a.png"), begin_turn: { error: "disk full" } });
    await page.waitForSelector(".empty");
    await page.click('button[aria-label="Attach an image or a file"]');
    await page.waitForSelector(".staged img");
    await type(page, "what is this?");
    await page.waitForSelector(".error-note");
    assert.deepEqual(await noteText(page), [
      "Quarro could not store this message, so its images did not reach the agent. They are back beside the message box — send them again.",
    ]);
    assert.ok(await page.$('.staged img[alt="a.png"]'));
    assert.equal(await page.$(".turn.user img"), null);
    assert.deepEqual(await callsOf(page, "send_harness_message"), [{ conversationId: "c-new", text: "what is this?", messageId: null }]);
    await shot(page, "images-back");
    await page.context().close();
  });
});

describe("chat page: links and live work", () => {
  test("an http link opens outside; a relative path opens in the file viewer", async () => {
    const page = await openChat({}, { "quarro.lastConversation": "c2" });
    await page.waitForSelector(".empty");
    await page.click('[data-conversation="c2"]');
    await page.waitForSelector('[data-row="m2"] .prose a');
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.click('a[href="https://example.com/guide"]');
    await page.waitForFunction(() => window.__mockBridge.callsOf("open_external").length === 1);
    assert.deepEqual(await callsOf(page, "open_external"), [{ url: "https://example.com/guide" }]);
    await answer(page, "peek_file", { path: "/home/ann/proj/docs/build.md", name: "build.md", text: "# Build\n", truncated: false });
    await page.click('a[href="docs/build.md"]');
    await page.waitForSelector('[role=dialog][aria-label="A file from this folder"] h1:text("Build")');
    assert.deepEqual(await callsOf(page, "peek_file"), [{ conversationId: "c2", path: "docs/build.md" }]);
    assert.equal(page.url().endsWith("/"), true, "the page did not follow the link");
    await shot(page, "links");
    await page.context().close();
  });

  test("background runs alone do not count as this page's streaming", async () => {
    const page = await openChat();
    await page.waitForSelector(".empty");
    await page.evaluate(() =>
      window.__pageTest.putRun({
        convId: "c9", title: "Elsewhere", openTurnId: "t", cliSessionId: null, slashCommands: [], userText: "go", startedAt: performance.now(),
        model: "m", runner: "native", content: "", items: [], subagents: new Map(), agentToolNames: {}, roleNames: {},
        toolBusyMs: 0, toolsInFlight: 0, toolSpanStart: 0, approval: null, question: null,
      }),
    );
    assert.deepEqual(await page.evaluate(() => window.__pageTest.liveWork()), { streaming: false, runs: 0 });
    await type(page, "go");
    await page.waitForSelector('[data-streaming="true"]');
    assert.deepEqual(await page.evaluate(() => window.__pageTest.liveWork()), { streaming: true, runs: 0 });
    await page.context().close();
  });
});

describe("chat page: sign-in and notifications", () => {
  test("a Claude Code sign-in failure offers a sign-in that names the account", async () => {
    const page = await openChat({ claude_auth_login: { logged_in: true, email: "ann@example.com" } });
    await sent(page);
    await play(page, "c-new", [{ kind: "done", result: "Not logged in · Please run /login", is_error: true }]);
    await page.waitForSelector(".sign-in button:text('sign in')");
    await page.click(".sign-in button");
    await page.waitForSelector("text=signed in as ann@example.com — send your message again");
    assert.equal((await callsOf(page, "claude_auth_login")).length, 1);
    await shot(page, "sign-in");
    await page.context().close();
  });

  test("a question while the window is elsewhere sends one notification with its text", async () => {
    const page = await openChat({
      "window.is_focused": false,
      "notification.is_permission_granted": true,
      "notification.notify": null,
    });
    await sent(page);
    await page.evaluate(() => (document.hasFocus = () => false));
    await play(page, "c-new", [{ kind: "question_asked", question: { id: "q1", questions: [{ question: "Use <b>tabs</b>?" }] } }]);
    await page.waitForFunction(() => window.__mockBridge.callsOf("notification.notify").length === 1);
    assert.deepEqual(await callsOf(page, "notification.notify"), [{ title: "quarro needs an answer", body: "Use <b>tabs</b>?" }]);
    assert.equal(await page.getAttribute("textarea", "placeholder"), "Answer above, or type here to talk about it instead…");
    await page.context().close();
  });
});
