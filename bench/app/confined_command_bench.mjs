// What the confinement of a trusted folder's command adds as a person waits for it: a native turn
// through the headless shell in which the model calls Bash once, timed from the `tool_use` event to
// the `tool_result` event at the shell's output, in a shell that confines the command beside one run
// with QUARRO_CONFINEMENT=off, in paired rounds (the order alternating), both in trusted folders
// that are git repositories of 300 committed files. Commands: `pwd` and `git status --porcelain`, which the default rules let run unasked.
// A third case opens a new listening port on this computer's loopback just before the confined
// command, which connects to it: the command must reach it and pay nothing for the new port, timed
// beside the same command to a port that was listening before.
// BENCH_LOAD=N runs N busy loops beside the shells for the whole run; BENCH_CORES=LIST pins the
// shells and the loops to those cores (taskset), so that the load falls on the cores the app runs on.
// Prints every round, then the medians of the paired added costs against the goal (under 20 ms).
// With BEFORE_BIN set to another build's quarro, that binary's confined shell runs in the same rounds.
// Usage: scripts/with-keyring node bench/app/confined_command_bench.mjs [rounds]
//   (needs bwrap, pasta, python3, git; build/src/quarro and build/tests/fakes/fake_provider_server,
//   which QUARRO_BIN and QUARRO_FAKE_PROVIDER override)
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { median } from "../median.mjs";
import { commandCaller, isDeltaLine, lineChild, smallRepository, startFakeProvider, useFakeProvider } from "./headless_shell.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const rounds = Number(process.argv[2] ?? 15);
const MODEL = "fake-coder";
const GOAL_MS = 20;
const load = Number(process.env.BENCH_LOAD ?? 0);
const cores = process.env.BENCH_CORES;
const pinned = (program, args) => (cores ? ["taskset", ["-c", cores, program, ...args]] : [program, args]);
const loadText = () => os.loadavg().map((l) => l.toFixed(1)).join(" ");

const sse = (chunk) => `data: ${JSON.stringify({ model: MODEL, ...chunk })}\n\n`;
const finish = (reason) =>
  sse({ choices: [{ delta: {}, finish_reason: reason }], usage: { prompt_tokens: 120, completion_tokens: 10 } }) + "data: [DONE]\n\n";
let calls = 0;
// The two replies of one turn: a Bash call of `command`, then a line of text.
async function pushTurn(fake, command) {
  const call = { index: 0, id: `call_${++calls}`, type: "function", function: { name: "Bash", arguments: JSON.stringify({ command }) } };
  const reply = (chunks) => ({ content_type: "text/event-stream", chunks });
  await fake.ask({ push: "/v1/chat/completions", reply: reply([sse({ choices: [{ delta: { tool_calls: [call] } }] }) + finish("tool_calls")]) });
  await fake.ask({ push: "/v1/chat/completions", reply: reply([sse({ choices: [{ delta: { content: "Ran." } }] }) + finish("stop")]) });
}

// A headless quarro with one native session in a trusted repository of its own.
async function startQuarro(binary, url, place, env) {
  const folder = path.join(place, "project");
  smallRepository(folder);
  const shell = lineChild(...pinned(binary, ["--headless"]), { QUARRO_DATA_DIR: path.join(place, "data"), ...env }, isDeltaLine);
  const call = commandCaller(shell);
  await useFakeProvider(call, url);
  await call("set_workspace_trust", { workspace: folder, trust: "trusted" });
  const { id } = await call("create_conversation", { request: { model: MODEL } });
  await call("start_harness_session", { conversationId: id, workspace: folder, model: MODEL, runtime: "native" });
  const event = (kind) => (line) => line.event === "harness-stream-event" && line.payload.id === id && line.payload.event.kind === kind;
  return {
    // One turn whose Bash call runs `command`: ms from tool use to tool result, and what it gave.
    async run(fake, command) {
      await pushTurn(fake, command);
      const used = shell.waitStamped(event("tool_use"), "the tool use");
      const result = shell.waitStamped(event("tool_result"), "the tool result");
      const done = shell.wait(event("done"), "the turn's done");
      await call("send_harness_message", { conversationId: id, text: "go" });
      const [{ at: from }, { at: to, value }] = await Promise.all([used, result]);
      await done;
      return { ms: to - from, content: value.payload.event.content, isError: value.payload.event.is_error };
    },
    stop: () => shell.child.stdin.end(),
  };
}

