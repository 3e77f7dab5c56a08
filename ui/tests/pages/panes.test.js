// The docked panes and their sheets in Chromium: changed files with diffs and undo, and plans.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { answer, callsOf, pick, play, screenshot, startPages } from "./harness.js";
import { openChat } from "./chat_fixtures.js";
import { coreReply } from "../unit/core_fixtures.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const shot = (page, name) => screenshot(page, `panes-${name}`);
const textOf = async (page, selector) => (await page.innerText(selector)).replace(/\s+/g, " ").trim();

// The core's own replies (tests/ui/ui_fixtures): an edited src/parse.c, a created README.md and an
// undone old.txt. Ages count from when the page opens, so the times are set then.
const AGES = { "src/parse.c": 90_000, "README.md": 10_000, "old.txt": 90_000 };
const list = () => {
  const listed = coreReply("change_list");
  return { ...listed, rows: listed.rows.map((r) => ({ ...r, at: Date.now() - AGES[r.label] })) };
};
const pathOf = (label) => coreReply("change_list").rows.find((r) => r.label === label).path;
const empty = (source, projects = 0) => ({ ...coreReply("change_list_empty"), source, projects });

async function changesPane(extra) {
  const page = await openChat(pages, { list_changes: list(), change_diff: coreReply("change_diff"), ...extra });
  await page.waitForSelector(".empty");
  await page.click('button[data-pane="changed files"]');
  await page.waitForSelector(".changes-pane:not([hidden])");
  return page;
}

