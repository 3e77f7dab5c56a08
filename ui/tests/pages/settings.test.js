import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { answer, callsOf, focusLandsOn, screenshot, startPages } from "./harness.js";
import { coreReply } from "../unit/core_fixtures.js";
import { DATA_FOLDER, ENDPOINTS, LOCAL_MODELS, MODELS, NO_SKILLS, PLANS, SETTINGS_CORE, SET_UP, WATCHER_ON } from "./settings_fixtures.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

// The settings page with `over` replacing some of the core's answers, once its first load is drawn.
async function openSettings(address = "/settings", over = {}, storage = {}) {
  const page = await pages.open(address, { ...SETTINGS_CORE, ...over }, storage);
  await page.waitForSelector(".section-button");
  await page.waitForFunction(() => window.__mockBridge.callsOf("list_skills").length > 0);
  return page;
}
const text = (page, selector) => page.textContent(selector).then((t) => t.replace(/\s+/g, " ").trim());
const summaries = (page) =>
  page.$$eval(".section-button", (buttons) => buttons.map((b) => b.querySelector(".section-summary").textContent.trim()));
const selected = (page) => page.getAttribute('.section-button[aria-current="page"]', "data-section");
const waitText = (page, selector, pattern) =>
  page.waitForFunction(
    ([s, p]) => new RegExp(p).test(document.querySelector(s)?.textContent.replace(/\s+/g, " ") ?? ""),
    [selector, pattern.source],
  );

describe("settings frame", () => {
  for (const [query, section] of [["startup", "defaults"], ["costs", "costs"], ["nonsense", "models"], [null, "models"]]) {
    test(`section=${query} opens ${section}`, async () => {
      const page = await openSettings(query ? `/settings?section=${query}` : "/settings");
      assert.equal(await selected(page), section);
      assert.equal(await page.title(), "quarro — settings");
      await screenshot(page, `settings-route-${query ?? "none"}`);
      await page.context().close();
    });
  }

  test("summaries, memory, the too-big warning, and a click moves between sections", async () => {
    const page = await openSettings("/settings", { list_plans: PLANS, get_available_models: [...MODELS, ...LOCAL_MODELS] }, SET_UP);
    await page.waitForFunction(() => document.querySelectorAll(".section-summary")[2].textContent.includes("plans"));
    assert.deepEqual(await summaries(page), [
      "4 endpoints · 4 models",
      "Claude Code · Opus 5",
      "2 of 2 plans priced",
      "2 waiting to be read · 4 on",
      "1,234 conversations · 5.3 MB",
    ]);
    assert.equal(await text(page, ".machine"), "this computer 32 GB memory");
    assert.equal(
      await text(page, ".too-big"),
      "1 downloaded model won't fit in this computer's memory. llama4:400b — listed below, but greyed out. Running one would slow the machine to a crawl.",
    );
    await page.click('[data-section="skills"]');
    assert.equal(await selected(page), "skills");
    await screenshot(page, "settings-summaries");
    await page.context().close();
  });

  test("a machine whose memory cannot be read, and a reload that fails", async () => {
    const page = await pages.open("/settings", { ...SETTINGS_CORE, get_machine: { error: "no /proc" }, get_available_models: { error: "db lock" } });
    await page.waitForSelector(".notice.bad");
    assert.equal(await text(page, ".machine"), "this computer memory unknown");
    assert.equal(await text(page, ".notice.bad"), "Quarro could not load your models and connections. Restart quarro — nothing has been deleted. Reason: db lock");
    await page.context().close();
  });
});

describe("the page's look", () => {
  // Every section's buttons read smaller than its panel titles, and its checkboxes are real ones
  // drawn in the palette's accent when ticked.
  for (const section of ["models", "defaults", "costs", "skills", "data"]) {
    test(`${section}: button labels below the panel titles; checkboxes in the palette`, async () => {
      const page = await openSettings(`/settings?section=${section}`, { list_plans: PLANS, get_watcher: WATCHER_ON }, SET_UP);
      await page.waitForSelector(".panel h2");
      const look = await page.evaluate(() => {
        const px = (/** @type {Element} */ el) => parseFloat(getComputedStyle(el).fontSize);
        const shown = (/** @type {Element} */ el) => el.getBoundingClientRect().width > 0;
        const main = /** @type {Element} */ (document.querySelector(".panel")?.parentElement);
        const titles = [...main.querySelectorAll(".panel h2")].map(px);
        const buttons = [...main.querySelectorAll("button")].filter(shown).map((b) => [b.textContent?.trim(), px(b)]);
        const accent = getComputedStyle(document.documentElement).getPropertyValue("--accent").trim();
        const probe = document.createElement("div");
        probe.style.color = accent;
        document.body.append(probe);
        const accentColour = getComputedStyle(probe).color;
        probe.remove();
        const boxes = [...main.querySelectorAll('input[type="checkbox"]')].map((box) => {
          const style = getComputedStyle(box);
          return { appearance: style.appearance, ticked: /** @type {HTMLInputElement} */ (box).checked, ground: style.backgroundColor };
        });
        return { smallestTitle: Math.min(...titles), buttons, boxes, accentColour };
      });
      const larger = look.buttons.filter(([, size]) => size > look.smallestTitle);
      assert.deepEqual(larger, [], `panel titles are ${look.smallestTitle}px`);
      for (const box of look.boxes) {
        assert.equal(box.appearance, "none");
        if (box.ticked) assert.equal(box.ground, look.accentColour);
      }
      await page.context().close();
    });
  }
});

