// The first-run screen in Chromium: its three states, and a plan door that names the one runner installed.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { callsOf, screenshot, startPages } from "./harness.js";
import { CORE, MODELS } from "./chat_fixtures.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const textOf = async (page, selector) => (await page.innerText(selector)).replace(/\s+/g, " ").trim();
const GB = 1073741824;

async function firstRun(extra, storage = {}) {
  const page = await pages.open("/", { ...CORE, get_machine: { total_memory_label: "8 GB", total_memory_bytes: 8 * GB }, claude_auth_status: null, ...extra }, storage);
  await page.waitForSelector(".first-run:not([data-state=loading])");
  return page;
}

describe("first run", () => {
  test("nothing can answer and only Codex is installed: three doors, the plan door names Codex and switches to it", async () => {
    const page = await firstRun({
      get_available_models: [MODELS[0]],
      get_providers: [{ id: "anthropic", configured: false, model_count: 0 }],
      detect_runners: [{ id: "claude-code", label: "Claude Code", installed: false }, { id: "codex", label: "Codex", installed: true }, { id: "open-code", label: "OpenCode", installed: false }],
    });
    assert.equal(await page.getAttribute(".first-run", "data-state"), "none");
    assert.match(await textOf(page, ".status"), /^Codex is already on this computer — if you are signed in, that is your way in/);
    assert.match(await textOf(page, "[data-door=local]"), /Run models free on this computer .* This computer has 8 GB, so models up to about 4 GB will run\./);
    assert.match(await textOf(page, "[data-door=plan]"), /Codex is already installed — nothing to download\. If you are signed in, pick it below/);
    assert.equal(await page.$("[data-step='3']"), null);
    await screenshot(page, "first-run-none-codex");
    await page.click("button:text('Use Codex')");
    await page.waitForSelector(".chat-area");
    assert.equal(await page.evaluate(() => localStorage.getItem("quarro.firstRunSeen")), "1");
    assert.equal(await page.evaluate(() => localStorage.getItem("quarro.runner")), "codex");
    await page.close();
  });

  test("nothing installed either: the plain status and Connect a plan", async () => {
    const page = await firstRun({ get_available_models: [], get_providers: [], detect_runners: { error: "no" }, get_machine: { error: "no" } });
    assert.match(await textOf(page, ".status"), /^Nothing can answer yet — quarro knows where to find models/);
    assert.match(await textOf(page, "[data-door=local]"), /pull a model — quarro finds it on its own\. free/);
    assert.ok(await page.$("button:text('Connect a plan')"));
    await page.close();
  });

  test("local models without a provider skip step 2 and offer the jobs; Start writes the chosen one", async () => {
    const page = await firstRun({ get_available_models: MODELS, get_providers: [], detect_runners: [] }, { "quarro.workspace": "/home/ann/proj/" });
    assert.equal(await page.getAttribute(".first-run", "data-state"), "local");
    assert.match(await textOf(page, ".status"), /^1 model on this computer, ready to go\./);
    assert.match(await textOf(page, "[data-step='1']"), /step 1 · choose the folder you work in ✓ proj Everything quarro reads or changes happens inside proj\./);
    assert.equal(await page.$("[data-step='2']"), null);
    await page.click(".job:has-text('Find the bug')");
    assert.match(await textOf(page, "[data-step='3']"), /Opens chat with “Find the bug in this file and fix it\.” written, not sent\./);
    await screenshot(page, "first-run-local");
    await page.click("button:text('Start')");
    await page.waitForSelector(".chat-area");
    await page.waitForFunction(() => document.querySelector("textarea")?.value === "Find the bug in this file and fix it.");
    await page.waitForFunction(() => document.activeElement?.tagName === "TEXTAREA", null, { timeout: 5000 });
    assert.deepEqual(await callsOf(page, "send_harness_message"), []);
    await page.close();
  });

  test("models found after the screen opened bring the next step without a refresh", async () => {
    const page = await firstRun({ get_available_models: [], get_providers: [], detect_runners: [], discover_models: { held: true } });
    assert.equal(await page.getAttribute(".first-run", "data-state"), "none");
    const endpoint = { id: "fake-local", configured: true, model_count: 1 };
    const model = { id: "fake-coder", name: "fake-coder", protocol: "OpenAI", provider: "fake-local", context_window: 0, supports_streaming: true };
    await page.evaluate(([m, e]) => {
      window.__mockBridge.answer("get_available_models", [m]);
      window.__mockBridge.answer("get_providers", [e]);
      window.__mockBridge.release("discover_models", [{ provider: "fake-local", model_count: 1, error: null }]);
    }, [model, endpoint]);
    await page.waitForSelector(".first-run[data-state=ready]");
    assert.equal(await textOf(page, ".status"), "1 model ready.");
    assert.ok(await page.$("button:text('Start')"));
    await page.close();
  });

  test("a configured provider is ready: the count with the local ones", async () => {
    const page = await firstRun({ get_available_models: MODELS, get_providers: [{ id: "anthropic", configured: true, model_count: 1 }], detect_runners: [] });
    assert.equal(await textOf(page, ".status"), "2 models ready · 1 run free on your computer.");
    assert.match(await textOf(page, "[data-step='1']"), /One click, nothing to install\..* Choose a folder/);
    await screenshot(page, "first-run-ready");
    await page.close();
  });
});
