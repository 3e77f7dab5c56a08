// A native turn through the headless shell against `curl -N` of the same fake reply, in alternating
// rounds: send → `done` as seen at the shell's output, beside the transfer of the same reply timed by
// curl's own clock (`time_total`, so curl's process start is not counted), curl posting a body of the
// size of the app's request and, like the app, on a connection of its own. Each round runs a short
// and a 20,000-delta reply, each in a fresh conversation (the first turn of a session of its own, in
// a git folder, so that a change sweep would show) and in a continuing one (the next turn of one
// session), and a fresh one in a git repository of 300 committed files (`repository`). Each turn and
// each curl starts once the shells have gone quiet. A third case grows one
// session to 5,000 turns and times its next short turn after 10 and after 5,000 earlier turns, each
// beside curl sending a request body of the same size, and reads the shell's memory (RSS and PSS)
// after 1,000 and 5,000 turns. Prints every round, then medians and the median of the paired ratios
// against the goals.
// With BEFORE_BIN set to another build's quarro, that binary runs in the same rounds, so before and
// after are measured side by side.
// Usage: scripts/with-keyring node bench/app/headless_turn_bench.mjs [rounds]
//   (needs build/src/quarro and build/tests/fakes/fake_provider_server; QUARRO_BIN and
//   QUARRO_FAKE_PROVIDER override them)
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { median } from "../median.mjs";
import { commandCaller, isDeltaLine, lineChild, settle, smallRepository, startFakeProvider, threadCpuNs, useFakeProvider } from "./headless_shell.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const rounds = Number(process.argv[2] ?? 9);
const MODEL = "fake-coder";
const ALL_REPLIES = [
  { label: "short reply", deltas: 50, goal: (curl) => 1.5 * curl + 2, goalText: "≤1.5× curl + 2 ms" },
  { label: "20,000-delta reply", deltas: 20000, goal: (curl) => 1.5 * curl, goalText: "≤1.5× curl" },
  {
    label: "short reply in a growing conversation",
    key: "long",
    deltas: 50,
    earlier: [10, 5000],
    memoryAt: [1000, 5000],
    goal: (curl) => 1.5 * curl,
    goalText: "≤1.5× curl of a same-size body",
  },
  { label: "3.5 MB Write", key: "write", writeBytes: 3.5 * 1024 * 1024, turns: 3 },
];
// BENCH_REPLIES=20000 (or 50, long, write) runs those replies alone.
const REPLIES = process.env.BENCH_REPLIES
  ? ALL_REPLIES.filter((reply) => process.env.BENCH_REPLIES.split(",").includes(reply.key ?? String(reply.deltas)))
  : ALL_REPLIES;

const binaries = [["after", process.env.QUARRO_BIN ?? path.join(repo, "build/src/quarro")]];
if (process.env.BEFORE_BIN) binaries.unshift(["before", process.env.BEFORE_BIN]);

const loadText = () => os.loadavg().map((l) => l.toFixed(1)).join(" ");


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