describe("checklist", () => {
  test("open while something is missing; set it up selects its section", async () => {
    const page = await openSettings();
    const items = await page.$$eval(".checklist li", (li) => li.map((x) => [x.dataset.item, x.classList.contains("done")]));
    assert.deepEqual(items, [["folder", false], ["model", true], ["startup", true], ["watcher", false]]);
    assert.match(await text(page, '[data-item="model"]'), /a model that answers 2 ready/);
    await screenshot(page, "settings-checklist-open");
    await page.click('[data-item="folder"] button:text("set it up")');
    assert.equal(await selected(page), "defaults");
    await page.context().close();
  });

  test("reads the folder the first run chose, and a new chat's start is not ticked before a model answers", async () => {
    const page = await openSettings("/settings", { get_available_models: [] }, { "quarro.workspace": "/w/proj", "quarro.defaultWorkspace": "" });
    const items = await page.$$eval(".checklist li", (li) => li.map((x) => [x.dataset.item, x.classList.contains("done")]));
    assert.deepEqual(items, [["folder", true], ["model", false], ["startup", false], ["watcher", false]]);
    assert.match(await text(page, '[data-item="folder"]'), /\/w\/proj/);
    await page.context().close();
  });

  test("all done: folded to one line, opened, hidden again", async () => {
    const page = await openSettings("/settings", { get_watcher: WATCHER_ON }, SET_UP);
    await page.waitForSelector(".checklist-summary");
    assert.equal(await text(page, ".checklist"), "✓ everything is set up");
    await screenshot(page, "settings-checklist-folded");
    await page.click(".checklist-summary");
    assert.match(await text(page, '[data-item="startup"]'), /what a new chat opens on Claude Code · Opus 5/);
    assert.match(await text(page, '[data-item="folder"]'), /\/work\/site/);
    await screenshot(page, "settings-checklist-opened");
    await page.click('.checklist button:text("hide")');
    await page.waitForSelector(".checklist-summary");
    await screenshot(page, "settings-checklist-hidden");
    await page.context().close();
  });
});

