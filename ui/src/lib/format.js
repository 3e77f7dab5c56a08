// Text forms of money, cost bases, prices, durations, writing speed and counts.
import { isLocalModel } from "./runners.js";

/** @typedef {import("./runners.js").ModelRow} ModelRow */
/** @typedef {import("./runners.js").EndpointRow} EndpointRow */
/** @typedef {{ total?: number | null } | null | undefined} CostLike */
/** @typedef {{ cost?: CostLike, cost_basis?: string | null, fold?: { cost?: CostLike, cost_basis?: string | null } | null }} PricedTranscript */

export const SPEED_NOTE = "Writing speed — tokens the model wrote, over the time it spent writing them.";

/** @param {number | null | undefined} amount */
export function formatMoney(amount) {
  if (amount == null || amount === 0) return "—";
  if (amount < 0.01) return `$${amount.toFixed(6)}`;
  if (amount < 1) return `$${amount.toFixed(4)}`;
  return `$${amount.toFixed(2)}`;
}

/** @param {number | null | undefined} amount @param {string | null | undefined} basis */
export function formatMoneyOrFree(amount, basis) {
  if (amount === 0) return basis === "own_hardware" ? "free" : "—";
  return formatMoney(amount);
}

/** The cost line of one turn. @param {{ cost_total?: number | null, cost_basis?: string | null }} turn */
export function turnCostText(turn) {
  if (turn.cost_basis === "own_hardware") return "free";
  if (turn.cost_total == null) return "—";
  const money = formatMoney(turn.cost_total);
  if (turn.cost_basis === "api_equivalent") return `${money} on subscription`;
  if (turn.cost_basis === "billed") return `${money} charged`;
  return `${money} · basis unknown`;
}

/** @type {Record<string, string>} */
const BASIS_LABEL = { api_equivalent: "subscription", billed: "API key", own_hardware: "your computer" };
/** @type {Record<string, string>} */
const BASIS_NOTE = {
  api_equivalent: "On subscription — not charged. This is what it would have cost at API rates.",
  own_hardware: "Ran on your own hardware. Nothing to charge.",
  billed: "Charged to your API account.",
};
/** @param {string} basis */
export const basisLabel = (basis) => BASIS_LABEL[basis] ?? null;
/** @param {string} basis */
export const basisNote = (basis) => BASIS_NOTE[basis] ?? null;

/** The price shown in pickers and lists. @param {ModelRow} model @param {EndpointRow[] | null | undefined} endpoints */
export function modelPriceText(model, endpoints) {
  if (isLocalModel(model, endpoints)) return "free";
  if (model.on_plan) return "included";
  const endpoint = (endpoints ?? []).find((e) => e.id === model.provider);
  const input = model.input_per_m ?? endpoint?.input_per_m;
  const output = model.output_per_m ?? endpoint?.output_per_m;
  if (input == null || output == null) return "—";
  return `$${input} / $${output} per M`;
}

/** @param {number} ms */
export function formatDuration(ms) {
  if (ms < 1000) return `${Math.round(ms)}ms`;
  const seconds = ms / 1000;
  if (seconds < 60) return `${seconds.toFixed(1)} seconds`;
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}m ${whole % 60}s`;
}

/** @param {number} tokens @param {number} ms */
export const tokensPerSecond = (tokens, ms) => (ms > 0 ? tokens / (ms / 1000) : null);

/** @param {number | null | undefined} value tokens per second */
export function formatSpeed(value) {
  if (value == null || !Number.isFinite(value)) return "—";
  return `${Math.round(value)} tok/s`;
}

/** @type {Intl.NumberFormat | null} */
let counts = null;
/** @param {number} n */
export const formatCount = (n) => (counts ??= new Intl.NumberFormat("en-US")).format(n);

/**
 * The sum of sub-agent costs for the chat header, the folds' included.
 * @param {(PricedTranscript[] | null | undefined)[] | null | undefined} lists
 */
export function subagentCostTotals(lists) {
  const totals = { billed: 0, onPlan: 0, unpriced: 0 };
  /** @param {CostLike} cost @param {string | null | undefined} basis @param {boolean} hasBasis */
  const add = (cost, basis, hasBasis) => {
    const total = cost?.total;
    if (total == null) {
      if (hasBasis) totals.unpriced += 1;
      return;
    }
    if (basis === "billed") totals.billed += total;
    else if (basis === "api_equivalent") totals.onPlan += total;
  };
  for (const list of lists ?? []) {
    for (const transcript of list ?? []) {
      add(transcript.cost, transcript.cost_basis, "cost_basis" in transcript);
      const fold = transcript.fold;
      if (fold) add(fold.cost, fold.cost_basis, "cost_basis" in fold);
    }
  }
  return totals;
}
