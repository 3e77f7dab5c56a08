// The settings page's text forms: section summaries, sizes, endpoint names and addresses, the plan
// price check and the file-name stamp.
import { formatCount } from "./format.js";
import { CLAUDE_CODE_MODELS, CODEX_MODELS } from "./runners.js";

/** @typedef {import("./runners.js").ModelRow} ModelRow */
/** @typedef {{ id: string, label: string, base_url: string, is_local: boolean, enabled: boolean, configured: boolean, input_per_m?: number | null, output_per_m?: number | null }} Endpoint */
/** @typedef {{ id: string, runner: string, label: string, monthly_price: number, currency: string, ended_at?: string | null }} Plan */

/** @type {Record<string, string>} */
const SETTINGS_RUNNER_NAME = { native: "quarro", "claude-code": "Claude Code", codex: "Codex", "open-code": "OpenCode" };
/** The runners whose subscriptions the costs section prices, in its order. */
export const PLAN_RUNNERS = ["claude-code", "codex"];

/** A runner's name in settings; an unknown id stands for itself. @param {string} id */
export const settingsRunnerName = (id) => (Object.hasOwn(SETTINGS_RUNNER_NAME, id) ? SETTINGS_RUNNER_NAME[id] : id);

/**
 * Each endpoint's name in a list, told apart where several share one: those gain their address
 * (e.g. "DeepSeek · api.deepseek.com/anthropic"), or their id when the address is shared too.
 * @param {{ id: string, label: string, base_url: string }[]} endpoints
 * @returns {Map<string, string>} by endpoint id
 */
export function distinctEndpointNames(endpoints) {
  /** @param {Map<string, number>} counts @param {string} key */
  const bump = (counts, key) => counts.set(key, (counts.get(key) ?? 0) + 1);
  /** @type {Map<string, number>} */
  const names = new Map();
  /** @type {Map<string, number>} */
  const places = new Map();
  for (const e of endpoints) {
    bump(names, endpointName(e));
    bump(places, `${endpointName(e)}\n${endpointAddress(e)}`);
  }
  return new Map(
    endpoints.map((e) => {
      const name = endpointName(e);
      if ((names.get(name) ?? 0) < 2) return [e.id, name];
      const address = endpointAddress(e);
      return [e.id, `${name} · ${address && (places.get(`${name}\n${address}`) ?? 0) < 2 ? address : e.id}`];
    }),
  );
}

/** How the core names the skills built into the program among the places it searched: not a folder. */
export const BUILT_IN_PLACE = "(built into Quarro)";

/** The searched places a person can drop a skill folder into. @param {string[]} searched */
export const droppableFolders = (searched) => searched.filter((place) => place !== BUILT_IN_PLACE);

/** "1 model", "2 models". @param {number} n @param {string} word */
export const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** A count with digit grouping and its word, singular for one. @param {number} n @param {string} word */
export const countOf = (n, word) => `${formatCount(n)} ${word}${n === 1 ? "" : "s"}`;

/**
 * Whether an endpoint address points at this computer (localhost, 127.0.0.0/8 or ::1), where no key is needed.
 * @param {string} address
 */
export function isLoopbackAddress(address) {
  let host;
  try {
    host = new URL(address.trim()).hostname.toLowerCase();
  } catch {
    return false;
  }
  return host === "localhost" || host.endsWith(".localhost") || host === "[::1]" || /^127(\.\d{1,3}){3}$/.test(host);
}

/** @param {number} bytes */
export function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(0)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

/** @param {{ label: string }} endpoint */
export const endpointName = (endpoint) => endpoint.label.replace(/\s*\(local\)\s*$/i, "");

/**
 * The card's line on ids of this endpoint that another endpoint lists first and so serves, one
 * sentence per serving endpoint.
 * @param {{ id: string, by: string }[] | undefined} servedElsewhere
 */