describe("models and connections", () => {
  const card = (id) => `[data-endpoint="${id}"]`;

  test("cards: names, addresses, chips and counts", async () => {
    const page = await openSettings();
    const order = await page.$$eval(".card", (cards) => cards.map((c) => c.dataset.endpoint));
    assert.deepEqual(order, ["ollama", "anthropic", "glm-anthropic", "together", "deepseek"]);
    assert.match(await text(page, card("ollama")), /Ollama localhost:11434 nothing answered/);
    assert.match(await text(page, card("ollama")), /no key needed free/);
    assert.match(await text(page, card("together")), /Together api\.together\.xyz yours 1 model/);
    assert.match(await text(page, card("together")), /key in your keyring \$0\.6 in \/ — out per million/);
    assert.match(await text(page, card("anthropic")), /priced per model/);
    assert.match(await text(page, card("glm-anthropic")), /for Claude Code needs a key needs your Z\.AI key Same account as Z\.AI above/);
    assert.match(await text(page, card("deepseek")), /needs a key no key yet/);
    assert.equal(await page.$eval(card("deepseek"), (c) => c.classList.contains("dimmed")), true);
    await screenshot(page, "settings-models");
    await page.context().close();
  });

  test("a key of spaces does nothing; a saved key is announced; a removed one too", async () => {
    const page = await openSettings("/settings", { set_provider_api_key: null, forget_provider_api_key: null });
    await page.fill(`${card("deepseek")} input[type=password]`, "   ");
    assert.equal(await page.isDisabled(`${card("deepseek")} button:text("Save key")`), true);
    await page.fill(`${card("deepseek")} input[type=password]`, "  sk-new  ");
    await page.click(`${card("deepseek")} button:text("Save key")`);
    await waitText(page, `${card("deepseek")} .card-note`, /Key saved to your keyring — 0 models available\./);
    assert.deepEqual(await callsOf(page, "set_provider_api_key"), [{ provider: "deepseek", apiKey: "sk-new" }]);
    await screenshot(page, "settings-key-saved");

    await page.click(`${card("together")} button:text("Remove")`);
    const ask = `${card("together")} [role=group][aria-label="Remove the Together key from this computer's keyring?"]`;
    await page.click(`${ask} button:text-is("Remove the key")`);
    await waitText(page, `${card("together")} .card-note`, /Together key removed from your keyring\./);
    assert.deepEqual(await callsOf(page, "forget_provider_api_key"), [{ provider: "together" }]);
    await screenshot(page, "settings-key-removed");
    await page.context().close();
  });

  // glm-anthropic has no key and deepseek is switched off; ollama is local, together and anthropic keyed.
  for (const [name, rows, notice, problem] of [
    ["all reached", [["anthropic", 1, null], ["together", 1, null]], "2 models you can use.", null],
    ["keyless endpoints are not failures", [["anthropic", 1, null], ["glm-anthropic", 0, "401 no key"]], "2 models you can use.", null],
    ["a keyed and a local endpoint that did not answer", [["anthropic", 1, null], ["together", 0, "timed out"], ["ollama", 0, "refused"]],
      "2 models you can use.", "Couldn't reach together, ollama."],
    ["nothing reached", [["together", 0, "timed out"]], null, "Couldn't reach together."],
  ]) {
    test(`Refresh models: ${name}`, async () => {
      const discovered = rows.map(([provider, model_count, error]) => ({ provider, model_count, error }));
      const page = await openSettings("/settings", { discover_models: discovered });
      await page.click('button:text("Refresh models")');
      await page.waitForSelector('button:text("Refresh models"):not([disabled])');
      await page.waitForTimeout(50);
      const texts = (selector) => page.$$eval(selector, (boxes) => boxes.map((b) => b.textContent.replace(/\s+/g, " ").trim()));
      assert.deepEqual(await texts(".notice.ok"), notice ? [notice] : []);
      assert.deepEqual(await texts(".notice.bad"), problem ? [problem] : []);
      await page.context().close();
    });
  }

  test("switching off and on sends the endpoint's own prices and no key", async () => {
    const page = await openSettings("/settings", { save_endpoint: null });
    await page.click(`${card("together")} [role=switch]`);
    await page.waitForFunction(() => window.__mockBridge.callsOf("save_endpoint").length === 1);
    await page.evaluate((rows) => window.__mockBridge.answer("list_endpoints", rows), ENDPOINTS.map((e) => (e.id === "together" ? { ...e, enabled: false } : e)));
    await page.click('button:text("Refresh models")');
    await page.waitForSelector(`${card("together")}.dimmed [aria-label="Switch on Together"]`);
    await screenshot(page, "settings-switched-off");
    await page.click(`${card("together")} [role=switch]`);
    await page.waitForFunction(() => window.__mockBridge.callsOf("save_endpoint").length === 2);
    const sent = await callsOf(page, "save_endpoint");
    const expected = { id: "together", label: "Together", base_url: "https://api.together.xyz/v1/", protocol: "openai", input_per_m: 0.6, output_per_m: null };
    assert.deepEqual(sent.map((s) => s.input), [{ ...expected, enabled: false }, { ...expected, enabled: true }]);
    await page.context().close();
  });

  test("a test that fails inside the bridge shows its text and latency 0", async () => {
    const page = await openSettings("/settings", { test_endpoint: { error: "connection refused" } });
    await page.click(`${card("together")} button:text("Test it")`);
    await page.waitForSelector(`${card("together")} .test-line`);
    assert.equal(await text(page, `${card("together")} .test-line`), "✗ connection refused");
    assert.deepEqual((await callsOf(page, "test_endpoint"))[0].input.api_key, null);
    await screenshot(page, "settings-test-failed");
    await page.context().close();
  });

  test("Launch starts a startable local runner with no models, then tests it", async () => {
    const page = await openSettings("/settings", { start_local_runner: "Ollama", test_endpoint: { ok: { ok: true, model_count: 2, sample: [], latency_ms: 12, detected_protocol: null, detected_note: null, error: null } } });
    assert.equal(await page.$$eval('.card button:text("Launch")', (b) => b.length), 1);
    // The page gives a server it started a few seconds before testing it: the clock jumps them.
    await page.clock.install();
    await page.click(`${card("ollama")} button:text("Launch")`);
    await waitText(page, `${card("ollama")} .card-note`, /Starting Ollama…/);
    assert.equal(await text(page, `${card("ollama")} button:has-text("Launch")`), "Launching…");
    await screenshot(page, "settings-launching");
    await page.clock.fastForward(2500);
    await waitText(page, `${card("ollama")} .card-note`, /Ollama is running — 0 models found\./);
    assert.equal(await text(page, `${card("ollama")} .test-line`), "✓ Connected in 12ms — 2 models");
    await screenshot(page, "settings-launched");
    await page.context().close();
  });

  test("a server on this computer that asks for a key: its test and its card say so, and nothing calls a key rejected", async () => {
    const asking = coreReply("settings_endpoints_asking").find((e) => e.label === "Box");
    const tested = coreReply("endpoint_test_asks_key");
    const page = await openSettings("/settings", { list_endpoints: [...ENDPOINTS, asking], test_endpoint: { ok: tested } });
    const box = `[data-endpoint="${asking.id}"]`;
    assert.match(await text(page, box), /asked for a key/);
    assert.doesNotMatch(await text(page, box), /nothing answered|no key needed/);
    await page.click('button:text("Add an endpoint")');
    await page.fill('.form input[placeholder="e.g. Together AI"]', "Box");
    await page.fill(".form input[placeholder^=https]", asking.base_url);
    await page.click('button:text("Test connection")');
    await page.waitForSelector(".form-result");
    assert.equal(await text(page, ".form-result"), tested.error);
    assert.equal(tested.error, "The server asked for a key, and quarro sends none to an address on this computer. The provider said: “Missing bearer token”");
    await screenshot(page, "settings-asks-for-a-key");
    await page.context().close();
  });

  test("a save that fails after an earlier one succeeded shows only the failure", async () => {
    const page = await openSettings("/settings", { save_endpoint: "mine" });
    const add = async () => {
      await page.click('button:text("Add an endpoint")');
      await page.fill('.form input[placeholder="e.g. Together AI"]', "Mine");
      await page.fill(".form input[placeholder^=https]", "https://models.example.com/v1");
      await page.click('button:text("Add provider")');
    };
    await add();
    await waitText(page, ".notice.ok", /Provider added\./);
    await answer(page, "save_endpoint", { error: "the disk is full" });
    await add();
    await page.waitForSelector(".form-error");
    assert.match(await text(page, ".form-error"), /^Quarro could not save that connection\. Check the address and key, then try again\./);
    assert.equal(await page.$(".notice.ok"), null, "the earlier success is not shown beside the failure");
    await page.context().close();
  });

  // The core's own replies for a server that answers its model list with a 500.
  test("a form's test that met a server error: the card once added says what the test said", async () => {
    const tested = coreReply("endpoint_test_server_error");
    const failing = coreReply("settings_endpoints_failing").find((e) => e.label === "Spare box");
    const page = await openSettings("/settings", { test_endpoint: { ok: tested }, save_endpoint: coreReply("endpoint_saved") });
    await page.click('button:text("Add an endpoint")');
    await page.fill('.form input[placeholder="e.g. Together AI"]', failing.label);
    await page.fill(".form input[placeholder^=https]", failing.base_url);
    await page.click('button:text("Test connection")');
    await page.waitForSelector(".form-result");
    assert.equal(await text(page, ".form-result"), tested.error);
    assert.equal(tested.error, "The provider answered with an error (code 500). The provider said: “upstream is down”");
    await answer(page, "list_endpoints", [...ENDPOINTS, failing]);
    await page.click('button:text("Add provider")');
    await page.waitForSelector(`${card(failing.id)} .test-line`);
    assert.equal(await text(page, `${card(failing.id)} .test-line`), `✗ ${tested.error}`);
    assert.equal(await text(page, `${card(failing.id)} .count`), "test failed");
    await screenshot(page, "settings-added-after-a-failed-test");

    // Tested again on its card, the count follows the newer test.
    await answer(page, "test_endpoint", { ok: { ...tested, ok: true, model_count: 3, sample: ["a", "b", "c"], error: null } });
    await page.click(`${card(failing.id)} button:text("Test it")`);
    await waitText(page, `${card(failing.id)} .test-line`, /^✓ Connected/);
    assert.equal(await text(page, `${card(failing.id)} .count`), "3 models");
    await page.context().close();
  });

  // A test runs on an address; its answer says nothing about another one, on a card or in the form.
  test("a test's result that comes back after the address was changed is dropped", async () => {
    const together = ENDPOINTS.find((e) => e.id === "together");
    const moved = { ...together, base_url: "https://moved.example/v1" };
    const slow = { ok: true, model_count: 1, sample: ["old-model"], latency_ms: 30000, detected_protocol: null, detected_note: null, error: null };
    const page = await openSettings("/settings", { test_endpoint: { held: true }, save_endpoint: together.id });
    await page.click(`${card("together")} button:text("Test it")`);
    await page.waitForSelector(`${card("together")} button:text("Testing…")`);
    await page.click(`${card("together")} button:text("Edit")`);
    await page.fill(".form input[placeholder^=https]", moved.base_url);
    await answer(page, "list_endpoints", ENDPOINTS.map((e) => (e.id === together.id ? moved : e)));
    await page.click('button:text("Save changes")');
    await page.waitForSelector(".form", { state: "detached" });
    await waitText(page, `${card("together")} .address`, /moved\.example/);
    await page.evaluate((r) => window.__mockBridge.release("test_endpoint", r), slow);
    await page.waitForSelector(`${card("together")} button:text("Test it")`);
    assert.equal(await page.$(`${card("together")} .test-line`), null, "the old address's result is not the card's");

    // The form: a test of one address, answered after the address in the form was changed.
    await page.click(`${card("together")} button:text("Edit")`);
    await page.click('button:text("Test connection")');
    await page.fill(".form input[placeholder^=https]", "https://third.example/v1");
    await page.evaluate((r) => window.__mockBridge.release("test_endpoint", r), slow);
    await page.waitForSelector('.form button:text("Test connection"):not([disabled])');
    assert.equal(await page.$(".form-result"), null, "the form's result is for the address it holds");
    await page.context().close();
  });

  test("an address of the person's own where nothing listens names no program to start", async () => {
    const tested = coreReply("endpoint_test_nothing_listens");
    const page = await openSettings("/settings", { test_endpoint: { ok: tested } });
    await page.click('button:text("Add an endpoint")');
    await page.fill('.form input[placeholder="e.g. Together AI"]', "Card (spare box)");
    await page.fill(".form input[placeholder^=https]", "http://127.0.0.1:9/v1");
    await page.click('button:text("Test connection")');
    await page.waitForSelector(".form-result");
    assert.match(await text(page, ".form-result"), /^Could not reach http:\/\/127\.0\.0\.1:9\/v1\. \(HTTP request failed: .+\)$/);
    await page.context().close();
  });

  test("the form's test detects the Claude way and the badge shows it", async () => {
    const page = await openSettings("/settings", {
      test_endpoint: { ok: { ok: true, model_count: 5, sample: ["a", "b"], latency_ms: 40, detected_protocol: "anthropic", detected_note: "Speaks the Claude way.", error: null } },
      save_endpoint: null,
    });
    await page.click('button:text("Add an endpoint")');
    await page.fill('.form input[placeholder="e.g. Together AI"]', "My proxy");
    await page.fill(".form input[placeholder^=https]", "http://localhost:8080/v1");
    assert.equal(await page.getAttribute(".form input[type=password]", "placeholder"), "Not needed — this runs on your computer");
    await page.click('button:text("Test connection")');
    await page.waitForSelector(".form .badge");
    assert.equal(await text(page, ".form .badge"), "set by hand");
    assert.equal(await text(page, ".form-result"), "Connected in 40ms — 5 models available. Speaks the Claude way. a, b…");
    await page.click(".form .dialects");
    assert.equal(await text(page, ".dialect.current strong"), "The Claude way");
    await screenshot(page, "settings-form-claude-way");
    await page.click('button:text("Add provider")');
    await waitText(page, ".notice.ok", /Provider added\./);
    assert.equal((await callsOf(page, "save_endpoint"))[0].input.protocol, "anthropic");
    await page.context().close();
  });
});

