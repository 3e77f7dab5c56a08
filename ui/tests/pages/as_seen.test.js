// The page as a person meets it: replies that can be read, a focus ring wherever focus lands, focus
// that stays with the hands, the core's own reasons shown where the action was taken, panes that never
// cover Stop, and no stock browser dialogs.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { a11yFindings, answer, callsOf, contrastOf, focusRing, pick, play, refuseStockDialogs, screenshot, startPages, transitionsEnded } from "./harness.js";
import { CORE, DETAILS, MODELS as CHAT_MODELS, REPLAYED_TURN, assistantMessage, detail, openChat, userMessage } from "./chat_fixtures.js";
import { ENDPOINTS, MODELS as SETTINGS_MODELS, SETTINGS_CORE, SET_UP } from "./settings_fixtures.js";
import { coreReply } from "../unit/core_fixtures.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const clean = async (page, what) => assert.deepEqual(await a11yFindings(page), [], `${what}: serious or critical findings`);
const errorNote = (page) => page.textContent(".error-note");

const RICH_REPLY = [
  "Run `make check` first, then read [the guide](https://example.com/guide).",
  "",
  "```sh",
  "make check && ./run",
  "```",
  "",
  "| step | time |",
  "| --- | --- |",
  "| build | 4 s |",
  "",
  "> Keep the tree clean before a release.",
].join("\n");

describe("replies can be read", () => {
  test("code blocks, inline code, tables, block quotes and links in a reply reach 4.5:1", async () => {
    const page = await openChat(pages, {
      get_conversation: detail(DETAILS.c2.conversation, [userMessage("m1", "How do I check?"), assistantMessage("m2", RICH_REPLY)]),
    });
    await page.click('[data-conversation="c2"]');
    await page.waitForSelector('[data-row="m2"] pre code');
    const row = '[data-row="m2"] .prose';
    for (const [what, selector] of [
      ["code block", `${row} pre code`],
      ["inline code", `${row} p > code`],
      ["table cell", `${row} td`],
      ["table head", `${row} th`],
      ["block quote", `${row} blockquote p`],
      ["link", `${row} a`],
    ]) {
      const ratio = await contrastOf(page, selector);
      assert.ok(ratio >= 4.5, `${what}: ${ratio.toFixed(2)}:1`);
    }
    await screenshot(page, "seen-rich-reply");
    await page.context().close();
  });
});

describe("focus", () => {
  test("every Tab stop from the top of the page shows a ring that stands out from its ground", async () => {
    const page = await openChat(pages);
    await page.waitForSelector(".empty");
    await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
    const faint = [];
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press("Tab");
      const ring = await focusRing(page);
      if (ring.where === "body" || /^<(textarea|input)/.test(ring.where)) continue;
      if (!ring.drawn || ring.contrast < 3) faint.push(`${ring.where} (${ring.drawn ? ring.contrast.toFixed(2) + ":1" : "no ring"})`);
    }
    assert.deepEqual(faint, []);
    await page.context().close();
  });

  test("the message box keeps the focus through a turn, Esc stops it, and focus is in the box after", async () => {
    const page = await openChat(pages);
    await page.waitForSelector(".empty");
    await page.fill("textarea", "run the tests");
    await page.click('button[aria-label="Send"]');
    await page.waitForSelector('[data-streaming="true"]');
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), "TEXTAREA", "Send hands the focus to the box");
    await play(page, "c-new", REPLAYED_TURN.slice(0, 3));
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), "TEXTAREA", "the box keeps it while the turn runs");
    await page.keyboard.press("Escape");
    await page.waitForSelector("text=stopped — this turn didn’t finish.");
    assert.deepEqual(await callsOf(page, "stop_harness_session"), [{ conversationId: "c-new" }]);
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), "TEXTAREA");

    await page.fill("textarea", "again");
    await page.press("textarea", "Enter");
    await page.waitForFunction(() => window.__mockBridge.callsOf("send_harness_message").length === 2);
    await page.click('button[aria-label="Stop the current turn"]');
    await page.waitForSelector('button[aria-label="Send"]');
    await page.waitForFunction(() => document.activeElement?.tagName === "TEXTAREA");
    await page.context().close();
  });

  test("a pane closed with its × gives the focus back to its toggle in the title bar", async () => {
    const page = await openChat(pages);
    await page.waitForSelector(".empty");
    for (const label of ["changed files", "subagents", "plans"]) {
      await page.click(`button[data-pane="${label}"]`);
      const close = '.docked-body button[aria-label="Close this pane"]:visible';
      await page.waitForSelector(close);
      await page.focus(close);
      await page.keyboard.press("Enter");
      await page.waitForFunction((l) => document.activeElement?.getAttribute("data-pane") === l, label);
    }
    await page.context().close();
  });
});

