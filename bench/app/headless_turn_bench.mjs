// A native turn through the headless shell against `curl -N` of the same fake reply, in alternating
// rounds: send → `done` of a short text-only turn, each the first of its session in a git folder (so
// a change sweep would show),
// and the rate at which a 20,000-delta reply crosses the shell. Prints medians and the median of
// the paired ratios. With BEFORE_BIN set to another build's quarro, that binary runs in the same
// rounds, so before and after are measured side by side.
// Usage: scripts/with-keyring node bench/app/headless_turn_bench.mjs [rounds]
//   (needs build/src/quarro and build/tests/fakes/fake_provider_server; QUARRO_BIN and
//   QUARRO_FAKE_PROVIDER override them)
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const rounds = Number(process.argv[2] ?? 9);
const MODEL = "fake-coder";
const SHORT_DELTAS = 50;
const LONG_DELTAS = 20000;
const LIMIT_MS = 120000;

const binaries = [["after", process.env.QUARRO_BIN ?? path.join(repo, "build/src/quarro")]];
if (process.env.BEFORE_BIN) binaries.unshift(["before", process.env.BEFORE_BIN]);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const n = sorted.length;
  return n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
};

const withTimeout = (promise, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: timed out`)), LIMIT_MS).unref())]);

// One JSON-lines child: `ask` sends a line and waits for the answer (or the line a matcher picks).
function lineChild(program, args, env) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...env } });
  const watchers = new Set();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const value = JSON.parse(line);
    for (const watcher of [...watchers]) if (watcher.match(value)) watchers.delete(watcher), watcher.resolve(value);
  });
  const wait = (match, what) =>
    withTimeout(new Promise((resolve) => watchers.add({ match, resolve })), what);
  return { child, wait, write: (value) => child.stdin.write(`${JSON.stringify(value)}\n`) };
}

function streamedReply(count) {
  const event = (chunk) => `data: ${JSON.stringify({ model: MODEL, ...chunk })}\n\n`;
  const chunks = [];
  for (let i = 0; i < count; ++i) chunks.push(event({ choices: [{ delta: { content: "a word " } }] }));
  chunks.push(
    event({ choices: [{ delta: {}, finish_reason: "stop" }], usage: { prompt_tokens: 120, completion_tokens: count } }) +
      "data: [DONE]\n\n",
  );
  return { content_type: "text/event-stream", chunks };
}

async function startFake() {
  const fake = lineChild(process.env.QUARRO_FAKE_PROVIDER ?? path.join(repo, "build/tests/fakes/fake_provider_server"), [], {});
  const { url } = await fake.wait((line) => "url" in line, "the fake provider's start");
  const ask = async (command) => {
    const answered = fake.wait(() => true, "the fake provider's answer");
    fake.write(command);
    const answer = await answered;
    if (answer.error) throw new Error(`fake provider: ${answer.error}`);
  };
  await ask({ serve: "/v1/models", reply: { chunks: [JSON.stringify({ object: "list", data: [{ id: MODEL, object: "model" }] })] } });
  return { url, ask, stop: () => fake.child.stdin.end() };
}

// A headless quarro with one native session on the fake, in a git folder of its own.
async function startQuarro(binary, url, place) {
  const data = path.join(place, "data");
  const folder = path.join(place, "project");
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, "README.md"), "# A project\n");
  execFileSync("git", ["-C", folder, "init", "-q"]);
  execFileSync("git", ["-C", folder, "-c", "user.name=b", "-c", "user.email=b@b", "add", "README.md"]);
  execFileSync("git", ["-C", folder, "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-qm", "a"]);
  const shell = lineChild(binary, ["--headless"], { QUARRO_DATA_DIR: data });
  let next = 0;
  const call = async (cmd, args = {}) => {
    const id = ++next;
    const answered = shell.wait((line) => line.id === id, cmd);
    shell.write({ id, cmd, args });
    const answer = await answered;
    if ("error" in answer) throw new Error(`${cmd}: ${answer.error}`);
    return answer.ok;
  };
  await call("save_endpoint", { input: { label: "Fake", base_url: `${url}/v1`, protocol: "openai", api_key: null, enabled: true } });
  for (let tries = 0; !((await call("discover_models")) ?? []).some((p) => p.model_count > 0); ++tries) {
    if (tries > 100) throw new Error("the fake's models never listed");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await call("set_workspace_trust", { workspace: folder, trust: "trusted" });
  let deltas = 0;
  return {
    // Milliseconds from sending to the turn's `done`, and the delta event lines that came: the
    // first turn of a session of its own, so that no round carries the transcripts of the last.
    async turn() {
      const { id } = await call("create_conversation", { request: { model: MODEL } });
      await call("start_harness_session", { conversationId: id, workspace: folder, model: MODEL, runtime: "native" });
      deltas = 0;
      const done = shell.wait((line) => {
        if (line.event !== "harness-stream-event" || line.payload.id !== id) return false;
        if (line.payload.event.kind === "delta") ++deltas;
        return line.payload.event.kind === "done";
      }, "the turn's done");
      const start = performance.now();
      await call("send_harness_message", { conversationId: id, text: "go" });
      await done;
      const ms = performance.now() - start;
      await call("stop_harness_session", { conversationId: id });
      return { ms, events: deltas };
    },
    stop: () => shell.child.stdin.end(),
  };
}

// Milliseconds for curl to read the whole reply.
function curlMs(url) {
  const start = performance.now();
  execFileSync("curl", ["-sN", "-o", "/dev/null", "-H", "content-type: application/json", "-d", "{}", `${url}/v1/chat/completions`]);
  return performance.now() - start;
}

async function main() {
  const place = mkdtempSync(path.join(os.tmpdir(), "quarro-turn-bench-"));
  const fake = await startFake();
  const shells = [];
  try {
    for (const [name, binary] of binaries) shells.push([name, await startQuarro(binary, fake.url, path.join(place, name))]);
    console.log(`load average at start: ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
    for (const [label, count] of [["text-only turn", SHORT_DELTAS], ["20,000-delta turn", LONG_DELTAS]]) {
      await fake.ask({ serve: "/v1/chat/completions", reply: streamedReply(count) });
      const curl = [];
      const times = Object.fromEntries(shells.map(([name]) => [name, []]));
      const events = Object.fromEntries(shells.map(([name]) => [name, []]));
      curlMs(fake.url);
      for (const [, shell] of shells) await shell.turn();
      for (let round = 0; round < rounds; ++round) {
        const order = round % 2 ? [...shells].reverse() : shells;
        curl.push(curlMs(fake.url));
        for (const [name, shell] of order) {
          const { ms, events: lines } = await shell.turn();
          times[name].push(ms);
          events[name].push(lines);
        }
      }
      console.log(`\n${label} (${count} deltas, ${rounds} rounds interleaved)`);
      console.log(`  curl -N            median ${median(curl).toFixed(1)} ms`);
      for (const [name] of shells) {
        const ratios = times[name].map((ms, i) => ms / curl[i]);
        const ms = median(times[name]);
        console.log(
          `  quarro ${name.padEnd(7)}     median ${ms.toFixed(1)} ms, ratio to curl ${median(ratios).toFixed(2)}x, ` +
            `${Math.round(count / (ms / 1000))} deltas/s in a median ${median(events[name])} delta events`,
        );
      }
    }
    console.log(`\nload average at end: ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
  } finally {
    for (const [, shell] of shells) shell.stop();
    fake.stop();
    rmSync(place, { recursive: true, force: true });
  }
}

await main();