describe("defaults", () => {
  test("new-chat defaults, the watcher turned on, and folding set and off", async () => {
    const page = await openSettings("/settings?section=defaults", { set_watcher: null, set_fold_model: null, "dialog.open": "/work/new" });
    assert.equal(await page.isDisabled('button:text("Turn on")'), true);
    await page.selectOption('select[aria-label="model"]', "");
    assert.equal(await page.evaluate(() => localStorage.getItem("quarro.defaultModel")), null);
    await page.selectOption('select[aria-label="runner"]', "codex");
    assert.deepEqual(await page.$$eval('select[aria-label="model"] option', (o) => o.map((x) => x.textContent)), ["first one that can run", "let Codex choose · included"]);
    await page.click('button:text("Choose a folder")');
    await page.waitForFunction(() => localStorage.getItem("quarro.defaultWorkspace") === "/work/new");

    await page.selectOption('select[aria-label="Which model reviews"]', "Qwen/Qwen3-Coder");
    await page.click('button:text("Turn on")');
    await page.waitForFunction(() => window.__mockBridge.callsOf("set_watcher").length === 1);
    assert.deepEqual(await callsOf(page, "set_watcher"), [{ enabled: true, model: "Qwen/Qwen3-Coder", minRisk: "Write" }]);

    await page.selectOption('select[aria-label="Which model reads it back"]', "claude-sonnet-5");
    await page.waitForSelector('button:text("Turn off")');
    await screenshot(page, "settings-defaults");
    await page.click('button:text("Turn off")');
    await page.waitForFunction(() => window.__mockBridge.callsOf("set_fold_model").length === 2);
    assert.deepEqual(await callsOf(page, "set_fold_model"), [{ model: "claude-sonnet-5" }, { model: "" }]);
    await page.context().close();
  });

  test("a watcher that is on shows its spend and reviews", async () => {
    const page = await openSettings("/settings?section=defaults", { get_watcher: WATCHER_ON, get_fold_model: { error: "no db" } });
    await page.waitForSelector(".spend");
    assert.equal(await text(page, ".spend"), "3 reviews · ≥12,345 words");
    assert.match(await page.getAttribute(".spend", "title"), /At least this many/);
    assert.equal(await page.inputValue('select[aria-label="Review anything at least"]'), "Execute");
    assert.deepEqual(await page.$$eval(".review strong", (s) => s.map((x) => x.textContent)), ["cleared", "asked you"]);
    assert.match(await text(page, ".notice.bad"), /Quarro could not read which model reads reports back\. Restart quarro\./);
    await screenshot(page, "settings-watcher-on");
    await page.context().close();
  });
});

