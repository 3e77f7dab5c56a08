import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { callsOf, startPages } from "./harness.js";

let pages;
before(async () => (pages = await startPages()));
after(async () => pages?.close());

const locked = (fixtures) => pages.open("/?locked=1", { locked_data_dir: "/home/me/.local/share/quarroworks", ...fixtures });

describe("recovery screen", () => {
  for (const [reason, words] of [
    [{ kind: "Refused", detail: "dismissed" }, /would not hand it over[\s\S]*Try quitting quarro and opening it again first/],
    [{ kind: "WrongKey" }, /The key stored on this computer does not open them/],
    [{ kind: "NoKey" }, /quarro cannot read them without the recovery key/],
    [{ error: "probe failed" }, /quarro cannot read them without the recovery key/],
  ]) {
    test(`explains ${JSON.stringify(reason)}`, async () => {
      const page = await locked({ lock_reason: reason });
      await page.waitForSelector("text=Your data is in");
      assert.match((await page.textContent("main")).replace(/\s+/g, " "), words);
      assert.equal(await page.$$eval("header", (h) => h.length), 0, "nothing of the normal layout");
      assert.deepEqual(await callsOf(page, "ping"), []);
      assert.deepEqual(await callsOf(page, "webview.set_zoom"), []);
      await page.context().close();
    });
  }

  test("unlock sends the key as typed and shows the core's refusal; a blank key does nothing", async () => {
    const page = await locked({ lock_reason: { kind: "NoKey" }, try_recovery_key: { error: "That key does not open this history. Check for a mistyped character and try again." } });
    const button = page.locator("button", { hasText: "unlock my history" });
    await page.fill("#recovery-key", "   ");
    assert.equal(await button.isDisabled(), true);
    await page.press("#recovery-key", "Enter");
    assert.deepEqual(await callsOf(page, "try_recovery_key"), []);

    await page.fill("#recovery-key", "abcd efgh-ijkl");
    await page.press("#recovery-key", "Enter");
    await page.waitForSelector("text=That key does not open this history.");
    assert.deepEqual(await callsOf(page, "try_recovery_key"), [{ key: "abcd efgh-ijkl" }]);
    assert.equal(await button.isDisabled(), false);
    await page.context().close();
  });

  test("starting empty asks first; Cancel calls nothing; a failure shows its text", async () => {
    const page = await locked({ lock_reason: null, locked_data_dir: { error: "HOME is not set" }, start_fresh: { error: "That database is not locked." } });
    await page.click("text=Start quarro with an empty history");
    await page.click("button:text('Cancel')");
    await page.waitForSelector("text=Start quarro with an empty history");
    assert.deepEqual(await callsOf(page, "start_fresh"), []);

    await page.click("text=Start quarro with an empty history");
    await page.click("text=keep it and start empty");
    await page.waitForSelector("text=That database is not locked.");
    assert.deepEqual(await callsOf(page, "start_fresh"), [{}]);
    assert.equal(await page.$$eval(".folder", (f) => f.length), 0, "no folder line when it cannot be read");
    await page.context().close();
  });
});