describe("the core's own reasons", () => {
  const MISSING = "spawn `claude`: No such file or directory (is the CLI installed and on PATH?)";

  test("an agent program that will not start is reported with the core's reason, not as a missing folder", async () => {
    const page = await openChat(pages, { start_harness_session: { error: MISSING } }, { "quarro.runner": "claude-code" });
    await page.waitForSelector(".empty");
    await page.fill("textarea", "hello");
    await page.press("textarea", "Enter");
    await page.waitForSelector(".error-note");
    const text = await errorNote(page);
    assert.match(text, /Quarro could not start the agent\./);
    assert.ok(text.includes(MISSING), text);
    assert.doesNotMatch(text, /not working in a folder/);
    assert.equal(await page.inputValue("textarea"), "hello", "the text stays");
    await screenshot(page, "seen-agent-missing");
    await page.context().close();
  });

  test("the no-folder note only when there is no folder", async () => {
    const page = await openChat(pages, {}, { "quarro.workspace": "" });
    await page.waitForSelector(".empty");
    await page.fill("textarea", "hello");
    await page.press("textarea", "Enter");
    await page.waitForSelector(".error-note");
    assert.match(await errorNote(page), /not working in a folder yet/);
    await page.context().close();
  });

  test("a chat that will not open, rename or delete says why", async () => {
    const page = await openChat(pages, { get_conversation: { error: "db lock: busy" }, delete_conversation: { error: "delete: disk I/O error" } });
    await page.waitForSelector('[data-conversation="c2"]');
    await page.click('[data-conversation="c2"] .open');
    await page.waitForSelector(".error-note");
    assert.match(await errorNote(page), /could not open that chat\. .*db lock: busy/);
    await page.hover('[data-conversation="c1"]');
    await page.click('[data-conversation="c1"] button[aria-label="Delete chat"]');
    await page.click('[data-conversation="c1"] ~ [role=group] button:text-is("Delete")');
    await page.waitForFunction(() => /disk I\/O error/.test(document.querySelector(".error-note")?.textContent ?? ""));
    await page.context().close();
  });

  test("Launch on a server that is not installed answers on its card, naming the server and the core's reason", async () => {
    const reason = "Ollama does not look installed on this computer. quarro looked for /usr/local/bin/ollama and /usr/bin/ollama.";
    const page = await pages.open("/settings?section=models", {
      ...SETTINGS_CORE, get_available_models: SETTINGS_MODELS, startable_runners: ["ollama"], start_local_runner: { error: reason },
    }, SET_UP);
    const card = '.card[data-endpoint="ollama"]';
    await page.click(`${card} button:text-is("Launch")`);
    await page.waitForSelector(`${card} [role=alert]`);
    const text = await page.textContent(`${card} [role=alert]`);
    assert.ok(text.includes(reason), text);
    assert.match(text, /could not start Ollama\. Check it is installed/, "named as its card names it");
    assert.doesNotMatch(text, /runner/);
    assert.equal(await page.$$eval(".notice.bad", (n) => n.length), 0, "nothing at the top of the page");
    const box = await page.$eval(`${card} [role=alert]`, (n) => {
      const r = n.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: innerHeight };
    });
    assert.ok(box.top >= 0 && box.bottom <= box.height, "the answer is in view");
    await page.context().close();
  });
});

