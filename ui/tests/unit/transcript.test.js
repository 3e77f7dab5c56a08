import { describe, expect, it } from "vitest";
import { WINDOW_MAX_ROWS, costBreakdown, hasCostBreakdown, headerTotals, needsClaudeSignIn, resultSummary, rowAt, rowSpeed, toolBlocks, toolParts, topOf, windowAtEnd, windowOf } from "../../src/lib/transcript.js";
import {
  CLAUDE_CODE_COMMANDS, bytesToBase64, generatingTime, modelNote, revealStep, runnerNote, slashCommandsFor, slashMatches,
  slashToken, spliceCommand,
} from "../../src/lib/turn_flow.js";
import { LONG_TEXT, longTextHead, longTextParts } from "../../src/lib/long_text.js";
import { coreReply } from "./core_fixtures.js";

describe("toolParts", () => {
  it.each([
    ["Bash", { command: "  npm   test\n --watch " }, true, "Ran", "npm test --watch"],
    ["Bash", { command: "ls" }, false, "Running", "ls"],
    ["Read", { file_path: "src/a.rs" }, true, "Read", "src/a.rs"],
    ["Write", { file_path: "/home/me/proj/src/a.rs" }, true, "Created", "…/src/a.rs"],
    ["NotebookEdit", { notebook_path: "a/b/c.ipynb" }, true, "Edited", "…/b/c.ipynb"],
    ["Delete", { path: "old.txt" }, true, "Removed", "old.txt"],
    ["Grep", { pattern: "TODO" }, true, "Searched", "TODO"],
    ["Glob", { pattern: "**/*.js" }, true, "Looked for", "**/*.js"],
    ["Agent", { description: "Reviewer — look it over" }, true, "Sent out", "Reviewer — look it over"],
    ["WebFetch", { url: "https://x.test" }, true, "Fetched", "https://x.test"],
    ["WebSearch", { query: "svelte runes" }, true, "Searched", "svelte runes"],
    ["AskUserQuestion", { questions: [{ question: "Which?" }] }, false, "Asking you", "Which?"],
    ["ExitPlanMode", { plan: "# Ship it\nthen" }, true, "Proposed", "Ship it"],
    ["ExitPlanMode", {}, false, "Proposing", "the plan"],
    ["mcp_lookup", { path: "x", command: "y" }, true, "mcp_lookup", "x"],
    ["mcp_lookup", { command: "y" }, true, "mcp_lookup", "y"],
    [null, "not an object", true, "tool", ""],
    ["Read", { file_path: 42 }, true, "Read", ""],
    // Before its result (an approval may still be waiting) a call is told in the present.
    ["Write", { file_path: "notes.md" }, false, "Creating", "notes.md"],
    ["Edit", { file_path: "a.c" }, false, "Editing", "a.c"],
    ["Read", { file_path: "a.c" }, false, "Reading", "a.c"],
    ["Delete", { path: "old.txt" }, false, "Removing", "old.txt"],
    ["WebFetch", { url: "https://x.test" }, false, "Fetching", "https://x.test"],
  ])("%s %j (finished %s)", (name, input, finished, verb, target) =>
    expect(toolParts(name, input, finished)).toEqual({ verb, target }));
});