describe("costs", () => {
  test("plans: bad input refused, an empty label named after the runner, other currencies", async () => {
    const page = await openSettings("/settings?section=costs", { list_plans: [], set_plan: null });
    // A refused price leaves the form open for the next try.
    await page.click('[data-runner="claude-code"] button:text("Add what you pay")');
    for (const bad of ["", "-5"]) {
      await page.fill('input[aria-label="What it costs a month, in dollars"]', bad);
      await page.click('[data-runner="claude-code"] button:text("Save")');
      await waitText(page, ".notice.bad", /Enter what the subscription costs per month, as a number\./);
    }
    assert.deepEqual(await callsOf(page, "set_plan"), []);
    await screenshot(page, "settings-plan-bad-input");
    await page.evaluate((plans) => window.__mockBridge.answer("list_plans", plans), PLANS);
    await page.fill('input[aria-label="What it costs a month, in dollars"]', "100");
    await page.click('[data-runner="claude-code"] button:text("Save")');
    await page.waitForSelector('[data-runner="claude-code"] button:text("Change")');
    assert.deepEqual(await callsOf(page, "set_plan"), [{ runner: "claude-code", label: "Claude Code", monthlyPrice: 100, currency: "USD" }]);
    assert.match(await text(page, '[data-runner="claude-code"]'), /\$100\/mo Max 5x/);
    assert.match(await text(page, '[data-runner="codex"]'), /180 EUR\/mo Pro/);
    assert.equal(await text(page, '[data-section="costs"] .section-summary'), "2 of 2 plans priced");
    await screenshot(page, "settings-plans");
    await page.context().close();
  });

  test("rates: covered endpoints priced per model; a half rate refused by the core", async () => {
    const page = await openSettings("/settings?section=costs", { save_endpoint: { error: "both prices or neither" } });
    assert.match(await text(page, '[data-endpoint="anthropic"]'), /priced per model/);
    assert.match(await text(page, '[data-endpoint="ollama"]'), /Ollama free/);
    assert.match(await text(page, '[data-endpoint="together"]'), /\$0\.6 in \/ — out per million/);
    await page.click('[data-endpoint="deepseek"] button:text("Add a rate")');
    await page.fill('input[aria-label="Per million tokens in"]', "0.27");
    await page.click('[data-endpoint="deepseek"] button:text("Save")');
    await waitText(page, ".notice.bad", /Quarro could not save that rate\. Try again\./);
    const [sent] = await callsOf(page, "save_endpoint");
    assert.deepEqual([sent.input.input_per_m, sent.input.output_per_m, sent.input.api_key], [0.27, null, ""]);
    await screenshot(page, "settings-rates-bad-input");
    await page.context().close();
  });
});

