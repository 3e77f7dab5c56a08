import { describe, expect, it } from "vitest";
import {
  costsSummary,
  countOf,
  dataSummary,
  defaultsSummary,
  distinctEndpointNames,
  endpointAddress,
  endpointName,
  isLoopbackAddress,
  modelsSummary,
  planPrice,
  planPriceText,
  rateText,
  servedElsewhereText,
  sizeText,
  skillsSummary,
  stamp,
} from "../../src/lib/settings_text.js";

const endpoint = (enabled) => ({ id: "e", label: "E", base_url: "", is_local: false, enabled, configured: true });
const model = (id, name = id) => ({ id, name, protocol: "openai", provider: "p", context_window: 0, supports_streaming: true });
const plan = (runner, ended_at = null, monthly_price = 20, currency = "USD") => ({ id: runner, runner, label: "Pro", monthly_price, currency, ended_at });

describe("section summaries", () => {
  it.each([
    [[endpoint(true)], [model("a")], "1 endpoint · 1 model"],
    [[endpoint(true), endpoint(false), endpoint(true)], [model("a"), model("b")], "2 endpoints · 2 models"],
    [[endpoint(false)], [], "0 endpoints · 0 models"],
  ])("models summary %#", (endpoints, models, text) => expect(modelsSummary(endpoints, models)).toBe(text));

  it.each([
    ["native", "", [], "quarro · first one that can run"],
    ["claude-code", "opus", [], "Claude Code · Opus 5"],
    ["codex", "codex-default", [], "Codex · let Codex choose"],
    ["native", "m1", [model("m1", "Model One")], "quarro · Model One"],
    ["open-code", "gone", [], "OpenCode · gone"],
    ["someone-else", "gone", [], "someone-else · gone"],
  ])("defaults summary of %s / %s", (runner, id, models, text) => expect(defaultsSummary(runner, id, models)).toBe(text));

  it.each([
    [[], "no prices set"],
    [[plan("claude-code")], "1 of 2 plans priced"],
    [[plan("claude-code"), plan("codex")], "2 of 2 plans priced"],
    // ended plans, a second row of the same runner, and runners the section does not offer count for nothing
    [[plan("claude-code", "2026-01-01"), plan("codex"), plan("codex"), plan("open-code")], "1 of 2 plans priced"],
  ])("costs summary %#", (plans, text) => expect(costsSummary(plans)).toBe(text));

  const skill = (held, enabled) => ({ held, enabled });
  it.each([
    [null, ""],
    [{ skills: [skill(null, true), skill(null, false)], omitted: [] }, "1 on"],
    [{ skills: [skill("unread", false), skill(null, true)], omitted: ["x", "y"] }, "1 waiting to be read · 1 on · 2 did not fit"],
  ])("skills summary %#", (answer, text) => expect(skillsSummary(answer)).toBe(text));

  it.each([
    [null, null, ""],
    [{ conversations: 12345, db_bytes: 2048 }, { encrypted: false }, "12,345 conversations · 2 KB"],
    [{ conversations: 3, db_bytes: 500 }, { encrypted: true }, "3 conversations · 500 bytes · encrypted"],
  ])("data summary %#", (folder, encryption, text) => expect(dataSummary(folder, encryption)).toBe(text));
});

describe("wording", () => {
  it.each([
    [1, "conversation", "1 conversation"],
    [0, "conversation", "0 conversations"],
    [1234, "message", "1,234 messages"],
  ])("%i %s", (n, word, text) => expect(countOf(n, word)).toBe(text));

  it.each([
    ["http://localhost:11434/v1", true],
    ["http://LOCALHOST:8080", true],
    ["http://127.0.0.1:1234/v1", true],
    ["http://127.1.2.3/v1", true],
    ["http://[::1]:8080/v1", true],
    ["http://ollama.localhost/v1", true],
    ["https://api.example.test/v1?next=localhost", false],
    ["http://localhost.example.test/v1", false],
    ["http://128.0.0.1/v1", false],
    ["not an address", false],
    ["", false],
  ])("%s on this computer: %s", (address, local) => expect(isLoopbackAddress(address)).toBe(local));
});

