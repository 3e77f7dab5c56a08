// The chip row's picker groups, the agents pane's seats and spend, and the file viewer's paths.
import { describe, expect, it } from "vitest";
import { folderChipText, modeGroups, modelGroups, runnerGroups } from "../../src/lib/chip_row.js";
import { isMarkdownPath, peekFolder, peekLinkPath, shortFolder } from "../../src/lib/file_peek.js";
import { newSubagent, seatSent, seatSpend, seatsFrom } from "../../src/lib/subagents.js";

const GB = 1024 ** 3;
const model = (id, extra = {}) => ({ id, name: id.toUpperCase(), protocol: "openai", provider: "openai", context_window: 1, supports_streaming: true, ...extra });
const options = (groups) => groups.flatMap((g) => g.options).map((o) => [o.value, o.note ?? null, Boolean(o.disabled)]);

describe("runner picker", () => {
  it.each([
    ["unknown installs offer every runner", null, [["native", "default", false], ["claude-code", null, false], ["codex", null, false]]],
    ["only Codex installed", new Set(["native", "codex"]), [["native", "default", false], ["claude-code", "not installed", true], ["codex", null, false]]],
  ])("%s", (_, installed, expected) => expect(options(runnerGroups(installed, "native"))).toEqual(expected));
  it("names this computer in the not-installed tooltip", () =>
    expect(runnerGroups(new Set(["native"]), "native")[0].options[1].title).toBe(
      "Claude Code CLI is not on this computer. Install its command-line tool and sign in, then it appears here — quarro drives it, it keeps its own account.",
    ));
});

describe("model picker", () => {
  const big = model("huge:70b", { provider: "ollama", size_bytes: 40 * GB, fit: { state: "too_big", needs_bytes: 40 * GB, have_bytes: 8 * GB } });
  const small = model("qwen3:8b", { provider: "ollama", size_bytes: 5 * GB });
  const priced = model("gpt-9", { input_per_m: 2, output_per_m: 8 });
  const unpriced = model("gpt-x");
  const base = { codexModels: [], endpoints: [{ id: "openai", label: "OpenAI", is_local: false, configured: true }], openCodeServes: null, defaultModel: "" };
  it("lists a too-big model as not choosable, prices the rest, and marks the default", () => {
    const groups = modelGroups({ ...base, runner: "native", models: [big, small, priced, unpriced], defaultModel: "gpt-x" });
    expect(groups.map((g) => g.label)).toEqual(["on this computer · free", "OpenAI"]);
    expect(options(groups)).toEqual([
      ["huge:70b", "won't fit in memory", true], ["qwen3:8b", null, false], ["gpt-9", "$2 / $8 per M", false], ["gpt-x", "default", false],
    ]);
    expect(groups[0].options[0].title).toBe("Too big for this computer — needs about 40 GB, you have 8 GB.");
  });
  it("on OpenCode, a model it has no provider for is refused with the sign-in hint", () => {
    const [group] = modelGroups({ ...base, runner: "open-code", models: [priced], openCodeServes: new Set(["other"]) });
    expect(group.options[0]).toMatchObject({ note: "OpenCode CLI can't run this one", disabled: true });
    expect(group.options[0].title).toMatch(/^OpenCode has no provider configured for GPT-9\. .*`opencode auth login`/);
  });
  it("Codex's own list, included on the plan", () =>
    expect(options(modelGroups({ ...base, runner: "codex", models: [priced] }))).toEqual([["codex-default", null, false]]));
});

describe("chip words", () => {
  it.each([["", "Choose a folder"], ["~", "Home"], ["/", "/"], ["/home/ann/proj/", "proj"], ["/home/ann/proj", "proj"]])("folder %j reads %j", (folder, text) =>
    expect(folderChipText(folder)).toBe(text));
  it("a mode picker starts with its default", () =>
    expect(modeGroups("codex")[0].options.map((o) => o.value)).toEqual(["", "read-only", "workspace-write", "danger-full-access"]));
});

describe("seats", () => {
  const sessions = new Map([
    ["a1", { ...newSubagent("a1", "Reviewer", "gpt-9"), status: "done", streaming: false, cost: { total: 0.02 }, cost_basis: "billed" }],
    ["a2", newSubagent("a2", "Tester", "qwen3:8b")],
    ["a3", newSubagent("a3", "Stray")],
  ]);
  const rows = [
    { role: "user", created_at: "2026-12-01T09:00:00Z", items: [] },
    { role: "assistant", created_at: "2026-12-01T09:00:01Z", items: [{ kind: "tool_use", id: "a1", name: "Agent" }] },
    { role: "user", created_at: "2026-12-01T09:10:00Z", items: [] },
    { role: "assistant", created_at: "bad time", items: [{ kind: "tool_use", id: "a2", name: "Agent" }] },
  ];
  it("numbers the assistant turns from 1, newest seat first; a call in no row is this turn", () => {
    const seats = seatsFrom(rows, sessions);
    expect(seats.map((s) => [s.agentToolUseId, s.turn, s.at])).toEqual([["a3", null, null], ["a2", 2, "bad time"], ["a1", 1, "2026-12-01T09:00:01Z"]]);
    expect(seats.map(seatSent).map((t) => t.replace(/\d{1,2}:\d\d.*$/, "HH:MM"))).toEqual(["this turn", "turn 2", "turn 1 · HH:MM"]);
  });
  const models = [model("gpt-9", { input_per_m: 2, output_per_m: 8 }), model("qwen3:8b", { provider: "ollama", size_bytes: 1 })];
  it.each([
    ["a finished seat shows its cost", "a1", { text: "$0.0200 charged", free: false, note: "Charged to your API account." }],
    ["a running local seat shows its model's price, free", "a2", { text: "free", free: true, local: true }],
    ["a seat whose model is unknown", "a3", { text: "—", free: false, model: "" }],
  ])("%s", (_, id, expected) => expect(seatSpend(sessions.get(id), models, [])).toMatchObject(expected));
});

describe("file viewer paths", () => {
  it.each([
    ["setup.md", "/w/proj/docs/guide.md", "/w/proj/docs/setup.md"],
    ["../../outside.md", "/w/proj/docs/guide.md", "/w/proj/docs/../../outside.md"],
    ["/etc/hosts", "/w/proj/docs/guide.md", "/etc/hosts"],
    ["~/notes.md", "/w/proj/docs/guide.md", "~/notes.md"],
    ["b.md", "a.md", "b.md"],
  ])("%s from %s peeks %s", (link, file, path) => expect(peekLinkPath(link, file)).toBe(path));
  it.each([["a/b/c/d/e.md", "a/b/c/d", "…/b/c/d"], ["/a/b.md", "/a", "/a"], ["b.md", "", ""]])("%s lives in %s, shown %s", (path, folder, shown) => {
    expect(peekFolder(path)).toBe(folder);
    expect(shortFolder(folder)).toBe(shown);
  });
  it.each([["x.MD", true], ["x.markdown", true], ["x.mdx", true], ["x.md.txt", false], ["README", false]])("%s is Markdown: %s", (path, md) =>
    expect(isMarkdownPath(path)).toBe(md));
});