describe("skills", () => {
  const held = (name) => `.held-skill[data-skill="${name}"]`;

  test("a held skill read and let in; the word count warns near the budget", async () => {
    const page = await openSettings("/settings?section=skills", {
      preview_skill: { text: "# Deploy\nRun make deploy.", truncated: true, fingerprint: "ab12 cd34", digest: "d1" },
      approve_skill: null,
    }, { "quarro.workspace": "/work/site" });
    assert.equal(await page.$eval(".budget", (b) => b.classList.contains("over")), true);
    assert.equal(await text(page, ".held h3"), "2 skills waiting for you to read them");
    assert.match(await text(page, ".notice.bad"), /1 skill could not be used: \/home\/me\/\.claude\/skills\/broken\/SKILL\.md — no name in the front matter/);
    await page.click(`${held("deploy")} button:text("Read it")`);
    await page.waitForSelector(".preview");
    assert.match(await text(page, held("deploy")), /Shown up to 64 KB — the rest is in the file above\. Fingerprint ab12 cd34/);
    await screenshot(page, "settings-skill-read");
    await page.click(`${held("review")} button:text("Read it")`);
    await page.waitForFunction(() => document.querySelectorAll(".preview").length === 1 && document.querySelector('.held-skill[data-skill="review"] .preview'));
    await page.click(`${held("review")} button:text("Let it into my messages")`);
    await page.waitForFunction(() => window.__mockBridge.callsOf("list_skills").length >= 3);
    assert.deepEqual(await callsOf(page, "approve_skill"), [{ path: "/work/site/.claude/skills/review/SKILL.md", digest: "d1", workspace: "/work/site" }]);
    assert.deepEqual((await callsOf(page, "preview_skill"))[0], { path: "/work/site/.claude/skills/deploy/SKILL.md", workspace: "/work/site" });
    await page.context().close();
  });

  test("a failed approval keeps the skill held; a built-in skill has no approval controls", async () => {
    const page = await openSettings("/settings?section=skills", {
      preview_skill: { text: "x", truncated: false, fingerprint: "f", digest: "d" },
      approve_skill: { error: "the file changed since it was read" },
    });
    await page.click(`${held("deploy")} button:text("Read it")`);
    await page.click(`${held("deploy")} button:text("Let it into my messages")`);
    await waitText(page, ".notice.bad", /Quarro could not record that you read it, so it is still being held\. Try again\./);
    assert.equal(await page.$$eval(".preview", (p) => p.length), 1);
    await page.click('[data-skill="house-style"] .toggle');
    assert.doesNotMatch(await text(page, '[data-skill="house-style"]'), /Make quarro ask again/);
    await page.click('[data-skill="pdf-tools"] .toggle');
    assert.match(await text(page, '[data-skill="pdf-tools"]'), /You read and approved this Make quarro ask again/);
    await screenshot(page, "settings-skill-approval-failed");
    await page.context().close();
  });

  test("no skills anywhere lists the searched folders, and not the program itself as one", async () => {
    const page = await openSettings("/settings?section=skills", { list_skills: NO_SKILLS });
    assert.deepEqual(await page.$$eval(".searched", (c) => c.map((x) => x.textContent)), ["/home/me/.claude/skills", "/home/me/.config/quarro/skills"]);
    await page.context().close();
  });
});