describe("result lines", () => {
  it.each([
    [{ content: "ok" }, "1 line", false],
    [{ content: "a\nb" }, "2 lines", false],
    [{ content: "a\nb\n" }, "2 lines", false],
    // Lines are counted as the file tools count them: a blank last line is a line.
    [{ content: "a\n\n" }, "2 lines", false],
    [{ content: "x\n".repeat(1200) }, "1,200 lines", false],
    [{ content: "  \n " }, "no output", false],
    [{ content: null }, "no output", false],
    [{ content: "boom", is_error: true }, "failed", true],
  ])("%j", (result, text, error) => expect(resultSummary(result)).toEqual({ text, error, ran: true }));

  // A Write's row counts the lines it wrote, as the tool and the approval card do, not its one-line answer.
  const write = (content, name = "Write") => ({ kind: "tool_use", id: "w", name, input: { file_path: "n.md", content } });
  it.each([
    [write("# Notes\n- first"), "2 lines"],
    [write("# Notes\n- first\n"), "2 lines"],
    [write("one"), "1 line"],
    [write(""), "0 lines"],
    [write("a\nb\nc", "write"), "3 lines"],
    [{ kind: "tool_use", id: "w", name: "Write", input: { file_path: "n.md" } }, "1 line"],
    [{ kind: "tool_use", id: "b", name: "Bash", input: { content: "a\nb\nc" } }, "1 line"],
  ])("written %j", (call, text) => expect(resultSummary({ content: "Wrote 2 lines to n.md" }, call).text).toBe(text));

  // A refused call did not run, whoever refused it; any other error is a failure.
  it.each([
    [{ is_error: true, content: "You declined this: Write risk exceeds this session's Guarded setting. Try something else." }, false, "not run"],
    [{ is_error: true, content: "Blocked by Quarro's safety rules: a fork bomb" }, false, "not run"],
    [{ is_error: true, content: "you declined this" }, false, "not run"],
    [{ is_error: true, content: "Stopped." }, false, "failed"],
    [{ is_error: false, content: "You declined this: quoted in a file" }, false, "1 line"],
    [{ is_error: true, content: "exit 1" }, true, "not run"],
    [{ is_error: true, content: "you declined this one, then more" }, false, "failed"],
  ])("%j (the page saw a refusal: %s)", (result, seen, text) => {
    const summary = resultSummary(result, null, seen);
    expect(summary.text).toBe(text);
    expect(summary.ran).toBe(text !== "not run");
  });
});

describe("toolBlocks", () => {
  it("groups calls, pairs results, keys by id or index under the scope", () => {
    const blocks = toolBlocks(
      [
        { kind: "text", text: "first" },
        { kind: "tool_use", id: "a", name: "Bash", input: {} },
        { kind: "tool_use", name: "Read", input: {} },
        { kind: "tool_result", tool_use_id: "a", content: "ok" },
        { kind: "thinking" },
        { kind: "text", text: "after" },
        { kind: "tool_use", id: "b", name: "Bash", input: {} },
      ],
      "row1",
    );
    expect(blocks.map((b) => b.kind)).toEqual(["text", "tools", "text", "tools"]);
    expect(blocks[1].rows.map((r) => [r.key, r.result?.content ?? null])).toEqual([["row1:tool_use:a", "ok"], ["row1:tool_use:#2", null]]);
    expect(toolBlocks([{ kind: "tool_use", name: "X" }])[0].rows[0].key).toBe("tool_use:#0");
  });
});

describe("turn figures", () => {
  it("speed needs both parts; a breakdown needs cache or several calls", () => {
    expect(rowSpeed({ generated_tokens: 100, generating_ms: 2000 })).toBe(50);
    expect(rowSpeed({ generated_tokens: 100, generating_ms: 0 })).toBe(null);
    expect(hasCostBreakdown({ input_tokens: 5 })).toBe(false);
    expect(hasCostBreakdown({ calls: 2 })).toBe(true);
    expect(hasCostBreakdown({ cost_cache_read: 0 })).toBe(true);
    const lines = costBreakdown({ input_tokens: 10, output_tokens: 2, cache_read_tokens: 50, cost_input: 0.1 });
    expect(lines.map((l) => l.label)).toEqual(["new input", "output", "cache read"]);
    expect(lines[0].note).toBe("sent to the model and not already cached — your prompt, mostly");
  });

  it.each([
    ["no tools", { durationMs: 1000.4, toolBusyMs: 0 }, 1000],
    ["tools took part", { durationMs: 1000, toolBusyMs: 400 }, 600],
    ["an open span counts to now", { durationMs: 1000, toolBusyMs: 100, toolsInFlight: 1, toolSpanStart: 500, now: 900 }, 500],
    ["tools took it all", { durationMs: 1000, toolBusyMs: 1000 }, null],
  ])("generating time: %s", (_, timing, expected) => expect(generatingTime(timing)).toBe(expected));

  it.each([[1, 1], [12, 12], [20, 12], [99, 55], [1000, 550], [20000, 11000], [5, 5]])("reveal step for %i pending is %i", (pending, step) =>
    expect(revealStep(pending)).toBe(step));
});