// A headless quarro with native sessions on the fake, in a git folder of its own.
async function startQuarro(binary, url, place) {
  const data = path.join(place, "data");
  const folder = path.join(place, "project");
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, "README.md"), "# A project\n");
  execFileSync("git", ["-C", folder, "init", "-q"]);
  execFileSync("git", ["-C", folder, "-c", "user.name=b", "-c", "user.email=b@b", "add", "README.md"]);
  execFileSync("git", ["-C", folder, "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-qm", "a"]);
  // For the fresh turn in a repository.
  const repository = path.join(place, "repository");
  smallRepository(repository);
  const shell = lineChild(binary, ["--headless"], { QUARRO_DATA_DIR: data }, isDeltaLine);
  const call = commandCaller(shell);
  await useFakeProvider(call, url);
  await call("set_workspace_trust", { workspace: folder, trust: "trusted" });
  await call("set_workspace_trust", { workspace: repository, trust: "trusted" });
  const open = async (workspace = folder) => {
    const { id } = await call("create_conversation", { request: { model: MODEL } });
    await call("start_harness_session", { conversationId: id, workspace, model: MODEL, runtime: "native" });
    return id;
  };
  // Milliseconds from sending to the turn's `done` at the shell's output, and the delta lines that came.
  const turn = async (id) => {
    shell.takeSkipped();
    const done = shell.wait(
      (line) => line.event === "harness-stream-event" && line.payload.id === id && line.payload.event.kind === "done",
      "the turn's done",
    );
    const cpuBefore = threadCpuNs(shell.child.pid);
    const start = performance.now();
    await call("send_harness_message", { conversationId: id, text: "go" });
    const ended = await done;
    const ms = performance.now() - start;
    const cpuMs = (threadCpuNs(shell.child.pid) - cpuBefore) / 1e6;
    if (process.env.BENCH_TRACE) console.log(`  turn from ${new Date(performance.timeOrigin + start).toISOString()} for ${ms.toFixed(1)} ms`);
    if (ended.payload.event.is_error) throw new Error(`the turn failed: ${JSON.stringify(ended.payload.event)}`);
    return { ms, cpuMs, events: shell.takeSkipped() };
  };
  let continuing = null;
  let growing = null;
  let grown = 0;
  return {
    // The next turn of the one session that the long case grows, and how many turns it had before.
    async grow() {
      growing ??= await open();
      const result = await turn(growing);
      ++grown;
      return result;
    },
    grown: () => grown,
    async endGrow() {
      if (growing) await call("stop_harness_session", { conversationId: growing });
      growing = null;
      grown = 0;
    },
    // Resident and proportional set size of the shell in KiB, as the kernel sums them.
    memory() {
      const rollup = readFileSync(`/proc/${shell.child.pid}/smaps_rollup`, "utf8");
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] ?? NaN);
      return { rss: field("Rss"), pss: field("Pss") };
    },
    // The first turn of a session of its own, so that no round carries the transcripts of the last.
    async fresh(workspace = folder) {
      const id = await open(workspace);
      // From quiet shells too: sent straight after the start, a turn finds the threads and cores the
      // start woke still running, which a turn sent later does not; timed so, it came out faster
      // than the same turn of a running session.
      await settle(shell.child.pid);
      const result = await turn(id);
      await call("stop_harness_session", { conversationId: id });
      return result;
    },
    // The same in the 300-file repository.
    repository() {
      return this.fresh(repository);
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
    folder,
    settle: () => settle(shell.child.pid),
    // Ends the shell's input and answers once it has exited, or after ten seconds at most.
    stop: () => {
      const { child } = shell;
      const gone = child.exitCode !== null || child.signalCode !== null;
      const exited = gone ? Promise.resolve() : new Promise((resolve) => child.once("exit", resolve));
      child.stdin.end();
      return Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 10000).unref())]);
    },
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
  for (const request of (await fake.ask({ requests: true })).requests)
    if (request.path === "/v1/chat/completions" && request.body.includes('"stream":true')) size = Buffer.byteLength(request.body);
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
  const fake = await startFakeProvider(MODEL);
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
      if (reply.writeBytes) {
        summary.push(...(await runWrite(reply, shells, fake)));
        continue;
      }
      const kinds = ["fresh", "repository", "continuing"];
      const times = Object.fromEntries(shells.flatMap(([name]) => kinds.map((kind) => [`${name} ${kind}`, []])));
      const events = Object.fromEntries(Object.keys(times).map((key) => [key, []]));
      const cpu = Object.fromEntries(Object.keys(times).map((key) => [key, []]));
      // Each turn's baseline is curl posting a body of the size the app just sent for that kind of
      // turn (its system prompt, tools and conversation so far), not the least body that asks for a
      // stream; both open a connection of their own, as the app opens one per request.
      const curl = Object.fromEntries(Object.keys(times).map((key) => [key, []]));
      const bodies = {};
      const sizes = Object.fromEntries(Object.keys(times).map((key) => [key, []]));
      const takeBody = async (key) => {
        const file = path.join(place, `${key.replace(" ", "-")}-body.json`);
        bodies[key] = paddedBody(await lastTurnRequestBytes(fake), file);
        sizes[key].push(statSync(file).size);
        await fake.ask({ forget: true });
      };
      const settleAll = () => Promise.all(shells.map(([, shell]) => shell.settle()));
      for (const [name, shell] of shells)
        for (const kind of kinds) {
          await shell[kind]();
          await takeBody(`${name} ${kind}`);
        }
      for (const key of Object.keys(bodies)) {
        curlMs(fake.url, bodies[key]);
        sizes[key].length = 0;
      }
      await settleAll();
      console.log(`\n${reply.label} (${reply.deltas} deltas, ${rounds} rounds interleaved)`);
      for (let round = 0; round < rounds; ++round) {
        const order = round % 2 ? [...shells].reverse() : shells;
        const got = {};
        for (const [name, shell] of order) {
          for (const kind of round % 2 ? [...kinds].reverse() : kinds) {
            const key = `${name} ${kind}`;
            // Beside the turn, before and after it: the body before is the last turn's of the kind.
            const curlBefore = curlMs(fake.url, bodies[key]);
            const { ms, cpuMs, events: lines } = await shell[kind]();
            cpu[key].push(cpuMs);
            await takeBody(key);
            await settleAll();
            const curlMsTurn = (curlBefore + curlMs(fake.url, bodies[key])) / 2;
            got[key] = { ms, curl: curlMsTurn };
            events[key].push(lines);
          }
        }
        for (const [key, { ms, curl: baseline }] of Object.entries(got)) times[key].push(ms), curl[key].push(baseline);
        const cells = Object.entries(got).map(
          ([key, { ms, curl: baseline }]) => `${key} ${ms.toFixed(1)} ms, curl ${baseline.toFixed(1)} ms (${(ms / baseline).toFixed(2)}x)`,
        );
        console.log(`  round ${String(round + 1).padStart(2)}: ${cells.join("; ")}`);
      }
      for (const [, shell] of shells) await shell.endContinuing();
      for (const key of Object.keys(times)) {
        const ratios = times[key].map((ms, i) => ms / curl[key][i]);
        const overGoal = times[key].map((ms, i) => ms - reply.goal(curl[key][i]));
        const ms = median(times[key]);
        const curlMedian = median(curl[key]);
        const met = median(overGoal) <= 0;
        console.log(
          `  quarro ${key.padEnd(18)} median ${ms.toFixed(1)} ms, curl of a same-size body (${median(sizes[key])} bytes) ` +
            `median ${curlMedian.toFixed(1)} ms, ratio to curl ${median(ratios).toFixed(2)}x ` +
            `(${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}), ${median(events[key])} delta lines; ` +
            `goal ${reply.goalText}: ${met ? "met" : "missed"}; the shell's own threads ran ${median(cpu[key]).toFixed(1)} ms of CPU`,
        );
        summary.push(`${reply.label}, ${key}: ${median(ratios).toFixed(2)}x curl (${ms.toFixed(1)} / ${curlMedian.toFixed(1)} ms)`);
      }
    }
    console.log(`\nload average at end: ${loadText()}`);
    console.log("\nsummary (median of paired ratios)");
    for (const line of summary) console.log(`  ${line}`);
  } finally {
    const stopped = Promise.all(shells.map(([, shell]) => shell.stop()));
    fake.stop();
    // A shell told to stop writes its data folder until it exits.
    await stopped;
    rmSync(place, { recursive: true, force: true, maxRetries: 10 });
  }
}