describe("your data", () => {
  test("a copy saved into a workspace warns; a cancelled dialog shows nothing", async () => {
    const page = await openSettings("/settings?section=data", {
      "dialog.save": "/work/site/quarro.db",
      export_data_snapshot: 2048,
      export_would_land_in_workspace: true,
    });
    await page.click('button:text("Save a copy")');
    await page.waitForSelector(".saved-note");
    assert.equal(await text(page, ".saved-note"), "Saved 2 KB. Note: that folder is one quarro works in, so agents running there can read this copy. Move it somewhere else if that matters.");
    const [dialog] = await callsOf(page, "dialog.save");
    assert.match(dialog.defaultPath, /^\/home\/me\/Desktop\/quarro-\d{4}-\d{2}-\d{2}-\d{4}\.db$/);
    assert.equal(dialog.title, "Save a copy of your data");
    assert.equal(await page.isChecked('text=keep history for folders that have none >> input'), true);
    await screenshot(page, "settings-data-copy");
    await page.evaluate(() => window.__mockBridge.answer("dialog.save", null));
    await page.click('button:text("Save as text")');
    await page.waitForFunction(() => window.__mockBridge.callsOf("dialog.save").length === 2);
    assert.equal(await page.$$eval(".saved-note, .notice.bad", (n) => n.length), 0);
    await page.context().close();
  });

  test("restoring an encrypted copy asks for its key first", async () => {
    const page = await openSettings("/settings?section=data", { "dialog.open": "/home/me/Desktop/old.db", inspect_restore_file: { needs_key: true }, restore_my_history: { error: "a chat is still working" } });
    await page.click('button:text("Choose a file…")');
    await page.waitForSelector(".key-input");
    await screenshot(page, "settings-restore-key");
    await page.evaluate(() => window.__mockBridge.answer("inspect_restore_file", { error: "That recovery key does not open this copy." }));
    await page.fill(".key-input", "AAAA-BBBB");
    await page.press(".key-input", "Enter");
    await page.waitForSelector(".restore-error");
    assert.equal(await text(page, ".restore-error"), "That recovery key does not open this copy.");
    assert.equal(await page.$$eval(".key-input", (k) => k.length), 1, "the key box stays");
    await page.evaluate(() => window.__mockBridge.answer("inspect_restore_file", { needs_key: false, encrypted: true, conversations: 1500, messages: 9000 }));
    await page.click('button:text("Open it")');
    await page.waitForSelector(".restore-info");
    assert.equal(
      await text(page, ".restore-info"),
      "That copy holds 1,500 conversations and 9,000 messages, and it is encrypted. Bringing it in replaces everything in quarro right now — the 1,234 conversations you have here today. Quarro keeps what it replaces, in the same folder, and never deletes it — so if this is the wrong file, nothing is lost.",
    );
    await page.click('button:text("Replace my history with this")');
    await page.waitForSelector(".restore-error");
    assert.deepEqual(await callsOf(page, "restore_my_history"), [{ path: "/home/me/Desktop/old.db", key: "AAAA-BBBB" }]);
    assert.equal(await text(page, ".restore-error"), "a chat is still working");
    await screenshot(page, "settings-restore-info");
    await page.context().close();
  });

  test("encryption: ready, the key phase, a failure that keeps the key", async () => {
    const page = await openSettings("/settings?section=data", {
      "dialog.save": "/home/me/Desktop/before.db",
      export_data_snapshot: 100,
      prepare_encryption: "K3Y1-K3Y2-K3Y3-K3Y4",
      encrypt_my_history: { error: "A chat is still working. Stop it first." },
    });
    assert.match(await text(page, ".note:has-text('Encryption turns')"), /Programs that run as you, like Claude Code and Codex, can still ask your keyring for the key while it is unlocked\./);
    await screenshot(page, "settings-encryption-idle");
    await page.click('button:text("Encrypt my history")');
    await page.waitForSelector(".recovery-key");
    assert.match((await callsOf(page, "dialog.save"))[0].defaultPath, /^\/home\/me\/Desktop\/quarro-before-encrypting-\d{4}-\d{2}-\d{2}-\d{4}\.db$/);
    assert.equal(await page.isDisabled('.row button.primary:text("Encrypt my history")'), true);
    await page.check("text=I have saved this recovery key somewhere safe. >> input");
    await screenshot(page, "settings-encryption-key");
    await page.click('.row button.primary:text("Encrypt my history")');
    await page.waitForSelector(".encryption-error");
    assert.equal(await text(page, ".encryption-error"), "A chat is still working. Stop it first.");
    assert.equal(await text(page, ".recovery-key"), "K3Y1-K3Y2-K3Y3-K3Y4");
    assert.deepEqual(await callsOf(page, "encrypt_my_history"), [{ backupPath: "/home/me/Desktop/before.db" }]);
    assert.deepEqual(await callsOf(page, "export_data_snapshot"), [{ path: "/home/me/Desktop/before.db" }]);
    await screenshot(page, "settings-encryption-failed");
    await page.context().close();
  });

  for (const [name, state, pattern] of [
    ["encrypted", { encrypted: true, keychain_available: true }, /^Your history is encrypted\. A copy of the file is nothing but scrambled bytes without its key; quarro opens it with the key in your keyring\.$/],
    ["no-keyring", { encrypted: false, keychain_available: false }, /^This copy of quarro cannot reach this computer's keyring, so it has nowhere safe to keep the key\. Encryption stays off until that is fixed\.$/],
  ]) {
    test(`encryption state: ${name}`, async () => {
      const page = await openSettings("/settings?section=data", { encryption_state: state });
      await page.waitForFunction(() => document.querySelector('[data-section="data"] .section-summary').textContent.length > 0);
      const notes = await page.$$eval("section.panel:last-of-type .note", (n) => n.map((x) => x.textContent.replace(/\s+/g, " ").trim()));
      assert.match(notes[0], pattern);
      assert.equal(await page.$$eval('button:text("Encrypt my history")', (b) => b.length), 0);
      await screenshot(page, `settings-encryption-${name}`);
      await page.context().close();
    });
  }
});

// Keyboard only: after an action whose control went away or was disabled while it worked, the
// focus lands on what comes next, never on the page's body.
describe("focus after an action", () => {
  const tested = { ok: true, model_count: 2, sample: ["a", "b"], latency_ms: 9, detected_protocol: "openai", detected_note: null, error: null };
  const keys = { "dialog.save": "/home/me/Desktop/before.db", export_data_snapshot: 100, prepare_encryption: "K3Y1-K3Y2" };
  /** Fills a new endpoint's form and presses `button` from the keyboard. @param {string} button */
  const inForm = (button) => async (/** @type {import("playwright-core").Page} */ page) => {
    await page.click('button:text("Add an endpoint")');
    await page.fill('.form input[placeholder="e.g. Together AI"]', "Mine");
    await page.fill(".form input[placeholder^=https]", "https://models.example.com/v1");
    await page.focus(`button:text("${button}")`);
    await page.keyboard.press("Enter");
  };
  /** Presses `button` from the keyboard. @param {string} button */
  const press = (button) => async (/** @type {import("playwright-core").Page} */ page) => {
    await page.focus(button);
    await page.keyboard.press("Enter");
  };
  /** @type {[string, string, Record<string, unknown>, (page: import("playwright-core").Page) => Promise<void>, string][]} */
  const cases = [
    ["Test connection: its result", "/settings", { test_endpoint: { ok: tested } }, inForm("Test connection"), ".form-result"],
    ["Test connection that the bridge fails: the form's error", "/settings", { test_endpoint: { error: "bridge down" } }, inForm("Test connection"), ".form-error"],
    ["a card's Test it: its test line", "/settings", { test_endpoint: { ok: tested } }, press('[data-endpoint="together"] button:text("Test it")'), '[data-endpoint="together"] .test-line'],
    ["Add provider: the new provider's first control", "/settings", { save_endpoint: "mine" }, async (page) => {
      await answer(page, "list_endpoints", [...ENDPOINTS, { ...ENDPOINTS[3], id: "mine", label: "Mine", base_url: "https://models.example.com/v1" }]);
      await inForm("Add provider")(page);
    }, '[data-endpoint="mine"] [role=switch]'],
    ["Add provider refused: the form's error", "/settings", { save_endpoint: { error: "the disk is full" } }, inForm("Add provider"), ".form-error"],
    ["Encrypt my history: the recovery key's copy button", "/settings?section=data", keys, press('button:text("Encrypt my history")'), 'button:text("Copy the key")'],
    ["Cancel on the recovery key: Encrypt my history again", "/settings?section=data", keys, async (page) => {
      await page.click('button:text("Encrypt my history")');
      await page.waitForSelector(".recovery-key");
      await press('.row button:text("Cancel")')(page);
    }, 'button:text("Encrypt my history")'],
  ];
  for (const [name, address, over, act, expected] of cases) {
    test(name, async () => {
      const page = await openSettings(address, over);
      await act(page);
      await focusLandsOn(page, expected);
      await page.context().close();
    });
  }
});
