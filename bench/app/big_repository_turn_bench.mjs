// Write turns in a repository of 200,000 committed files through the headless shell, as a person waits
// for them, beside `git status --porcelain` of the same repository in the same rounds and on the same
// cores: each round starts a session, times its first turn (send → `done` at the shell's output; the
// model's first answer is a Write of one file, its second a line of text; sent as soon as the start
// answers), then a later turn of the
// same session, a short turn (text alone) sent straight after another, whose time is what a
// sweep left running by the turn before would add, and a turn whose file a Bash command writes. Plain, then with core.autocrlf=true, where git
// could have stored files converted. The first round's session start is the repository's first in the
// process; the later rounds' are summed up apart. Prints every round, then the medians of the paired ratios.
// Usage: scripts/with-keyring node bench/app/big_repository_turn_bench.mjs [rounds]
//   (needs build/src/quarro, build/tests/fakes/fake_provider_server and build/bench/changes/changes_bench;
//   QUARRO_BIN, QUARRO_FAKE_PROVIDER and CHANGES_BENCH override them; BENCH_CPUS names the cores the
//   shell and git share, "0-3" unless set; BENCH_REPOSITORY reuses a repository the bench made before)
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { median } from "../median.mjs";
import { commandCaller, lineChild, settle as settleShell, startFakeProvider, useFakeProvider } from "./headless_shell.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const rounds = Number(process.argv[2] ?? 7);
const cpus = process.env.BENCH_CPUS ?? "0-3";
const MODEL = "fake-coder";

// Each turn starts from a quiet shell: a sweep a turn left running shows in the next, and a
// session's start may take its time over 200,000 files.
const settle = (pid) => settleShell(pid, { windowMs: 50, giveUpMs: 20000 });

const event = (chunk) => `data: ${JSON.stringify({ model: MODEL, ...chunk })}\n\n`;
const finish = (reason) =>
  event({ choices: [{ delta: {}, finish_reason: reason }], usage: { prompt_tokens: 120, completion_tokens: 10 } }) + "data: [DONE]\n\n";
const streamed = (text) => event(text);
const textReply = { content_type: "text/event-stream", chunks: [streamed({ choices: [{ delta: { content: "Done." } }] }) + finish("stop")] };

function gitStatusMs(folder) {
  const start = performance.now();
  execFileSync("taskset", ["-c", cpus, "git", "-C", folder, "status", "--porcelain"], { stdio: ["ignore", "ignore", "inherit"] });
  return performance.now() - start;
}