describe("header totals", () => {
  const a = (extra) => ({ id: "x", role: "assistant", content: "", input_tokens: 10, output_tokens: 5, ...extra });
  it.each([
    ["charged and on plan, with an unpriced sub-agent", [a({ cache_read_tokens: 100, subagents: [{ cost: null, cost_basis: "billed" }] })],
      { billed_cost: 1.5, plan_cost: 0.25 }, ["≥ $1.50 charged", "≥ $0.2500 on subscription"], 115, "15 sent new, 100 re-read from cache."],
    ["own hardware", [a({ cost_basis: "own_hardware" })], {}, ["free"], 15, "15 sent new, 0 re-read"],
    ["unknown", [a({ cost_basis: "unrecorded" })], {}, ["—"], 15, "15 sent new"],
    ["a sub-agent billed", [a({ cost_basis: "own_hardware", subagents: [{ cost: { total: 0.5 }, cost_basis: "billed" }] })], { unpriced_messages: 1 }, ["≥ $0.5000 charged"], 15, "15"],
  ])("%s", (_, rows, conversation, money, tokens, note) => {
    const totals = headerTotals(rows, conversation);
    expect(totals.money.map((m) => m.text)).toEqual(money);
    expect(totals.tokens).toBe(tokens);
    expect(totals.tokensNote.startsWith(note)).toBe(true);
    expect(totals.turns).toBe(1);
  });

  // The messages not read yet count as if they were rows.
  const none = { messages: 0, assistant_turns: 0, tokens: 0, cache_read_tokens: 0, own_hardware_only: true, subagent_billed: 0, subagent_plan: 0, subagent_unpriced: 0 };
  it.each([
    ["counts and tokens", { ...none, messages: 4, assistant_turns: 2, tokens: 300, cache_read_tokens: 200, own_hardware_only: false }, [a({ cost_basis: "unrecorded" })], ["—"], 3, 315, "115 sent new, 200 re-read from cache."],
    ["a billed earlier sub-agent", { ...none, messages: 2, assistant_turns: 1, subagent_billed: 0.5, own_hardware_only: false }, [a({ cost_basis: "own_hardware" })], ["$0.5000 charged"], 2, 15, "15 sent new"],
    ["an unpriced earlier sub-agent", { ...none, messages: 2, assistant_turns: 1, subagent_unpriced: 1 }, [a({ cost_basis: "own_hardware" })], ["—"], 2, 15, "15 sent new"],
    ["an earlier turn not on own hardware", { ...none, messages: 2, assistant_turns: 1, own_hardware_only: false }, [a({ cost_basis: "own_hardware" })], ["—"], 2, 15, "15"],
    ["all on own hardware", { ...none, messages: 2, assistant_turns: 1 }, [a({ cost_basis: "own_hardware" })], ["free"], 2, 15, "15"],
  ])("with earlier messages: %s", (_, earlier, rows, money, turns, tokens, note) => {
    const totals = headerTotals(rows, {}, earlier);
    expect(totals.money.map((m) => m.text)).toEqual(money);
    expect(totals.turns).toBe(turns);
    expect(totals.tokens).toBe(tokens);
    expect(totals.tokensNote.startsWith(note)).toBe(true);
  });

  it("reads the earlier totals the core sends with a page", () => {
    // The fixture's conversation holds one turn; its page of one message leaves the question before it.
    const page = coreReply("conversation_page");
    expect(page.messages.map((m) => m.role)).toEqual(["assistant"]);
    expect(Object.keys(page.earlier).sort()).toEqual(Object.keys(none).sort());
    const totals = headerTotals(page.messages, page.conversation, page.earlier);
    expect(totals.turns).toBe(1);
    expect(totals.tokens).toBe(page.conversation.total_tokens);
  });

  it("names a Claude Code sign-in failure", () => {
    expect(needsClaudeSignIn("Error: Not logged in · Please run /login")).toBe(true);
    expect(needsClaudeSignIn("Login isn't available here")).toBe(true);
    expect(needsClaudeSignIn("login failed")).toBe(false);
  });
});

