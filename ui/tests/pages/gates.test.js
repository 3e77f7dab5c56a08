// Approvals, questions and the double-check in Chromium, driven by scripted session events.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { answer, callsOf, focusLandsOn, play, putRun, release, screenshot, startPages } from "./harness.js";
import { MODELS, backgroundRun, openChat as openPage } from "./chat_fixtures.js";
import { coreReply } from "../unit/core_fixtures.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const shot = (page, name) => screenshot(page, `gates-${name}`);
const textOf = async (page, selector) => (await page.innerText(selector)).replace(/\s+/g, " ").trim();

// A new chat with one message on its way; the session of "c-new" is watched.
async function sending(extra = {}, storage = {}, viewport = undefined) {
  const page = await openPage(pages, extra, storage, viewport);
  await page.waitForSelector(".empty");
  await page.fill("textarea", "tidy the repo");
  await page.press("textarea", "Enter");
  await page.waitForSelector('[data-streaming="true"]');
  await page.waitForFunction(() => window.__mockBridge.callsOf("send_harness_message").length === 1);
  return page;
}

const ONE = { id: "ap1", tool: "Bash", detail: "make test", risk: "execute", reason: "Runs the test suite", remember_scope: "project" };
const THREE = {
  id: "ap3", tool: "Write", detail: "", risk: "write", reason: "",
  actions: [
    { id: "t1", tool: "Write", detail: "notes.md", risk: "write", reason: "Writes the notes" },
    { id: "t2", tool: "Edit", detail: "main.c", risk: "write", reason: "Fixes the loop" },
    { id: "t3", tool: "Bash", detail: "rm old.o", risk: "destructive", reason: "Removes a stale object" },
  ],
  remember_scope: "project",
};
const asked = (request) => ({ kind: "approval_needed", request });

