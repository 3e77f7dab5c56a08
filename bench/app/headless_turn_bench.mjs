// A native turn through the headless shell against `curl -N` of the same fake reply, in alternating
// rounds: send → `done` as seen at the shell's output, beside the transfer of the same reply timed by
// curl's own clock (`time_total`, so curl's process start is not counted). Each round runs a short
// and a 20,000-delta reply, each in a fresh conversation (the first turn of a session of its own, in
// a git folder, so that a change sweep would show) and in a continuing one (the next turn of one
// session). Each turn and each curl starts once the shells have gone quiet. A third case is the next
// short turn of a conversation with 5,000 earlier turns, opened from the history, beside curl sending
// a request body of the same size. Prints every round, then medians and the median of the paired
// ratios against the goals.
// With BEFORE_BIN set to another build's quarro, that binary runs in the same rounds, so before and
// after are measured side by side.
// Usage: scripts/with-keyring node bench/app/headless_turn_bench.mjs [rounds]
//   (needs build/src/quarro and build/tests/fakes/fake_provider_server; QUARRO_BIN and
//   QUARRO_FAKE_PROVIDER override them)
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const rounds = Number(process.argv[2] ?? 9);
const MODEL = "fake-coder";
const ALL_REPLIES = [
  { label: "short reply", deltas: 50, goal: (curl) => 1.5 * curl + 2, goalText: "≤1.5× curl + 2 ms" },
  { label: "20,000-delta reply", deltas: 20000, goal: (curl) => 1.5 * curl, goalText: "≤1.5× curl" },
  {
    label: "short reply after 5,000 earlier turns",
    key: "long",
    deltas: 50,
    earlier: 5000,
    goal: (curl) => 1.5 * curl,
    goalText: "≤1.5× curl of a same-size body",
  },
];
// BENCH_REPLIES=20000 (or 50, or long) runs those replies alone.
const REPLIES = process.env.BENCH_REPLIES
  ? ALL_REPLIES.filter((reply) => process.env.BENCH_REPLIES.split(",").includes(reply.key ?? String(reply.deltas)))
  : ALL_REPLIES;
const LIMIT_MS = 120000;

const binaries = [["after", process.env.QUARRO_BIN ?? path.join(repo, "build/src/quarro")]];
if (process.env.BEFORE_BIN) binaries.unshift(["before", process.env.BEFORE_BIN]);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const n = sorted.length;
  return n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
};
const loadText = () => os.loadavg().map((l) => l.toFixed(1)).join(" ");

