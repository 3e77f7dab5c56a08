// The core's own replies and its turn-request check, from the build tree (tests/ui/ui_fixtures).
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const build = process.env.QUARRO_BUILD ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../build");

export const coreReply = (name) => JSON.parse(readFileSync(path.join(build, "ui-fixtures", `${name}.json`), "utf8"));

// Stores `request` in a fresh history through `append_turn`: {ok: the conversation detail} or {error}.
export function storeInCore(request) {
  const folder = mkdtempSync(path.join(tmpdir(), "quarro-request-"));
  try {
    const file = path.join(folder, "request.json");
    writeFileSync(file, JSON.stringify(request));
    let out;
    try {
      out = execFileSync(path.join(build, "tests/ui/ui_fixtures"), ["append", file], { encoding: "utf8" });
    } catch (failure) {
      out = failure.stdout;
    }
    return JSON.parse(out);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}
