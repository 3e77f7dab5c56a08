import { describe, expect, it } from "vitest";
import { allAnswered, answerSummary, blankAnswer, buildReplies, isAnswered } from "../../src/lib/answers.js";
import { finishSubagent, newSubagent, rebuildSubagents, subagentsForSave, updateSubagent } from "../../src/lib/subagents.js";
import { buildAppendTurnRequest } from "../../src/lib/turn_request.js";
import { coreReply, storeInCore } from "./core_fixtures.js";

const MEMBERS = [
  "conversation_id", "turn_id", "cli_session_id", "user_content", "assistant_content", "model", "runner",
  "cost_total", "input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens", "cache_write_5m_tokens",
  "cache_write_1h_tokens", "calls", "reasoning_tokens", "generating_ms", "generated_tokens", "cost_basis", "cost_input",
  "cost_output", "cost_cache_read", "cost_cache_write", "duration_ms", "items", "subagents", "status", "error",
];

const turn = (extra = {}) => ({
  conversationId: "c1",
  turnId: "t1",
  userText: "please",
  assistantContent: "done",
  model: "m1",
  runner: "native",
  items: [{ kind: "text", text: "done" }],
  subagents: [],
  durationMs: 1200,
  costBasis: "unrecorded",
  ...extra,
});

describe("buildAppendTurnRequest", () => {
  it("writes the 28 members in order, and leaves status out when there is none", () => {
    expect(Object.keys(buildAppendTurnRequest(turn({ status: "failed", error: "x" })))).toEqual(MEMBERS);
    const plain = buildAppendTurnRequest(turn());
    expect(Object.keys(plain)).toEqual(MEMBERS.filter((m) => m !== "status"));
    expect(plain).toMatchObject({ input_tokens: 0, output_tokens: 0, cost_total: null, turn_id: "t1", cli_session_id: null, error: null });
  });

  it.each([
    ["a finished turn with usage, cost and sub-agents", turn({
      usage: { input_tokens: 10, output_tokens: 5, cache_read_tokens: 1, cache_write_5m_tokens: 2, calls: 1, reasoning_tokens: 3 },
      cost: { input_cost: 0.1, output_cost: 0.2, cache_read_cost: 0.01, cache_write_cost: 0.02, total: 0.33 },
      costBasis: "billed", generatingMs: 700, generatedTokens: 5, cliSessionId: "cli",
      items: [{ kind: "tool_use", id: "a1", name: "Agent", input: {} }, { kind: "tool_result", tool_use_id: "a1", is_error: false, content: "ok" }],
      subagents: subagentsForSave(new Map([["a1", { ...newSubagent("a1", "Reviewer"), content: "ok", status: "done" }]]), [{ kind: "tool_use", id: "a1" }]),
    }), { status: null, cost_basis: "billed", cost_total: 0.33, output_tokens: 5 }],
    ["a failed turn", turn({ status: "failed", error: "The agent stopped without saying why.", assistantContent: "" }), { status: "failed", error: "The agent stopped without saying why." }],
    ["a turn without an open turn id", turn({ turnId: null }), { status: null }],
    // a background run saved for its open turn alone may carry no user text at all
    ["a turn without user text", turn({ userText: null }), { status: null }],
    ["a turn whose user text was never set", turn({ userText: undefined }), { status: null }],
  ])("the core stores %s", (_, input, expected) => {
    const answer = storeInCore(buildAppendTurnRequest(input));
    expect(answer.error).toBeUndefined();
    const reply = answer.ok.messages.at(-1);
    expect(reply).toMatchObject(expected);
  });
});

