// Starts quarro under WebKitWebDriver on a throwaway data folder and hands the test a driver.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Builder, By, until } from "selenium-webdriver";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const quarroBinary = process.env.QUARRO_BIN ?? path.join(repo, "build/src/quarro");
export const fakeProviderBinary =
  process.env.QUARRO_FAKE_PROVIDER ?? path.join(repo, "build/tests/fakes/fake_provider_server");
export const screenshotFolder = process.env.QUARRO_SCREENSHOTS ?? path.join(repo, "build/e2e-screenshots");

// Hang guards only: a healthy start takes a second or two.
const DRIVER_READY_MS = 15000;
const SESSION_MS = 30000;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function waitForDriver(url) {
  const deadline = Date.now() + DRIVER_READY_MS;
  for (;;) {
    try {
      const response = await fetch(`${url}/status`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error("WebKitWebDriver did not start");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The X display each driver's app shows on, for pictures of its window.
const displays = new WeakMap();

// A throwaway place for one app, kept across its restarts: its data folder, and a folder for the web
// view's own data (local storage), which would otherwise live in the person's home, shared by every run.
export function makePlace() {
  const root = mkdtempSync(path.join(tmpdir(), "quarro-e2e-"));
  const place = { root, dataFolder: path.join(root, "data"), webFolder: path.join(root, "web") };
  mkdirSync(place.dataFolder);
  mkdirSync(place.webFolder);
  return { ...place, remove: () => rmSync(root, { recursive: true, force: true }) };
}

// Runs `body(driver, dataFolder, errors)` against the app; `binary` replaces the program to start,
// `env` adds to its environment and `prepare(dataFolder)` fills the folder before the start.
// `errors()` gives what the driver and the app have written to standard error so far (it is passed
// on too). `place` (from makePlace) starts it again on an earlier run's folders, which the caller
// then removes; without one the app gets fresh folders. Always ends the session and the driver with
// the app (even one that restarted itself).
export async function withApp(body, { binary = quarroBinary, env = {}, prepare = null, place = null } = {}) {
  const own = place ? null : makePlace();
  const { dataFolder, webFolder } = place ?? own;
  if (prepare) {
    try {
      await prepare(dataFolder);
    } catch (failure) {
      own?.remove();
      throw failure;
    }
  }
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  // A process group of its own, so that the app it starts ends with it.
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: {
      ...process.env,
      XDG_DATA_HOME: path.join(webFolder, "data"),
      XDG_CACHE_HOME: path.join(webFolder, "cache"),
      ...env,
      QUARRO_DATA_DIR: dataFolder,
    },
    stdio: ["ignore", "ignore", "pipe"],
    detached: true,
  });
  let errorText = "";
  driverProcess.stderr.on("data", (chunk) => {
    errorText += chunk;
    process.stderr.write(chunk);
  });
  let driver;
  try {
    await waitForDriver(url);
    const capabilities = {
      browserName: "quarro",
      "webkitgtk:browserOptions": { binary, args: ["--automation"] },
    };
    driver = new Builder().usingServer(url).withCapabilities(capabilities).build();
    displays.set(driver, env.DISPLAY ?? process.env.DISPLAY);
    await withTimeout(driver.getSession(), SESSION_MS, "starting the WebDriver session");
    return await body(driver, dataFolder, () => errorText);
  } finally {
    if (driver) await withTimeout(driver.quit(), 10000, "ending the session").catch(() => {});
    try {
      process.kill(-driverProcess.pid, "SIGKILL");
    } catch {
      driverProcess.kill("SIGKILL");
    }
    own?.remove();
  }
}

// A picture of the window as the X server shows it, which is what a person sees. WebDriver's own
// screenshot is not used: WebKitGTK never answers it while accelerated compositing is off, which is how
// the app runs on a machine without a GPU.
export async function saveScreenshot(driver, name) {
  mkdirSync(screenshotFolder, { recursive: true });
  // Two frames, so the picture shows what the page has just rendered.
  await driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
  );
  const { x, y, width, height } = await driver.manage().window().getRect();
  const file = path.join(screenshotFolder, `${name}.png`);
  execFileSync("import", ["-window", "root", "-crop", `${width}x${height}+${Math.max(0, x)}+${Math.max(0, y)}`, "+repage", file], {
    env: { ...process.env, DISPLAY: displays.get(driver) ?? process.env.DISPLAY },
    stdio: ["ignore", "ignore", "pipe"],
    timeout: 15000,
  });
  return file;
}

// Waits for the transitions and animations that end (a pane sliding in, a column changing width) to
// end, endless ones (a pulse while a turn runs) left going; two frames are let by first, so those that
// a change just made are started.
export function transitionsEnded(driver) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     requestAnimationFrame(() => requestAnimationFrame(() => {
       const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
       Promise.all(ending.map((a) => a.finished.catch(() => {}))).then(() => done());
     }));`,
  );
}

// Posts one message on the page's bridge, as the front end does, and gives back {ok} or {error}.
export function callBridge(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.quarro
       .postMessage(JSON.stringify({ cmd: arguments[0], args: arguments[1] }))
       .then((text) => done({ ok: JSON.parse(text) }), (failure) => done({ error: String(failure?.message ?? failure) }));`,
    cmd,
    args,
  );
}

