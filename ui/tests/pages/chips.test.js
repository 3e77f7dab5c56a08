// The chip row in Chromium: its pickers' keys and placement, runners that are not installed, and
// models too big for the machine.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { callsOf, pickerValue, screenshot, startPages } from "./harness.js";
import { MODELS, openChat } from "./chat_fixtures.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const shot = (page, name) => screenshot(page, `chips-${name}`);
const GB = 1024 ** 3;
const BIG = {
  id: "llama4:400b", name: "Llama 4 400B", protocol: "openai", provider: "ollama", context_window: 131072, supports_streaming: true,
  size_bytes: 240 * GB, fit: { state: "too_big", needs_bytes: 240 * GB, have_bytes: 16 * GB },
};
const TIGHT = { ...MODELS[1], fit: { state: "tight", needs_bytes: 14 * GB, have_bytes: 16 * GB } };
const ONLY_CODEX = [{ id: "claude-code", label: "Claude Code", installed: false }, { id: "codex", label: "Codex", installed: true }, { id: "open-code", label: "OpenCode", installed: false }];

const listbox = (label) => `[role=listbox][aria-label="${label}"]`;
const options = (page, label) =>
  page.$$eval(`${listbox(label)} [role=option]`, (all) =>
    all.map((o) => [o.dataset.value, o.querySelector(".note")?.textContent ?? null, o.getAttribute("aria-disabled") === "true"]));
const activeValue = (page, label) => page.$eval(`${listbox(label)} .option.active`, (o) => o.dataset.value);

async function chips(extra = {}) {
  const page = await openChat(pages, { get_available_models: [BIG, ...MODELS], ...extra });
  await page.waitForSelector(".empty");
  await page.waitForSelector('button[data-picker="Model"]');
  return page;
}

