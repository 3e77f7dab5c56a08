// Starts quarro under WebKitWebDriver on a throwaway data folder and hands the test a driver.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Builder } from "selenium-webdriver";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const quarroBinary = process.env.QUARRO_BIN ?? path.join(repo, "build/src/quarro");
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

// Runs `body(driver, dataFolder, errors)` against a fresh app; `binary` replaces the program to start,
// `env` adds to its environment and `prepare(dataFolder)` fills the folder before the start.
// `errors()` gives what the driver and the app have written to standard error so far (it is passed
// on too). Always ends the session, the driver with the app (even one that restarted itself) and the folder.
export async function withApp(body, { binary = quarroBinary, env = {}, prepare = null } = {}) {
  const dataFolder = mkdtempSync(path.join(tmpdir(), "quarro-e2e-"));
  if (prepare) {
    try {
      await prepare(dataFolder);
    } catch (failure) {
      rmSync(dataFolder, { recursive: true, force: true });
      throw failure;
    }
  }
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  // A process group of its own, so that the app it starts ends with it.
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...process.env, ...env, QUARRO_DATA_DIR: dataFolder },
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
    await withTimeout(driver.getSession(), SESSION_MS, "starting the WebDriver session");
    return await body(driver, dataFolder, () => errorText);
  } finally {
    if (driver) await withTimeout(driver.quit(), 10000, "ending the session").catch(() => {});
    try {
      process.kill(-driverProcess.pid, "SIGKILL");
    } catch {
      driverProcess.kill("SIGKILL");
    }
    rmSync(dataFolder, { recursive: true, force: true });
  }
}

export async function saveScreenshot(driver, name) {
  mkdirSync(screenshotFolder, { recursive: true });
  // Two frames, so the picture shows what the page has just rendered.
  await driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
  );
  const file = path.join(screenshotFolder, `${name}.png`);
  writeFileSync(file, Buffer.from(await driver.takeScreenshot(), "base64"));
  return file;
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
