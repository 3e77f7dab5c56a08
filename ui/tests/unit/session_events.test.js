import { beforeEach, describe, expect, it } from "vitest";
import {
  SAVE_FAILED,
  afterToolResult,
  afterToolUse,
  ensureHarnessListener,
  registerForeground,
  resetForTests,
  unregisterForeground,
  useClock,
} from "../../src/lib/session_events.js";
import { backgroundRuns } from "../../src/lib/state/background_runs.svelte.js";
import { PaneState } from "../../src/lib/state/panes.svelte.js";
import { newSubagent } from "../../src/lib/subagents.js";
import { installMockBridge } from "../mock_bridge.js";

const putRun = (record) => backgroundRuns.putRun(record);
const dropRun = (convId) => backgroundRuns.dropRun(convId);
const pendingAsks = () => backgroundRuns.pendingAsks();
const waitingConversations = () => backgroundRuns.waitingConversations();

let bridge;
let now;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function run(convId = "c1", extra = {}) {
  return {
    convId,
    title: "Fix the tests",
    openTurnId: "turn-1",
    cliSessionId: null,
    slashCommands: [],
    userText: "please",
    startedAt: 1000,
    model: "m",
    runner: "native",
    content: "",
    items: [],
    subagents: new Map(),
    agentToolNames: {},
    roleNames: {},
    toolBusyMs: 0,
    toolsInFlight: 0,
    toolSpanStart: 0,
    approval: null,
    question: null,
    ...extra,
  };
}

function watcher(watching) {
  const seen = { events: [], stored: [], errors: [], running: 0 };
  return {
    seen,
    watching: () => watching,
    onEvent: (event) => seen.events.push(event),
    onStored: (id, summary) => seen.stored.push([id, summary]),
    onError: (text) => seen.errors.push(text),
    onRunningChanged: () => (seen.running += 1),
  };
}

const saved = () => bridge.callsOf("append_turn").map((args) => args.request);

beforeEach(async () => {
  resetForTests();
  now = 5000;
  useClock(() => now);
  bridge = installMockBridge(window, { append_turn: { id: "c1", title: "Fix the tests" }, stop_harness_session: null, attach_cli_session: true });
  await ensureHarnessListener();
});

describe("routing", () => {
  it("an event of the watched conversation goes to the chat page, never to the stored run", () => {
    const page = registerForeground(watcher("c1"));
    putRun(run("c1"));
    bridge.play("c1", [{ kind: "text", text: "hello" }]);
    expect(page.seen.events).toEqual([{ kind: "text", text: "hello" }]);
    expect(backgroundRuns.byConv.get("c1").content).toBe("");
  });

  it("events of conversations nobody follows are dropped", () => {
    registerForeground(watcher("c2"));
    bridge.play("c9", [{ kind: "text", text: "lost" }]);
    expect(backgroundRuns.byConv.size).toBe(0);
  });

  it("unregistering only clears the same watcher", () => {
    const page = registerForeground(watcher("c1"));
    unregisterForeground(watcher("c1"));
    bridge.play("c1", [{ kind: "text", text: "a" }]);
    unregisterForeground(page);
    bridge.play("c1", [{ kind: "text", text: "b" }]);
    expect(page.seen.events).toHaveLength(1);
  });

  it("one registration for the page; a failed one is tried again", async () => {
    expect(ensureHarnessListener()).toBe(ensureHarnessListener());
    resetForTests();
    delete window.webkit;
    await expect(ensureHarnessListener()).rejects.toBe("quarro's desktop host is not available");
    installMockBridge(window, {});
    await expect(ensureHarnessListener()).resolves.toBeTypeOf("function");
  });
});