describe("no stock dialogs", () => {
  test("deleting a chat asks on the page; Cancel keeps it, Delete deletes it", async () => {
    const page = await openChat(pages, { delete_conversation: true });
    const dialogs = refuseStockDialogs(page);
    await page.waitForSelector('[data-conversation="c1"]');
    await page.hover('[data-conversation="c1"]');
    await page.click('[data-conversation="c1"] button[aria-label="Delete chat"]');
    const ask = '[role=group][aria-label="Delete this chat? This cannot be undone."]';
    await page.waitForSelector(ask);
    await clean(page, "delete confirmation");
    await page.keyboard.press("Escape");
    await page.waitForSelector(ask, { state: "detached" });
    assert.deepEqual(await callsOf(page, "delete_conversation"), []);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Delete chat");
    await page.keyboard.press("Enter");
    await page.click(`${ask} button:text-is("Delete")`);
    await page.waitForSelector('[data-conversation="c1"]', { state: "detached" });
    assert.deepEqual(await callsOf(page, "delete_conversation"), [{ conversationId: "c1" }]);
    assert.deepEqual(dialogs, []);
    await page.context().close();
  });

  test("removing a key asks on its card", async () => {
    const page = await pages.open("/settings?section=models", { ...SETTINGS_CORE, get_available_models: SETTINGS_MODELS, forget_provider_api_key: null }, SET_UP);
    const dialogs = refuseStockDialogs(page);
    const card = '.card[data-endpoint="anthropic"]';
    await page.click(`${card} button:text-is("Remove")`);
    await page.click(`${card} [role=group] button:text-is("Remove the key")`);
    await page.waitForFunction(() => window.__mockBridge.callsOf("forget_provider_api_key").length === 1);
    await page.waitForSelector(`${card} [role=status]`);
    assert.deepEqual(dialogs, []);
    await page.context().close();
  });
});

describe("panes", () => {
  test("the plans button opens a pane that says there is no plan yet", async () => {
    const page = await openChat(pages);
    await page.waitForSelector(".empty");
    await page.click('button[data-pane="plans"]');
    await page.waitForSelector('.docked[data-open="plan"] .pane-empty');
    assert.match(await page.textContent(".pane-empty"), /plan/);
    await clean(page, "empty plans pane");
    await page.context().close();
  });

  // The composer's actions stay on one line at the row's end, and nothing lies over Stop.
  async function composerRow(page, width, label) {
    const at = await page.evaluate(() => {
      const rect = (s) => document.querySelector(s)?.getBoundingClientRect() ?? null;
      const stop = rect('button[aria-label="Stop the current turn"]');
      const box = rect(".composer .box");
      const hit = stop ? document.elementFromPoint(stop.left + stop.width / 2, stop.top + stop.height / 2) : null;
      const right = box ? document.elementFromPoint(box.right - 12, box.bottom - 12) : null;
      return {
        stopShown: Boolean(hit?.closest('button[aria-label="Stop the current turn"]')),
        rightCorner: Boolean(right?.closest(".composer")),
        inView: stop ? stop.right <= innerWidth && stop.bottom <= innerHeight : false,
      };
    });
    assert.ok(at.stopShown, `${width}px, ${label}: Stop is covered`);
    assert.ok(at.rightCorner, `${width}px, ${label}: the message box's right end is covered`);
    assert.ok(at.inView, `${width}px, ${label}: Stop is off screen`);
  }

  async function idleRow(page, width, label) {
    const tops = await page.$$eval('.composer .row button[aria-label="Send"], .composer .row button[aria-label="Attach an image or a file"]', (nodes) =>
      nodes.map((n) => Math.round(n.getBoundingClientRect().top)),
    );
    assert.equal(tops.length, 2);
    assert.equal(tops[0], tops[1], `${width}px, ${label}: Attach and Send on one line`);
  }

  for (const width of [800, 1040, 1200]) {
    test(`the message box row at ${width}px with each pane open`, async () => {
      const page = await openChat(pages, {}, {}, { width, height: 700 });
      await page.waitForSelector(".empty");
      await page.fill("textarea", "plan it");
      await page.press("textarea", "Enter");
      await page.waitForSelector('[data-streaming="true"]');
      await play(page, "c-new", [
        { kind: "tool_use", id: "p1", name: "ExitPlanMode", input: { plan: "# Move the parser\n\n1. split it" } },
        { kind: "tool_use", id: "a1", name: "Agent", input: { description: "Reviewer — check the parser", prompt: "look" } },
      ]);
      for (const label of ["changed files", "subagents", "plans"]) {
        if ((await page.getAttribute(`button[data-pane="${label}"]`, "aria-pressed")) !== "true") await page.click(`button[data-pane="${label}"]`);
        await transitionsEnded(page);
        await composerRow(page, width, label);
        await screenshot(page, `seen-row-${width}-${label.replace(" ", "-")}`);
      }
      await page.click('button[aria-label="Stop the current turn"]');
      await page.waitForSelector('button[aria-label="Send"]');
      await page.fill("textarea", "next");
      for (const label of ["changed files", "subagents", "plans"]) {
        if ((await page.getAttribute(`button[data-pane="${label}"]`, "aria-pressed")) !== "true") await page.click(`button[data-pane="${label}"]`);
        await transitionsEnded(page);
        await idleRow(page, width, label);
      }
      await page.context().close();
    });
  }
});