describe("size text", () => {
  it.each([
    [0, "0 bytes"],
    [1023, "1023 bytes"],
    [1024, "1 KB"],
    [1024 * 1024 - 1, "1024 KB"],
    [1024 * 1024, "1.0 MB"],
    [5.25 * 1048576, "5.3 MB"],
  ])("%d bytes read %s", (bytes, text) => expect(sizeText(bytes)).toBe(text));
});

describe("endpoint name and address", () => {
  it.each([
    ["Ollama (local)", "Ollama"],
    ["LM Studio  (LOCAL) ", "LM Studio"],
    ["Together (local) mirror", "Together (local) mirror"],
  ])("name of %s", (label, name) => expect(endpointName({ label })).toBe(name));

  it.each([
    ["https://api.together.xyz/v1/", "api.together.xyz"],
    ["http://localhost:11434/v1", "localhost:11434"],
    ["https://proxy.example/anthropic/", "proxy.example/anthropic"],
    ["https://host/v10", "host/v10"],
  ])("address of %s", (base_url, address) => expect(endpointAddress({ base_url })).toBe(address));
});

describe("ids another endpoint serves", () => {
  it.each([
    [[], ""],
    [undefined, ""],
    [[{ id: "claude-sonnet-5", by: "Anthropic" }], "claude-sonnet-5 is served by Anthropic, which lists it first."],
    [
      [{ id: "gpt-5.6-sol", by: "OpenAI" }, { id: "claude-sonnet-5", by: "Anthropic" }, { id: "gpt-5.6-luna", by: "OpenAI" }],
      "gpt-5.6-sol, gpt-5.6-luna are served by OpenAI, which lists them first. claude-sonnet-5 is served by Anthropic, which lists it first.",
    ],
  ])("%j", (rows, text) => expect(servedElsewhereText(rows)).toBe(text));
});

describe("prices", () => {
  it.each([
    ["200", 200],
    ["0", 0],
    [" 19.99 ", 19.99],
    [12, 12],
    ["", null],
    ["  ", null],
    [null, null],
    ["-1", null],
    ["twenty", null],
    ["Infinity", null],
  ])("plan price %j", (text, value) => expect(planPrice(text)).toBe(value));

  it.each([
    [plan("codex", null, 200), "$200/mo"],
    [plan("codex", null, 180, "EUR"), "180 EUR/mo"],
  ])("plan price text %#", (row, text) => expect(planPriceText(row)).toBe(text));

  it("rate text dashes a missing price", () => {
    expect(rateText({ input_per_m: 0.6, output_per_m: null })).toBe("$0.6 in / — out per million");
  });
});

describe("stamp", () => {
  it.each([
    [new Date(2026, 2, 7, 9, 5), "2026-03-07-0905"],
    [new Date(2026, 11, 31, 23, 59), "2026-12-31-2359"],
  ])("%s", (when, text) => expect(stamp(when)).toBe(text));
});

describe("endpoint names in a list", () => {
  const at = (id, label, base_url) => ({ id, label, base_url });
  it.each([
    [
      "built-in pairs that share a name gain their address",
      [
        at("deepseek", "DeepSeek", "https://api.deepseek.com/v1"),
        at("deepseek-anthropic", "DeepSeek", "https://api.deepseek.com/anthropic"),
        at("glm", "GLM (Z.AI)", "https://api.z.ai/api/paas/v4"),
        at("glm-anthropic", "GLM (Z.AI)", "https://api.z.ai/api/anthropic"),
        at("ollama", "Ollama (Local)", "http://127.0.0.1:11434/v1"),
      ],
      ["DeepSeek · api.deepseek.com", "DeepSeek · api.deepseek.com/anthropic", "GLM (Z.AI) · api.z.ai/api/paas/v4", "GLM (Z.AI) · api.z.ai/api/anthropic", "Ollama"],
    ],
    [
      "a shared address too falls back to the id; a local suffix does not tell names apart",
      [at("box-a", "Box", "http://10.0.0.2:8000/v1"), at("box-b", "Box", "http://10.0.0.2:8000"), at("m", "Box (local)", "")],
      ["Box · box-a", "Box · box-b", "Box · m"],
    ],
    ["one endpoint keeps its name", [at("openai", "OpenAI", "https://api.openai.com/v1")], ["OpenAI"]],
  ])("%s", (_, endpoints, names) => expect([...distinctEndpointNames(endpoints).values()]).toEqual(names));
});