describe("runner notes", () => {
  const model = (id, provider = "anthropic", name = id) => ({ id, name, provider, protocol: "anthropic", context_window: 1, supports_streaming: true });
  it.each([
    ["native", { model: model("m"), moved: false, stuck: false }, "Now on quarro’s own runner — every model can use tools, under quarro’s guard."],
    ["codex", { model: model("codex-default", "codex", "let Codex choose"), moved: true, stuck: false },
      "Now on Codex, with the conversation so far, on your ChatGPT plan. Its own sandbox is the only limit — quarro’s guard does not apply. Moved you to let Codex choose, because it cannot run the one you had."],
    ["claude-code", { model: model("sonnet", "anthropic", "Sonnet 5"), moved: false, stuck: false },
      "Now on Claude Code, with the conversation so far, on your subscription. It decides what to ask you about — quarro’s guard does not apply."],
    ["claude-code", { model: model("glm", "zai"), moved: false, stuck: false, endpoints: [{ id: "zai", label: "Z.ai" }] },
      "Now on Claude Code, with the conversation so far, billed to your Z.ai key. It decides what to ask you about — quarro’s guard does not apply."],
    ["claude-code", { model: null, moved: false, stuck: true },
      "Now on Claude Code, with the conversation so far, billed to your provider key. It decides what to ask you about — quarro’s guard does not apply. It cannot run none — pick another model before sending."],
    ["open-code", { model: null, moved: false, stuck: false },
      "Now on OpenCode, with the conversation so far. It runs its own tools, and quarro answers their prompts from this folder’s trust setting."],
  ])("%s", (runner, change, note) => expect(runnerNote(runner, change)).toBe(note));

  it("the model note counts dropped messages", () => {
    expect(modelNote(model("m", "p", "Big"), 0)).toBe("Now on Big — it has the conversation so far.");
    expect(modelNote(model("m", "p", "Big"), 1)).toBe("Now on Big — it has the conversation so far, except the earliest 1 message, which did not fit its context window.");
    expect(modelNote(model("m", "p", "Big"), 3)).toMatch(/earliest 3 messages,/);
  });
});

describe("slash commands", () => {
  it.each([
    ["/", 1, { start: 0, query: "" }],
    ["fix this /comp", 14, { start: 9, query: "comp" }],
    ["line\n/mem", 9, { start: 5, query: "mem" }],
    ["see /usr/bin", 12, null],
    ["plain", 5, null],
    ["/compact now", 3, { start: 0, query: "co" }],
  ])("token of %j at %i", (text, caret, expected) => expect(slashToken(text, caret)).toEqual(expected));

  it("splices a command keeping what was before and after", () => {
    expect(spliceCommand("tidy /comp   the rest", 5, 10, "compact")).toEqual({ text: "tidy /compact the rest", caret: 14 });
    expect(spliceCommand("/co", 0, 3, "compact")).toEqual({ text: "/compact ", caret: 9 });
  });

  it("lists by runner", () => {
    const skills = [{ name: "deploy", description: "Ship", source: "workspace" }, { name: "init", description: "Mine", source: "shared" }, { name: "x", source: "bundled" }];
    expect(slashCommandsFor("native", { skills, announced: null, codexCommands: [] })).toBe(skills);
    expect(slashCommandsFor("open-code", { skills, announced: null, codexCommands: ["a"] })).toEqual([]);
    expect(slashCommandsFor("codex", { skills, announced: null, codexCommands: ["review"] })).toEqual([{ name: "review" }]);
    const before = slashCommandsFor("claude-code", { skills, announced: null, codexCommands: [] });
    expect(before.length).toBe(2 + CLAUDE_CODE_COMMANDS.length - 1);
    expect(before.slice(0, 3).map((c) => c.name)).toEqual(["deploy", "init", "memory"]);
    expect(slashCommandsFor("claude-code", { skills, announced: ["deploy", "compact"], codexCommands: [] })).toEqual([
      { name: "deploy", description: "Ship" }, { name: "compact", description: null },
    ]);
    expect(CLAUDE_CODE_COMMANDS).toHaveLength(41);
    expect(slashMatches(before, "C").map((c) => c.name)).toEqual(["config", "clear", "compact", "context", "code-review", "cost", "copy", "cd"]);
  });

  it("Base64 in slices matches the whole", () => {
    const bytes = new Uint8Array(70000).map((_, i) => (i * 7) % 256);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });
});