describe("cost and counts", () => {
  // Free only when the basis says the model ran on the person's hardware: a turn that ended before its
  // usage named a basis is not known to be free, even on a model of this computer.
  const endings = [
    ["stopped", async (page) => {
      await play(page, "c-new", [{ kind: "delta", text: "Half an answer" }, { kind: "text", text: "Half an answer" }]);
      await page.click('button[aria-label="Stop the current turn"]');
      await page.waitForSelector("text=stopped — this turn didn’t finish.");
    }],
    ["failed", async (page) => {
      await play(page, "c-new", [{ kind: "error", message: "The model server went away." }]);
      await page.waitForSelector("text=The model server went away.");
    }],
  ];
  for (const [name, end] of endings) {
    test(`a ${name} turn on a local model: the header and the turn's line say —, not free`, async () => {
      const page = await openChat(pages);
      await page.waitForSelector(".empty");
      await pick(page, "Model", "qwen3:8b");
      await answer(page, "append_turn", { ...CORE.append_turn, model: "qwen3:8b", billed_cost: 0, local_cost: 0, message_count: 2 });
      await page.fill("textarea", "hello");
      await page.press("textarea", "Enter");
      await page.waitForSelector('[data-streaming="true"]');
      await end(page);
      await page.waitForSelector('article.turn.assistant[data-streaming="false"] .meta');
      await page.waitForTimeout(200);
      const totals = await page.textContent(".totals");
      assert.doesNotMatch(totals, /free/, totals);
      assert.match(totals, /—/, totals);
      assert.equal(await page.getAttribute('.totals [title="No verified rate for the models used, so the cost is unknown."]', "title"),
        "No verified rate for the models used, so the cost is unknown.");
      const meta = await page.textContent('article.turn.assistant[data-streaming="false"] .meta');
      assert.doesNotMatch(meta, /free|Ran on your own hardware/, meta);
      assert.match(meta, /· —/, meta);
      if (name === "stopped") assert.match(meta, /tokens not known/, meta);
      await page.context().close();
    });
  }
});

describe("who answered", () => {
  // On a model on this computer, a turn that failed names where it ran as the finished one does.
  const endings = [
    ["finished", { kind: "done", result: "Hi.", is_error: false, usage: { input_tokens: 10, output_tokens: 2 }, cost: { total: 0 }, cost_basis: "own_hardware" }],
    ["failed", { kind: "error", message: "The model server went away." }],
  ];
  for (const [name, ending] of endings) {
    test(`a ${name} turn on a local model reads "(your computer)"`, async () => {
      const page = await openChat(pages);
      await page.waitForSelector(".empty");
      await pick(page, "Model", "qwen3:8b");
      await page.fill("textarea", "hello");
      await page.press("textarea", "Enter");
      await page.waitForSelector('[data-streaming="true"]');
      await play(page, "c-new", [{ kind: "init", model: "qwen3:8b", session_id: null, slash_commands: null }, ending]);
      await page.waitForSelector('article.turn.assistant[data-streaming="false"]');
      assert.equal(await page.textContent('article.turn.assistant[data-streaming="false"] .who .basis'), "(your computer)");
      await page.context().close();
    });
  }
});

