// The first reply after start-up on a computer with a network route but a resolver that never
// answers, beside the same start on a computer with loopback only, in alternating rounds. Each start
// is a fresh headless quarro whose data folder holds a saved endpoint on this computer (the fake
// provider) serving `fake-model`: the shell is asked for `discover_models` at once, as the chat page
// does when it loads, and a native session sends to `fake-model` until a turn ends with a reply. Timed
// from the shell's start to that reply's `done`; every failed turn's message is kept, and counts as
// true only when it says the model list is still loading. Prints every round, then the medians and
// the median of the paired ratios, against the goal of a first reply within 2 s.
// Runs as root, in network and mount namespaces it makes for itself: the route goes into a device
// nobody reads, where the resolver named in a bind-mounted resolv.conf sits (glibc's own waits: 5 s a
// try, 2 tries); "loopback only" takes that device down, so names fail at once.
// With BEFORE_BIN set to another build's quarro, that binary runs in the same rounds (a start that
// has no reply within 60 s is given up and counted at 60 s).
// Usage: node bench/app/first_reply_bench.mjs [rounds]
//   (needs build/src/quarro and build/tests/fakes/fake_provider_server; QUARRO_BIN and
//   QUARRO_FAKE_PROVIDER override them)
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { median } from "../median.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const self = fileURLToPath(import.meta.url);
const rounds = Number(process.argv[2] ?? 5);
const MODEL = "fake-model";
const GOAL_MS = 2000;
const GIVE_UP_MS = 60000;
const LOADING = `The model list is still loading, and \`${MODEL}\` is not in it yet — try again in a moment.`;

if (!process.env.QUARRO_BENCH_IN_NAMESPACE) {
  if (process.getuid() !== 0) {
    console.error("this bench makes network and mount namespaces, which needs root");
    process.exit(2);
  }
  const place = mkdtempSync(path.join(os.tmpdir(), "quarro-first-reply-"));
  const conf = path.join(place, "resolv.conf");
  writeFileSync(conf, "nameserver 10.213.0.1\n");
  const setUp =
    "ip link set lo up && ip tuntap add q0 mode tun && ip addr add 10.213.0.2/24 dev q0 && " +
    'mount --bind "$0" /etc/resolv.conf && exec node "$1" "$2"';
  const ran = spawnSync("unshare", ["-n", "-m", "sh", "-c", setUp, conf, self, String(rounds)], {
    stdio: "inherit",
    env: { ...process.env, QUARRO_BENCH_IN_NAMESPACE: "1" },
  });
  rmSync(place, { recursive: true, force: true });
  process.exit(ran.status ?? 1);
}

const binaries = [["after", process.env.QUARRO_BIN ?? path.join(repo, "build/src/quarro")]];
if (process.env.BEFORE_BIN) binaries.unshift(["before", process.env.BEFORE_BIN]);


// The route into the silent device, or none (loopback only).
function network(routed) {
  if (routed) {
    execFileSync("ip", ["link", "set", "q0", "up"]);
    execFileSync("ip", ["route", "replace", "default", "via", "10.213.0.1"]);
  } else {
    execFileSync("ip", ["link", "set", "q0", "down"]);
  }
}

// One JSON-lines child: `wait` resolves with the first line a matcher picks, or null after `limit` ms.
function lineChild(program, args, env) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "ignore"], env: { ...process.env, ...env } });
  const watchers = new Set();
  createInterface({ input: child.stdout }).on("line", (line) => {
    let value;
    try {
      value = JSON.parse(line);
    } catch {
      return;
    }
    for (const watcher of [...watchers]) if (watcher.match(value)) watchers.delete(watcher), watcher.resolve(value);
  });
  const wait = (match, limit) =>
    new Promise((resolve) => {
      const watcher = { match, resolve };
      watchers.add(watcher);
      setTimeout(() => watchers.delete(watcher) && resolve(null), limit).unref();
    });
  return { child, wait, write: (value) => child.stdin.write(`${JSON.stringify(value)}\n`) };
}

async function startFake() {
  const fake = lineChild(process.env.QUARRO_FAKE_PROVIDER ?? path.join(repo, "build/tests/fakes/fake_provider_server"), [], {});
  const { url } = await fake.wait((line) => "url" in line, 20000);
  const ask = async (command) => {
    const answered = fake.wait(() => true, 20000);
    fake.write(command);
    const answer = await answered;
    if (!answer || answer.error) throw new Error(`fake provider: ${answer?.error ?? "no answer"}`);
  };
  const event = (chunk) => `data: ${JSON.stringify({ model: MODEL, ...chunk })}\n\n`;
  await ask({ serve: "/v1/models", reply: { chunks: [JSON.stringify({ object: "list", data: [{ id: MODEL, object: "model" }] })] } });
  await ask({
    serve: "/v1/chat/completions",
    reply: {
      content_type: "text/event-stream",
      chunks: [
        event({ choices: [{ delta: { content: "hello" } }] }) +
          event({ choices: [{ delta: {}, finish_reason: "stop" }], usage: { prompt_tokens: 10, completion_tokens: 1 } }) +
          "data: [DONE]\n\n",
      ],
    },
  });
  return { url, stop: () => fake.child.stdin.end() };
}