// One session grown turn by turn; at each mark of `earlier` its next short turn is timed in rounds
// beside curl sending a body of the same size, and at each mark of `memoryAt` the quiet shell's memory
// is read. The turns in between get the same reply text in one delta, so that growing is quick and
// the conversation holds what short turns leave.
async function runLong(reply, shells, fake, place) {
  const text = "a word ".repeat(reply.deltas);
  const event = (chunk) => `data: ${JSON.stringify({ model: MODEL, ...chunk })}\n\n`;
  const quick = {
    content_type: "text/event-stream",
    chunks: [
      event({ choices: [{ delta: { content: text } }] }) +
        event({ choices: [{ delta: {}, finish_reason: "stop" }], usage: { prompt_tokens: 120, completion_tokens: reply.deltas } }) +
        "data: [DONE]\n\n",
    ],
  };
  const serve = (streamed) => fake.ask({ serve: "/v1/chat/completions", reply: streamed, unstreamed: unstreamedReply });
  const settleAll = () => Promise.all(shells.map(([, shell]) => shell.settle()));
  // Takes every shell to `turns` turns; the fake forgets the bodies as it goes.
  const growTo = async (turns) => {
    await serve(quick);
    for (const [, shell] of shells)
      while (shell.grown() < turns) {
        await shell.grow();
        if (shell.grown() % 200 === 0) await fake.ask({ forget: true });
      }
    await fake.ask({ forget: true });
  };
  const marks = [...new Set([...reply.earlier, ...reply.memoryAt])].sort((a, b) => a - b);
  const memory = {};
  const cpuAt = {};
  const summary = [];
  const started = performance.now();
  console.log(`\n${reply.label} (${reply.deltas} deltas, ${rounds} rounds interleaved at ${reply.earlier.join(" and ")} earlier turns)`);
  for (const mark of marks) {
    if (!reply.earlier.includes(mark)) {
      await growTo(mark);
      await settleAll();
      for (const [name, shell] of shells) (memory[name] ??= []).push([mark, shell.memory()]);
      continue;
    }
    // The last turn before the mark is a short one: its body gives curl's size.
    await growTo(mark - 1);
    await serve(streamedReply(reply.deltas));
    for (const [, shell] of shells) await shell.grow();
    const body = paddedBody(await lastTurnRequestBytes(fake), path.join(place, "long-body.json"));
    await fake.ask({ forget: true });
    await settleAll();
    if (reply.memoryAt.includes(mark)) for (const [name, shell] of shells) (memory[name] ??= []).push([mark, shell.memory()]);
    console.log(`  after ${mark} earlier turns (reached in ${((performance.now() - started) / 1000).toFixed(1)} s): request body ${statSync(body).size} bytes`);
    curlMs(fake.url, body);
    const curl = [];
    const times = Object.fromEntries(shells.map(([name]) => [name, []]));
    const cpu = Object.fromEntries(shells.map(([name]) => [name, []]));
    for (let round = 0; round < rounds; ++round) {
      const order = round % 2 ? [...shells].reverse() : shells;
      const curlBefore = curlMs(fake.url, body);
      const got = {};
      for (const [name, shell] of order) {
        await settleAll();
        const result = await shell.grow();
        got[name] = result.ms;
        cpu[name].push(result.cpuMs);
      }
      await fake.ask({ forget: true });
      await settleAll();
      const curlMsRound = (curlBefore + curlMs(fake.url, body)) / 2;
      curl.push(curlMsRound);
      for (const [name, ms] of Object.entries(got)) times[name].push(ms);
      const cells = Object.entries(got).map(([name, ms]) => `${name} ${ms.toFixed(1)} ms (${(ms / curlMsRound).toFixed(2)}x)`);
      console.log(`    round ${String(round + 1).padStart(2)}: curl ${curlMsRound.toFixed(1)} ms; ${cells.join("; ")}`);
    }
    console.log(`    curl -N time_total      median ${median(curl).toFixed(1)} ms`);
    for (const [name, values] of Object.entries(times)) {
      const ratios = values.map((ms, i) => ms / curl[i]);
      const met = median(values.map((ms, i) => ms - reply.goal(curl[i]))) <= 0;
      console.log(
        `    quarro ${name.padEnd(16)} median ${median(values).toFixed(1)} ms, ratio to curl ${median(ratios).toFixed(2)}x ` +
          `(${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}); goal ${reply.goalText}: ${met ? "met" : "missed"}; ` +
          `the shell's own threads ran ${median(cpu[name]).toFixed(1)} ms of CPU`,
      );
      (cpuAt[name] ??= []).push([mark, median(cpu[name])]);
      summary.push(
        `${reply.label}, ${name} after ${mark} earlier turns: ${median(ratios).toFixed(2)}x curl (${median(values).toFixed(1)} / ${median(curl).toFixed(1)} ms)`,
      );
    }
  }
  // CPU: what each earlier turn adds to a turn's work in the shell (git and other children apart).
  for (const [name, readings] of Object.entries(cpuAt)) {
    const [[fromTurns, from], [toTurns, to]] = [readings[0], readings[readings.length - 1]];
    const perTurn = (((to - from) * 1000) / (toTurns - fromTurns)).toFixed(2);
    console.log(`  CPU, ${name}: ${readings.map(([turns, ms]) => `${ms.toFixed(1)} ms after ${turns}`).join(", ")}; ${perTurn} µs per earlier turn`);
    summary.push(`${reply.label}, ${name} CPU per turn: ${perTurn} µs more per earlier turn`);
  }
  // Memory: what each turn between the first and the last reading added, beside what the turn adds
  // to the conversation's own text.
  for (const [name, readings] of Object.entries(memory)) {
    const [[fromTurns, from], [toTurns, to]] = [readings[0], readings[readings.length - 1]];
    const perTurn = (key) => (((to[key] - from[key]) * 1024) / (toTurns - fromTurns)).toFixed(0);
    const cells = readings.map(([turns, m]) => `${turns} turns RSS ${(m.rss / 1024).toFixed(1)} MiB, PSS ${(m.pss / 1024).toFixed(1)} MiB`);
    console.log(`  memory, ${name}: ${cells.join("; ")}; per turn RSS ${perTurn("rss")} B, PSS ${perTurn("pss")} B`);
    summary.push(`${reply.label}, ${name} memory from ${fromTurns} to ${toTurns} turns: ${perTurn("pss")} B PSS per turn`);
  }
  for (const [, shell] of shells) await shell.endGrow();
  return summary;
}