// Starts the shared fake provider (tests/fakes/fake_provider_server) and gives its address and its
// commands: push (a reply queued on a path), serve (a standing reply), release (ends every pause) and
// requests (what it received so far). stop() ends it.
export async function startFakeProvider() {
  const child = spawn(fakeProviderBinary, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const ended = new Promise((resolve) => child.once("exit", resolve));
  lines.on("line", (line) => waiting.shift()?.resolve(JSON.parse(line)));
  child.once("exit", () => waiting.splice(0).forEach((w) => w.reject(new Error("the fake provider ended"))));
  const next = () => new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  const started = next();
  const { url } = await withTimeout(started, 15000, "starting the fake provider");
  const ask = async (command) => {
    const answer = next();
    child.stdin.write(`${JSON.stringify(command)}\n`);
    const reply = await withTimeout(answer, 15000, "the fake provider's answer");
    if (reply.error) throw new Error(`fake provider: ${reply.error}`);
    return reply;
  };
  return {
    url,
    push: (path, reply) => ask({ push: path, reply }),
    serve: (path, reply) => ask({ serve: path, reply }),
    release: () => ask({ release: true }),
    requests: async () => (await ask({ requests: true })).requests,
    stop: async () => {
      child.stdin.end();
      await withTimeout(ended, 10000, "ending the fake provider").catch(() => child.kill("SIGKILL"));
    },
  };
}

// An OpenAI-dialect event stream: one chunk per piece of text, then the finish with its usage.
export function streamedReply(model, pieces, { calls = [], pauseMs = 0 } = {}) {
  const event = (chunk) => `data: ${JSON.stringify({ model, ...chunk })}\n\n`;
  const chunks = pieces.map((content) => event({ choices: [{ delta: { content } }] }));
  calls.forEach(({ id, name, input }, index) =>
    chunks.push(event({ choices: [{ delta: { tool_calls: [{ index, id, type: "function", function: { name, arguments: JSON.stringify(input) } }] } }] })),
  );
  chunks.push(
    event({ choices: [{ delta: {}, finish_reason: calls.length ? "tool_calls" : "stop" }], usage: { prompt_tokens: 120, completion_tokens: 30 } }) +
      "data: [DONE]\n\n",
  );
  return { content_type: "text/event-stream", chunks, pause_ms: pauseMs };
}

// A folder "project" in the place with a README in it, and the fake provider listing `model`; answers the folder.
export async function makeProject(place, fake, model) {
  const project = path.join(place.root, "project");
  mkdirSync(project);
  writeFileSync(path.join(project, "README.md"), "# A project\n");
  await fake.serve("/v1/models", { chunks: [JSON.stringify({ object: "list", data: [{ id: model, object: "model" }] })] });
  return project;
}

// Waits, as a hang guard up to `ms`, until `check()` gives a true value; answers that value.
export async function waitFor(check, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Adds the fake provider as a local endpoint through the core and waits until its models are listed.
export async function addFakeEndpoint(driver, fake, ms) {
  const saved = await callBridge(driver, "save_endpoint", {
    input: { label: "Fake local", base_url: `${fake.url}/v1`, protocol: "openai", api_key: null, enabled: true },
  });
  if (!saved.ok) throw new Error(`save_endpoint: ${JSON.stringify(saved)}`);
  await waitFor(
    async () => ((await callBridge(driver, "discover_models")).ok ?? []).some((p) => p.model_count > 0),
    ms,
    "the fake's models listed",
  );
}

// Waits, as a hang guard up to `ms`, for the element and for it to be shown, then gives it back.
export async function shown(driver, locator, ms) {
  const element = await driver.wait(until.elementLocated(locator), ms);
  await driver.wait(until.elementIsVisible(element), ms);
  return element;
}

// The transcript's text as shown, and a button by its label inside the XPath `scope` ("" for anywhere).
export const transcriptText = (driver) => driver.findElement(By.css(".transcript")).getText();
export const button = (scope, text) => By.xpath(`${scope}//button[normalize-space()="${text}"]`);
