// Sub-agents and the file viewer in Chromium: the agents pane and report sheet fed by scripted
// events, and peeked files answered by the core's own replies.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { answer, callsOf, play, release, screenshot, startPages } from "./harness.js";
import { DETAILS, assistantMessage, detail, openChat, summary, userMessage } from "./chat_fixtures.js";
import { coreReply } from "../unit/core_fixtures.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const shot = (page, name) => screenshot(page, `seats-${name}`);
const textOf = async (page, selector) => (await page.innerText(selector)).replace(/\s+/g, " ").trim();

// Two seats sent by one Agent call each; a seat's own events carry the calling tool_use id.
const SEATS = [
  { kind: "tool_use", id: "a1", name: "Agent", input: { description: "Reviewer — check the parser", prompt: "look" } },
  { kind: "tool_use", id: "a2", name: "Agent", input: { description: "Tester: run the suite", prompt: "run" } },
  { kind: "init", model: "claude-sonnet-5", parent_tool_use_id: "a1" },
  { kind: "text", text: "Found **two** bugs in the lexer.", parent_tool_use_id: "a1" },
  { kind: "tool_use", id: "r1", name: "Read", input: { file_path: "src/lex.c" }, parent_tool_use_id: "a1" },
  { kind: "tool_result", tool_use_id: "r1", is_error: false, content: "int lex() {}", parent_tool_use_id: "a1" },
  { kind: "done", result: "Found **two** bugs in the lexer.", is_error: false, cost: { total: 0.0042 }, cost_basis: "billed", parent_tool_use_id: "a1" },
  { kind: "tool_result", tool_use_id: "a1", is_error: false, content: "Found two bugs in the lexer." },
  { kind: "init", model: "qwen3:8b", parent_tool_use_id: "a2" },
  { kind: "delta", text: "Running the suite", parent_tool_use_id: "a2" },
];

async function sending() {
  const page = await openChat(pages);
  await page.waitForSelector(".empty");
  await page.fill("textarea", "review it");
  await page.press("textarea", "Enter");
  await page.waitForSelector('[data-streaming="true"]');
  return page;
}

describe("agents pane and report sheet", () => {
  test("seats newest first with their turn, state and spend; one selected shows its report, steps and a sheet that walks the seats", async () => {
    const page = await sending();
    await play(page, "c-new", SEATS);
    await page.waitForSelector(".spawns");
    await page.click('button[data-pane="subagents"]');
    await page.waitForSelector(".agents-pane");
    assert.match(await textOf(page, ".agents-pane header"), /subagents × 2 seats in this chat/);
    const seats = await page.$$eval(".seat", (all) => all.map((s) => s.innerText.replace(/\s+/g, " ").trim()));
    assert.match(seats[0], /^Tester running turn 1 · \d{1,2}:\d\d.* Qwen3 8B free$/);
    assert.match(seats[1], /^Reviewer done turn 1 · .* Sonnet 5 \$0\.004200 charged$/);
    await shot(page, "list");

    await page.click('.seat[data-seat="a1"]');
    assert.match(await textOf(page, ".agents-pane header"), /subagent × Reviewer Sonnet 5 \$0\.004200 charged · done/);
    assert.match(await textOf(page, ".agents-pane .report"), /report open results Found two bugs in the lexer\./);
    assert.match(await textOf(page, ".agents-pane .steps"), /src\/lex\.c/);
    await shot(page, "selected");
    await page.click(".agents-pane .open");
    await page.waitForSelector('[role=dialog][aria-label="Reviewer — report"]');
    assert.match(await textOf(page, "[role=dialog] header"), /← close Reviewer Sonnet 5 \$0\.004200 charged done 2 of 2/);
    assert.match(await textOf(page, "[role=dialog] .body"), /Found two bugs in the lexer\. what it did/);
    await shot(page, "report");
    await page.keyboard.press("ArrowRight");
    await page.waitForSelector('[role=dialog][aria-label="Tester — report"]');
    assert.match(await textOf(page, "[role=dialog]"), /Tester Qwen3 8B free running 1 of 2.*Running the suite/);
    await page.keyboard.press("ArrowLeft");
    await page.waitForSelector('[role=dialog][aria-label="Reviewer — report"]');
    await page.keyboard.press("Escape");
    await page.waitForSelector("[role=dialog]", { state: "detached" });
    await page.click("text=‹ all subagents");
    await page.waitForSelector(".agents-pane .seat");
    await page.click('.agents-pane button[aria-label="Close this pane"]');
    await page.waitForSelector(".agents-pane", { state: "detached" });
    await page.click('button[data-pane="subagents"]');

    // The turn fails: the seat still running stops with the turn's reason.
    await play(page, "c-new", [{ kind: "error", message: "The provider hung up." }]);
    await page.click('.seat[data-seat="a2"]');
    assert.match(await textOf(page, ".agents-pane"), /Tester .* stopped .*The provider hung up\./);
    await page.close();
  });

  test("a seat row under the turn opens the agents pane on it", async () => {
    const page = await sending();
    await play(page, "c-new", SEATS);
    await page.click('.spawn:has-text("Reviewer")');
    await page.waitForSelector(".agents-pane");
    assert.match(await textOf(page, ".agents-pane header"), /subagent × Reviewer/);
    await page.close();
  });
});