describe("a background run", () => {
  it("follows text, tools and init, and times its tool spans", () => {
    putRun(run());
    bridge.play("c1", [
      { kind: "init", model: "m2", session_id: "cli-1", slash_commands: ["/a"] },
      { kind: "text", text: "" },
      { kind: "text", text: "Looking. " },
      { kind: "tool_use", id: "t1", name: "Read", input: { path: "a" } },
      { kind: "delta", text: "ignored" },
    ]);
    now = 5400;
    bridge.play("c1", [{ kind: "tool_result", tool_use_id: "t1", is_error: false, content: "text" }]);
    const r = backgroundRuns.byConv.get("c1");
    expect(r).toMatchObject({ model: "m2", cliSessionId: "cli-1", slashCommands: ["/a"], content: "Looking. ", toolBusyMs: 400, toolsInFlight: 0, agentToolNames: { t1: "Read" } });
    expect(r.items).toEqual([
      { kind: "text", text: "Looking. " },
      { kind: "tool_use", id: "t1", name: "Read", input: { path: "a" } },
      { kind: "tool_result", tool_use_id: "t1", is_error: false, content: "text" },
    ]);
    expect(bridge.callsOf("attach_cli_session")).toEqual([{ turnId: "turn-1", sessionId: "cli-1" }]);
  });

  it("an empty text event changes nothing, not even the record", () => {
    putRun(run());
    const before = backgroundRuns.byConv;
    bridge.play("c1", [{ kind: "text", text: "" }]);
    expect(backgroundRuns.byConv).toBe(before);
  });

  it("sub-agent events update the sub-agent under its role name", () => {
    putRun(run("c1", { roleNames: { a1: "Reviewer" }, agentToolNames: { a1: "Agent" } }));
    bridge.play("c1", [
      { kind: "text", text: "found it", parent_tool_use_id: "a1" },
      { kind: "text", text: "x", parent_tool_use_id: "a2" },
    ]);
    const subs = backgroundRuns.byConv.get("c1").subagents;
    expect(subs.get("a1")).toMatchObject({ name: "Reviewer", content: "found it" });
    expect(subs.get("a2").name).toBe("Agent");
    expect(backgroundRuns.byConv.get("c1").items).toEqual([]);
  });
});

describe("the tool clock, as the chat page and background runs both keep it", () => {
  const use = (id) => ({ kind: "tool_use", id, name: "Read", input: {} });
  const result = (id) => ({ kind: "tool_result", tool_use_id: id, is_error: false, content: "ok" });
  // [at, event]: the clock reads `at` when the event arrives.
  it.each([
    ["one call counts its own span", [[100, use("t1")], [350, result("t1")]], { toolBusyMs: 250, toolsInFlight: 0 }],
    ["overlapping calls count one span, from the first call to the last result", [
      [100, use("t1")], [200, use("t2")], [300, result("t1")], [700, result("t2")],
    ], { toolBusyMs: 600, toolsInFlight: 0 }],
    ["spans apart add up", [[0, use("t1")], [50, result("t1")], [500, use("t2")], [530, result("t2")]], { toolBusyMs: 80, toolsInFlight: 0 }],
    ["a result with nothing in flight adds no time", [[900, result("t9")]], { toolBusyMs: 0, toolsInFlight: 0 }],
    ["a call still running keeps its span open", [[100, use("t1")], [200, use("t2")], [400, result("t1")]], {
      toolBusyMs: 0, toolsInFlight: 1, toolSpanStart: 100,
    }],
  ])("%s", (_, script, expected) => {
    let turn = { toolsInFlight: 0, toolSpanStart: 0, toolBusyMs: 0, agentToolNames: {}, subagents: new Map() };
    for (const [at, event] of script) {
      const { item: _item, ...moved } = (event.kind === "tool_use" ? afterToolUse : afterToolResult)(turn, event, () => at);
      turn = { ...turn, ...moved };
    }
    expect(turn).toMatchObject(expected);
  });
});

