import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { By, until } from "selenium-webdriver";
import { withApp } from "./harness.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const silentSecretService =
  process.env.QUARRO_SILENT_SECRET_SERVICE ?? path.join(repo, "build/tests/fakes/silent_secret_service");
// A hang guard: one unanswered key lookup alone would hold a frozen start for 25 s.
const PAGE_MS = 20000;

function nameOwned(address) {
  const reply = spawnSync(
    "gdbus",
    ["call", "--address", address, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
     "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"],
    { encoding: "utf8" },
  );
  return reply.stdout.includes("true");
}

// A private session bus on which org.freedesktop.secrets is owned by a program that never answers.
async function withHungKeyring(body) {
  const daemon = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] });
  let keyring;
  try {
    let address = "";
    while (!address.includes("\n")) address += (await once(daemon.stdout, "data"))[0];
    address = address.trim();
    // Its own process group, so that the command it holds the name for ends with it.
    keyring = spawn(silentSecretService, ["sleep", "600"], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
      stdio: "ignore",
      detached: true,
    });
    for (let tries = 0; !nameOwned(address); ++tries) {
      assert.ok(tries < 100, "the silent Secret Service did not take its name");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return await body(address);
  } finally {
    if (keyring) process.kill(-keyring.pid, "SIGKILL");
    daemon.kill("SIGKILL");
  }
}

test("a keyring that never answers holds the window only for the wait, and the providers start keyless", async () => {
  await withHungKeyring(async (address) => {
    const env = { DBUS_SESSION_BUS_ADDRESS: address, QUARRO_KEYRING_WAIT_MS: "1000" };
    await withApp(
      async (driver, _dataFolder, errors) => {
        await driver.wait(until.elementLocated(By.css('#chat-route [data-connected="true"]')), PAGE_MS);
        assert.match(errors(), /the keyring did not answer within 1000 ms — starting without the keys of .*anthropic/);
      },
      { env },
    );
  });
});