describe("file viewer", () => {
  const guide = coreReply("peek_guide");
  const setup = coreReply("peek_setup");
  const outside = coreReply("peek_outside");
  const folderOf = (path) => path.slice(0, path.lastIndexOf("/"));

  async function peeking() {
    const c2 = DETAILS.c2.conversation;
    const page = await openChat(pages, {
      get_conversation: detail(c2, [userMessage("m1", "Where are the docs?"), assistantMessage("m2", "See [the guide](docs/guide.md) and [the other](docs/other.md).")]),
      peek_file: guide,
    });
    await page.waitForSelector(".empty");
    await page.click('[data-conversation="c2"]');
    await page.click('a[href="docs/guide.md"]');
    await page.waitForSelector('[role=dialog][aria-label="A file from this folder"] h1:text("Guide")');
    return page;
  }

  test("a Markdown file peeks a sibling with a back button naming the first; a path outside the folder shows the core's refusal", async () => {
    const page = await peeking();
    assert.match(await textOf(page, "[role=dialog]"), /← close guide\.md .*proj\/docs/);
    await shot(page, "peek-guide");
    await answer(page, "peek_file", setup);
    await page.click('[role=dialog] a[href="setup.md"]');
    await page.waitForSelector('[role=dialog] h1:text("Set-up")');
    assert.deepEqual((await callsOf(page, "peek_file")).map((c) => c.path), ["docs/guide.md", `${folderOf(guide.path)}/setup.md`]);
    assert.equal(await page.getAttribute("[role=dialog] .back", "title"), "docs/guide.md");
    assert.match(await textOf(page, "[role=dialog] header"), /← guide\.md close/);
    await shot(page, "peek-sibling");
    await answer(page, "peek_file", guide);
    await page.click("[role=dialog] .back");
    await page.waitForSelector('[role=dialog] h1:text("Guide")');
    assert.match(await textOf(page, "[role=dialog] header"), /^← close$/);

    await answer(page, "peek_file", outside);
    await page.click('[role=dialog] a[href="../../outside.md"]');
    await page.waitForSelector("[role=dialog] .problem");
    assert.equal(await textOf(page, "[role=dialog] .problem"), outside.error);
    assert.equal((await callsOf(page, "peek_file")).at(-1).path, `${folderOf(guide.path)}/../../outside.md`);
    await shot(page, "peek-outside");
    await page.keyboard.press("Escape");
    await page.waitForSelector("[role=dialog]", { state: "detached" });
    await page.close();
  });

  test("an answer that arrives after the viewer moved on is ignored", async () => {
    const page = await peeking();
    await answer(page, "peek_file", { held: true });
    await page.click('[role=dialog] a[href="setup.md"]');
    await page.waitForSelector("[role=dialog] .reading");
    await page.click("[role=dialog] .back");
    await release(page, "peek_file", setup);
    await release(page, "peek_file", guide);
    await page.waitForSelector('[role=dialog] h1:text("Guide")');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.$('[role=dialog] h1:text("Set-up")'), null);
    assert.match(await textOf(page, "[role=dialog] .title"), /^guide\.md/);
    await page.close();
  });
});