describe("finishing a background run", () => {
  it.each([
    ["a repeated result adds no text item", "Done. All green.", "All green.", 1],
    ["a new result becomes the last text item", "Working.", "All green.", 2],
    ["an empty result adds nothing", "Working.", "", 1],
  ])("%s", async (_, content, result, itemCount) => {
    putRun(run("c1", { content, items: [{ kind: "text", text: content }] }));
    bridge.play("c1", [{ kind: "done", result, is_error: false, usage: { input_tokens: 10, output_tokens: 5 }, cost: null, cost_basis: "billed" }]);
    await settle();
    const [request] = saved();
    expect(request.items).toHaveLength(itemCount);
    expect(request.assistant_content).toBe(result);
  });

  it("saves a finished turn with its usage, cost and speed, then stops the session nobody follows", async () => {
    const page = registerForeground(watcher("other"));
    putRun(run());
    now = 7000;
    bridge.play("c1", [
      {
        kind: "done",
        result: "ok",
        is_error: false,
        usage: { input_tokens: 10, output_tokens: 5, cache_read_tokens: 2, calls: 1 },
        cost: { input_cost: 0.1, output_cost: 0.2, cache_read_cost: 0.01, cache_write_cost: null, total: 0.31 },
        cost_basis: "billed",
        speed: { tokens: 50, ms: 900, ttft_ms: 10 },
      },
    ]);
    expect(backgroundRuns.byConv.has("c1")).toBe(false);
    await settle();
    expect(saved()[0]).toMatchObject({
      conversation_id: "c1",
      turn_id: "turn-1",
      user_content: "please",
      assistant_content: "ok",
      cost_total: 0.31,
      input_tokens: 10,
      cache_read_tokens: 2,
      calls: 1,
      cost_cache_read: 0.01,
      cost_basis: "billed",
      duration_ms: 6000,
      generating_ms: 900,
      generated_tokens: 50,
      error: null,
    });
    expect("status" in saved()[0]).toBe(false);
    expect(page.seen.stored).toEqual([["c1", { id: "c1", title: "Fix the tests" }]]);
    expect(bridge.callsOf("stop_harness_session")).toEqual([{ conversationId: "c1" }]);
    expect(page.seen.running).toBe(1);
  });

  it("an error event saves a failed turn without usage or cost", async () => {
    putRun(run("c1", { content: "partial" }));
    bridge.play("c1", [{ kind: "error", message: "" }]);
    await settle();
    const request = saved()[0];
    expect(request).toMatchObject({ status: "failed", error: "The agent stopped without saying why.", cost_basis: "unrecorded", input_tokens: 0, output_tokens: 0 });
    for (const key of ["cost_total", "cache_read_tokens", "cache_write_tokens", "cache_write_5m_tokens", "cache_write_1h_tokens", "calls", "reasoning_tokens", "cost_input", "cost_output", "cost_cache_read", "cost_cache_write"])
      expect(request[key]).toBeNull();
  });

  it("a done with is_error is saved as failed, as the chat page saves it", async () => {
    putRun(run("c1", { content: "partial", items: [{ kind: "text", text: "partial" }] }));
    bridge.play("c1", [{ kind: "done", result: "rate limited", is_error: true, usage: { input_tokens: 3, output_tokens: 0 }, cost: null, cost_basis: "billed" }]);
    await settle();
    expect(saved()[0]).toMatchObject({ status: "failed", error: "rate limited", assistant_content: "", items: [], input_tokens: 3, cost_basis: "billed" });
  });

  it.each([
    ["no user text and no open turn", { userText: "", openTurnId: null }, 0],
    ["only images", { userText: "", openTurnId: null, images: ["img-1"] }, 1],
    ["only an open turn", { userText: "", openTurnId: "turn-1" }, 1],
  ])("%s: saved %i times, the session stopped either way", async (_, extra, saves) => {
    putRun(run("c1", extra));
    bridge.play("c1", [{ kind: "done", result: "", is_error: false, usage: null, cost: null, cost_basis: "unrecorded" }]);
    await settle();
    expect(saved()).toHaveLength(saves);
    expect(bridge.callsOf("stop_harness_session")).toHaveLength(1);
  });

  it("a failed save tells the chat page; a session it now watches is not stopped", async () => {
    const page = registerForeground(watcher("c1"));
    bridge.answer("append_turn", { error: "db lock: busy" });
    putRun(run());
    registerForeground(watcher("c2"));
    bridge.play("c1", [{ kind: "done", result: "", is_error: false, cost_basis: "billed" }]);
    registerForeground(page);
    await settle();
    expect(page.seen.errors).toEqual([`${SAVE_FAILED}db lock: busy`]);
    expect(bridge.callsOf("stop_harness_session")).toEqual([]);
  });

  it("events after the end find no run", async () => {
    putRun(run());
    bridge.play("c1", [{ kind: "done", result: "", is_error: false }, { kind: "text", text: "late" }]);
    await settle();
    expect(backgroundRuns.byConv.size).toBe(0);
    expect(saved()).toHaveLength(1);
  });

  it("only sub-agents whose Agent call is among the saved items are saved", async () => {
    const subagents = new Map([
      ["a1", { ...newSubagent("a1", "Reviewer"), status: "done" }],
      ["a9", newSubagent("a9", "Elsewhere")],
    ]);
    putRun(run("c1", { subagents, items: [{ kind: "tool_use", id: "a1", name: "Agent", input: {} }] }));
    bridge.play("c1", [{ kind: "done", result: "", is_error: false }]);
    await settle();
    expect(saved()[0].subagents.map((s) => s.agent_tool_use_id)).toEqual(["a1"]);
  });
});