// A server on this computer's loopback that answers every connection and closes it.
function listen() {
  return new Promise((resolve) => {
    const server = net.createServer((socket) => socket.end("hello\n"));
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

const connect = (port) =>
  `python3 -c "import socket; s = socket.create_connection(('127.0.0.1', ${port}), 5); print('reached', s.recv(16).decode().strip())"`;

async function main() {
  const place = mkdtempSync(path.join(os.tmpdir(), "quarro-confined-bench-"));
  const loops = [];
  for (let i = 0; i < load; ++i) {
    const [command, argv] = pinned("sh", ["-c", "while :; do :; done"]);
    loops.push(spawn(command, argv, { stdio: "ignore" }));
  }
  const fake = await startFakeProvider(MODEL, cores);
  const shells = [];
  const servers = [];
  try {
    const after = process.env.QUARRO_BIN ?? path.join(repo, "build/src/quarro");
    shells.push(["unconfined", await startQuarro(after, fake.url, path.join(place, "unconfined"), { QUARRO_CONFINEMENT: "off" })]);
    shells.push(["confined", await startQuarro(after, fake.url, path.join(place, "confined"), {})]);
    if (process.env.BEFORE_BIN) shells.push(["before", await startQuarro(process.env.BEFORE_BIN, fake.url, path.join(place, "before"), {})]);
    const known = await listen();
    servers.push(known);
    // The first command of each shell starts what it keeps (the network namespace and its pasta).
    for (const [, shell] of shells) await shell.run(fake, "pwd");
    console.log(`load average at start: ${loadText()} (${os.cpus().length} cores; ${load} busy loops${cores ? ` on cores ${cores}` : ""})`);
    const summary = [];
    for (const command of ["pwd", "git status --porcelain"]) {
      const times = Object.fromEntries(shells.map(([name]) => [name, []]));
      console.log(`\n\`${command}\` (${rounds} rounds, tool use → tool result)`);
      for (let round = 0; round < rounds; ++round) {
        const order = round % 2 ? [...shells].reverse() : shells;
        for (const [name, shell] of order) {
          const { ms, isError, content } = await shell.run(fake, command);
          if (isError) throw new Error(`${name}: \`${command}\` failed: ${content}`);
          times[name].push(ms);
        }
        console.log(`  round ${String(round + 1).padStart(2)}: ${shells.map(([name]) => `${name} ${times[name][round].toFixed(1)} ms`).join(", ")}`);
      }
      for (const [name] of shells.slice(1)) {
        const added = times[name].map((ms, i) => ms - times.unconfined[i]);
        const met = median(added) < GOAL_MS;
        console.log(
          `  ${name}: median ${median(times[name]).toFixed(1)} ms against ${median(times.unconfined).toFixed(1)} ms unconfined; ` +
            `added ${median(added).toFixed(1)} ms (${Math.min(...added).toFixed(1)} to ${Math.max(...added).toFixed(1)}); ` +
            `goal under ${GOAL_MS} ms: ${met ? "met" : "missed"}`,
        );
        summary.push(`\`${command}\`, ${name}: +${median(added).toFixed(1)} ms (${median(times[name]).toFixed(1)} / ${median(times.unconfined).toFixed(1)} ms)`);
      }
    }
    // A port opened just before the command, beside the same command to the port listening all along.
    console.log(`\na connection to a port opened just before the command (${rounds} rounds)`);
    const confinedShells = shells.slice(1);
    const fresh = Object.fromEntries(confinedShells.map(([name]) => [name, []]));
    const steady = Object.fromEntries(confinedShells.map(([name]) => [name, []]));
    for (let round = 0; round < rounds; ++round) {
      const cells = [];
      for (const [name, shell] of round % 2 ? [...confinedShells].reverse() : confinedShells) {
        const before = await shell.run(fake, connect(known.address().port));
        const server = await listen();
        servers.push(server);
        const opened = await shell.run(fake, connect(server.address().port));
        for (const [what, ran] of [["known", before], ["new", opened]])
          if (ran.content !== "reached hello") throw new Error(`${name}: the ${what} port was not reached: ${ran.content}`);
        steady[name].push(before.ms);
        fresh[name].push(opened.ms);
        cells.push(`${name} known port ${before.ms.toFixed(1)} ms, new port ${opened.ms.toFixed(1)} ms`);
      }
      console.log(`  round ${String(round + 1).padStart(2)}: ${cells.join("; ")}`);
    }
    for (const [name] of confinedShells) {
      const added = fresh[name].map((ms, i) => ms - steady[name][i]);
      console.log(
        `  ${name}: new port median ${median(fresh[name]).toFixed(1)} ms, known port ${median(steady[name]).toFixed(1)} ms; ` +
          `the new port adds ${median(added).toFixed(1)} ms (${Math.min(...added).toFixed(1)} to ${Math.max(...added).toFixed(1)})`,
      );
      summary.push(`new port, ${name}: +${median(added).toFixed(1)} ms over a known port`);
    }
    console.log(`\nload average at end: ${loadText()}`);
    console.log("\nsummary (medians of paired rounds)");
    for (const line of summary) console.log(`  ${line}`);
  } finally {
    for (const [, shell] of shells) shell.stop();
    for (const server of servers) server.close();
    for (const loop of loops) loop.kill("SIGKILL");
    fake.stop();
    rmSync(place, { recursive: true, force: true, maxRetries: 10 });
  }
}

await main();