async function main() {
  const place = mkdtempSync(path.join(os.tmpdir(), "quarro-big-turn-bench-"));
  const folder = process.env.BENCH_REPOSITORY ?? path.join(place, "repository");
  if (!existsSync(path.join(folder, ".git"))) {
    console.log(`making 200,000 committed files in ${folder}`);
    execFileSync(process.env.CHANGES_BENCH ?? path.join(repo, "build/bench/changes/changes_bench"), ["--make-large-repository", folder], {
      stdio: "inherit",
    });
  }
  const fake = await startFakeProvider(MODEL);
  const { url, ask } = fake;
  await ask({ serve: "/v1/chat/completions", reply: textReply });

  const data = path.join(place, "data");
  mkdirSync(data, { recursive: true });
  // The shell on the cores git status runs on.
  const shell = lineChild("taskset", ["-c", cpus, process.env.QUARRO_BIN ?? path.join(repo, "build/src/quarro"), "--headless"], {
    QUARRO_DATA_DIR: data,
  });
  const call = commandCaller(shell);
  const pid = shell.child.pid;
  try {
    await useFakeProvider(call, url);
    await call("set_workspace_trust", { workspace: folder, trust: "trusted" });

    let written = 0;
    // Milliseconds from sending to the turn's `done`; with `write`, the model first writes one file:
    // with the Write tool, or ("command") with a Bash command, whose changes only a sweep finds.
    const turn = async (id, write) => {
      if (write) {
        const file = path.join(folder, `written-${++written}.txt`);
        const [name, input] =
          write === "command"
            ? ["Bash", { command: `printf 'written in turn ${written}\\n' > ${path.basename(file)}` }]
            : ["Write", { file_path: file, content: `written in turn ${written}\n` }];
        const callEvent = { index: 0, id: `call_${written}`, type: "function", function: { name, arguments: JSON.stringify(input) } };
        await ask({
          push: "/v1/chat/completions",
          reply: { content_type: "text/event-stream", chunks: [streamed({ choices: [{ delta: { tool_calls: [callEvent] } }] }) + finish("tool_calls")] },
        });
        await ask({ push: "/v1/chat/completions", reply: textReply });
      }
      const done = shell.wait(
        (line) => line.event === "harness-stream-event" && line.payload.id === id && line.payload.event.kind === "done",
        "the turn's done",
      );
      // A command the folder's trust puts to the person is allowed, and the turn is counted as asked.
      let asked = false;
      const approval = shell.wait(
        (line) => line.event === "harness-stream-event" && line.payload.id === id && line.payload.event.kind === "approval_needed",
        "an approval",
      );
      approval
        .then((line) => {
          asked = true;
          return call("answer_approval", { requestId: line.payload.event.request.id, answer: "allow" });
        })
        .catch(() => {});
      const start = performance.now();
      await call("send_harness_message", { conversationId: id, text: "go" });
      const ended = await done;
      const ms = performance.now() - start;
      if (ended.payload.event.is_error) throw new Error(`the turn failed: ${JSON.stringify(ended.payload.event)}`);
      if (asked) console.log("  (the person was asked about that turn's command)");
      await ask({ forget: true });
      if (write) rmSync(path.join(folder, `written-${written}.txt`), { force: true });
      return ms;
    };

    // One status unmeasured: the first one after the repository was made writes git's index afresh.
    gitStatusMs(folder);
    const summary = [];
    for (const setting of ["plain", "core.autocrlf=true"]) {
      execFileSync("git", ["-C", folder, "config", "core.autocrlf", setting === "plain" ? "false" : "true"]);
      gitStatusMs(folder);
      const rows = { start: [], first: [], later: [], short: [], command: [] };
      console.log(`\n${setting} (${rounds} rounds, shell and git on cores ${cpus}; load ${os.loadavg()[0].toFixed(1)})`);
      for (let round = 0; round < rounds; ++round) {
        const { id } = await call("create_conversation", { request: { model: MODEL } });
        await settle(pid);
        const startMs = performance.now();
        await call("start_harness_session", { conversationId: id, workspace: folder, model: MODEL, runtime: "native" });
        const started = performance.now() - startMs;
        // Sent at once, as a person who types ahead of the start's own sweep does.
        const first = await turn(id, true);
        await settle(pid);
        const statusStart = gitStatusMs(folder);
        const statusFirst = gitStatusMs(folder);
        const later = await turn(id, true);
        const statusLater = gitStatusMs(folder);
        await settle(pid);
        // A short turn straight after another: what the one before left running shows in it.
        await turn(id, false);
        const short = await turn(id, false);
        const statusShort = gitStatusMs(folder);
        await settle(pid);
        const command = await turn(id, "command");
        const statusCommand = gitStatusMs(folder);
        await call("stop_harness_session", { conversationId: id });
        await settle(pid);
        const cells = [
          ["start", started, statusStart],
          ["first", first, statusFirst],
          ["later", later, statusLater],
          ["short", short, statusShort],
          ["command", command, statusCommand],
        ];
        for (const [key, ms, status] of cells) rows[key].push({ ms, status });
        console.log(
          `  round ${String(round + 1).padStart(2)}: ${cells.map(([key, ms, status]) => `${key} ${ms.toFixed(0)} ms / status ${status.toFixed(0)} ms (${(ms / status).toFixed(2)}x)`).join("; ")}`,
        );
      }
      // The first session in the repository reads what git's stat data cannot vouch for; the later ones
      // start from what the sessions before them learnt.
      rows.firstStart = rows.start.slice(0, 1);
      rows.laterStart = rows.start.slice(1);
      for (const [key, label] of [
        ["firstStart", "first session start"],
        ["laterStart", "later session start"],
        ["first", "first Write turn, sent at once"],
        ["later", "later Write turn"],
        ["short", "short turn right after another"],
        ["command", "later turn writing one file by a command"],
      ]) {
        if (rows[key].length === 0) continue;
        const ratios = rows[key].map(({ ms, status }) => ms / status);
        const line = `${setting}, ${label}: ${median(ratios).toFixed(2)}x git status --porcelain (${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}; medians ${median(rows[key].map((r) => r.ms)).toFixed(0)} / ${median(rows[key].map((r) => r.status)).toFixed(0)} ms)`;
        console.log(`  ${line}`);
        summary.push(line);
      }
    }
    execFileSync("git", ["-C", folder, "config", "--unset", "core.autocrlf"]);
    console.log("\nsummary (median of paired ratios; goal for Write turns ≤1.5x)");
    for (const line of summary) console.log(`  ${line}`);
  } finally {
    shell.child.stdin.end();
    fake.stop();
    await new Promise((resolve) => setTimeout(resolve, 500));
    rmSync(place, { recursive: true, force: true, maxRetries: 10 });
  }
}

await main();
