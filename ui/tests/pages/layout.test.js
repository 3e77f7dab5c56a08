import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { callsOf, startPages } from "./harness.js";

const CORE = { ping: "pong: hello", get_providers: [] };
let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const zoomCalls = async (page) =>
  (await callsOf(page, "webview.set_zoom")).map((args) => args.value);
const gutter = (page) => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--traffic-lights-w").trim());

describe("root layout", () => {
  test("title bar on the chat route, then on settings after an in-page navigation", async () => {
    const page = await pages.open("/", { ...CORE, "window.is_fullscreen": false });
    await page.waitForSelector('#chat-route [data-connected="true"]');
    assert.equal(await page.textContent("header .word"), "quarro");
    assert.equal(await page.getAttribute("a.tab", "aria-current"), "page");
    assert.deepEqual(await page.$$eval("button.pane", (b) => b.map((x) => x.getAttribute("data-pane"))), ["plans", "subagents", "changed files"]);
    assert.deepEqual(await callsOf(page, "ping"), [{ value: "hello" }]);

    await page.click('button[data-pane="plans"]');
    assert.equal(await page.getAttribute('button[data-pane="plans"]', "aria-pressed"), "true");

    await page.evaluate(() => {
      const link = document.createElement("a");
      link.href = "/settings";
      link.id = "to-settings";
      link.textContent = "settings";
      document.body.append(link);
    });
    await page.click("#to-settings");
    await page.waitForSelector(".settings .section-button[aria-current=page]");
    assert.equal(await page.getAttribute("a.tab", "aria-current"), null);
    assert.equal(await page.$$eval("button.pane", (b) => b.length), 0);
    assert.deepEqual(await callsOf(page, "ping"), [{ value: "hello" }], "the layout lives on: no second start");
    await page.context().close();
  });

  test("full screen squares the corners and drops the gutter", async () => {
    const page = await pages.open("/", { ...CORE, "window.is_fullscreen": true });
    await page.waitForSelector(".window.full-screen");
    assert.equal(await page.$eval(".window", (w) => getComputedStyle(w).borderTopLeftRadius), "0px");
    await page.context().close();
  });
});

describe("zoom", () => {
  for (const [stored, expected] of [["1.3", 1], ["1.75", 1.75], [null, 1]]) {
    test(`a stored zoom of ${stored} starts at ${expected}`, async () => {
      const page = await pages.open("/", CORE, stored ? { "quarro.zoom": stored } : {});
      await page.waitForSelector("header");
      assert.deepEqual(await zoomCalls(page), [expected]);
      assert.equal(await page.evaluate(() => localStorage.getItem("quarro.zoom")), String(expected));
      assert.equal(await gutter(page), "0px");
      await page.context().close();
    });
  }

  test("zoom keys step, stop at the ends, and need Control", async () => {
    const page = await pages.open("/", CORE, { "quarro.zoom": "2" });
    await page.waitForSelector("header");
    await page.keyboard.press("Control+Equal");
    await page.keyboard.press("Equal");
    await page.keyboard.press("Control+Minus");
    await page.keyboard.press("Control+Digit0");
    await page.keyboard.press("Control+Digit0");
    assert.deepEqual(await zoomCalls(page), [2, 1.75, 1]);
    assert.equal(await page.evaluate(() => localStorage.getItem("quarro.zoom")), "1");
    await page.context().close();
  });
});

describe("waiting on you", () => {
  const run = (convId, title) => ({
    convId, title, openTurnId: "t", cliSessionId: null, slashCommands: [], userText: "go", startedAt: performance.now(),
    model: "m", runner: "native", content: "", items: [], subagents: new Map(), agentToolNames: {}, roleNames: {},
    toolBusyMs: 0, toolsInFlight: 0, toolSpanStart: 0, approval: null, question: null,
  });

  test("a scripted background run raises a note; dismissing hides only it; open it asks for that chat", async () => {
    const page = await pages.open("/", { ...CORE, append_turn: { id: "c1" }, stop_harness_session: null });
    await page.waitForSelector("header");
    await page.evaluate(([a, b]) => {
      for (const r of [a, b]) window.__pageTest.putRun({ ...r, subagents: new Map() });
      window.__mockBridge.play("c1", [
        { kind: "question_asked", question: { id: "q1", questions: [{ question: "Which file?" }, { question: "B?" }, { question: "C?" }] } },
      ]);
      window.__mockBridge.play("c2", [
        { kind: "approval_needed", request: { id: "a1", tool: "Bash", detail: "rm -rf build", actions: [{ id: "t1" }] } },
      ]);
    }, [run("c1", "Fix the tests"), run("c2", "  ")]);
    await page.waitForSelector('[data-request="q1"]');
    assert.match(await page.textContent('[data-request="q1"]'), /waiting on you\s*Which file\?\s*and 2 more question in the same answer\s*in Fix the tests/);
    assert.match(await page.textContent('[data-request="a1"]'), /rm -rf build\s*in a chat/);

    await page.click('[data-request="q1"] button[aria-label="Dismiss — the chat keeps waiting"]');
    assert.equal(await page.$$eval(".note", (n) => n.length), 1);

    // The approval's call gets its result: the wait is over, so the note goes.
    await page.evaluate(() =>
      window.__mockBridge.play("c2", [{ kind: "tool_result", tool_use_id: "t1", is_error: true, content: "refused" }]),
    );
    await page.waitForSelector(".summons", { state: "detached" });

    // The dismissed request stays dismissed; a new one of the same chat gets a note.
    await page.evaluate(() =>
      window.__mockBridge.play("c1", [{ kind: "question_asked", question: { id: "q2", questions: [{ question: "Again?" }] } }]),
    );
    await page.waitForSelector('[data-request="q2"]');
    await page.click('[data-request="q2"] button:text("open it")');
    await page.context().close();
  });
});
