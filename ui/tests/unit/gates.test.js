// The words of approvals and questions, the double-check request and the parked question's age.
import { describe, expect, it } from "vitest";
import {
  actionPhrase, actionPreview, actionResult, actionVerb, approvalWords, callOf, reasonWords, refusedCalls, askedWhen, parkedRequest, questionRecordWords, reviewSteps, wantsReview,
} from "../../src/lib/gates.js";

const act = (tool, detail = "x", risk = "write", extra = {}) => ({ id: `${tool}-${detail}`, tool, detail, risk, reason: "because", ...extra });

describe("action words", () => {
  it.each([
    [act("Bash", "rm -rf build", "destructive"), "Deletes", "rm -rf build"],
    [act("Read", "a.txt", "read"), "Reads", "a.txt"],
    [act("Write", "b.txt"), "Creates", "b.txt"],
    [act("MultiEdit", "c.txt"), "Edits", "c.txt"],
    [act("Bash", "make", "execute"), "Runs", "make"],
    [act("Glob", "*.js", "read"), "Searches", "*.js"],
    [act("WebFetch", "https://x", "network"), "Fetches", "https://x"],
    [act("Agent", "", "execute"), "Sends", "Agent"],
    [act("ExitPlanMode", "plan", "write"), "Starts", "plan"],
    [act("mcp_lint", " src ", "execute"), "Uses", "mcp_lint  src"],
  ])("%j: %s %s", (action, verb, phrase) => {
    expect(actionVerb(action)).toBe(verb);
    expect(actionPhrase(action)).toBe(phrase);
  });

  it.each([
    [act("Write"), { state: "done", content: "Wrote 12 lines to b.txt" }, "12 lines"],
    [act("Write"), { state: "done", content: "Wrote 1 lines to b.txt" }, "1 line"],
    [act("Edit"), { state: "done", content: "Replaced 1 occurrence" }, "1 edit"],
    [act("Edit"), { state: "done", content: "Replaced 3 occurrences" }, "3 edits"],
    [act("Bash", "make", "execute"), { state: "done", content: "ok" }, "exit 0"],
    [act("Delete", "a", "destructive"), { state: "done", content: "" }, "deleted"],
    [act("Read", "a", "read"), { state: "done", content: "text" }, ""],
    [act("Bash", "make", "execute"), { state: "running" }, ""],
    [act("Bash", "make", "execute"), undefined, ""],
  ])("%j with %j reads %j", (action, progress, result) => expect(actionResult(action, progress)).toBe(result));
});

describe("refused calls", () => {
  const request = { id: "r1", tool: "Write", detail: "a", risk: "write", actions: [act("Write", "a"), act("Edit", "b")] };
  it.each([
    ["denied", ["Write-a", "Edit-b"]],
    ["waiting", []],
    ["running", []],
    ["done", []],
  ])("an approval %s refuses %j", (phase, ids) => expect([...refusedCalls({ request, phase })]).toEqual(ids));
  it("no approval refuses nothing", () => expect(refusedCalls(null).size).toBe(0));
});

describe("approval card words by phase", () => {
  const one = { id: "r1", tool: "Bash", detail: "make test", risk: "execute", reason: "Runs the tests" };
  const three = { id: "r3", tool: "Bash", detail: "", risk: "write", reason: "", actions: [act("Write", "a"), act("Edit", "b"), act("Bash", "rm x", "destructive")] };
  const plan = { id: "p", tool: "ExitPlanMode", detail: "the plan", risk: "write", reason: "" };
  const done = (...ids) => Object.fromEntries(ids.map((id) => [id, { state: "done" }]));
  it.each([
    ["waiting", one, {}, {}, ["Runs make test", "Runs the tests", "Nothing has run yet."]],
    ["waiting", three, {}, { folder: "proj" }, ["quarro needs your approval for 3 actions in proj", "One answer covers all 3. They run in this order.", "Nothing has run yet."]],
    ["waiting", plan, {}, {}, ["Starts the plan", "", "Allowing this ends plan mode and starts the work."]],
    ["running", three, {}, {}, ["Running 3 actions.", "", "Stopping keeps whatever has already finished."]],
    ["running", one, {}, {}, ["Running.", "", "Stopping keeps whatever has already finished."]],
    ["done", one, {}, { changedFiles: 0 }, ["Finished", "", ""]],
    ["done", one, {}, { changedFiles: 1 }, ["Finished · 1 file changed", "", "What changed is in Changes."]],
    ["done", three, {}, { changedFiles: 2 }, ["All 3 finished · 2 files changed", "", "The writes are in Changes. The delete is not."]],
    ["denied", one, {}, {}, ["Denied. Nothing ran.", "", "quarro is carrying on without it."]],
    ["denied", plan, {}, {}, ["Denied. Nothing ran.", "", "Still in plan mode. Tell it what to change."]],
    ["stopped", three, done("Write-a"), { stopCause: "you" }, ["Stopped. 1 of 3 finished.", "The turn ended without saying why.", "Undo the writes in Changes."]],
    ["stopped", one, {}, { stopCause: "error", errorMessage: "The provider failed." }, ["Error before anything ran.", "The provider failed.", ""]],
  ])("%s %j", (phase, request, progress, extra, [headline, line, foot]) =>
    expect(approvalWords({ phase, request, progress, ...extra })).toEqual({ headline, line, foot }));
});