describe("waiting on the person", () => {
  const approval = (id, actions) => ({ id, tool: "Bash", detail: "rm -rf build", risk: "destructive", reason: "", ...(actions ? { actions } : {}) });
  const question = (id, n) => ({ id, questions: Array.from({ length: n }, (_, i) => ({ question: `Q${i + 1}?` })) });

  it("lists a question before an approval, and counts actions", () => {
    putRun(run("c1", { question: question("q1", 3), approval: approval("a1") }));
    putRun(run("c2", { title: "", approval: approval("a2") }));
    putRun(run("c3", { approval: approval("a3", [{ id: "t1" }, { id: "t2" }]) }));
    putRun(run("c4"));
    expect(pendingAsks()).toEqual([
      { convId: "c1", title: "Fix the tests", requestId: "q1", tool: "AskUserQuestion", detail: "Q1?", actions: 3, kind: "question" },
      { convId: "c2", title: "", requestId: "a2", tool: "Bash", detail: "rm -rf build", actions: 1, kind: "approval" },
      { convId: "c3", title: "Fix the tests", requestId: "a3", tool: "Bash", detail: "rm -rf build", actions: 2, kind: "approval" },
    ]);
    expect(waitingConversations()).toEqual(new Set(["c1", "c2", "c3"]));
  });

  it.each([
    ["the question expires", [{ kind: "question_asked", question: question("q1", 1) }, { kind: "question_expired", id: "q1" }], 0],
    ["another question expires", [{ kind: "question_asked", question: question("q1", 1) }, { kind: "question_expired", id: "q0" }], 1],
    ["a covered call gets its result", [{ kind: "approval_needed", request: approval("a1", [{ id: "t1" }]) }, { kind: "tool_result", tool_use_id: "t1", is_error: true, content: "refused" }], 0],
    ["another call gets its result", [{ kind: "approval_needed", request: approval("a1", [{ id: "t1" }]) }, { kind: "tool_result", tool_use_id: "t7", is_error: false, content: "" }], 1],
    ["an approval without a list sees a result", [{ kind: "approval_needed", request: approval("a1") }, { kind: "tool_result", tool_use_id: "t7", is_error: false, content: "" }], 0],
  ])("the notice goes when %s", (_, events, left) => {
    putRun(run());
    bridge.play("c1", events);
    expect(pendingAsks()).toHaveLength(left);
  });

  it("dropping a run removes its ask", () => {
    putRun(run("c1", { approval: approval("a1") }));
    dropRun("c1");
    dropRun("c1");
    expect(pendingAsks()).toEqual([]);
  });
});

describe("paneState", () => {
  it("one pane open at a time", () => {
    const paneState = new PaneState();
    paneState.toggle("plan");
    expect(paneState.showing("plan")).toBe(true);
    paneState.toggle("agents");
    expect(paneState.open).toBe("agents");
    paneState.close("plan");
    expect(paneState.open).toBe("agents");
    paneState.toggle("agents");
    expect(paneState.open).toBeNull();
    paneState.show("changes");
    paneState.closeAll();
    expect(paneState.open).toBeNull();
  });

  it("a count changes only its own pane", () => {
    const paneState = new PaneState();
    const before = paneState.counts;
    paneState.setCount("agents", 2);
    expect(paneState.counts).toEqual({ plan: 0, agents: 2, changes: 0 });
    expect(before).toEqual({ plan: 0, agents: 0, changes: 0 });
  });
});
