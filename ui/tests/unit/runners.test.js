import { describe, expect, it } from "vitest";
import {
  CLAUDE_CODE_MODELS,
  CODEX_MODELS,
  claudeCodeAliasFor,
  compareModelIds,
  fitBlocks,
  fitReason,
  groupModelsByProvider,
  isLocalModel,
  modelLabel,
  modelsForRunner,
  newChatStart,
  parseModelId,
  runnerCanRun,
} from "../../src/lib/runners.js";

const row = (id, extra = {}) => ({ id, name: id, protocol: "OpenAI", provider: "openai", ...extra });
const endpoints = [
  { id: "anthropic", label: "Anthropic", is_local: false, configured: false },
  { id: "openai", label: "OpenAI", is_local: false, configured: true },
  { id: "ollama", label: "Ollama", is_local: true, configured: true },
  { id: "glm-anthropic", label: "Z.AI (Claude way)", is_local: false, configured: true },
];

describe("modelLabel", () => {
  it.each([
    [{ name: "Qwen/Qwen3 32B · on this computer", id: "q" }, "Qwen3 32B"],
    [{ name: "  ", id: "openai/gpt-5" }, "gpt-5"],
    [{ name: "· tail", id: "x" }, "· tail"],
    [{}, "fallback"],
    [{ name: "a/ ", id: "x" }, "fallback"],
    [null, "fallback"],
  ])("%j → %s", (model, label) => expect(modelLabel(model, "fallback")).toBe(label));
});

describe("claudeCodeAliasFor", () => {
  it.each([
    ["opus", "opus"],
    ["anthropic/claude-opus-5", "opus"],
    ["x/sonnet", "sonnet"],
    ["claude-fable-5", "fable"],
    ["gpt-5", null],
    ["anthropic/claude-opus-4", null],
    // names every plain object inherits are model ids like any other
    ["constructor", null],
    ["x/toString", null],
    ["__proto__", null],
  ])("%s → %s", (id, alias) => expect(claudeCodeAliasFor(id)).toBe(alias));
});

describe("isLocalModel", () => {
  it.each([
    [null, false],
    [row("llama3:8b", { size_bytes: 5, provider: "nowhere" }), true],
    [row("llama3:8b", { provider: "ollama" }), true],
    [row("gpt-5"), false],
    [row("x", { provider: "unknown" }), false],
  ])("%j → %s", (model, local) => expect(isLocalModel(model, endpoints)).toBe(local));
});

describe("runners and models", () => {
  const anthropicOwn = row("claude-sonnet-5", { protocol: "Anthropic", provider: "anthropic" });
  const claudeWay = row("glm-5", { protocol: "Anthropic", provider: "glm-anthropic" });
  const codexRow = row("gpt-5-codex", { provider: "codex" });

  it.each([
    ["claude-code", anthropicOwn, null, false],
    ["claude-code", CLAUDE_CODE_MODELS[1], null, true],
    ["claude-code", claudeWay, null, true],
    ["claude-code", row("gpt-5"), null, false],
    ["native", codexRow, null, false],
    ["native", row("gpt-5"), null, true],
    ["codex", codexRow, null, true],
    ["codex", row("gpt-5"), null, false],
    ["open-code", row("gpt-5"), new Set(), true],
    ["open-code", row("gpt-5"), new Set(["other"]), false],
    ["open-code", row("gpt-5"), new Set(["gpt-5"]), true],
    ["native", null, null, true],
  ])("runnerCanRun(%s, %j, %j) is %s", (runner, model, serves, expected) =>
    expect(runnerCanRun(runner, model, serves)).toBe(expected),
  );

  it("modelsForRunner splits the Claude-way models off and fills in the fixed rows", () => {
    const models = [row("gpt-5"), claudeWay, anthropicOwn];
    expect(modelsForRunner("claude-code", models).map((m) => m.id)).toEqual(["opus", "sonnet", "fable", "glm-5"]);
    expect(modelsForRunner("native", models).map((m) => m.id)).toEqual(["gpt-5", "claude-sonnet-5"]);
    expect(modelsForRunner("codex", models)).toEqual(CODEX_MODELS);
    expect(CODEX_MODELS[0].name).toBe("let Codex choose");
    expect(modelsForRunner("codex", models, [codexRow])).toEqual([codexRow]);
  });

  it.each([
    ["saved runner and runnable saved model", { runner: "codex", model: "gpt-5-codex", workspace: "/a" }, { runner: "native", model: "x", workspace: "/b" }, { runner: "codex", model: "gpt-5-codex", workspace: "/a" }],
    ["unknown saved runner falls to the current one", { runner: "bogus", model: "", workspace: "" }, { runner: "claude-code", model: "x", workspace: "/b" }, { runner: "claude-code", model: "opus", workspace: "/b" }],
    ["nothing current either", { runner: "", model: "", workspace: "" }, { runner: "", model: "x", workspace: "" }, { runner: "native", model: "small", workspace: "" }],
    ["saved model the runner cannot run", { runner: "native", model: "gpt-5-codex", workspace: "" }, { runner: "native", model: "x", workspace: "" }, { runner: "native", model: "small", workspace: "" }],
    ["saved model nobody lists counts as runnable", { runner: "native", model: "gone", workspace: "" }, { runner: "native", model: "x", workspace: "" }, { runner: "native", model: "gone", workspace: "" }],
  ])("newChatStart: %s", (_, saved, current, expected) => {
    const models = [row("huge", { fit: { state: "too_big" } }), row("small"), codexRow];
    expect(newChatStart(saved, current, models, [codexRow])).toEqual(expected);
  });

  it("newChatStart keeps the current model when the runner is offered nothing", () => {
    expect(newChatStart({ runner: "native" }, { runner: "native", model: "kept", workspace: "" }, [])).toEqual({
      runner: "native",
      model: "kept",
      workspace: "",
    });
  });
});