describe("sub-agents", () => {
  const e = (kind, extra = {}) => ({ kind, ...extra });

  it("a session grows by its events and ends with its done", () => {
    let map = new Map();
    map = updateSubagent(map, "a1", "Reviewer", e("init", { model: "small" }));
    map = updateSubagent(map, "a1", "Reviewer", e("delta", { text: "Loo" }));
    map = updateSubagent(map, "a1", "Reviewer", e("text", { text: "Looking." }));
    map = updateSubagent(map, "a1", "Reviewer", e("tool_use", { id: "t1", name: "Read", input: {} }));
    map = updateSubagent(map, "a1", "Reviewer", e("tool_result", { tool_use_id: "t1", is_error: false, content: "x" }));
    map = updateSubagent(map, "a1", "Reviewer", e("done", { result: "Looking.", cost_basis: "billed", cost: { total: 1 } }));
    expect(map.get("a1")).toMatchObject({ model: "small", content: "Looking.", streamBuffer: "", streaming: false, status: "running", toolUseIds: ["t1"], cost_basis: "billed", cost: { total: 1 } });
    expect(map.get("a1").items).toHaveLength(2);
    map = updateSubagent(map, "a1", "Reviewer", e("done", { result: "Verdict: fine." }));
    expect(map.get("a1").content).toBe("Looking.\n\nVerdict: fine.");
  });

  it("kinds that say nothing create no session", () => {
    const map = new Map();
    expect(updateSubagent(map, "a1", "x", e("changed", { files: 2 }))).toBe(map);
  });

  it.each([
    ["an unknown tool call", "t9", false, "x", null],
    ["a clean result", "a1", false, "fine", { status: "done", error: null }],
    ["an error result", "a1", true, "boom", { status: "failed", error: "boom" }],
    ["an error result without text", "a1", true, "", { status: "failed", error: "The agent stopped without saying why." }],
  ])("finishSubagent for %s", (_, id, isError, content, expected) => {
    const map = new Map([["a1", newSubagent("a1", "Reviewer")]]);
    const next = finishSubagent(map, id, isError, content);
    if (expected == null) return expect(next).toBe(map);
    expect(next.get("a1")).toMatchObject({ ...expected, streaming: false });
  });

  it("a session that failed on its own keeps its error when its call ends", () => {
    let map = updateSubagent(new Map(), "a1", "R", { kind: "error", message: "quota" });
    map = finishSubagent(map, "a1", false, "fine");
    expect(map.get("a1")).toMatchObject({ status: "failed", error: "quota" });
  });

  it("rebuilds sessions and names from stored messages, the core's own included", () => {
    const detail = coreReply("conversation_detail");
    expect(rebuildSubagents(detail.messages)).toEqual({ sessions: new Map(), names: {} });
    const stored = [
      { subagents: [{ agent_tool_use_id: "a1", name: "Old", content: "x", status: "failed", error: "e" }] },
      { subagents: null },
      { subagents: [{ agent_tool_use_id: "a1", name: "New", content: "y", items: [{ kind: "tool_use", id: "t1" }], status: null, error: null, cost_basis: "billed" }] },
    ];
    const { sessions, names } = rebuildSubagents(stored);
    expect(names).toEqual({ a1: "New" });
    expect(sessions.get("a1")).toMatchObject({ status: "done", error: null, toolUseIds: ["t1"], streaming: false, cost_basis: "billed", fold: null });
  });
});

describe("answers to questions", () => {
  const questions = [{ question: "Which?" }, { question: "Why?" }];
  it.each([
    [blankAnswer(), false],
    [{ chosen: ["A"], other: "", otherChosen: false }, true],
    [{ chosen: ["A"], other: "  ", otherChosen: true }, false],
    [{ chosen: [], other: "mine", otherChosen: true }, true],
  ])("isAnswered(%j) is %s", (answer, expected) => expect(isAnswered(answer)).toBe(expected));

  it("all answered needs a question and an answer for each", () => {
    expect(allAnswered([], [])).toBe(false);
    expect(allAnswered(questions, [{ chosen: ["A"], other: "", otherChosen: false }])).toBe(false);
  });

  it("replies prefer the person's own text and the summary skips empty answers", () => {
    const replies = buildReplies(questions, [{ chosen: ["A"], other: "  my own  ", otherChosen: true }]);
    expect(replies).toEqual([
      { question: "Which?", chosen: [], other: "my own", notes: null },
      { question: "Why?", chosen: [], other: null, notes: null },
    ]);
    expect(answerSummary([...replies, { question: "How?", chosen: ["x", "y"], other: null, notes: " quick " }])).toBe(
      "Which? — my own\nHow? — x, y (quick)",
    );
  });
});