describe("wording and look", () => {
  const sending = async (extra = {}) => {
    const page = await openChat(pages, extra);
    await page.waitForSelector(".empty");
    await page.fill("textarea", "run the tests");
    await page.press("textarea", "Enter");
    await page.waitForSelector('[data-streaming="true"]');
    return page;
  };
  // A turn stopped at an approval for a command, its pane shown beside the chat.
  const asking = async () => {
    const page = await sending();
    await play(page, "c-new", [{ kind: "approval_needed", request: { id: "ap", tool: "Bash", detail: "make test", risk: "execute", reason: "Runs the test suite" } }]);
    await page.waitForSelector(".side-pane");
    return page;
  };
  const firstRun = async (extra) => {
    const page = await pages.open("/", { ...CORE, claude_auth_status: null, ...extra }, { "quarro.workspace": "/home/ann/proj" });
    await page.waitForSelector(".first-run:not([data-state=loading])");
    return page;
  };
  const NONE = { get_available_models: [], get_providers: [], detect_runners: [] };
  const READY = { get_available_models: CHAT_MODELS, get_providers: [], detect_runners: [] };
  const settings = (section, extra = {}) => pages.open(`/settings?section=${section}`, { ...SETTINGS_CORE, ...extra }, SET_UP);
  const lines = (page, selector) =>
    page.$eval(selector, (node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    });
  // Whether each of `words` inside `selector` lies on one line.
  const wordsWhole = (page, selector, words) =>
    page.$eval(
      selector,
      (node, list) => {
        const split = [];
        const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
        for (let text = walker.nextNode(); text; text = walker.nextNode())
          for (const word of list) {
            for (let at = text.data.indexOf(word); at >= 0; at = text.data.indexOf(word, at + word.length)) {
              const range = document.createRange();
              range.setStart(text, at);
              range.setEnd(text, at + word.length);
              const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
              if (tops.size > 1) split.push(word);
            }
          }
        return split;
      },
      words,
    );
  const box = (page, selector) => page.$eval(selector, (n) => n.getBoundingClientRect().toJSON());
  const style = (page, selector, name) => page.$eval(selector, (n, p) => getComputedStyle(n).getPropertyValue(p), name);
  const px = (text) => Number.parseFloat(text);
  const SAMPLE = ["fake-model", "org-name/fake-model-large", "fake-model-small-instruct", "another-fake-model", "fake-model-v2", "z-fake-model"];

  // Each case opens the page in a state, and `check` says what is wrong with it as seen (empty: nothing).
  const CASES = [
    {
      what: "the message box points at a waiting approval in the system's own words",
      open: asking,
      check: async (page) => {
        const text = await page.getAttribute("textarea", "placeholder");
        return text === "Answer above, or tell quarro to do something else…" ? [] : [text];
      },
    },
    {
      what: "a server that started but does not answer yet is met with the system's own words",
      async open() {
        const page = await settings("models", {
          start_local_runner: "Ollama",
          test_endpoint: { ok: { ok: false, model_count: 0, sample: [], latency_ms: 0, detected_protocol: null, detected_note: null, error: "Nothing is answering at http://localhost:11434/v1. Start Ollama and press Test again." } },
        });
        // The page gives a server it started a few seconds before testing it: the clock jumps them.
        await page.clock.install();
        await page.click('.card[data-endpoint="ollama"] button:text-is("Launch")');
        await page.waitForSelector('.card[data-endpoint="ollama"] .card-note:has-text("Starting Ollama")');
        await page.clock.fastForward(2500);
        await page.waitForSelector('.card[data-endpoint="ollama"] .card-note:has-text("not answering")');
        return page;
      },
      check: async (page) => {
        const text = (await page.textContent('.card[data-endpoint="ollama"] .card-note')).trim();
        return text === "Ollama was started but is not answering yet. Give it a moment, then press Test." ? [] : [text];
      },
    },
    {
      what: "first run: a step's label is not smaller or fainter than the words under it",
      open: () => firstRun(NONE),
      check: async (page) => {
        const label = '[data-step="1"] .step-label';
        const words = '[data-step="1"] .step-label + p';
        const faults = [];
        if (px(await style(page, label, "font-size")) < px(await style(page, words, "font-size"))) faults.push("smaller");
        if ((await contrastOf(page, label)) < (await contrastOf(page, words))) faults.push("fainter");
        return faults;
      },
    },
    {
      what: "first run: the words of step 1 keep clear of its button",
      open: () => pages.open("/", { ...CORE, claude_auth_status: null, ...NONE }, { "quarro.workspace": "" }).then(async (page) => {
        await page.waitForSelector(".first-run:not([data-state=loading])");
        return page;
      }),
      check: async (page) => {
        const words = await box(page, '[data-step="1"] .step-label + p');
        const button = await box(page, '[data-step="1"] button');
        return button.top - words.bottom >= 6 ? [] : [`${(button.top - words.bottom).toFixed(1)}px between the words and "Choose a folder"`];
      },
    },
    {
      what: "first run: a job not yet chosen still shows its mark",
      open: () => firstRun(READY),
      check: async (page) =>
        page.$$eval(".job .tick", (ticks) =>
          ticks
            .filter((tick) => {
              const s = getComputedStyle(tick);
              const ringed = Number.parseFloat(s.borderTopWidth) > 0 && s.borderTopColor !== "rgba(0, 0, 0, 0)";
              return !tick.textContent.trim() && !ringed;
            })
            .map(() => "an empty tick column"),
        ),
    },
    {
      what: "endpoint form: the test's answer reads at the size of the form's notes, and no model id is split",
      async open() {
        const page = await settings("models", {
          test_endpoint: { ok: { ok: true, model_count: 40, sample: SAMPLE, latency_ms: 40, detected_protocol: null, detected_note: null, error: null } },
        });
        await page.click('button:text-is("Add an endpoint")');
        await page.fill('.form input[placeholder="e.g. Together AI"]', "Fake");
        await page.fill(".form input[placeholder^=https]", "http://localhost:8080/v1");
        await page.click('button:text-is("Test connection")');
        await page.waitForSelector(".form-result");
        return page;
      },
      check: async (page) => {
        const faults = [];
        const result = px(await style(page, ".form-result", "font-size"));
        const note = px(await style(page, ".settings .note", "font-size"));
        if (result > note) faults.push(`the answer at ${result}px over notes at ${note}px`);
        // Across a run of widths, some line ends fall inside an id wherever ids may split.
        for (let width = 800; width <= 1000; width += 8) {
          await page.setViewportSize({ width, height: 700 });
          if ((await lines(page, ".form-result")) < 2) continue;
          faults.push(...(await wordsWhole(page, ".form-result", SAMPLE)).map((id) => `${id} split across lines at ${width}px`));
        }
        return faults;
      },
    },
    {
      what: "costs: an endpoint's long name stays in its column",
      open: () =>
        settings("costs", {
          list_endpoints: [
            ...ENDPOINTS,
            { ...ENDPOINTS[1], id: "glm", label: "GLM (Z.AI)", base_url: "https://api.z.ai/api/paas/v4", credential_of: null },
            { ...ENDPOINTS[1], id: "glm-coding", label: "GLM (Z.AI)", base_url: "https://api.z.ai/api/coding/paas/v4", credential_of: null },
          ],
        }),
      check: async (page) =>
        page.$$eval(".cost-row .who", (names) =>
          names
            .filter((name) => {
              const next = name.nextElementSibling?.getBoundingClientRect();
              return name.scrollWidth > name.clientWidth + 1 || (next && next.top < name.getBoundingClientRect().bottom - 1 && next.left < name.getBoundingClientRect().right);
            })
            .map((name) => `${name.textContent} overflows`),
        ),
    },
    {
      what: "changed files: the note under the list keeps clear of the last row",
      async open() {
        const page = await openChat(pages, { list_changes: coreReply("change_list") });
        await page.waitForSelector(".empty");
        await page.click('button[data-pane="changed files"]');
        await page.waitForSelector(".changes-pane:not([hidden]) .scope");
        return page;
      },
      check: async (page) => {
        // Measured once the pane's and the sidebar's transitions have ended, both in one layout.
        const gap = await page.evaluate(async () => {
          const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
          await Promise.all(ending.map((a) => a.finished.catch(() => {})));
          const row = [...document.querySelectorAll(".changes-pane .change")].at(-1).getBoundingClientRect().bottom;
          return document.querySelector(".changes-pane .scope").getBoundingClientRect().top - row;
        });
        return gap >= 6 ? [] : [`${gap.toFixed(1)}px between the last row and its note`];
      },
    },
    {
      what: "an ask's picture is not the person's own",
      open: asking,
      check: async (page) => {
        // The shapes drawn, whatever their colours.
        const drawn = (selector) => page.$eval(selector, (svg) => svg.innerHTML.replace(/<!--.*?-->/g, "").replace(/ (class|fill|stroke)="[^"]*"/g, ""));
        return (await drawn(".gate-slot .recall svg")) === (await drawn("article.turn.user .who svg")) ? ["the same picture"] : [];
      },
    },
  ];

  for (const { what, open, check } of CASES) {
    test(what, async () => {
      const page = await open();
      assert.deepEqual(await check(page), []);
      await page.context().close();
    });
  }
});
