// Opening a 2,000-message conversation in the real window: the time from the click to the frame that
// shows its last row (the page's own frame clock), and what the web process grows by meanwhile.
// The history is written once through the program's own store (its headless shell) and copied into
// each run's fresh data folder. Prints each run and the medians.
// Usage: node bench/desktop/open_long.mjs [runs]   (run by bench/desktop/memory.sh, under a display;
//   needs build/src/quarro and WebKitWebDriver; QUARRO_BIN overrides the program)
import { spawn } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { By } from "../../tests/e2e/node_modules/selenium-webdriver/index.js";
import { quarroBinary, saveScreenshot, shown, withApp } from "../../tests/e2e/harness.mjs";
import { median } from "../median.mjs";

const runs = Number(process.argv[2] ?? 3);
const MESSAGES = 2000;
const MODEL = "fake-coder";
// Hang guards, and the quiet time before each reading so that start-up and rendering have ended.
const PAGE_MS = 30000;
const OPEN_MS = 120000;
const SETTLE_MS = 3000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Writes the conversation, in `workspace`, through `quarro --headless`; answers its id and its last
// message's id.
async function seed(dataFolder, workspace) {
  const child = spawn(quarroBinary, ["--headless"], {
    env: { ...process.env, QUARRO_DATA_DIR: dataFolder },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const answer = JSON.parse(line);
    if (!("id" in answer)) return;
    const waiter = waiting.get(answer.id);
    waiting.delete(answer.id);
    if (answer.error !== undefined) waiter?.reject(new Error(`${waiter.cmd}: ${answer.error}`));
    else waiter?.resolve(answer.ok);
  });
  let next = 0;
  const ask = (cmd, args) =>
    new Promise((resolve, reject) => {
      const id = ++next;
      waiting.set(id, { resolve, reject, cmd });
      child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  const ended = new Promise((resolve) => child.once("exit", resolve));
  const created = await ask("create_conversation", {
    request: { model: MODEL, title: "A long conversation", runner: "native", workspace },
  });
  const turns = [];
  for (let i = 0; i < MESSAGES / 2; i++) {
    turns.push(
      ask("append_turn", {
        request: {
          conversation_id: created.id,
          user_content: `Question ${i}: why does step ${i} take so long?`,
          assistant_content: `Step **${i}** waits on the \`cache\`.\n\n- it reads [the file](src/step${i}.rs)\n- then it writes\n\n\`\`\`\nrun ${i}\n\`\`\``,
          model: MODEL,
          input_tokens: 120,
          output_tokens: 30,
          duration_ms: 1000,
        },
      }),
    );
  }
  await Promise.all(turns);
  const detail = await ask("get_conversation", { conversationId: created.id });
  child.stdin.end();
  await ended;
  if (detail.messages.length !== MESSAGES) throw new Error(`seeded ${detail.messages.length} messages, not ${MESSAGES}`);
  return { id: created.id, last: detail.messages.at(-1).id };
}

function descendants(pid) {
  const found = [pid];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let children = "";
    try {
      children = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8");
    } catch {
      continue;  // the thread ended
    }
    for (const child of children.split(" ").filter(Boolean)) found.push(...descendants(Number(child)));
  }
  return found;
}

// The app started for this data folder (found by its environment) and its web process.
function appProcesses(dataFolder) {
  const mark = `QUARRO_DATA_DIR=${dataFolder}`;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/comm`, "utf8").trim() !== "quarro") continue;
      if (!readFileSync(`/proc/${name}/environ`, "utf8").split("\0").includes(mark)) continue;
    } catch {
      continue;
    }
    const tree = descendants(Number(name));
    const web = tree.filter((pid) => readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces"));
    if (web.length !== 1) throw new Error(`the app has ${web.length} web processes`);
    return { app: Number(name), web: web[0], tree };
  }
  throw new Error("the app's process was not found");
}

// Kilobytes of the rollup's fields for one process.
function rollup(pid) {
  const fields = {};
  for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").split("\n")) {
    const match = /^(\w+):\s+(\d+) kB/.exec(line);
    if (match) fields[match[1]] = Number(match[2]);
  }
  return fields;
}

const twoFrames =
  "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));";

// Clicks the conversation and answers the milliseconds from the click to the first frame whose
// layout has the last row inside the transcript's view, on the page's own clock.
const openAndWait = `
  const [id, last, done] = arguments;
  const start = performance.now();
  document.querySelector('[data-conversation="' + id + '"] button.open').click();
  const check = (now) => {
    const row = document.querySelector('[data-row="' + last + '"]');
    const view = document.querySelector(".transcript");
    if (row && view) {
      const r = row.getBoundingClientRect(), v = view.getBoundingClientRect();
      if (r.height > 0 && r.top < v.bottom && r.bottom <= v.bottom + 1) {
        requestAnimationFrame((painted) => done(painted - start));
        return;
      }
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);`;

// Local storage as a person past the first run who works in `workspace`; read when the page loads.
// The first page is loaded whole before the reload: a reload while its route's style sheets are still
// loading can leave the new page with a failed one ("Unable to preload CSS").
async function pastFirstRun(driver, workspace) {
  await shown(driver, By.css("section.first-run"), PAGE_MS);
  await driver.executeScript(
    "for (const [key, value] of Object.entries(arguments[0])) localStorage.setItem(key, value);",
    {
      "quarro.firstRunSeen": "1",
      "quarro.workspace": workspace,
      "quarro.defaultWorkspace": workspace,
      "quarro.defaultRunner": "native",
      "quarro.defaultModel": MODEL,
    },
  );
  await driver.get("quarro://app/");
}

// Milliseconds for the page to ask the core for the conversation and read the answer: the part of the
// opening that is the bridge's, before anything is drawn. The page reads its latest page; the whole
// conversation is timed beside it.
const readOverBridge = `
  const [cmd, args, done] = arguments;
  const start = performance.now();
  window.webkit.messageHandlers.quarro
    .postMessage(JSON.stringify({ cmd, args }))
    .then((text) => { JSON.parse(text); done(performance.now() - start); }, () => done(null));`;

const place = mkdtempSync(path.join(tmpdir(), "quarro-long-"));
const template = path.join(place, "data");
const workspace = path.join(place, "project");
mkdirSync(template);
mkdirSync(workspace);
try {
  const conversation = await seed(template, workspace);
  const results = [];
  for (let run = 0; run < runs; run++) {
    const result = await withApp(
      async (driver, dataFolder) => {
        await driver.manage().setTimeouts({ script: OPEN_MS });
        await pastFirstRun(driver, workspace);
        try {
          await shown(driver, By.css(`[data-conversation="${conversation.id}"] button.open`), PAGE_MS);
        } catch (failure) {
          console.error(`the conversation was not listed; the window is in ${await saveScreenshot(driver, "open-long")}`);
          throw failure;
        }
        await sleep(SETTLE_MS);
        await driver.executeAsyncScript(twoFrames);
        const processes = appProcesses(dataFolder);
        const before = rollup(processes.web);
        const shownMs = await driver.executeAsyncScript(openAndWait, conversation.id, conversation.last);
        await sleep(SETTLE_MS);
        await driver.executeAsyncScript(twoFrames);
        const after = rollup(processes.web);
        const elements = await driver.executeScript("return document.getElementsByTagName('*').length;");
        const bridgeMs = await driver.executeAsyncScript(readOverBridge, "get_conversation_page", { conversationId: conversation.id, before: null, limit: 40 });
        if (bridgeMs === null) throw new Error("get_conversation_page failed on the bridge");
        const wholeMs = await driver.executeAsyncScript(readOverBridge, "get_conversation", { conversationId: conversation.id });
        if (wholeMs === null) throw new Error("get_conversation failed on the bridge");
        return {
          shownMs,
          bridgeMs,
          wholeMs,
          pssGrowthMb: (after.Pss - before.Pss) / 1024,
          anonGrowthMb: (after.Anonymous - before.Anonymous) / 1024,
          webPssAfterMb: after.Pss / 1024,
          elements,
        };
      },
      { prepare: (dataFolder) => cpSync(template, dataFolder, { recursive: true }) },
    );
    results.push(result);
    console.log(
      `run ${run + 1}: last row shown ${result.shownMs.toFixed(0)} ms after the click ` +
        `(reading its latest page over the bridge alone: ${result.bridgeMs.toFixed(0)} ms, the whole ` +
        `conversation: ${result.wholeMs.toFixed(0)} ms); web process ` +
        `+${result.pssGrowthMb.toFixed(1)} MB PSS, +${result.anonGrowthMb.toFixed(1)} MB anonymous ` +
        `(${result.webPssAfterMb.toFixed(1)} MB PSS after); ${result.elements} elements`,
    );
  }
  const pick = (key) => median(results.map((r) => r[key]));
  console.log(
    `opening ${MESSAGES} messages: last row shown after ${pick("shownMs").toFixed(0)} ms (median; goal 300 ms), ` +
      `of which reading its latest page over the bridge ${pick("bridgeMs").toFixed(0)} ms ` +
      `(the whole conversation: ${pick("wholeMs").toFixed(0)} ms)`,
  );
  console.log(
    `web process growth: ${pick("pssGrowthMb").toFixed(1)} MB PSS, ${pick("anonGrowthMb").toFixed(1)} MB anonymous ` +
      `(medians; goal under 100 MB); ${pick("elements")} elements`,
  );
} finally {
  rmSync(place, { recursive: true, force: true });
}