const withTimeout = (promise, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: timed out`)), LIMIT_MS).unref())]);

// Waits until a shell has gone quiet: no child process (a stopped session's closing change sweep runs
// git) and under a millisecond of its threads' CPU time in 20 ms, for at most five seconds, and not
// before 100 ms have passed (a turn's freed memory goes back 50 ms after it). Every turn and every
// curl starts from quiet shells, so that none of them is timed beside work left by the one before:
// the teardown of the session stopped before it fell on the turn after a fresh one alone.
async function settle(pid) {
  const threads = () => {
    try {
      return readdirSync(`/proc/${pid}/task`);
    } catch {
      return [];
    }
  };
  const read = (task, file) => {
    try {
      return readFileSync(`/proc/${pid}/task/${task}/${file}`, "utf8");
    } catch {
      return "";
    }
  };
  const cpuNs = () => threads().reduce((sum, task) => sum + (Number(read(task, "schedstat").split(" ")[0]) || 0), 0);
  const busy = () => threads().some((task) => read(task, "children").trim() !== "");
  const giveUp = performance.now() + 5000;
  await new Promise((resolve) => setTimeout(resolve, 100));
  for (let last = cpuNs(); performance.now() < giveUp; ) {
    await new Promise((resolve) => setTimeout(resolve, 20));
    const now = cpuNs();
    if (now - last < 1e6 && !busy()) return;
    last = now;
  }
}

// One JSON-lines child: `wait` resolves with the first line a matcher picks. `skip` names lines no
// matcher needs, so that they are counted without being parsed: the time spent reading the shell's
// output is the bench's, not the app's.
function lineChild(program, args, env, skip = () => false) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...env } });
  const watchers = new Set();
  let skipped = 0;
  createInterface({ input: child.stdout }).on("line", (line) => {
    if (skip(line)) return void ++skipped;
    const value = JSON.parse(line);
    for (const watcher of [...watchers]) if (watcher.match(value)) watchers.delete(watcher), watcher.resolve(value);
  });
  const wait = (match, what) => withTimeout(new Promise((resolve) => watchers.add({ match, resolve })), what);
  return {
    child,
    wait,
    write: (value) => child.stdin.write(`${JSON.stringify(value)}\n`),
    takeSkipped: () => {
      const n = skipped;
      skipped = 0;
      return n;
    },
  };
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

// What a provider answers a request that asks for no stream: the conversation's notes when the app
// shortens a long continuing conversation.
const unstreamedReply = {
  chunks: [
    JSON.stringify({
      model: MODEL,
      choices: [{ message: { role: "assistant", content: "Notes: the person said go; the reply was words." }, finish_reason: "stop" }],
      usage: { prompt_tokens: 120, completion_tokens: 12 },
    }),
  ],
};

async function startFake() {
  const fake = lineChild(process.env.QUARRO_FAKE_PROVIDER ?? path.join(repo, "build/tests/fakes/fake_provider_server"), [], {});
  const { url } = await fake.wait((line) => "url" in line, "the fake provider's start");
  const ask = async (command, read = () => {}) => {
    const answered = fake.wait(() => true, "the fake provider's answer");
    fake.write(command);
    const answer = await answered;
    if (answer.error) throw new Error(`fake provider: ${answer.error}`);
    read(answer);
  };
  await ask({ serve: "/v1/models", reply: { chunks: [JSON.stringify({ object: "list", data: [{ id: MODEL, object: "model" }] })] } });
  return { url, ask, stop: () => fake.child.stdin.end() };
}

// A delta event line of the stream, told by its text alone.
const isDeltaLine = (line) => line.startsWith('{"event":"harness-stream-event"') && line.includes('"kind":"delta"');

// A headless quarro with native sessions on the fake, in a git folder of its own.
async function startQuarro(binary, url, place) {
  const data = path.join(place, "data");
  const folder = path.join(place, "project");
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, "README.md"), "# A project\n");
  execFileSync("git", ["-C", folder, "init", "-q"]);
  execFileSync("git", ["-C", folder, "-c", "user.name=b", "-c", "user.email=b@b", "add", "README.md"]);
  execFileSync("git", ["-C", folder, "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-qm", "a"]);
  const shell = lineChild(binary, ["--headless"], { QUARRO_DATA_DIR: data }, isDeltaLine);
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
  const open = async () => {
    const { id } = await call("create_conversation", { request: { model: MODEL } });
    await call("start_harness_session", { conversationId: id, workspace: folder, model: MODEL, runtime: "native" });
    return id;
  };
  // Milliseconds from sending to the turn's `done` at the shell's output, and the delta lines that came.
  const turn = async (id) => {
    shell.takeSkipped();
    const done = shell.wait(
      (line) => line.event === "harness-stream-event" && line.payload.id === id && line.payload.event.kind === "done",
      "the turn's done",
    );
    const start = performance.now();
    await call("send_harness_message", { conversationId: id, text: "go" });
    const ended = await done;
    const ms = performance.now() - start;
    if (process.env.BENCH_TRACE) console.log(`  turn from ${new Date(performance.timeOrigin + start).toISOString()} for ${ms.toFixed(1)} ms`);
    if (ended.payload.event.is_error) throw new Error(`the turn failed: ${JSON.stringify(ended.payload.event)}`);
    return { ms, events: shell.takeSkipped() };
  };
  let continuing = null;
  let long = null;
  return {
    // The next turn of a conversation that already holds `earlier` turns, its session started on
    // that history; the first call seeds it and starts the session, later ones reuse it.
    async long(earlier, content) {
      if (!long) {
        const { id } = await call("create_conversation", { request: { model: MODEL } });
        for (let i = 0; i < earlier; i += 250) {
          const batch = [];
          for (let j = i; j < Math.min(earlier, i + 250); ++j)
            batch.push(
              call("append_turn", {
                request: {
                  conversation_id: id,
                  user_content: "go",
                  assistant_content: content,
                  model: MODEL,
                  input_tokens: 120,
                  output_tokens: 50,
                  duration_ms: 100,
                },
              }),
            );
          await Promise.all(batch);
        }
        await call("start_harness_session", { conversationId: id, workspace: folder, model: MODEL, runtime: "native" });
        long = id;
      }
      return turn(long);
    },
    async endLong() {
      if (long) await call("stop_harness_session", { conversationId: long });
      long = null;
    },
    // The first turn of a session of its own, so that no round carries the transcripts of the last.
    async fresh() {
      const id = await open();
      // From quiet shells too: sent straight after the start, a turn finds the threads and cores the
      // start woke still running, which a turn sent later does not; timed so, it came out faster
      // than the same turn of a running session.
      await settle(shell.child.pid);
      const result = await turn(id);
      await call("stop_harness_session", { conversationId: id });
      return result;
    },
    // The next turn of one session kept open across the rounds of a reply.
    async continuing() {
      continuing ??= await open();
      return turn(continuing);
    },
    async endContinuing() {
      if (continuing) await call("stop_harness_session", { conversationId: continuing });
      continuing = null;
    },
    settle: () => settle(shell.child.pid),
    stop: () => shell.child.stdin.end(),
  };
}

// Milliseconds curl took to send the request and read the whole reply, by its own clock: its process
// start is no part of it. `body` names a file holding the request body to send instead of the least one.
function curlMs(url, body = null) {
  const data = body ? `@${body}` : JSON.stringify({ model: MODEL, stream: true });
  const out = execFileSync(
    "curl",
    ["-sSN", "-o", "/dev/null", "-w", "%{time_total}", "-H", "content-type: application/json", "--data-binary", data, `${url}/v1/chat/completions`],
    { encoding: "utf8" },
  );
  const seconds = Number(out.trim());
  if (!Number.isFinite(seconds) || seconds <= 0) throw new Error(`curl's time_total is unreadable: ${out}`);
  return seconds * 1000;
}