describe("the transcript's window", () => {
  const sizes = [100, 50, 200, 100, 100];
  it.each([
    ["the top band", 0, 120, { start: 0, end: 2, before: 0, after: 400 }],
    ["a band inside one row", 160, 170, { start: 2, end: 3, before: 150, after: 200 }],
    ["a band on a boundary", 150, 350, { start: 2, end: 3, before: 150, after: 200 }],
    ["past the end: the last row", 900, 1000, { start: 4, end: 5, before: 450, after: 0 }],
    ["above the start", -500, -10, { start: 0, end: 1, before: 0, after: 450 }],
  ])("%s", (_, from, to, expected) => expect(windowOf(sizes, from, to)).toEqual(expected));

  it.each([
    ["the last rows that fill the span", 250, { start: 2, end: 5, before: 150, after: 0 }],
    ["a span inside the last row", 10, { start: 4, end: 5, before: 450, after: 0 }],
    ["a span taller than the list", 5000, { start: 0, end: 5, before: 0, after: 0 }],
    ["at most two rows", 5000, { start: 3, end: 5, before: 350, after: 0 }, 2],
    ["no rows yet: all the space above", 5000, { start: 5, end: 5, before: 550, after: 0 }, 0],
  ])("from the end: %s", (_, span, expected, most = undefined) => expect(windowAtEnd(sizes, span, most)).toEqual(expected));

  it("from the end, no rows is an empty window", () => expect(windowAtEnd([], 100)).toEqual({ start: 0, end: 0, before: 0, after: 0 }));

  it.each([
    ["from a band", () => windowOf(new Array(1000).fill(0.1), 0, 100)],
    ["from the end", () => windowAtEnd(new Array(1000).fill(0.1), 100)],
  ])("draws at most WINDOW_MAX_ROWS however small the rows, %s", (_, shown) => {
    const { start, end } = shown();
    expect(end - start).toBe(WINDOW_MAX_ROWS);
  });

  it.each([
    ["inside a row", 170, { index: 2, offset: 20 }],
    ["on a row's top", 150, { index: 2, offset: 0 }],
    ["past the end", 900, { index: 4, offset: 450 }],
    ["above the list: the first row", -16, { index: 0, offset: -16 }],
    ["in the gap after a row: the row below", 140, { index: 2, offset: -10 }, 18],
    ["on the gap's first point: the row below", 132, { index: 2, offset: -18 }, 18],
    ["just above the gap: the row itself", 131, { index: 1, offset: 31 }, 18],
    ["in the last row's gap: the last row", 540, { index: 4, offset: 90 }, 18],
  ])("rowAt %s", (_, y, expected, gap = undefined) => expect(rowAt(sizes, y, gap)).toEqual(expected));

  it("rowAt of no rows is null; topOf sums the rows above", () => {
    expect(rowAt([], 10)).toBeNull();
    expect(topOf(sizes, 3)).toBe(350);
  });
});

describe("long texts", () => {
  it.each([
    ["short", "abc", 10, "abc", ["abc"]],
    ["cut at the last line break past half", "aaaa\nbbbb\ncc", 8, "aaaa\n", ["aaaa\n", "bbbb\ncc"]],
    ["no line break near: cut at the limit", "abcdefghij", 4, "abcd", ["abcd", "efgh", "ij"]],
    ["a line break too early is left", "a\nbcdefghij", 6, "a\nbcde", ["a\nbcde", "fghij"]],
    ["never between the halves of a pair", "abc😀def", 4, "abc", ["abc", "😀de", "f"]],
    ["a pair at the start of a tiny part", "😀😀", 1, "\ud83d", ["\ud83d", "\ude00", "\ud83d", "\ude00"]],
  ])("%s", (_, text, limit, head, parts) => {
    expect(longTextHead(text, limit)).toBe(head);
    expect(longTextParts(text, limit)).toEqual(parts);
  });

  it("parts of a huge text put together give it back, none past the bound", () => {
    const text = Array.from({ length: 60000 }, (_, i) => `- line ${i} of the log\n`).join("");
    const parts = longTextParts(text);
    expect(parts.join("")).toBe(text);
    expect(Math.max(...parts.map((p) => p.length))).toBeLessThanOrEqual(LONG_TEXT);
    expect(parts.every((p) => p.endsWith("\n"))).toBe(true);
  });
});