describe("chip row", () => {
  test("only Codex installed: Claude Code is listed but disabled with its tooltip; Codex can be chosen", async () => {
    const page = await chips({ detect_runners: ONLY_CODEX });
    await page.click('button[data-picker="Runner"]');
    assert.deepEqual(await options(page, "Runner"), [["native", "default", false], ["claude-code", "not installed", true], ["codex", null, false]]);
    assert.equal(
      await page.getAttribute(`${listbox("Runner")} [data-value="claude-code"]`, "title"),
      "Claude Code CLI is not on this computer. Install its command-line tool and sign in, then it appears here — quarro drives it, it keeps its own account.",
    );
    await shot(page, "runner-not-installed");
    await page.click(`${listbox("Runner")} [data-value="claude-code"]`, { force: true });
    assert.ok(await page.$(listbox("Runner")), "a disabled option does not close the list");
    assert.equal(await pickerValue(page, "Runner"), "native");
    await page.click(`${listbox("Runner")} [data-value="codex"]`);
    await page.waitForFunction(() => document.querySelector('button[data-picker="Runner"]').dataset.value === "codex");
    assert.match(await page.innerText(".chips"), /Codex CLI.*let Codex choose.*included.*proj.*its default/s);
    assert.equal(await page.$(".chips button:text('skill')"), null, "no skills chip off the native runner");
    await page.close();
  });

  test("a model too big for the machine is listed but cannot be chosen; a tight one says so on the chip", async () => {
    const page = await chips({ get_available_models: [BIG, TIGHT, MODELS[0]] });
    await page.setViewportSize({ width: 1400, height: 700 });
    await page.waitForSelector(".chips:not(.compact)");
    assert.equal(await pickerValue(page, "Model"), "qwen3:8b", "the default skips the model that does not fit");
    assert.match(await page.innerText(".chips"), /tight on memory/);
    await page.click('button[data-picker="Model"]');
    assert.deepEqual(await options(page, "Model"), [["llama4:400b", "won't fit in memory", true], ["qwen3:8b", null, false], ["claude-sonnet-5", "—", false]]);
    assert.equal(await page.getAttribute(`${listbox("Model")} [data-value="llama4:400b"]`, "title"), "Too big for this computer — needs about 240 GB, you have 16 GB.");
    await shot(page, "model-too-big");
    await page.click(`${listbox("Model")} [data-value="llama4:400b"]`, { force: true });
    assert.equal(await pickerValue(page, "Model"), "qwen3:8b");
    await page.keyboard.press("Escape");
    await page.setViewportSize({ width: 700, height: 700 });
    await page.waitForSelector(".chips.compact");
    assert.doesNotMatch(await page.innerText(".chips"), /tight on memory/, "the compact row leaves the fit note out");
    await shot(page, "compact");
    await page.close();
  });

  test("picker keys: open, move over enabled options only, stop at the ends, Home and End, choose, Escape", async () => {
    const page = await chips({ get_available_models: [BIG, ...MODELS] });
    await page.focus('button[data-picker="Model"]');
    await page.keyboard.press("ArrowDown");
    await page.waitForSelector(listbox("Model"));
    assert.equal(await page.getAttribute('button[data-picker="Model"]', "aria-expanded"), "true");
    assert.equal(await activeValue(page, "Model"), "claude-sonnet-5", "opening makes the value active");
    await page.keyboard.press("ArrowUp");
    assert.equal(await activeValue(page, "Model"), "qwen3:8b");
    await page.keyboard.press("ArrowUp");
    assert.equal(await activeValue(page, "Model"), "qwen3:8b", "the too-big model above is skipped, and the top is an end");
    await page.keyboard.press("End");
    assert.equal(await activeValue(page, "Model"), "claude-sonnet-5");
    await page.keyboard.press("ArrowDown");
    assert.equal(await activeValue(page, "Model"), "claude-sonnet-5");
    await page.keyboard.press("Home");
    assert.equal(await activeValue(page, "Model"), "qwen3:8b");
    await page.keyboard.press("Escape");
    await page.waitForSelector(listbox("Model"), { state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-picker")), "Model", "focus goes back to the button");
    await page.keyboard.press("Enter");
    await page.waitForSelector(listbox("Model"));
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press(" ");
    await page.waitForSelector(listbox("Model"), { state: "detached" });
    assert.equal(await pickerValue(page, "Model"), "qwen3:8b");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-picker")), "Model");
    await page.focus('button[data-picker="Trust"]');
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Home");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector('button[data-picker="Trust"]').dataset.value === "trusted");
    assert.deepEqual(await callsOf(page, "set_workspace_trust"), [{ workspace: "/home/ann/proj", trust: "trusted" }]);
    assert.match(await page.innerText('button[data-picker="Trust"]'), /runs freely/);
    await page.close();
  });

  test("placement: near the bottom of the window the list opens upwards, near the top downwards; outside presses close it", async () => {
    const page = await chips();
    await page.click('button[data-picker="Model"]');
    const bottom = await page.evaluate(() => {
      const button = document.querySelector('button[data-picker="Model"]').getBoundingClientRect();
      const list = document.querySelector('[role=listbox][aria-label="Model"]').getBoundingClientRect();
      return { buttonTop: button.top, listBottom: list.bottom, windowHeight: window.innerHeight };
    });
    assert.equal(bottom.listBottom, bottom.buttonTop - 8, "opens upwards with an 8 px gap");
    await shot(page, "picker-bottom");
    await page.mouse.click(300, 100);
    await page.waitForSelector(listbox("Model"), { state: "detached" });

    // The composer moved to the top of the window.
    await page.addStyleTag({ content: ".composer { position: fixed !important; top: 0; left: 240px; z-index: 30; }" });
    await page.click('button[data-picker="Model"]');
    const top = await page.evaluate(() => {
      const button = document.querySelector('button[data-picker="Model"]').getBoundingClientRect();
      const list = document.querySelector('[role=listbox][aria-label="Model"]').getBoundingClientRect();
      return { buttonBottom: button.bottom, listTop: list.top };
    });
    assert.equal(top.listTop, top.buttonBottom + 8, "opens downwards with an 8 px gap");
    await shot(page, "picker-top");
    await page.setViewportSize({ width: 1000, height: 690 });
    await page.waitForSelector(listbox("Model"), { state: "detached" });
    await page.close();
  });

  test("all pickers are disabled while a turn runs; the folder chip shows the working dot", async () => {
    const page = await chips();
    await page.fill("textarea", "go");
    await page.press("textarea", "Enter");
    await page.waitForSelector('[data-streaming="true"]');
    for (const label of ["Runner", "Model", "Trust"]) assert.equal(await page.isDisabled(`button[data-picker="${label}"]`), true, label);
    assert.equal(await page.isDisabled(".folder-chip"), true);
    assert.ok(await page.$('.folder-chip .live-dot[title="An agent is working in this folder"]'));
    await page.click('button[data-picker="Runner"]', { force: true });
    assert.equal(await page.$(listbox("Runner")), null);
    await page.close();
  });
});
