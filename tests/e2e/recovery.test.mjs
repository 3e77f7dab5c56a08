import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { By, until } from "selenium-webdriver";
import { callBridge, quarroBinary, saveScreenshot, withApp } from "./harness.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const vaultHelper = process.env.QUARRO_VAULT_HELPER ?? path.join(repo, "build/tests/vault/vault_crash_helper");
// Hang guards only.
const PAGE_MS = 20000;
const RESTART_MS = 30000;

// An encrypted history in the folder whose key the keyring no longer holds; gives its recovery key.
function lockedHistory(dataFolder) {
  const env = { ...process.env, QUARRO_DATA_DIR: dataFolder };
  const backup = path.join(path.dirname(dataFolder), `${path.basename(dataFolder)}-backup.db`);
  const request = JSON.stringify({ id: 1, cmd: "export_data_snapshot", args: { path: backup } });
  const answer = execFileSync(quarroBinary, ["--headless"], { env, input: `${request}\n`, encoding: "utf8" });
  assert.match(answer, /"ok":\d+/);
  const encrypted = execFileSync(vaultHelper, ["encrypt", dataFolder, "0", backup], { encoding: "utf8" });
  assert.match(encrypted, /^restart$/m);
  execFileSync(vaultHelper, ["forget", dataFolder, "0"]);
  execFileSync("rm", ["-f", backup]);
  return encrypted.match(/^recovery key: (\S+)$/m)[1];
}

test("a locked history opens the recovery window, refuses a wrong key and restarts into the main window with the right one", async () => {
  let recoveryKey;
  await withApp(
    async (driver, dataFolder, errors) => {
      const why = await driver.wait(until.elementLocated(By.css('main.recovery p.why[data-reason="NoKey"]')), PAGE_MS);
      assert.match(await why.getText(), /cannot read them without the recovery key/);
      assert.equal(await driver.getCurrentUrl(), "quarro://app/?locked=1");
      assert.equal(await driver.getTitle(), "quarro");
      assert.deepEqual(await driver.executeScript("return [window.innerWidth, window.innerHeight];"), [880, 820]);
      assert.equal(await driver.findElement(By.css("main.recovery .folder code")).getText(), dataFolder);
      assert.match(errors(), /the history is locked: quarro\.db is encrypted and its key is not in the keyring/);
      await saveScreenshot(driver, "recovery-window");
      // Only the four recovery commands, and no host operation at all.
      assert.deepEqual(await callBridge(driver, "lock_reason"), { ok: { kind: "NoKey" } });
      assert.deepEqual(await callBridge(driver, "list_conversations"), { error: "Command list_conversations not found" });
      assert.deepEqual(await callBridge(driver, "app.version"), { error: "Command app.version not allowed by ACL" });

      const field = await driver.findElement(By.id("recovery-key"));
      // The right key with its first symbol changed.
      await field.sendKeys((recoveryKey[0] === "2" ? "3" : "2") + recoveryKey.slice(1));
      await driver.findElement(By.css("main.recovery button.primary")).click();
      const problem = await driver.wait(until.elementLocated(By.css("main.recovery .problem")), PAGE_MS);
      assert.equal(
        await problem.getText(),
        "That key does not open this history. Check for a mistyped character and try again.",
      );
      assert.equal(existsSync(path.join(dataFolder, "quarro.running")), false, "the normal app has not started");

      await field.clear();
      await field.sendKeys(recoveryKey.toLowerCase());
      await driver.findElement(By.css("main.recovery button.primary")).click();
      // The program starts again in place; the normal application marks the folder in use at its start.
      const deadline = Date.now() + RESTART_MS;
      while (!existsSync(path.join(dataFolder, "quarro.running"))) {
        assert.ok(Date.now() < deadline, `no restart into the main window:\n${errors()}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.equal(errors().match(/the history is locked/g).length, 1, "the second start found the history open");
      assert.deepEqual(
        readdirSync(dataFolder).filter((name) => name.startsWith("quarro.db.locked-")),
        [],
        "nothing was set aside",
      );
    },
    { prepare: (dataFolder) => (recoveryKey = lockedHistory(dataFolder)) },
  );
});
