import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { By, until } from "selenium-webdriver";
import { callBridge, quarroBinary, saveScreenshot, waitFor, withApp } from "./harness.mjs";

// A copy of the program in a temporary folder, so that nothing else could be replaced, and a loopback
// feed offering 9.9.9 whose signature (by a key made here) covers `signed` and whose package is
// `served`. Gives the copy, the environment that points the app at the feed, and close().
async function feedFor(folder, signed, served) {
  const binary = path.join(folder, "quarro");
  copyFileSync(quarroBinary, binary);
  execFileSync("chmod", ["0755", binary]);
  execFileSync("minisign", ["-G", "-W", "-p", path.join(folder, "key.pub"), "-s", path.join(folder, "key.sec")], { stdio: "ignore" });
  writeFileSync(path.join(folder, "signed"), signed);
  execFileSync("minisign", ["-S", "-s", path.join(folder, "key.sec"), "-m", path.join(folder, "signed"), "-t", "quarro 9.9.9"], { stdio: "ignore" });
  const signature = readFileSync(path.join(folder, "signed.minisig")).toString("base64");
  const publicKey = readFileSync(path.join(folder, "key.pub")).toString("base64");

  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  server.on("request", (request, response) => {
    if (request.url === "/updates/linux-x86_64.json") {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({ version: "9.9.9", date: "2026-12-01", notes: "Everything is faster.", url: `${origin}/package`, signature }));
    } else if (request.url === "/package") {
      response.end(served);
    } else {
      response.writeHead(404).end();
    }
  });
  const env = { QUARRO_UPDATE_FEED_URLS: `${origin}/updates/{{target}}-{{arch}}.json`, QUARRO_UPDATE_PUBLIC_KEY: publicKey };
  return { binary, env, close: () => server.close() };
}

// The package does not match its signature.
test("the update dialog from a loopback feed: Later and back, and a bad package fails with the program unchanged", async () => {
  const folder = mkdtempSync(path.join(tmpdir(), "quarro-update-e2e-"));
  let feed;
  try {
    feed = await feedFor(folder, "the real package", "a package someone swapped");
    const { binary, env } = feed;
    const before = readFileSync(binary);
    await withApp(async (driver) => {
      const heading = await driver.wait(until.elementLocated(By.id("update-heading")), 20000);
      assert.equal(await heading.getText(), "quarro 9.9.9 is available");
      assert.equal(await driver.findElement(By.css(".update-dialog .current")).getText(), "You have 1.3.2.");
      await saveScreenshot(driver, "update-offered");

      await driver.findElement(By.css(".update-dialog .later")).click();
      await driver.wait(until.stalenessOf(heading), 10000);
      // In-app, as the sidebar's settings link goes: a fresh page load would check the feed again.
      await driver.executeScript(`const link = document.createElement("a");
        link.href = "/settings"; link.id = "to-settings"; link.textContent = "settings"; document.body.append(link);`);
      await driver.findElement(By.id("to-settings")).click();
      const nudge = await driver.wait(until.elementLocated(By.css(".nudge")), 20000);
      await nudge.click();
      await driver.wait(until.elementLocated(By.id("update-heading")), 10000);

      await driver.findElement(By.css(".update-dialog .install")).click();
      const problem = await driver.wait(until.elementLocated(By.css(".update-dialog .problem")), 20000);
      assert.equal(
        await problem.getText(),
        "Could not install the update: The update could not be installed. Quarro is still on the version you have — try again later.",
      );
      await saveScreenshot(driver, "update-failed");
    }, { binary, env });
    assert.ok(readFileSync(binary).equals(before), "the program is unchanged");
  } finally {
    feed?.close();
    rmSync(folder, { recursive: true, force: true });
  }
});

// A good package installs over the copy and the restart runs it from there, after the history was
// closed: the "new version" is a script that notes how it was started and what it found in the folder.
test("an installed update restarts into the installed path with the history closed", async () => {
  const folder = mkdtempSync(path.join(tmpdir(), "quarro-update-e2e-"));
  const marker = path.join(folder, "restarted");
  const script = `#!/bin/sh
{ echo "$0 $*"
  if [ -s "$QUARRO_DATA_DIR/quarro.db-wal" ]; then echo "log: not empty"; else echo "log: empty"; fi
  if grep -q "Max 5x" "$QUARRO_DATA_DIR/quarro.db"; then echo "plan: in the file"; else echo "plan: not in the file"; fi
} > "${marker}.part" && mv "${marker}.part" "${marker}"
`;
  let feed;
  try {
    feed = await feedFor(folder, script, script);
    const { binary, env } = feed;
    await withApp(async (driver, dataFolder, errors) => {
      await driver.wait(until.elementLocated(By.id("update-heading")), 20000);
      // A write that sits in the history's log until the history is closed.
      assert.ok((await callBridge(driver, "set_plan", { runner: "claude-code", label: "Max 5x", monthlyPrice: 100 })).ok);
      await driver.findElement(By.css(".update-dialog .install")).click();
      await waitFor(() => existsSync(marker), 30000, `no restart into the installed package:\n${errors()}`);
      assert.deepEqual(readFileSync(marker, "utf8").trim().split("\n"), [`${binary} --automation`, "log: empty", "plan: in the file"]);
      assert.equal(readFileSync(binary, "utf8"), script, "the package replaced the program whole");
    }, { binary, env });
  } finally {
    feed?.close();
    rmSync(folder, { recursive: true, force: true });
  }
});