function shellOf(binary, data) {
  const shell = lineChild(binary, ["--headless"], { QUARRO_DATA_DIR: data });
  let next = 0;
  const send = (cmd, args = {}) => {
    const id = ++next;
    const answered = shell.wait((line) => line.id === id, GIVE_UP_MS);
    shell.write({ id, cmd, args });
    return answered;
  };
  const call = async (cmd, args = {}) => {
    const answer = await send(cmd, args);
    if (!answer || "error" in answer) throw new Error(`${cmd}: ${answer ? answer.error : "no answer"}`);
    return answer.ok;
  };
  const end = () =>
    new Promise((resolve) => {
      if (shell.child.exitCode !== null) return resolve();
      shell.child.once("exit", resolve);
      shell.child.stdin.end();
      // A listing still waiting on its name may hold the shell's end: it is not what is timed.
      setTimeout(() => shell.child.kill("SIGKILL"), 500).unref();
    });
  return { ...shell, send, call, end };
}

// A data folder whose history holds the saved endpoint, made once for each binary.
async function prepare(binary, data, url) {
  mkdirSync(data, { recursive: true });
  const shell = shellOf(binary, data);
  await shell.call("save_endpoint", { input: { label: "Fake", base_url: `${url}/v1`, protocol: "openai", api_key: null, enabled: true } });
  await shell.end();
}

// From the shell's start to the first reply's done: the milliseconds, the failed turns' messages.
async function firstReply(binary, data, folder) {
  const started = performance.now();
  const shell = shellOf(binary, data);
  const messages = [];
  try {
    void shell.send("discover_models");
    const { id } = await shell.call("create_conversation", { request: { model: MODEL } });
    await shell.call("start_harness_session", { conversationId: id, workspace: folder, model: MODEL, runtime: "native" });
    while (performance.now() - started < GIVE_UP_MS) {
      const ended = shell.wait(
        (line) => line.event === "harness-stream-event" && line.payload.id === id && line.payload.event.kind === "done",
        GIVE_UP_MS,
      );
      const error = shell.wait(
        (line) => line.event === "harness-stream-event" && line.payload.id === id && line.payload.event.kind === "error",
        GIVE_UP_MS,
      );
      await shell.call("send_harness_message", { conversationId: id, text: "hi" });
      const first = await ended;
      if (!first) break;
      if (first.payload.event.kind === "done" && !first.payload.event.is_error) return { ms: performance.now() - started, messages };
      const failed = await error;
      messages.push(failed?.payload.event.message ?? "(a failed turn without a message)");
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return { ms: GIVE_UP_MS, messages, gaveUp: true };
  } finally {
    await shell.end();
  }
}

async function main() {
  const place = mkdtempSync(path.join(os.tmpdir(), "quarro-first-reply-run-"));
  const fake = await startFake();
  try {
    const folder = path.join(place, "project");
    mkdirSync(folder);
    writeFileSync(path.join(folder, "README.md"), "# A project\n");
    for (const [name, binary] of binaries) await prepare(binary, path.join(place, name), fake.url);
    const cases = [
      ["route, silent resolver", true],
      ["loopback only", false],
    ];
    const times = {};
    const wrong = {};
    console.log(`first reply after start-up (${rounds} rounds interleaved; load ${os.loadavg().map((l) => l.toFixed(1)).join(" ")})`);
    for (let round = 0; round < rounds; ++round) {
      const cells = [];
      for (const [name, binary] of round % 2 ? [...binaries].reverse() : binaries)
        for (const [label, routed] of round % 2 ? [...cases].reverse() : cases) {
          network(routed);
          const { ms, messages, gaveUp } = await firstReply(binary, path.join(place, name), folder);
          const key = `${name}, ${label}`;
          (times[key] ??= []).push(ms);
          const untrue = messages.filter((m) => m !== LOADING);
          (wrong[key] ??= []).push(...untrue);
          cells.push(
            `${key} ${gaveUp ? "no reply" : `${ms.toFixed(0)} ms`}` +
              (messages.length ? ` after ${messages.length} failed turn(s)${untrue.length ? `, ${untrue.length} saying ${JSON.stringify(untrue[0])}` : ", each saying the list is still loading"}` : ""),
          );
        }
      console.log(`  round ${String(round + 1).padStart(2)}: ${cells.join("; ")}`);
    }
    console.log("\nsummary (medians of paired rounds)");
    for (const [name] of binaries) {
      const silent = times[`${name}, route, silent resolver`];
      const loopback = times[`${name}, loopback only`];
      const ratios = silent.map((ms, i) => ms / loopback[i]);
      const untrue = wrong[`${name}, route, silent resolver`];
      console.log(
        `  ${name}: first reply with a route and a silent resolver ${median(silent).toFixed(0)} ms, with loopback only ` +
          `${median(loopback).toFixed(0)} ms, ratio ${median(ratios).toFixed(2)}x; goal ≤ ${GOAL_MS} ms: ` +
          `${median(silent) <= GOAL_MS ? "met" : "missed"}; messages while waiting: ${untrue.length ? `${untrue.length} untrue (${JSON.stringify(untrue[0])})` : "all true"}`,
      );
    }
  } finally {
    fake.stop();
    rmSync(place, { recursive: true, force: true, maxRetries: 10 });
  }
}

await main();
