// The front end's rules about runners and models: which exist, what each can run, how models are
// grouped, ordered and explained, and where a new chat starts.
import { THIS_COMPUTER } from "./wording.js";

/**
 * A model row as `get_available_models` answers it; the front end's own rows also carry `on_plan`
 * (a subscription covers them).
 * @typedef {{
 *   id: string, name: string, protocol: string, provider: string, context_window: number,
 *   supports_streaming: boolean, on_plan?: boolean, size_bytes?: number | null, fit?: Fit | null,
 *   input_per_m?: number | null, output_per_m?: number | null,
 * }} ModelRow
 * @typedef {{ state: string, needs_bytes: number, have_bytes: number }} Fit
 * @typedef {{ id: string, label: string, is_local: boolean, configured: boolean, input_per_m?: number | null, output_per_m?: number | null }} EndpointRow
 * @typedef {{ runner: string, model: string, workspace: string }} ChatStart
 * @typedef {{ label: string, provider?: string, usable?: boolean, models: ModelRow[] }} ModelGroup
 */

export const KNOWN_RUNNERS = ["native", "claude-code", "codex", "open-code"];
export const SELECTABLE_RUNNERS = ["native", "claude-code", "codex"];
export const RUNNER_LABEL = {
  native: "quarro",
  "claude-code": "Claude Code CLI",
  codex: "Codex CLI",
  "open-code": "OpenCode CLI",
};

/** @param {string} value @param {string} note */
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

/** @param {string} id @param {string} name @returns {ModelRow} */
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
/** @type {Record<string, string>} */
const CLAUDE_CODE_FULL_NAMES = { opus: "claude-opus-5", sonnet: "claude-sonnet-5", fable: "claude-fable-5" };

/** @type {ModelRow[]} */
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

/** @type {Record<string, string>} */
const PROVIDER_LABEL = { anthropic: "Anthropic", codex: "OpenAI" };

// Ids come from providers and the person, so "constructor" or "toString" must not find what
// every plain object inherits.
/** @param {Record<string, string>} table @param {string} key */
const own = (table, key) => (Object.hasOwn(table, key) ? table[key] : undefined);

/** @param {ModelRow | null | undefined} model @param {EndpointRow[] | null | undefined} endpoints */
export function isLocalModel(model, endpoints) {
  if (!model) return false;
  if (model.size_bytes != null) return true;
  const endpoint = (endpoints ?? []).find((e) => e.id === model.provider);
  return endpoint ? Boolean(endpoint.is_local) : false;
}

/**
 * The short name shown for a model.
 * @template F
 * @param {{ name?: string | null, id?: string | null } | null | undefined} model
 * @param {F} fallback
 * @returns {string | F}
 */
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

/** The Claude Code alias that names this model, or null. @param {string} id */
export function claudeCodeAliasFor(id) {
  if (Object.hasOwn(CLAUDE_CODE_FULL_NAMES, id)) return id;
  const slash = id.indexOf("/");
  const part = slash >= 0 ? id.slice(slash + 1) : id;
  if (Object.hasOwn(CLAUDE_CODE_FULL_NAMES, part)) return part;
  return Object.keys(CLAUDE_CODE_FULL_NAMES).find((alias) => CLAUDE_CODE_FULL_NAMES[alias] === part) ?? null;
}

/** @param {ModelRow} model */
const speaksClaude = (model) =>
  String(model.protocol ?? "").toLowerCase() === "anthropic" && model.provider !== "anthropic";

/** The models offered on a runner. @param {string} runner @param {ModelRow[]} models @param {ModelRow[]} [codexModels] */
export function modelsForRunner(runner, models, codexModels = []) {
  if (runner === "claude-code") return [...CLAUDE_CODE_MODELS, ...models.filter(speaksClaude)];
  if (runner === "codex") return codexModels.length > 0 ? codexModels : CODEX_MODELS;
  return models.filter((m) => !speaksClaude(m));
}

/** @param {string} runner @param {ModelRow | null | undefined} model @param {Set<string> | null} [openCodeServes] */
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

/** @param {Fit | null | undefined} fit */
export const fitBlocks = (fit) => fit?.state === "too_big";

/** @param {number} bytes */
const gigabytes = (bytes) => `${Math.round(bytes / 1024 ** 3)} GB`;

/** The sentence that explains a fit, or null. @param {Fit | null | undefined} fit */
export function fitReason(fit) {
  if (fit?.state === "too_big")
    return `Too big for ${THIS_COMPUTER} — needs about ${gigabytes(fit.needs_bytes)}, you have ${gigabytes(fit.have_bytes)}.`;
  if (fit?.state === "tight")
    return `Tight fit — needs about ${gigabytes(fit.needs_bytes)} of your ${gigabytes(fit.have_bytes)}. Close other apps, and expect long conversations to struggle.`;
  return null;
}

/**
 * The runner, model and folder of a new chat.
 * @param {ChatStart} saved the application store's defaults
 * @param {ChatStart} current the chat page's own values
 * @param {ModelRow[]} models
 * @param {ModelRow[]} [codexModels]
 * @returns {ChatStart}
 */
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
/** @param {string} id */
export function parseModelId(id) {
  const colon = id.indexOf(":");
  const head = colon >= 0 ? id.slice(0, colon) : id;
  const tag = colon >= 0 ? id.slice(colon + 1) : "";
  const parts = head.split("-");
  /** @type {number[]} */
  let version = [];
  while (parts.length > 1 && DOTTED_NUMBER.test(parts[parts.length - 1])) {
    version = [.../** @type {string} */ (parts.pop()).split(".").map(Number), ...version];
  }
  return { family: parts.join("-"), version, tag };
}

/** Newest first within a family. @param {string} a @param {string} b */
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

/** @param {ModelRow[]} models */
const ordered = (models) => [...models].sort((a, b) => compareModelIds(a.id, b.id));

/**
 * The picker's groups: local models first, then providers, usable ones first.
 * @param {ModelRow[]} models
 * @param {EndpointRow[]} [endpoints]
 * @returns {ModelGroup[]}
 */
export function groupModelsByProvider(models, endpoints = []) {
  /** @type {ModelRow[]} */
  const local = [];
  /** @type {Map<string, ModelRow[]>} */
  const byProvider = new Map();
  for (const model of models) {
    if (isLocalModel(model, endpoints)) {
      local.push(model);
      continue;
    }
    const provider = model.provider || "other";
    if (!byProvider.has(provider)) byProvider.set(provider, []);
    byProvider.get(provider)?.push(model);
  }
  const groups = [...byProvider].map(([provider, list]) => {
    const endpoint = endpoints.find((e) => e.id === provider);
    const label = endpoint?.label ?? own(PROVIDER_LABEL, provider) ?? provider;
    const onPlan = list.every((m) => m.on_plan);
    const usable = onPlan || Boolean(endpoint?.configured);
    return { provider, label, onPlan, usable, models: list };
  });
  groups.sort((a, b) => (a.usable !== b.usable ? (a.usable ? -1 : 1) : a.label.localeCompare(b.label)));
  /** @type {ModelGroup[]} */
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