describe("fit", () => {
  const GB = 1024 ** 3;
  it.each([
    [{ state: "too_big", needs_bytes: 68719476736, have_bytes: 34359738368 }, true, "Too big for this computer — needs about 64 GB, you have 32 GB."],
    [{ state: "tight", needs_bytes: 20 * GB, have_bytes: 24 * GB }, false, "Tight fit — needs about 20 GB of your 24 GB. Close other apps, and expect long conversations to struggle."],
    [{ state: "fits" }, false, null],
    [null, false, null],
  ])("%j", (fit, blocks, reason) => {
    expect(fitBlocks(fit)).toBe(blocks);
    expect(fitReason(fit)).toBe(reason);
  });
});

describe("model order and groups", () => {
  it.each([
    ["claude-opus-4-5", { family: "claude-opus", version: [4, 5], tag: "" }],
    ["llama3.1:8b", { family: "llama3.1", version: [], tag: "8b" }],
    ["qwen-2.5:7b:q4", { family: "qwen", version: [2, 5], tag: "7b:q4" }],
    ["gpt-5", { family: "gpt", version: [5], tag: "" }],
    ["42", { family: "42", version: [], tag: "" }],
  ])("parses %s", (id, parsed) => expect(parseModelId(id)).toEqual(parsed));

  it("orders by family, newest version first, then tag", () => {
    const ids = ["claude-opus-4-1", "llama3.1:8b", "claude-opus-4-5", "claude-opus", "llama3.1:70b", "claude-haiku-4-5"];
    expect([...ids].sort(compareModelIds)).toEqual([
      "claude-haiku-4-5",
      "claude-opus-4-5",
      "claude-opus-4-1",
      "claude-opus",
      "llama3.1:70b",
      "llama3.1:8b",
    ]);
  });

  it("groups local models first, then usable providers, with their suffixes", () => {
    const models = [
      row("gpt-4"),
      row("gpt-5"),
      row("claude-sonnet-5", { provider: "anthropic" }),
      row("llama3:8b", { provider: "ollama" }),
      { ...CLAUDE_CODE_MODELS[0] },
      row("mystery", { provider: "" }),
    ];
    const groups = groupModelsByProvider(models, endpoints);
    expect(groups.map((g) => [g.label, g.models.map((m) => m.id)])).toEqual([
      ["on this computer · free", ["llama3:8b"]],
      ["OpenAI", ["gpt-5", "gpt-4"]],
      ["Anthropic · needs a key in Settings", ["claude-sonnet-5", "opus"]],
      ["other · needs a key in Settings", ["mystery"]],
    ]);
  });

  it("a provider id that every plain object inherits is labelled by its own name", () => {
    const groups = groupModelsByProvider([row("m1", { provider: "constructor" }), row("m2", { provider: "toString" })], []);
    expect(groups.map((g) => g.label)).toEqual([
      "constructor · needs a key in Settings",
      "toString · needs a key in Settings",
    ]);
  });

  it("a provider whose models are all on a plan is included and usable without a key", () => {
    const groups = groupModelsByProvider([...CLAUDE_CODE_MODELS], []);
    expect(groups.map((g) => g.label)).toEqual(["Anthropic · included"]);
    expect(groups[0].usable).toBe(true);
  });
});