describe("what an approval will do", () => {
  const act = (tool) => ({ id: "t1", tool, detail: "", risk: "write" });
  const long = Array.from({ length: 12 }, (_, i) => `line ${i + 1}`).join("\n");
  it.each([
    ["Write", { content: "# Notes\n\nfirst\n" }, { kind: "content", lines: [{ text: "# Notes" }, { text: "" }, { text: "first" }], more: 0 }],
    ["Write", { content: long }, { kind: "content", lines: long.split("\n").slice(0, 8).map((text) => ({ text })), more: 4 }],
    ["Write", { content: "x".repeat(300) }, { kind: "content", lines: [{ text: `${"x".repeat(200)}…` }], more: 0 }],
    ["Edit", { old_string: "return 1;", new_string: "return 0;" }, { kind: "diff", lines: [{ text: "return 1;", mark: "−" }, { text: "return 0;", mark: "+" }], more: 0 }],
    ["MultiEdit", { edits: [{ old_string: "a", new_string: "b" }, { old_string: "", new_string: "c" }, null] },
      { kind: "diff", lines: [{ text: "a", mark: "−" }, { text: "b", mark: "+" }, { text: "c", mark: "+" }], more: 0 }],
    ["Bash", { command: "  make test\n" }, { kind: "command", lines: [{ text: "make test" }], more: 0 }],
    ["WebFetch", { url: "https://example.test/a" }, { kind: "address", lines: [{ text: "https://example.test/a" }], more: 0 }],
    // Nothing to show beyond the one-line description, or an input of the wrong shape.
    ["Write", { file_path: "a.md" }, null],
    ["Edit", { old_string: "", new_string: "" }, null],
    ["Bash", { command: "   " }, null],
    ["Read", { file_path: "a.md" }, null],
    ["Write", "not an object", null],
    ["Write", null, null],
  ])("%s %j", (tool, input, expected) => expect(actionPreview(act(tool), input)).toEqual(expected));

  it("finds a call's input among the turn's items by its id", () => {
    const items = [{ kind: "text", text: "hi" }, { kind: "tool_use", id: "t1", name: "Write", input: { content: "x" } }];
    expect(callOf(items, "t1")?.input).toEqual({ content: "x" });
    expect(callOf(items, "t2")).toBeUndefined();
  });

  // An agent program's permission request is for its own call, named in lower case with camelCase
  // inputs; the kind it asks about ("edit") may differ from the call's tool ("write").
  it.each([
    ["write", { filePath: "a.md", content: "one\ntwo" }, { kind: "content", lines: [{ text: "one" }, { text: "two" }], more: 0 }],
    ["edit", { filePath: "a.c", oldString: "x = 1;", newString: "x = 2;" }, { kind: "diff", lines: [{ text: "x = 1;", mark: "−" }, { text: "x = 2;", mark: "+" }], more: 0 }],
    ["multiedit", { edits: [{ oldString: "a", newString: "b" }] }, { kind: "diff", lines: [{ text: "a", mark: "−" }, { text: "b", mark: "+" }], more: 0 }],
    ["bash", { command: "ls -la", description: "List" }, { kind: "command", lines: [{ text: "ls -la" }], more: 0 }],
    ["webfetch", { url: "https://example.test/", format: "markdown" }, { kind: "address", lines: [{ text: "https://example.test/" }], more: 0 }],
    ["read", { filePath: "a.c" }, null],
  ])("a lower-case %s call %j", (name, input, expected) =>
    expect(actionPreview({ id: "c1", tool: "edit", detail: "", risk: "write" }, input, name)).toEqual(expected));

  it.each([
    ["Write risk exceeds this session's Guarded setting", "It changes files, and this folder is set to “asks first”, which only reads files without asking."],
    ["Execute risk exceeds this session's Guarded setting", "It runs a program, and this folder is set to “asks first”, which only reads files without asking."],
    ["Destructive risk exceeds this session's Trusted setting", "It deletes something, and this folder is set to “runs freely”, which still asks before deleting anything."],
    ["Odd risk exceeds this session's Guarded setting", "Odd risk exceeds this session's Guarded setting"],
    ["Runs the test suite", "Runs the test suite"],
    [null, ""],
  ])("reason %j", (reason, words) => expect(reasonWords(reason)).toBe(words));
});

