import { describe, expect, it } from "vitest";
import {
  basisLabel,
  basisNote,
  formatCount,
  formatDuration,
  formatMoney,
  formatMoneyOrFree,
  formatSpeed,
  modelPriceText,
  subagentCostTotals,
  tokensPerSecond,
  turnCostText,
} from "../../src/lib/format.js";

describe("money", () => {
  it.each([
    [undefined, "—"],
    [0, "—"],
    [0.0042, "$0.004200"],
    [0.42, "$0.4200"],
    [1, "$1.00"],
    [12.5, "$12.50"],
  ])("formatMoney(%s) = %s", (amount, text) => expect(formatMoney(amount)).toBe(text));

  it.each([
    [0, "own_hardware", "free"],
    [0, "billed", "—"],
    [0.5, "own_hardware", "$0.5000"],
  ])("formatMoneyOrFree(%s, %s) = %s", (amount, basis, text) => expect(formatMoneyOrFree(amount, basis)).toBe(text));

  it.each([
    [{ cost_basis: "own_hardware", cost_total: 3 }, "free"],
    [{ cost_basis: "billed", cost_total: null }, "—"],
    [{ cost_basis: "api_equivalent", cost_total: 0.42 }, "$0.4200 on subscription"],
    [{ cost_basis: "billed", cost_total: 2 }, "$2.00 charged"],
    [{ cost_basis: "unrecorded", cost_total: 2 }, "$2.00 · basis unknown"],
  ])("turnCostText(%j) = %s", (turn, text) => expect(turnCostText(turn)).toBe(text));

  it.each([
    ["api_equivalent", "subscription", "On subscription — not charged. This is what it would have cost at API rates."],
    ["billed", "API key", "Charged to your API account."],
    ["own_hardware", "your computer", "Ran on your own hardware. Nothing to charge."],
    ["unrecorded", null, null],
  ])("basis %s", (basis, label, note) => {
    expect(basisLabel(basis)).toBe(label);
    expect(basisNote(basis)).toBe(note);
  });
});

describe("prices", () => {
  const endpoints = [
    { id: "ollama", is_local: true },
    { id: "openai", input_per_m: 3, output_per_m: 15 },
    { id: "half", input_per_m: 1, output_per_m: null },
  ];
  it.each([
    [{ id: "l", provider: "ollama" }, "free"],
    [{ id: "opus", provider: "anthropic", on_plan: true }, "included"],
    [{ id: "g", provider: "openai" }, "$3 / $15 per M"],
    [{ id: "g", provider: "openai", input_per_m: 0.25, output_per_m: 2 }, "$0.25 / $2 per M"],
    [{ id: "h", provider: "half" }, "—"],
    [{ id: "n", provider: "nowhere", input_per_m: 1 }, "—"],
  ])("modelPriceText(%j) = %s", (model, text) => expect(modelPriceText(model, endpoints)).toBe(text));
});

describe("durations, speed and counts", () => {
  it.each([
    [850, "850ms"],
    [999, "999ms"],
    [1000, "1.0 seconds"],
    [4200, "4.2 seconds"],
    [59949, "59.9 seconds"],
    [119600, "2m 0s"],
    [125000, "2m 5s"],
  ])("formatDuration(%s) = %s", (ms, text) => expect(formatDuration(ms)).toBe(text));

  it.each([
    [null, "—"],
    [Infinity, "—"],
    [NaN, "—"],
    [41.6, "42 tok/s"],
  ])("formatSpeed(%s) = %s", (value, text) => expect(formatSpeed(value)).toBe(text));

  it("tokensPerSecond and formatCount", () => {
    expect(tokensPerSecond(100, 2000)).toBe(50);
    expect(tokensPerSecond(100, 0)).toBeNull();
    expect(formatCount(12345)).toBe("12,345");
  });
});

describe("subagentCostTotals", () => {
  it("adds billed and on-plan totals and counts unpriced entries that name a basis", () => {
    const lists = [
      [
        { cost: { total: 1 }, cost_basis: "billed", fold: { cost: { total: 0.5 }, cost_basis: "api_equivalent" } },
        { cost: null, cost_basis: "billed" },
        { cost: { total: 2 }, cost_basis: "own_hardware", fold: null },
      ],
      undefined,
      [{ cost: { total: 3 }, cost_basis: "api_equivalent", fold: { cost: null, cost_basis: null } }],
    ];
    expect(subagentCostTotals(lists)).toEqual({ billed: 1, onPlan: 3.5, unpriced: 2 });
  });
});