export function servedElsewhereText(servedElsewhere) {
  /** @type {Map<string, string[]>} */
  const byServer = new Map();
  for (const { id, by } of servedElsewhere ?? []) byServer.set(by, [...(byServer.get(by) ?? []), id]);
  return [...byServer]
    .map(([by, ids]) => `${ids.join(", ")} ${ids.length === 1 ? "is" : "are"} served by ${by}, which lists ${ids.length === 1 ? "it" : "them"} first.`)
    .join(" ");
}

/** @param {{ base_url: string }} endpoint */
export const endpointAddress = (endpoint) =>
  endpoint.base_url
    .replace(/^https?:\/\//, "")
    .replace(/\/v1\/?$/, "")
    .replace(/\/$/, "");

/** @param {Endpoint[]} endpoints @param {ModelRow[]} models */
export const modelsSummary = (endpoints, models) =>
  `${plural(endpoints.filter((e) => e.enabled).length, "endpoint")} · ${plural(models.length, "model")}`;

/** The default model's name. @param {string} id @param {ModelRow[]} models */
export function defaultModelName(id, models) {
  if (!id) return "first one that can run";
  return [...models, ...CLAUDE_CODE_MODELS, ...CODEX_MODELS].find((m) => m.id === id)?.name ?? id;
}

/** @param {string} runner @param {string} model @param {ModelRow[]} models */
export const defaultsSummary = (runner, model, models) => `${settingsRunnerName(runner)} · ${defaultModelName(model, models)}`;

/** The current plan of a runner: the last one not ended. @param {Plan[]} plans @param {string} runner */
export const currentPlan = (plans, runner) => plans.filter((p) => p.runner === runner && p.ended_at == null).at(-1) ?? null;

// Counts the current plans of the runners the costs section offers, so the summary can read complete.
/** @param {Plan[]} plans */
export function costsSummary(plans) {
  const n = PLAN_RUNNERS.filter((runner) => currentPlan(plans, runner)).length;
  return n > 0 ? `${n} of ${PLAN_RUNNERS.length} plans priced` : "no prices set";
}

/** @param {{ skills: { held?: string | null, enabled: boolean }[], omitted: string[] } | null} answer */
export function skillsSummary(answer) {
  if (!answer) return "";
  const held = answer.skills.filter((s) => s.held).length;
  const on = answer.skills.filter((s) => s.enabled).length;
  const omitted = answer.omitted.length;
  return `${held > 0 ? `${held} waiting to be read · ` : ""}${on} on${omitted > 0 ? ` · ${omitted} did not fit` : ""}`;
}

/** @param {{ conversations: number, db_bytes: number } | null} folder @param {{ encrypted: boolean } | null} encryption */
export function dataSummary(folder, encryption) {
  if (!folder) return "";
  return `${countOf(folder.conversations, "conversation")} · ${sizeText(folder.db_bytes)}${encryption?.encrypted ? " · encrypted" : ""}`;
}

/**
 * A plan's monthly price typed by the person: the number, or null when it is blank, not a number or below 0.
 * @param {string | number | null | undefined} text a number box may hand over a number or nothing
 */
export function planPrice(text) {
  if (text == null || String(text).trim() === "") return null;
  const value = Number(text);
  return Number.isFinite(value) && value >= 0 ? value : null;
}

/** @param {Plan} plan */
export const planPriceText = (plan) =>
  plan.currency === "USD" ? `$${plan.monthly_price}/mo` : `${plan.monthly_price} ${plan.currency}/mo`;

/** "$0.6 in / — out per million". @param {{ input_per_m?: number | null, output_per_m?: number | null }} prices */
export const rateText = (prices) => {
  /** @param {number | null | undefined} value */
  const money = (value) => (value == null ? "—" : `$${value}`);
  return `${money(prices.input_per_m)} in / ${money(prices.output_per_m)} out per million`;
};

/** @param {number} n */
const two = (n) => String(n).padStart(2, "0");
/** The local date and time for file names, "2026-03-07-0905". @param {Date} [when] */
export const stamp = (when = new Date()) =>
  `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())}-${two(when.getHours())}${two(when.getMinutes())}`;
