// What the benches that drive the headless shell share: a JSON-lines child, the fake provider, the
// shell's commands, a small repository, and the wait for a quiet shell.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

const LIMIT_MS = 120000;

export const withTimeout = (promise, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: timed out`)), LIMIT_MS).unref())]);

// One JSON-lines child: `wait` resolves with the first line a matcher picks, `waitStamped` with it and
// the time it came. `skip` names lines no matcher needs, so that they are counted without being
// parsed: the time spent reading the shell's output is the bench's, not the app's.
export function lineChild(program, args, env, skip = () => false) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...env } });
  const watchers = new Set();
  let skipped = 0;
  createInterface({ input: child.stdout }).on("line", (line) => {
    const at = performance.now();
    if (skip(line)) return void ++skipped;
    const value = JSON.parse(line);
    for (const watcher of [...watchers])
      if (watcher.match(value)) watchers.delete(watcher), watcher.resolve(watcher.stamped ? { value, at } : value);
  });
  const watch = (match, what, stamped) =>
    withTimeout(new Promise((resolve) => watchers.add({ match, resolve, stamped })), what);
  return {
    child,
    wait: (match, what) => watch(match, what, false),
    waitStamped: (match, what) => watch(match, what, true),
    write: (value) => child.stdin.write(`${JSON.stringify(value)}\n`),
    takeSkipped: () => {
      const n = skipped;
      skipped = 0;
      return n;
    },
  };
}

// The shell's commands: `call(cmd, args)` resolves with the answer's `ok`, and throws its `error`.
export function commandCaller(shell) {
  let next = 0;
  return async (cmd, args = {}) => {
    const id = ++next;
    const answered = shell.wait((line) => line.id === id, cmd);
    shell.write({ id, cmd, args });
    const answer = await answered;
    if ("error" in answer) throw new Error(`${cmd}: ${answer.error}`);
    return answer.ok;
  };
}

// The fake provider, serving `model` in its list, on `cores` when named: `ask(command)` resolves
// with its answer, and throws its error.
export async function startFakeProvider(model, cores = null) {
  const program = process.env.QUARRO_FAKE_PROVIDER ?? path.join(repo, "build/tests/fakes/fake_provider_server");
  const fake = cores ? lineChild("taskset", ["-c", cores, program], {}) : lineChild(program, [], {});
  const { url } = await fake.wait((line) => "url" in line, "the fake provider's start");
  const ask = async (command) => {
    const answered = fake.wait(() => true, "the fake provider's answer");
    fake.write(command);
    const answer = await answered;
    if (answer.error) throw new Error(`fake provider: ${answer.error}`);
    return answer;
  };
  await ask({ serve: "/v1/models", reply: { chunks: [JSON.stringify({ object: "list", data: [{ id: model, object: "model" }] })] } });
  return { url, ask, stop: () => fake.child.stdin.end() };
}

// A git repository of 300 committed files in twelve folders.
export function smallRepository(folder) {
  for (let i = 0; i < 300; ++i) {
    const dir = path.join(folder, `part-${i % 12}`);
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, `file-${i}.txt`), `line ${i}\n`.repeat(20));
  }
  execFileSync("git", ["-C", folder, "init", "-q"]);
  execFileSync("git", ["-C", folder, "add", "."]);
  execFileSync("git", ["-C", folder, "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-qm", "a"]);
}

// A delta event line of the stream, told by its text alone.
export const isDeltaLine = (line) => line.startsWith('{"event":"harness-stream-event"') && line.includes('"kind":"delta"');

// Has the shell serve on the fake provider at `url`, and waits until its models are listed.
export async function useFakeProvider(call, url) {
  await call("save_endpoint", { input: { label: "Fake", base_url: `${url}/v1`, protocol: "openai", api_key: null, enabled: true } });
  for (let tries = 0; !((await call("discover_models")) ?? []).some((p) => p.model_count > 0); ++tries) {
    if (tries > 100) throw new Error("the fake's models never listed");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Nanoseconds of CPU time the process's live threads have run, its children not counted.
export function threadCpuNs(pid) {
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {}
  return tasks.reduce((sum, task) => sum + (Number(readOr(`/proc/${pid}/task/${task}/schedstat`).split(" ")[0]) || 0), 0);
}

const readOr = (file) => {
  try {
    return readFileSync(file, "utf8");
  } catch {
    return "";
  }
};

// Waits until a shell has gone quiet: no child process (a stopped session's closing change sweep runs
// git) and under a millisecond of its threads' CPU time in `windowMs`, for at most `giveUpMs`, and not
// before 100 ms have passed (a turn's freed memory goes back 50 ms after it). Every turn and every
// curl starts from quiet shells, so that none of them is timed beside work left by the one before:
// the teardown of the session stopped before it fell on the turn after a fresh one alone.
export async function settle(pid, { windowMs = 20, giveUpMs = 5000 } = {}) {
  const threads = () => {
    try {
      return readdirSync(`/proc/${pid}/task`);
    } catch {
      return [];
    }
  };
  const busy = () => threads().some((task) => readOr(`/proc/${pid}/task/${task}/children`).trim() !== "");
  const giveUp = performance.now() + giveUpMs;
  await new Promise((resolve) => setTimeout(resolve, 100));
  for (let last = threadCpuNs(pid); performance.now() < giveUp; ) {
    await new Promise((resolve) => setTimeout(resolve, windowMs));
    const now = threadCpuNs(pid);
    if (now - last < 1e6 && !busy()) return;
    last = now;
  }
}