describe("double-check", () => {
  it.each([
    [{ id: "a", tool: "Bash", detail: "make", risk: "execute" }, false],
    [{ id: "a", tool: "ExitPlanMode", detail: "", risk: "write" }, true],
    [{ id: "a", tool: "Bash", detail: "", risk: "write", actions: [act("Write", "doc", "write", { document: "# spec" })] }, true],
    [{ id: "a", tool: "Bash", detail: "", risk: "write", actions: [act("Write"), act("Edit")] }, true],
  ])("%j wants a review: %s", (request, wanted) => expect(wantsReview(request)).toBe(wanted));

  it("passes each lower-case risk under its Risk name", () => {
    const risks = ["read", "write", "network", "execute", "destructive"];
    const steps = reviewSteps({ id: "a", tool: "", detail: "", risk: "", actions: risks.map((r) => act("Bash", r, r)) });
    expect(steps.map((s) => s.risk)).toEqual(["Read", "Write", "Network", "Execute", "Destructive"]);
    expect(steps[0]).toEqual({ tool: "Bash", detail: "read", risk: "Read", reason: "because", document: null });
  });
});

describe("questions", () => {
  const now = Date.parse("2026-12-14T12:00:00Z");
  const ago = (minutes) => new Date(now - minutes * 60_000).toISOString();
  it.each([
    [ago(0.4), "a moment ago"],
    [ago(-3), "a moment ago"],
    [ago(1), "1 minute ago"],
    [ago(59), "59 minutes ago"],
    [ago(60), "1 hour ago"],
    [ago(90), "2 hours ago"],
    ["later", "earlier"],
  ])("asked at %j reads %j", (askedAt, when) => expect(askedWhen(askedAt, now)).toBe(when));

  it.each([
    [{ request_id: "q", questions: '{"questions":[{"question":"A?"}]}' }, { id: "q", questions: [{ question: "A?" }] }],
    [{ request_id: "q", questions: '[{"question":"A?"}]' }, { id: "q", questions: [{ question: "A?" }] }],
    [{ request_id: "q", questions: '{"questions":[]}' }, null],
    [{ request_id: "q", questions: "not json" }, null],
    [null, null],
  ])("stored %j becomes %j", (pending, request) => expect(parkedRequest(pending)).toEqual(request));

  const two = { id: "q", questions: [{ question: "A?" }, { question: "B?" }] };
  it.each([
    [two, "answered", null, ["answered", "You answered all 2.", "Your answer went back to the model."]],
    [two, "declined", null, ["not answered", "You asked to talk it through instead.", "quarro told the model you would rather talk it through."]],
    [two, "unanswered", null, ["no answer", "The turn ended before these 2 were answered.", "The turn ended first, so nothing here was decided for you."]],
    [{ id: "q", questions: [{ question: "A?" }] }, "unanswered", "A note.", ["no answer", "A?", "A note."]],
  ])("a record of %j %s", (request, phase, note, [word, headline, foot]) =>
    expect(questionRecordWords(request, phase, note)).toEqual({ word, headline, foot }));
});