describe("approvals", () => {
  test("a Write that waits shows the lines it will write and why it asks; its row is in the present; Allow once is not alone", async () => {
    const page = await sending({ review_plan: null });
    await play(page, "c-new", [
      { kind: "tool_use", id: "w1", name: "Write", input: { file_path: "/home/ann/proj/notes.md", content: "# Notes\n\n- first\n" } },
      asked({ id: "w1", tool: "Write", detail: "notes.md", risk: "write", reason: "Write risk exceeds this session's Guarded setting", remember_scope: "project" }),
    ]);
    await page.waitForSelector(".side-pane .approval-card");
    assert.match(await textOf(page, ".side-pane .approval-card"), /Creates notes\.md It changes files, and this folder is set to “asks first”, which only reads files without asking\. # Notes - first/);
    assert.match(await textOf(page, ".tool-row, .steps, .transcript"), /Creating/);
    const tops = await page.$$eval(".side-pane .buttons button", (b) => Object.fromEntries(b.map((x) => [x.textContent, Math.round(x.getBoundingClientRect().top)])));
    assert.equal(tops["Allow once"], tops.Deny, `Allow once shares its line: ${JSON.stringify(tops)}`);
    await shot(page, "write-preview");
    await page.close();
  });

  test("an OpenCode permission for its own call previews what the call will write", async () => {
    const page = await sending({ review_plan: null });
    await play(page, "c-new", [
      { kind: "tool_use", id: "call_1", name: "write", input: { filePath: "/home/ann/proj/todo.md", content: "- milk\n- eggs\n" } },
      asked({
        id: "per-uuid", tool: "edit", detail: "todo.md", risk: "write", reason: "OpenCode wants to edit `todo.md`",
        actions: [{ id: "call_1", tool: "edit", detail: "todo.md", risk: "write", reason: "OpenCode wants to edit `todo.md`" }],
      }),
    ]);
    await page.waitForSelector(".side-pane .approval-card .preview");
    assert.equal(await textOf(page, ".side-pane .approval-card .preview"), "- milk - eggs");
    await page.close();
  });

  test("a denied Write's row reads not run, in the present, before and after its refusal comes back", async () => {
    const page = await sending({ answer_approval: true, review_plan: null });
    await play(page, "c-new", [
      { kind: "tool_use", id: "w1", name: "Write", input: { file_path: "/home/ann/proj/notes.md", content: "# Notes\n- first" } },
      asked({ id: "w1", tool: "Write", detail: "notes.md", risk: "write", reason: "Write risk exceeds this session's Guarded setting" }),
    ]);
    await page.click(".side-pane button:text('Deny')");
    const row = '.tools li[data-key$="tool_use:w1"]';
    await page.waitForFunction((s) => document.querySelector(s)?.textContent.includes("not run"), row);
    assert.equal(await textOf(page, row), "▸ Creating …/proj/notes.md not run");
    await play(page, "c-new", [
      { kind: "tool_result", tool_use_id: "w1", is_error: true, content: "You declined this: Write risk exceeds this session's Guarded setting. Try something else." },
    ]);
    await page.waitForSelector('.gate-slot [data-phase="denied"], .side-pane [data-phase="denied"]');
    assert.equal(await textOf(page, row), "▸ Creating …/proj/notes.md not run");
    await shot(page, "denied-row");
    await page.close();
  });

  test("a long path the call will touch shows its end in the headline and in a step", async () => {
    const path = `src/${"nested-folder/".repeat(3)}…/components/settings/sections/endpoint_rate_notes.md`;
    const page = await sending({ review_plan: null });
    await play(page, "c-new", [asked({ id: "p1", tool: "Write", detail: path, risk: "write", reason: "Writes the notes" })]);
    await page.waitForSelector(".side-pane .approval-card");
    const shown = (selector, on = page) =>
      on.$eval(selector, (el) => {
        const box = el.getBoundingClientRect();
        const card = /** @type {Element} */ (el.closest(".approval-card")).getBoundingClientRect();
        return { text: el.textContent, clipped: el.scrollWidth > el.clientWidth, inside: box.right <= card.right + 0.5 };
      });
    assert.deepEqual(await shown(".side-pane .approval-card .headline"), { text: `Creates ${path}`, clipped: false, inside: true });
    await page.close();
    const steps = await sending({ review_plan: null });
    await play(steps, "c-new", [asked({ ...THREE, actions: [{ ...THREE.actions[0], detail: path }, THREE.actions[1]] })]);
    await steps.waitForSelector('.side-pane [data-action="t1"]');
    assert.deepEqual(await shown('.side-pane [data-action="t1"] .detail', steps), { text: path, clipped: false, inside: true });
    await shot(steps, "long-path-steps");
    await steps.close();
  });

  test("one action with remember_scope offers always; three actions offer Allow all 3 and no always", async () => {
    const page = await sending({ review_plan: null });
    await play(page, "c-new", [asked(ONE)]);
    await page.waitForSelector(".side-pane .approval-card");
    assert.match(await textOf(page, ".side-pane .approval-pane"), /approval × proj one action waiting on you Runs make test Runs the test suite Nothing has run yet\./);
    const buttons = await page.$$eval(".side-pane .buttons button", (b) => b.map((x) => [x.textContent, x.title]));
    assert.deepEqual(buttons, [["Deny", ""], ["Allow always in this project", "Remembered for this project only — not for other folders"], ["Allow once", ""]]);
    assert.match(await textOf(page, ".gate-slot .recall"), /quarro needs your approval in the panel →/);
    assert.equal((await callsOf(page, "review_plan")).length, 0, "one plain action is not double-checked");
    await shot(page, "one-action");

    await play(page, "c-new", [asked(THREE)]);
    await page.waitForSelector('.side-pane [data-request="ap3"]');
    const three = await page.$$eval(".side-pane .buttons button", (b) => b.map((x) => x.textContent));
    assert.deepEqual(three, ["Deny", "Allow all 3"]);
    assert.match(await textOf(page, ".side-pane h3.headline"), /quarro needs your approval for 3 actions in proj/);
    assert.match(await textOf(page, '[data-action="t3"]'), /Deletes rm old\.o Removes a stale object cannot be undone/);
    await page.click('button[aria-label="Close this pane"]');
    await page.waitForSelector(".side-pane", { state: "detached" });
    assert.match(await textOf(page, ".gate-slot .recall"), /quarro needs your approval for 3 actions Review it/);
    await shot(page, "three-actions");
    await page.close();
  });

  test("a step's long path shows whole, its end included, in a narrow pane", async () => {
    const page = await sending({ review_plan: null });
    await page.setViewportSize({ width: 900, height: 700 });
    const long = `src/${"deep-folder-name/".repeat(3)}…${"x".repeat(20)}/../../.git/hooks/pre-commit`;
    await play(page, "c-new", [asked({ ...THREE, actions: [{ ...THREE.actions[0], detail: long }, ...THREE.actions.slice(1)] })]);
    await page.waitForSelector('.side-pane [data-action="t1"] .detail');
    const shown = await page.$eval('.side-pane [data-action="t1"] .detail', (e) => ({ text: e.innerText, cut: e.scrollWidth > e.clientWidth }));
    assert.equal(shown.text.replace(/\s+/g, ""), long);
    assert.equal(shown.cut, false, "nothing of the path is hidden");
    await page.close();
  });

  test("an allow that found nothing waiting shows Denied. Nothing ran.", async () => {
    const page = await sending({ answer_approval: false });
    await play(page, "c-new", [asked(ONE)]);
    await page.click(".side-pane button:text('Allow once')");
    await page.waitForSelector(".gate-slot [data-phase=denied]");
    assert.match(await textOf(page, ".gate-slot .approval-card"), /not started Denied\. Nothing ran\. quarro is carrying on without it\. Dismiss/);
    assert.deepEqual(await callsOf(page, "answer_approval"), [{ requestId: "ap1", answer: "allow" }]);
    await shot(page, "timed-out");
    await page.close();
  });

  test("a failed answer keeps it waiting with a note", async () => {
    const page = await sending({ answer_approval: { error: "gone" } });
    await play(page, "c-new", [asked(ONE)]);
    await page.click(".side-pane button:text('Allow always in this project')");
    await page.waitForSelector("text=Quarro could not pass your answer back to the agent. It is still waiting — answer it again.");
    assert.ok(await page.$(".gate-slot .recall"));
    assert.deepEqual(await callsOf(page, "answer_approval"), [{ requestId: "ap1", answer: "allow_always" }]);
    await page.close();
  });

  test("allowed actions run, finish with the files they changed, and open the changes pane", async () => {
    const page = await sending({ answer_approval: true, review_plan: null });
    await play(page, "c-new", [asked(THREE)]);
    await page.click(".side-pane button:text('Allow all 3')");
    await page.waitForSelector(".gate-slot [data-phase=running]");
    assert.match(await textOf(page, ".gate-slot .approval-card"), /running Running 3 actions\..*Stopping keeps whatever has already finished\. Stop/);
    // The core's listing of two changed files and one undone.
    await answer(page, "list_changes", coreReply("change_list"));
    await play(page, "c-new", [
      { kind: "tool_use", id: "t1", name: "Write", input: { file_path: "notes.md", content: "x" } },
      { kind: "tool_result", tool_use_id: "t1", is_error: false, content: "Wrote 4 lines to notes.md" },
      { kind: "tool_use", id: "t2", name: "Edit", input: { file_path: "main.c" } },
    ]);
    await page.waitForSelector('[data-action="t2"][data-state="running"]');
    assert.match(await textOf(page, '[data-action="t1"]'), /Creates notes\.md Writes the notes 4 lines/);
    await shot(page, "running");
    await play(page, "c-new", [
      { kind: "tool_result", tool_use_id: "t2", is_error: false, content: "Replaced 2 occurrences" },
      { kind: "tool_use", id: "t3", name: "Bash", input: { command: "rm old.o" } },
      { kind: "tool_result", tool_use_id: "t3", is_error: false, content: "" },
    ]);
    await page.waitForSelector(".gate-slot [data-phase=done]");
    await page.waitForSelector("text=All 3 finished · 2 files changed");
    assert.match(await textOf(page, ".gate-slot .approval-card"), /finished All 3 finished · 2 files changed.*The writes are in Changes\. The delete is not\. Dismiss Review 2 changed files/);
    await shot(page, "done");
    // Review, by keyboard: the focus goes to the first changed file, where reviewing them starts.
    await page.focus(".gate-slot button:text('Review 2 changed files')");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".changes-pane:not([hidden]) button.change");
    await page.waitForFunction(() => document.activeElement === document.querySelector(".changes-pane button.change"), null, { timeout: 5000 });
    await page.click("button:text('Dismiss')");
    await page.waitForSelector(".gate-slot .approval-card", { state: "detached" });
    await page.close();
  });

  test("the finished card follows the files: undone, it stops offering the review and goes once the turn is over", async () => {
    const page = await sending({ answer_approval: true, review_plan: null });
    await play(page, "c-new", [asked(ONE)]);
    await page.click(".side-pane button:text('Allow once')");
    await page.waitForSelector(".gate-slot [data-phase=running]");
    const listed = coreReply("change_list");
    await answer(page, "list_changes", { ...listed, rows: [{ ...listed.rows[0], path: "/home/ann/proj/notes.md", undone: false }] });
    await play(page, "c-new", [
      { kind: "tool_use", id: "ap1", name: "Bash", input: { command: "make test" } },
      { kind: "tool_result", tool_use_id: "ap1", is_error: false, content: "" },
    ]);
    await page.waitForSelector("text=Review 1 changed file");
    await answer(page, "list_changes", { ...listed, rows: [{ ...listed.rows[0], path: "/home/ann/proj/notes.md", undone: true }] });
    await play(page, "c-new", [{ kind: "changed", files: 0 }]);
    await page.waitForSelector("text=Review 1 changed file", { state: "detached" });
    assert.ok(await page.$(".gate-slot .approval-card"), "the turn still runs: the card stays");
    await play(page, "c-new", [{ kind: "done", result: "Done.", is_error: false }]);
    await page.waitForSelector(".gate-slot .approval-card", { state: "detached" });
    await page.close();
  });

  test("an error while the actions run stops them with its message", async () => {
    const page = await sending({ answer_approval: true });
    await play(page, "c-new", [asked(ONE)]);
    await page.click(".side-pane button:text('Allow once')");
    await page.waitForSelector(".gate-slot [data-phase=running]");
    await play(page, "c-new", [{ kind: "error", message: "The provider went away." }]);
    await page.waitForSelector(".gate-slot [data-phase=stopped]");
    assert.match(await textOf(page, ".gate-slot .approval-card"), /stopped Error\. 1 of 1 finished\. The provider went away\. exit 0 Undo the writes in Changes\./);
    await shot(page, "error");
    await page.close();
  });

  // A plan approval too: the plan pane answers that one, and it must fall quiet with the rest.
  for (const [way, request] of [["Stop", ONE], ["Esc", THREE], ["Esc", { ...ONE, id: "plan1", tool: "ExitPlanMode", detail: "", reason: "Plan ready" }]])
    test(`${way} with ${request.id} waiting denies it, and the pane, the bar and the box are idle again`, async () => {
      const page = await sending({ answer_approval: true, review_plan: null });
      if (request.tool === "ExitPlanMode")
        await play(page, "c-new", [{ kind: "tool_use", id: "x1", name: "ExitPlanMode", input: { plan: "1. Tidy\n2. Test" } }]);
      await play(page, "c-new", [asked(request)]);
      await page.waitForSelector(".gate-slot .recall");
      if (way === "Stop") await page.click('button[aria-label="Stop the current turn"]');
      else await page.press("textarea", "Escape");
      await page.waitForSelector("text=stopped — this turn didn’t finish.");
      assert.deepEqual(await callsOf(page, "answer_approval"), [{ requestId: request.id, answer: "deny" }]);
      // Nothing is left to answer once the pane has slid out.
      await page.waitForSelector(".gate-slot .recall, .side-pane .approval-card, .plan-pane .buttons button", { state: "detached" });
      assert.match(await page.getAttribute("textarea", "placeholder"), /^Ask quarro to do something in proj…$/);
      await page.close();
    });

  test("after an answer the keyboard goes to the next card that waits, else to the message box", async () => {
    const page = await sending({ answer_approval: true, review_plan: null });
    const MESSAGE_BOX = 'textarea[aria-label="Message to quarro"]';
    for (const [round, key] of ["Enter", "Space"].entries()) {
      const id = `ap-${round}`;
      await play(page, "c-new", [asked({ ...ONE, id })]);
      // The card that arrives while the focus sits where the last answer left it takes the focus.
      if (round > 0) await focusLandsOn(page, `.side-pane .approval-card[data-request="${id}"]`);
      await page.focus(".side-pane button:text-is('Allow once')");
      await page.keyboard.press(key);
      await focusLandsOn(page, MESSAGE_BOX);
      await play(page, "c-new", [{ kind: "tool_use", id, name: "Bash", input: { command: "make test" } }, { kind: "tool_result", tool_use_id: id, is_error: false, content: "ok" }]);
    }
    // A question waiting beside the approval is where the keyboard goes next.
    await play(page, "c-new", [asked({ ...ONE, id: "ap-q" }), Q("q-next", [SINGLE])]);
    await focusLandsOn(page, '.side-pane .approval-card[data-request="ap-q"]');
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__mockBridge.callsOf("answer_approval").length === 3);
    await focusLandsOn(page, '.question-pane[data-phase="waiting"]');
    // Once the person has typed in the box, a card that arrives leaves the focus where it is.
    await page.focus(MESSAGE_BOX);
    await page.keyboard.type("and then");
    await play(page, "c-new", [asked({ ...ONE, id: "ap-typed" })]);
    await page.waitForSelector('.side-pane .approval-card[data-request="ap-typed"]');
    await focusLandsOn(page, MESSAGE_BOX);
    await page.close();
  });

  // The stop must reach the core before any answer does: a deny that reached the waiting turn first
  // would let it carry on and ask the model once more. Time after time, here and in a chat that runs
  // in the background.
  test("Stop with an approval waiting stops the session before anything answers the approval, each time and in two chats", async () => {
    const page = await sending({ answer_approval: false, review_plan: null, stop_harness_session: { held: true }, delete_conversation: true });
    for (const [round, way] of ["Stop", "Esc", "Stop"].entries()) {
      const id = `ap-${round}`;
      await play(page, "c-new", [asked({ ...ONE, id })]);
      await page.waitForSelector(`.side-pane .approval-card[data-request="${id}"]`);
      if (way === "Stop") await page.click('button[aria-label="Stop the current turn"]');
      else await page.press("textarea", "Escape");
      await page.waitForFunction((n) => window.__mockBridge.callsOf("stop_harness_session").length === n, round + 1);
      assert.equal((await callsOf(page, "answer_approval")).length, round, `round ${round}: nothing answered while the stop is on its way`);
      await release(page, "stop_harness_session", true);
      await page.waitForFunction((i) => window.__mockBridge.callsOf("answer_approval").some((c) => c.requestId === i), id);
      await page.fill("textarea", "go on");
      await page.press("textarea", "Enter");
      await page.waitForSelector('[data-streaming="true"]');
    }
    await putRun(page, backgroundRun("c2", "Tidy the build", { id: "ap-c2", tool: "Bash", detail: "make" }));
    await page.hover('[data-conversation="c2"]');
    await page.click('[data-conversation="c2"] button[aria-label="Delete chat"]');
    await page.click('[role=group][aria-label="Delete this chat? This cannot be undone."] button:text-is("Delete")');
    await page.waitForFunction(() => window.__mockBridge.callsOf("stop_harness_session").some((c) => c.conversationId === "c2"));
    assert.ok(!(await callsOf(page, "answer_approval")).some((c) => c.requestId === "ap-c2"), "the background chat's approval waits for its stop too");
    await release(page, "stop_harness_session", true);
    await page.waitForFunction(() => window.__mockBridge.callsOf("answer_approval").some((c) => c.requestId === "ap-c2"));
    await page.close();
  });

  test("the double-check shows its verdict and model; a null answer shows none; Stop double-checking turns it off", async () => {
    const models = [...MODELS, { ...MODELS[1], id: "llama3:8b", name: "Llama 3 8B" }];
    const review = { verdict: "careful", note: "The delete is outside the build folder.", model: "qwen3:8b" };
    const page = await sending({ get_available_models: models, review_plan: review, set_watcher: null });
    await play(page, "c-new", [asked(THREE)]);
    await page.waitForSelector(".side-pane .reviewer");
    assert.match(await textOf(page, ".side-pane .reviewer"), /worth a closer look The delete is outside the build folder\. .*read the plan first free Stop double-checking/);
    const call = (await callsOf(page, "review_plan"))[0];
    assert.deepEqual(call.steps.map((s) => s.risk), ["Write", "Write", "Destructive"]);
    assert.equal(call.workspace, "/home/ann/proj");
    assert.equal(call.inUse, "claude-sonnet-5");
    assert.deepEqual(await page.$$eval(".reviewer select option", (o) => o.map((x) => x.textContent)), ["Qwen3 8B", "Llama 3 8B"]);
    await shot(page, "review");

    await page.selectOption(".reviewer select", "llama3:8b");
    await page.waitForFunction(() => window.__mockBridge.callsOf("review_plan").length === 2);
    assert.deepEqual(await callsOf(page, "set_watcher"), [{ enabled: true, model: "llama3:8b", minRisk: "Write" }]);

    await page.click("button:text('Stop double-checking')");
    await page.waitForSelector(".side-pane .reviewer", { state: "detached" });
    await page.waitForSelector("text=Double-checking is off. Turn it back on in Settings.");
    assert.deepEqual((await callsOf(page, "set_watcher")).at(-1), { enabled: false, model: null, minRisk: "Write" });

    await answer(page, "review_plan", null);
    await play(page, "c-new", [asked({ ...THREE, id: "ap4" })]);
    await page.waitForSelector('.side-pane [data-request="ap4"]');
    await page.waitForFunction(() => window.__mockBridge.callsOf("review_plan").length === 3);
    assert.equal(await page.$(".side-pane .reviewer"), null);
    await page.close();
  });
});