// The size of the last streamed chat request the fake has had: the body of the long conversation's
// turn just taken (not the request for notes that shortening a conversation may send first).
async function lastTurnRequestBytes(fake) {
  let size = 0;
  await fake.ask({ requests: true }, (answer) => {
    for (const request of answer.requests)
      if (request.path === "/v1/chat/completions" && request.body.includes('"stream":true'))
        size = Buffer.byteLength(request.body);
  });
  return size;
}

// A request body of exactly `bytes` bytes that asks for the stream, as the app's would: one user
// message padded to size.
function paddedBody(bytes, file) {
  const head = `{"messages":[{"content":"`;
  const tail = `","role":"user"}],"model":"${MODEL}","stream":true}`;
  writeFileSync(file, head + "x".repeat(Math.max(0, bytes - head.length - tail.length)) + tail);
  return file;
}

async function main() {
  const place = mkdtempSync(path.join(os.tmpdir(), "quarro-turn-bench-"));
  const fake = await startFake();
  const shells = [];
  const summary = [];
  try {
    for (const [name, binary] of binaries) shells.push([name, await startQuarro(binary, fake.url, path.join(place, name))]);
    console.log(`load average at start: ${loadText()} (${os.cpus().length} cores)`);
    for (const reply of REPLIES) {
      await fake.ask({ serve: "/v1/chat/completions", reply: streamedReply(reply.deltas), unstreamed: unstreamedReply });
      if (reply.earlier) {
        summary.push(...(await runLong(reply, shells, fake, place)));
        continue;
      }
      const kinds = ["fresh", "continuing"];
      const curl = [];
      const times = Object.fromEntries(shells.flatMap(([name]) => kinds.map((kind) => [`${name} ${kind}`, []])));
      const events = Object.fromEntries(Object.keys(times).map((key) => [key, []]));
      curlMs(fake.url);
      for (const [, shell] of shells) await shell.fresh(), await shell.continuing();
      const settleAll = () => Promise.all(shells.map(([, shell]) => shell.settle()));
      await settleAll();
      console.log(`\n${reply.label} (${reply.deltas} deltas, ${rounds} rounds interleaved)`);
      for (let round = 0; round < rounds; ++round) {
        const order = round % 2 ? [...shells].reverse() : shells;
        const curlBefore = curlMs(fake.url);
        const got = {};
        for (const [name, shell] of order) {
          for (const kind of round % 2 ? [...kinds].reverse() : kinds) {
            const { ms, events: lines } = await shell[kind]();
            got[`${name} ${kind}`] = ms;
            events[`${name} ${kind}`].push(lines);
            await settleAll();
          }
        }
        // The baseline of a round: curl beside the app's turns, before and after them.
        const curlMsRound = (curlBefore + curlMs(fake.url)) / 2;
        curl.push(curlMsRound);
        for (const [key, ms] of Object.entries(got)) times[key].push(ms);
        const cells = Object.entries(got).map(([key, ms]) => `${key} ${ms.toFixed(1)} ms (${(ms / curlMsRound).toFixed(2)}x)`);
        console.log(`  round ${String(round + 1).padStart(2)}: curl ${curlMsRound.toFixed(1)} ms; ${cells.join("; ")}`);
      }
      for (const [, shell] of shells) await shell.endContinuing();
      const curlMedian = median(curl);
      console.log(`  curl -N time_total      median ${curlMedian.toFixed(1)} ms`);
      for (const key of Object.keys(times)) {
        const ratios = times[key].map((ms, i) => ms / curl[i]);
        const overGoal = times[key].map((ms, i) => ms - reply.goal(curl[i]));
        const ms = median(times[key]);
        const met = median(overGoal) <= 0;
        console.log(
          `  quarro ${key.padEnd(18)} median ${ms.toFixed(1)} ms, ratio to curl ${median(ratios).toFixed(2)}x ` +
            `(${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}), ${median(events[key])} delta lines; ` +
            `goal ${reply.goalText}: ${met ? "met" : "missed"}`,
        );
        summary.push(`${reply.label}, ${key}: ${median(ratios).toFixed(2)}x curl (${ms.toFixed(1)} / ${curlMedian.toFixed(1)} ms)`);
      }
    }
    console.log(`\nload average at end: ${loadText()}`);
    console.log("\nsummary (median of paired ratios)");
    for (const line of summary) console.log(`  ${line}`);
  } finally {
    for (const [, shell] of shells) shell.stop();
    fake.stop();
    rmSync(place, { recursive: true, force: true });
  }
}

