// The front end's rules about runners and models: which exist, what each can run, how models are
// grouped, ordered and explained, and where a new chat starts.
import { THIS_COMPUTER } from "./wording.js";

export const KNOWN_RUNNERS = ["native", "claude-code", "codex", "open-code"];
export const SELECTABLE_RUNNERS = ["native", "claude-code", "codex"];
export const RUNNER_LABEL = {
  native: "quarro",
  "claude-code": "Claude Code CLI",
  codex: "Codex CLI",
  "open-code": "OpenCode CLI",
};

const mode = (value, note) => ({ value, label: value, note });
export const RUNNER_MODES = {
  "claude-code": [
    mode("manual", "asks you about every tool"),
    mode("auto", "Claude decides what needs asking"),
    mode("acceptEdits", "file edits go through; the rest still ask"),
    mode("plan", "plans without changing anything"),
    mode("dontAsk", "never asks — refuses instead"),
    mode("bypassPermissions", "no permission checks at all"),
  ],
  codex: [
    mode("read-only", "reads, never writes"),
    mode("workspace-write", "writes inside this folder"),
    mode("danger-full-access", `no sandbox, anywhere on ${THIS_COMPUTER}`),
  ],
};

const claudeRow = (id, name) => ({
  id,
  name,
  protocol: "anthropic",
  provider: "anthropic",
  context_window: 200000,
  supports_streaming: true,
  on_plan: true,
});
export const CLAUDE_CODE_MODELS = [claudeRow("opus", "Opus 5"), claudeRow("sonnet", "Sonnet 5"), claudeRow("fable", "Fable 5")];
const CLAUDE_CODE_FULL_NAMES = { opus: "claude-opus-5", sonnet: "claude-sonnet-5", fable: "claude-fable-5" };

export const CODEX_MODELS = [
  {
    id: "codex-default",
    name: "let Codex choose",
    protocol: "openai",
    provider: "codex",
    context_window: 0,
    supports_streaming: true,
    on_plan: true,
  },
];

const PROVIDER_LABEL = { anthropic: "Anthropic", codex: "OpenAI" };

// Ids come from providers and the person, so "constructor" or "toString" must not find what
// every plain object inherits.
const own = (table, key) => (Object.hasOwn(table, key) ? table[key] : undefined);

export function isLocalModel(model, endpoints) {
  if (!model) return false;
  if (model.size_bytes != null) return true;
  const endpoint = (endpoints ?? []).find((e) => e.id === model.provider);
  return endpoint ? Boolean(endpoint.is_local) : false;
}

export function modelLabel(model, fallback) {
  const name = (model?.name ?? "").trim();
  let text = name || model?.id;
  if (text == null) return fallback;
  const cut = text.split("·")[0].trim();
  if (cut) text = cut;
  const slash = text.indexOf("/");
  if (slash >= 0) text = text.slice(slash + 1);
  text = text.trim();
  return text || fallback;
}

export function claudeCodeAliasFor(id) {
  if (Object.hasOwn(CLAUDE_CODE_FULL_NAMES, id)) return id;
  const slash = id.indexOf("/");
  const part = slash >= 0 ? id.slice(slash + 1) : id;
  if (Object.hasOwn(CLAUDE_CODE_FULL_NAMES, part)) return part;
  return Object.keys(CLAUDE_CODE_FULL_NAMES).find((alias) => CLAUDE_CODE_FULL_NAMES[alias] === part) ?? null;
}

const speaksClaude = (model) =>
  String(model.protocol ?? "").toLowerCase() === "anthropic" && model.provider !== "anthropic";

export function modelsForRunner(runner, models, codexModels = []) {
  if (runner === "claude-code") return [...CLAUDE_CODE_MODELS, ...models.filter(speaksClaude)];
  if (runner === "codex") return codexModels.length > 0 ? codexModels : CODEX_MODELS;
  return models.filter((m) => !speaksClaude(m));
}