// Turns of one session that each Write a file of `writeBytes` and then answer in a line, with the
// quiet shell's memory read before the first and after each: what a large tool call leaves behind.
async function runWrite(reply, shells, fake) {
  const event = (chunk) => `data: ${JSON.stringify({ model: MODEL, ...chunk })}\n\n`;
  const finish = (reason) =>
    event({ choices: [{ delta: {}, finish_reason: reason }], usage: { prompt_tokens: 120, completion_tokens: 10 } }) + "data: [DONE]\n\n";
  const content = "a line of text to write\n".repeat(Math.ceil(reply.writeBytes / 24)).slice(0, reply.writeBytes);
  const settleAll = () => Promise.all(shells.map(([, shell]) => shell.settle()));
  const memory = {};
  console.log(`\n${reply.label} (${reply.turns} turns of one session)`);
  await settleAll();
  for (const [name, shell] of shells) (memory[name] ??= []).push(shell.memory());
  for (let turn = 1; turn <= reply.turns; ++turn) {
    for (const [, shell] of shells) {
      const input = { file_path: path.join(shell.folder, `written-${turn}.txt`), content };
      const call = { index: 0, id: `call_${turn}`, type: "function", function: { name: "Write", arguments: JSON.stringify(input) } };
      await fake.ask({
        push: "/v1/chat/completions",
        reply: { content_type: "text/event-stream", chunks: [event({ choices: [{ delta: { tool_calls: [call] } }] }) + finish("tool_calls")] },
      });
      await fake.ask({
        push: "/v1/chat/completions",
        reply: { content_type: "text/event-stream", chunks: [event({ choices: [{ delta: { content: "Written." } }] }) + finish("stop")] },
      });
      await shell.grow();
      await fake.ask({ forget: true });
      // A turn whose replies went to other requests (a summary of the early messages asks too) wrote
      // nothing, and its memory says nothing of a Write.
      if (statSync(input.file_path, { throwIfNoEntry: false })?.size !== content.length)
        throw new Error(`turn ${turn} did not write ${input.file_path}`);
    }
    await settleAll();
    for (const [name, shell] of shells) memory[name].push(shell.memory());
  }
  const summary = [];
  for (const [name, readings] of Object.entries(memory)) {
    const cells = readings.map((m) => `${(m.rss / 1024).toFixed(1)}`).join(" → ");
    const added = (readings[readings.length - 1].rss - readings[0].rss) / 1024;
    console.log(`  memory, ${name}: RSS ${cells} MiB before and after each turn; +${added.toFixed(1)} MiB over ${reply.turns} turns`);
    summary.push(`${reply.label}, ${name}: +${added.toFixed(1)} MiB RSS over ${reply.turns} turns`);
  }
  for (const [, shell] of shells) await shell.endGrow();
  return summary;
}

await main();