// The next turn of a long conversation, each round beside curl sending a body of the same size.
async function runLong(reply, shells, fake, place) {
  const content = "a word ".repeat(reply.deltas);
  const curl = [];
  const times = Object.fromEntries(shells.map(([name]) => [name, []]));
  console.log(`\n${reply.label} (${reply.deltas} deltas, ${rounds} rounds interleaved)`);
  const seeding = performance.now();
  for (const [, shell] of shells) await shell.long(reply.earlier, content);
  const body = paddedBody(await lastTurnRequestBytes(fake), path.join(place, "long-body.json"));
  console.log(`  seeded and warmed in ${((performance.now() - seeding) / 1000).toFixed(1)} s; request body ${statSync(body).size} bytes`);
  curlMs(fake.url, body);
  const settleAll = () => Promise.all(shells.map(([, shell]) => shell.settle()));
  await settleAll();
  for (let round = 0; round < rounds; ++round) {
    const order = round % 2 ? [...shells].reverse() : shells;
    const curlBefore = curlMs(fake.url, body);
    const got = {};
    for (const [name, shell] of order) {
      await settleAll();
      got[name] = (await shell.long(reply.earlier, content)).ms;
    }
    await settleAll();
    const curlMsRound = (curlBefore + curlMs(fake.url, body)) / 2;
    curl.push(curlMsRound);
    for (const [name, ms] of Object.entries(got)) times[name].push(ms);
    const cells = Object.entries(got).map(([name, ms]) => `${name} ${ms.toFixed(1)} ms (${(ms / curlMsRound).toFixed(2)}x)`);
    console.log(`  round ${String(round + 1).padStart(2)}: curl ${curlMsRound.toFixed(1)} ms; ${cells.join("; ")}`);
  }
  for (const [, shell] of shells) await shell.endLong();
  const summary = [];
  console.log(`  curl -N time_total      median ${median(curl).toFixed(1)} ms`);
  for (const [name, values] of Object.entries(times)) {
    const ratios = values.map((ms, i) => ms / curl[i]);
    const met = median(values.map((ms, i) => ms - reply.goal(curl[i]))) <= 0;
    console.log(
      `  quarro ${name.padEnd(18)} median ${median(values).toFixed(1)} ms, ratio to curl ${median(ratios).toFixed(2)}x ` +
        `(${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}); goal ${reply.goalText}: ${met ? "met" : "missed"}`,
    );
    summary.push(`${reply.label}, ${name}: ${median(ratios).toFixed(2)}x curl (${median(values).toFixed(1)} / ${median(curl).toFixed(1)} ms)`);
  }
  return summary;
}

await main();