export function runnerCanRun(runner, model, openCodeServes = null) {
  if (!model) return true;
  if (runner === "codex") return model.provider === "codex";
  if (model.provider === "codex") return false;
  if (runner === "open-code") {
    if (openCodeServes == null || openCodeServes.size === 0) return true;
    return openCodeServes.has(model.id);
  }
  if (runner !== "claude-code") return true;
  return CLAUDE_CODE_MODELS.some((m) => m.id === model.id) || speaksClaude(model);
}

export const fitBlocks = (fit) => fit?.state === "too_big";

const gigabytes = (bytes) => `${Math.round(bytes / 1024 ** 3)} GB`;

export function fitReason(fit) {
  if (fit?.state === "too_big")
    return `Too big for ${THIS_COMPUTER} — needs about ${gigabytes(fit.needs_bytes)}, you have ${gigabytes(fit.have_bytes)}.`;
  if (fit?.state === "tight")
    return `Tight fit — needs about ${gigabytes(fit.needs_bytes)} of your ${gigabytes(fit.have_bytes)}. Close other apps, and expect long conversations to struggle.`;
  return null;
}

export function newChatStart(saved, current, models, codexModels = []) {
  const runner = KNOWN_RUNNERS.includes(saved.runner) ? saved.runner : current.runner || "native";
  const workspace = saved.workspace || current.workspace || "";
  if (saved.model) {
    const found = [...models, ...codexModels].find((m) => m.id === saved.model);
    if (!found || runnerCanRun(runner, found)) return { runner, model: saved.model, workspace };
  }
  const offered = modelsForRunner(runner, models, codexModels);
  const model = offered.find((m) => !fitBlocks(m.fit))?.id ?? offered[0]?.id ?? current.model;
  return { runner, model, workspace };
}

const DOTTED_NUMBER = /^\d+(\.\d+)*$/;

// An id as family, version numbers (newest-first comparable) and tag.
export function parseModelId(id) {
  const colon = id.indexOf(":");
  const head = colon >= 0 ? id.slice(0, colon) : id;
  const tag = colon >= 0 ? id.slice(colon + 1) : "";
  const parts = head.split("-");
  let version = [];
  while (parts.length > 1 && DOTTED_NUMBER.test(parts[parts.length - 1])) {
    version = [...parts.pop().split(".").map(Number), ...version];
  }
  return { family: parts.join("-"), version, tag };
}

export function compareModelIds(a, b) {
  const x = parseModelId(a);
  const y = parseModelId(b);
  if (x.family !== y.family) return x.family.localeCompare(y.family);
  for (let i = 0; i < Math.max(x.version.length, y.version.length); i++) {
    const left = x.version[i] ?? -1;
    const right = y.version[i] ?? -1;
    if (left !== right) return right - left;
  }
  return x.tag.localeCompare(y.tag);
}

const ordered = (models) => [...models].sort((a, b) => compareModelIds(a.id, b.id));

export function groupModelsByProvider(models, endpoints = []) {
  const local = [];
  const byProvider = new Map();
  for (const model of models) {
    if (isLocalModel(model, endpoints)) {
      local.push(model);
      continue;
    }
    const provider = model.provider || "other";
    if (!byProvider.has(provider)) byProvider.set(provider, []);
    byProvider.get(provider).push(model);
  }
  const groups = [...byProvider].map(([provider, list]) => {
    const endpoint = endpoints.find((e) => e.id === provider);
    const label = endpoint?.label ?? own(PROVIDER_LABEL, provider) ?? provider;
    const onPlan = list.every((m) => m.on_plan);
    const usable = onPlan || Boolean(endpoint?.configured);
    return { provider, label, onPlan, usable, models: list };
  });
  groups.sort((a, b) => (a.usable !== b.usable ? (a.usable ? -1 : 1) : a.label.localeCompare(b.label)));
  const result = [{ label: `on ${THIS_COMPUTER} · free`, models: ordered(local) }];
  for (const group of groups) {
    const label = group.onPlan
      ? `${group.label} · included`
      : group.usable
        ? group.label
        : `${group.label} · needs a key in Settings`;
    result.push({ label, provider: group.provider, usable: group.usable, models: ordered(group.models) });
  }
  return result.filter((group) => group.models.length > 0);
}
