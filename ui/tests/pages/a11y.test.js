// Keyboard and screen-reader use: the accessibility checker finds nothing serious on the pages and
// sheets, and each sheet keeps Tab inside and gives focus back to what opened it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { coreReply } from "../unit/core_fixtures.js";
import { a11yFindings, assertFocusStaysIn, hasFocus, play, startPages } from "./harness.js";
import { CORE, DETAILS, MODELS, assistantMessage, detail, openChat, userMessage } from "./chat_fixtures.js";
import { LOCAL_MODELS, MODELS as SETTINGS_MODELS, PLANS, SETTINGS_CORE, SET_UP } from "./settings_fixtures.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const clean = async (page, what) => assert.deepEqual(await a11yFindings(page), [], `${what}: serious or critical findings`);

describe("pages", () => {
  test("the chat page: a new chat, then an open conversation", async () => {
    const page = await openChat(pages);
    await page.waitForSelector(".empty");
    await clean(page, "new chat");
    await page.click('[data-conversation="c2"]');
    await page.waitForSelector('[data-row="m2"]');
    await clean(page, "open conversation");
    await page.context().close();
  });

  test("the first-run screen", async () => {
    const page = await pages.open("/", {
      ...CORE, get_machine: { total_memory_label: "8 GB", total_memory_bytes: 8 * 1073741824 }, claude_auth_status: null,
      get_available_models: [MODELS[0]], get_providers: [{ id: "anthropic", configured: false, model_count: 0 }],
    });
    await page.waitForSelector(".first-run:not([data-state=loading])");
    await clean(page, "first run");
    await page.context().close();
  });

  test("each settings section, with a switched-off endpoint and a model too big for memory", async () => {
    for (const section of ["models", "defaults", "costs", "skills", "data"]) {
      const page = await pages.open(`/settings?section=${section}`, {
        ...SETTINGS_CORE, list_plans: PLANS, get_available_models: [...SETTINGS_MODELS, ...LOCAL_MODELS],
      }, SET_UP);
      await page.waitForSelector(".section-button");
      await page.waitForFunction(() => window.__mockBridge.callsOf("list_skills").length > 0);
      assert.equal(await page.textContent("h1"), "Settings");
      await clean(page, `settings ${section}`);
      await page.context().close();
    }
  });
});

// Opens a sheet from `opener` (clicked), checks it, closes it with Escape and expects focus back on the opener.
async function sheetRoundTrip(page, opener, dialog) {
  await page.click(opener);
  await page.waitForSelector(dialog);
  await clean(page, dialog);
  await assertFocusStaysIn(page, dialog);
  await page.keyboard.press("Escape");
  await page.waitForSelector(dialog, { state: "detached" });
  assert.ok(await hasFocus(page, opener), `focus went back to ${opener}`);
}

describe("sheets", () => {
  test("the diff sheet from the changes pane", async () => {
    const list = coreReply("change_list");
    const page = await openChat(pages, { list_changes: list, change_diff: coreReply("change_diff") });
    await page.waitForSelector(".empty");
    await page.click('button[data-pane="changed files"]');
    await page.waitForSelector(".changes-pane:not([hidden])");
    const parse = list.rows.find((r) => r.label === "src/parse.c").path;
    await sheetRoundTrip(page, `.change[data-path="${parse}"]`, '[role=dialog][aria-label="parse.c — what changed"]');
    await page.context().close();
  });

  test("the plan sheet and the subagent report sheet", async () => {
    const page = await openChat(pages, { review_plan: null });
    await page.waitForSelector(".empty");
    await page.fill("textarea", "plan it");
    await page.press("textarea", "Enter");
    await page.waitForSelector('[data-streaming="true"]');
    await play(page, "c-new", [
      { kind: "tool_use", id: "p1", name: "ExitPlanMode", input: { plan: "# Move the parser\n\n1. split it" } },
      { kind: "tool_use", id: "a1", name: "Agent", input: { description: "Reviewer — check the parser", prompt: "look" } },
      { kind: "text", text: "Found two bugs.", parent_tool_use_id: "a1" },
    ]);
    await page.waitForSelector(".plan-pane");
    await sheetRoundTrip(page, ".plan-pane .expand", '[role=dialog][aria-label="The plan"]');
    await page.click('button[data-pane="subagents"]');
    await page.click('.seat[data-seat="a1"]');
    await sheetRoundTrip(page, ".agents-pane .open", '[role=dialog][aria-label="Reviewer — report"]');
    await page.context().close();
  });

  test("the file viewer", async () => {
    const page = await openChat(pages, {
      get_conversation: detail(DETAILS.c2.conversation, [userMessage("m1", "Where are the docs?"), assistantMessage("m2", "See [the guide](docs/guide.md).")]),
      peek_file: coreReply("peek_guide"),
    });
    await page.waitForSelector(".empty");
    await page.click('[data-conversation="c2"]');
    await page.waitForSelector('a[href="docs/guide.md"]');
    await sheetRoundTrip(page, 'a[href="docs/guide.md"]', '[role=dialog][aria-label="A file from this folder"]');
    await page.context().close();
  });
});