const Q = (id, questions) => ({ kind: "question_asked", question: { id, questions } });
const SINGLE = { question: "Which branch?", header: "Branch", options: [{ label: "main", description: "the default" }, { label: "dev", description: "" }], multi_select: false, allows_other: false };
const MULTI = { question: "Which checks?", header: "Checks", options: [{ label: "lint" }, { label: "test" }, { label: "build" }], multi_select: true, allows_other: true };

describe("questions", () => {
  test("one single-select question is answered by one click", async () => {
    const page = await sending({ answer_question: true });
    await play(page, "c-new", [Q("q1", [SINGLE])]);
    await page.waitForSelector(".question-pane");
    assert.match(await textOf(page, ".question-pane header"), /question × branch waiting on you/);
    assert.match(await textOf(page, ".gate-slot .recall"), /quarro is waiting on your answer in the panel →/);
    await shot(page, "question");
    await page.click(".option:has-text('dev')");
    await page.waitForSelector(".question-record[data-phase=answered]");
    assert.deepEqual(await callsOf(page, "answer_question"), [
      { requestId: "q1", answer: { outcome: "answered", replies: [{ question: "Which branch?", chosen: ["dev"], other: null, notes: null }] } },
    ]);
    assert.match(await textOf(page, ".question-record"), /answered Which branch\? dev Your answer went back to the model\. Dismiss/);
    await shot(page, "answered");
    await page.close();
  });

  test("the keyboard's option stays in view, to the last of 40 and round to the first, at 800×600", async () => {
    const many = { ...SINGLE, question: "Which file?", options: Array.from({ length: 40 }, (_, i) => ({ label: `file-${i + 1}.txt`, description: "" })) };
    const page = await sending({ answer_question: true }, {}, { width: 800, height: 600 });
    await play(page, "c-new", [Q("q40", [many])]);
    await page.waitForSelector(".question-pane");
    await page.focus(".question-pane");
    // Whether the option under the cursor lies wholly inside what its scrolling body shows.
    const cursorInView = () =>
      page.evaluate(() => {
        const option = document.querySelector(".question-pane .option.cursor");
        const body = document.querySelector(".question-pane .body");
        if (!option || !body) return null;
        const o = option.getBoundingClientRect();
        const b = body.getBoundingClientRect();
        return { label: option.querySelector(".label-text")?.textContent, shown: o.top >= b.top - 0.5 && o.bottom <= b.bottom + 0.5 };
      });
    await page.keyboard.press("ArrowUp");
    assert.deepEqual(await cursorInView(), { label: "file-40.txt", shown: true }, "up from the first goes round to the last");
    await page.keyboard.press("ArrowDown");
    assert.deepEqual(await cursorInView(), { label: "file-1.txt", shown: true });
    for (let i = 1; i < 40; ++i) await page.keyboard.press("ArrowDown");
    assert.deepEqual(await cursorInView(), { label: "file-40.txt", shown: true });
    await page.close();
  });

  test("multi-select with Something else, by keys; the send goes with both answers", async () => {
    const page = await sending({ answer_question: true });
    await play(page, "c-new", [Q("q2", [SINGLE, MULTI])]);
    await page.waitForSelector(".question-pane");
    await page.focus(".question-pane");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await page.waitForSelector("text=Which checks?");
    assert.match(await textOf(page, ".question-pane header"), /checks .* 2 of 2/);
    assert.equal(await page.getAttribute(".send", "aria-disabled"), "true");
    await page.click(".option:has-text('lint')");
    await page.click(".option:has-text('test')");
    await page.click(".option:has-text('lint')");
    await page.click(".option:has-text('Something else')");
    await page.fill('textarea[aria-label="Your own answer to: Which checks?"]', "  the slow ones  ");
    assert.equal(await page.textContent(".send"), "Send 2 answers");
    await shot(page, "multi");
    await page.click(".send");
    await page.waitForSelector(".question-record[data-phase=answered]");
    const sent = (await callsOf(page, "answer_question"))[0].answer.replies;
    assert.deepEqual(sent, [
      { question: "Which branch?", chosen: ["main"], other: null, notes: null },
      { question: "Which checks?", chosen: [], other: "the slow ones", notes: null },
    ]);
    assert.match(await textOf(page, ".question-record"), /You answered all 2\. branch Which branch\? main checks Which checks\? the slow ones On offer: lint · test · build/);
    await page.close();
  });

  test("an expired question keeps its picks for the composer, never added twice", async () => {
    const page = await sending();
    await play(page, "c-new", [Q("q3", [MULTI])]);
    await page.click(".option:has-text('build')");
    await play(page, "c-new", [{ kind: "question_expired", id: "q3" }]);
    await page.waitForSelector(".question-pane[data-phase=unanswered]");
    assert.match(await textOf(page, ".question-pane"), /the turn ended first .*The turn ended before you answered.*Put what I picked in the message box Nothing is sent/);
    await page.click("button:text('Put what I picked in the message box')");
    await page.waitForSelector(".question-pane", { state: "detached" });
    assert.equal(await page.inputValue("textarea"), "Which checks? — build");
    assert.match(await textOf(page, ".question-record"), /no answer Which checks\?.*This turn ended before you answered\. Nothing was decided for you\./);
    await shot(page, "expired");
    await page.close();
  });

  test("answer_question false and failing leave the answers in the composer once", async () => {
    for (const [reply, note] of [
      [false, "That question timed out before your answer reached it — your answers are in the message box."],
      [{ error: "broken" }, "quarro could not deliver your answer — it is in the message box."],
    ]) {
      const page = await sending({ answer_question: reply });
      await play(page, "c-new", [Q("q4", [SINGLE])]);
      await page.fill("textarea", "draft  ");
      await page.click(".option:has-text('main')");
      await page.waitForSelector(`text=${note}`);
      assert.equal(await page.inputValue("textarea"), "draft\n\nWhich branch? — main");
      await page.click("button:text('Put what I picked in the message box')");
      await page.waitForSelector(".question-pane", { state: "detached" });
      assert.equal(await page.inputValue("textarea"), "draft\n\nWhich branch? — main");
      await page.close();
    }
  });

  test("a send while the question waits declines it and goes out after the declined turn's done; Stop gives it back", async () => {
    const page = await sending({ answer_question: true });
    await play(page, "c-new", [Q("q5", [SINGLE])]);
    await page.fill("textarea", "no, do the docs instead");
    await page.press("textarea", "Enter");
    await page.waitForSelector(".question-record[data-phase=declined]");
    assert.deepEqual(await callsOf(page, "answer_question"), [{ requestId: "q5", answer: { outcome: "declined" } }]);
    assert.ok(await page.$('button[aria-label="Stop the current turn"]'), "still busy");
    await play(page, "c-new", [{ kind: "text", text: "ignored tail" }]);
    assert.equal((await callsOf(page, "send_harness_message")).length, 1);
    await play(page, "c-new", [{ kind: "done", result: "", is_error: true }]);
    await page.waitForFunction(() => window.__mockBridge.callsOf("send_harness_message").length === 2);
    assert.equal((await callsOf(page, "send_harness_message"))[1].text, "no, do the docs instead");
    assert.equal(await page.$("text=ignored tail"), null);
    await shot(page, "declined-then-sent");

    await play(page, "c-new", [Q("q6", [SINGLE])]);
    await page.fill("textarea", "never mind");
    await page.press("textarea", "Enter");
    await page.waitForSelector(".question-record[data-phase=declined]");
    await page.click('button[aria-label="Stop the current turn"]');
    await page.waitForFunction(() => document.querySelector("textarea").value === "never mind");
    assert.deepEqual(await callsOf(page, "stop_harness_session"), [{ conversationId: "c-new" }]);
    assert.equal((await callsOf(page, "send_harness_message")).length, 2);
    await page.close();
  });

  test("a parked question says when it was asked and puts the answers in the composer", async () => {
    const askedAt = new Date(Date.now() - 90 * 60_000).toISOString();
    const page = await openPage(pages, {
      pending_question: { conversation_id: "c2", request_id: "q7", tool_use_id: null, runner: "native", cli_session_id: null, questions: JSON.stringify({ questions: [SINGLE] }), asked_at: askedAt },
    }, { "quarro.lastConversation": "c2" });
    await page.waitForSelector(".empty");
    await page.click('[data-conversation="c2"]');
    await page.waitForSelector(".question-pane[data-phase=parked]");
    assert.match(await textOf(page, ".question-pane"), /still waiting on you .*quarro closed before you answered this/);
    assert.equal(await page.textContent(".send"), "Put my answer in the message box");
    assert.equal(await page.$("button:text('None of these — let’s talk about it')"), null);
    await shot(page, "parked");
    await page.click(".option:has-text('main')");
    await page.waitForSelector(".question-pane", { state: "detached" });
    assert.equal(await page.inputValue("textarea"), "Which branch? — main");
    assert.deepEqual(await callsOf(page, "answer_question"), []);
    assert.match(await textOf(page, ".question-record"), /quarro asked this 2 hours ago and closed before you answered\./);
    await page.close();
  });
});