describe("changes pane", () => {
  test("the empty states, first match", async () => {
    for (const [list, runner, text] of [
      [empty("none"), "codex", /This engine edits files inside its own process/],
      [empty("quarro"), "native", /This folder has no version history of its own, so quarro keeps one for it — stored with quarro's own data, never inside proj\./],
      [empty("none"), "native", /quarro cannot compare this folder before and after/],
      [empty("git", 3), "native", /what they looked like before — across all 3 projects in this folder\. Files git ignores are never listed, including \.env\./],
    ]) {
      const page = await changesPane({ list_changes: list });
      if (runner !== "native") await pick(page, "Runner", runner);
      assert.match(await textOf(page, ".changes-pane"), text);
      await shot(page, `empty-${list.source}-${runner}`);
      await page.close();
    }
  });

  test("rows, a diff with gap lines, prev and next with wrap-around, undo; an undone row offers nothing", async () => {
    const undone = coreReply("undo_change_reply");
    const page = await changesPane({ undo_change: undone });
    assert.match(await textOf(page, ".changes-pane header"), /changed files × 2 files in proj \+4 −1/);
    const rows = await page.$$eval(".change", (r) => r.map((x) => x.innerText.replace(/\s+/g, " ").trim()));
    assert.deepEqual(rows, ["README.md +3 −0 now new file", "old.txt +1 −1 2m undone", "parse.c +1 −1 2m src/"]);
    await shot(page, "list");
    await page.click(`.change[data-path="${pathOf("src/parse.c")}"]`);
    await page.waitForSelector('[role=dialog][aria-label="parse.c — what changed"]');
    assert.match(await textOf(page, "[role=dialog]"), /← all files src\/parse\.c \+1 −1 3 of 3.*10 unchanged lines 11 \/\/ step 11 12 \/\/ step 12 13 int main\(\) \{ 14 − return 1; 14 \+ return 0; 15 \}.*Undo restores the file to how quarro first saw it this session\. Undo this change/);
    await shot(page, "diff");
    await page.keyboard.press("ArrowLeft");
    await page.waitForSelector('[role=dialog][aria-label="old.txt — what changed"]');
    assert.match(await textOf(page, "[role=dialog] footer"), /This one has already been put back\. Nothing further to undo\. Already undone/);
    assert.equal(await page.isDisabled("[role=dialog] footer button"), true);
    await page.click('button[aria-label="Next file"]');
    await page.waitForSelector('[role=dialog][aria-label="parse.c — what changed"]');
    const listed = list();
    await answer(page, "list_changes", { ...listed, rows: listed.rows.map((r) => (r.label === "src/parse.c" ? { ...r, undone: true } : r)) });
    await page.click("[role=dialog] footer button");
    await page.waitForSelector(`text=${undone}`);
    assert.deepEqual(await callsOf(page, "undo_change"), [{ path: pathOf("src/parse.c") }]);
    await page.waitForSelector("[role=dialog] footer button:text('Already undone')");
    await shot(page, "undone");
    await page.keyboard.press("Escape");
    await page.waitForSelector("[role=dialog]", { state: "detached" });
    await page.close();
  });

  test("a diff that cannot be read, and an undo that fails and then offers what the fresh list allows", async () => {
    const refused = coreReply("undo_change_refused");
    const page = await changesPane({ change_diff: { error: "no" }, undo_change: refused });
    await page.click(`.change[data-path="${pathOf("README.md")}"]`);
    await page.waitForSelector("text=Quarro could not read what changed in that file.");
    await page.waitForSelector("[role=dialog] footer button:text('Delete this file')");
    // The person changed the created file since: the core refuses, and its list now calls the row stale.
    const listed = list();
    await answer(page, "list_changes", { ...listed, rows: listed.rows.map((r) => (r.label === "README.md" ? { ...r, stale: true } : r)) });
    await page.click("[role=dialog] footer button");
    await page.waitForSelector(`[role=dialog] .problem:text("${refused.error}")`);
    assert.equal(await textOf(page, ".changes-pane .error"), refused.error);
    await page.waitForSelector("[role=dialog] footer button:text('Left alone')");
    assert.equal(await page.isDisabled("[role=dialog] footer button"), true);
    await page.close();
  });
});

const planCall = (id, plan, planFilePath) => ({ kind: "tool_use", id, name: "ExitPlanMode", input: { plan, planFilePath } });

describe("plans", () => {
  async function sending() {
    const page = await openChat(pages, { review_plan: null, answer_approval: true });
    await page.waitForSelector(".empty");
    await page.fill("textarea", "plan it");
    await page.press("textarea", "Enter");
    await page.waitForSelector('[data-streaming="true"]');
    return page;
  }

  test("two revisions of one plan file: the first is revised since; a waiting plan is answered from the pane", async () => {
    const page = await sending();
    await play(page, "c-new", [
      planCall("p1", "# Move the parser\n\n1. split it", "plans/a.md"),
      planCall("p2", "# Move the parser, smaller\n\n1. only the lexer", "plans/a.md"),
      { kind: "approval_needed", request: { id: "ap", tool: "ExitPlanMode", detail: "plan", risk: "write", reason: "" } },
    ]);
    await page.waitForSelector(".plan-pane");
    assert.equal(await page.$(".side-pane"), null, "the plan pane answers it");
    assert.match(await textOf(page, ".plan-pane header"), /plan × Move the parser, smaller waiting on you · revision 2 of 2/);
    assert.match(await textOf(page, ".gate-slot .recall"), /quarro needs you to answer the plan in the panel →/);
    await shot(page, "plan-waiting");
    await page.click('.plan-pane button[aria-label="Previous plan"]');
    assert.match(await textOf(page, ".plan-pane header"), /Move the parser revised since · revision 1 of 2/);
    assert.match(await textOf(page, ".plan-pane footer"), /Back to the plan quarro is waiting on/);
    await page.click("text=Back to the plan quarro is waiting on");
    await page.click(".plan-pane button:text('Approve the plan')");
    await page.waitForSelector(".plan-pane header:has-text('you approved it')");
    assert.deepEqual(await callsOf(page, "answer_approval"), [{ requestId: "ap", answer: "allow" }]);
    await page.click("text=Open it full width");
    await page.waitForSelector('[role=dialog][aria-label="The plan"]');
    await page.keyboard.press("ArrowLeft");
    assert.match(await textOf(page, "[role=dialog] header"), /Move the parser revised since/);
    await shot(page, "plan-sheet");
    await page.keyboard.press("Escape");
    await page.waitForSelector("[role=dialog]", { state: "detached" });
    await page.close();
  });

  test("one plan of one revision shows no position and no arrows; an error result reads you declined it", async () => {
    const page = await sending();
    await play(page, "c-new", [planCall("p1", "# Only plan", undefined), { kind: "tool_result", tool_use_id: "p1", is_error: true, content: "no" }]);
    await page.waitForSelector(".plan-pane");
    assert.match(await textOf(page, ".plan-pane header"), /Only plan you declined it$/);
    assert.equal(await page.$('.plan-pane button[aria-label="Previous plan"]'), null);
    await shot(page, "plan-single");
    await page.close();
  });
});
