// The chat page's rules that need no page: the reveal's pace, a turn's generating time, the notes
// that follow a runner or model change, the slash token under the caret and the runner's command list.
import { RUNNER_LABEL, claudeCodeAliasFor, modelLabel } from "./runners.js";

/** @typedef {import("./transcript.js").Row} Row */

/**
 * How many more characters of streamed text the next frame shows: a share of what waits, so a burst
 * unfolds over a few frames, with no ceiling, so the view never falls behind a fast stream.
 * @param {number} pending
 */
export const revealStep = (pending) => Math.min(pending, Math.max(12, Math.ceil(pending * 0.55)));

/**
 * Time the model spent writing: the turn's length without the time tools were running; an open tool
 * span counts up to `now`. Null when nothing is left.
 * @param {{ durationMs: number, toolBusyMs: number, toolsInFlight?: number, toolSpanStart?: number, now?: number }} timing
 */
export function generatingTime({ durationMs, toolBusyMs, toolsInFlight = 0, toolSpanStart = 0, now = 0 }) {
  const busy = toolBusyMs + (toolsInFlight > 0 ? now - toolSpanStart : 0);
  const ms = Math.round(durationMs - busy);
  return ms > 0 ? ms : null;
}

/**
 * The streaming row as a `done` event finishes it: the result joins the text unless it repeats the
 * last block, a failed turn keeps none of what it wrote, and usage, cost and timing come with it.
 * @param {Row} row @param {import("./subagents.js").SessionEvent} event
 * @param {{ durationMs: number, generatingMs: number | null }} timing
 * @returns {Row}
 */
export function finishedRow(row, event, { durationMs, generatingMs }) {
  const result = event.result ?? "";
  const isError = event.is_error === true;
  const lastText = [...(row.items ?? [])].reverse().find((item) => item.kind === "text");
  const repeats = result.trim() !== "" && lastText != null && (lastText.text ?? "").trim() === result.trim();
  let items = isError ? [] : [...(row.items ?? [])];
  if (!isError && result.trim() !== "" && !repeats) items = [...items, { kind: "text", text: result }];
  const content = isError ? "" : repeats || result === "" ? row.content : row.content ? `${row.content}\n\n${result}` : result;
  const usage = event.usage ?? {};
  const cost = event.cost ?? {};
  return {
    ...row,
    items,
    content,
    streaming: false,
    status: isError ? "failed" : row.status,
    error: isError ? result : row.error,
    cost_total: cost.total ?? null,
    cost_input: cost.input_cost ?? null,
    cost_output: cost.output_cost ?? null,
    cost_cache_read: cost.cache_read_cost ?? null,
    cost_cache_write: cost.cache_write_cost ?? null,
    input_tokens: usage.input_tokens ?? 0,
    output_tokens: usage.output_tokens ?? 0,
    cache_read_tokens: usage.cache_read_tokens ?? 0,
    cache_write_tokens: usage.cache_write_tokens ?? 0,
    cache_write_5m_tokens: usage.cache_write_5m_tokens ?? null,
    cache_write_1h_tokens: usage.cache_write_1h_tokens ?? null,
    calls: usage.calls ?? null,
    generating_ms: generatingMs,
    generated_tokens: event.speed?.tokens ?? null,
    cost_basis: event.cost_basis ?? "unrecorded",
    duration_ms: durationMs,
  };
}

/** @typedef {import("./runners.js").ModelRow} ModelRow */
/** @typedef {import("./runners.js").EndpointRow} EndpointRow */

/** @param {ModelRow | null | undefined} model */
const labelOf = (model) => modelLabel(model, "none");

/**
 * The note after a runner change.
 * @param {string} runner
 * @param {{ model: ModelRow | null, moved: boolean, stuck: boolean, endpoints?: EndpointRow[], carried?: boolean }} change
 *   `moved`: the model had to move and did; `stuck`: it had to move and found nothing; `carried`: there
 *   is a conversation to take along (a new chat has none, so the note does not speak of one)
 */
export function runnerNote(runner, { model, moved, stuck, endpoints = [], carried = true }) {
  const note = runnerNoteText(runner, { model, moved, stuck, endpoints });
  return carried ? note : note.replace(", with the conversation so far", "");
}

/** @param {string} runner @param {{ model: ModelRow | null, moved: boolean, stuck: boolean, endpoints: EndpointRow[] }} change */
function runnerNoteText(runner, { model, moved, stuck, endpoints }) {
  let base;
  if (runner === "native") base = "Now on quarro’s own runner — every model can use tools, under quarro’s guard.";
  else if (runner === "open-code")
    base = "Now on OpenCode, with the conversation so far. It runs its own tools, and quarro answers their prompts from this folder’s trust setting.";
  else if (runner === "codex")
    base = "Now on Codex, with the conversation so far, on your ChatGPT plan. Its own sandbox is the only limit — quarro’s guard does not apply.";
  else {
    const alias = model ? claudeCodeAliasFor(model.id) : null;
    const label = endpoints.find((e) => e.id === model?.provider)?.label ?? "provider";
    const billing = alias ? "on your subscription" : `billed to your ${label} key`;
    base = `Now on Claude Code, with the conversation so far, ${billing}. It decides what to ask you about — quarro’s guard does not apply.`;
  }
  if (moved) return `${base} Moved you to ${labelOf(model)}, because it cannot run the one you had.`;
  if (stuck) return `${base} It cannot run ${labelOf(model)} — pick another model before sending.`;
  return base;
}

/** The note once a live session runs on a newly chosen model. @param {ModelRow | null} model @param {number} dropped */
export function modelNote(model, dropped) {
  if (dropped > 0)
    return `Now on ${labelOf(model)} — it has the conversation so far, except the earliest ${dropped} message${dropped === 1 ? "" : "s"}, which did not fit its context window.`;
  return `Now on ${labelOf(model)} — it has the conversation so far.`;
}

/**
 * The "/" token under the caret, when it may name a command: its start and its query.
 * @param {string} text
 * @param {number} caret
 * @returns {{ start: number, query: string } | null}
 */
export function slashToken(text, caret) {
  const before = text.slice(0, caret);
  const start = Math.max(before.lastIndexOf(" "), before.lastIndexOf("\n")) + 1;
  const token = before.slice(start);
  if (!token.startsWith("/") || token.indexOf("/", 1) >= 0) return null;
  return { start, query: token.slice(1) };
}

/**
 * The text with the token at `start` (up to the caret) replaced by a runner command, and the caret after it.
 * @param {string} text @param {number} start @param {number} caret @param {string} name
 */
export function spliceCommand(text, start, caret, name) {
  const before = text.slice(0, start);
  const rest = text.slice(caret).replace(/^ +/, "");
  const head = `${before}/${name} `;
  return { text: head + rest, caret: head.length };
}

/** @typedef {{ name: string, description?: string | null, source?: string | null }} SlashCommand */

export const CLAUDE_CODE_COMMANDS = [
  "init", "memory", "permissions", "mcp", "config", "keybindings", "plan", "model", "effort", "clear", "resume",
  "branch", "compact", "context", "batch", "background", "fork", "subtask", "tasks", "goal", "diff", "code-review",
  "security-review", "verify", "simplify", "debug", "doctor", "status", "usage", "cost", "copy", "export", "btw",
  "cd", "add-dir", "color", "focus", "help", "feedback", "bug", "share",
];

/**
 * The commands the slash menu offers on a runner.
 * @param {string} runner
 * @param {{ skills: SlashCommand[], announced: string[] | null, codexCommands: string[] }} from
 * @returns {SlashCommand[]}
 */
export function slashCommandsFor(runner, { skills, announced, codexCommands }) {
  if (runner === "native") return skills;
  if (runner === "codex") return codexCommands.map((name) => ({ name }));
  if (runner !== "claude-code") return [];
  if (announced && announced.length > 0)
    return announced.map((name) => ({ name, description: skills.find((s) => s.name === name)?.description ?? null }));
  const own = skills.filter((s) => s.source === "shared" || s.source === "workspace");
  const names = new Set(own.map((s) => s.name));
  return [...own, ...CLAUDE_CODE_COMMANDS.filter((name) => !names.has(name)).map((name) => ({ name }))];
}

/** The matches of a query: names that start with it, at most eight. @param {SlashCommand[]} commands @param {string} query */
export const slashMatches = (commands, query) =>
  commands.filter((c) => c.name.toLowerCase().startsWith(query.toLowerCase())).slice(0, 8);

/** The runner's name shown on a row. @param {string | null | undefined} runner */
export const runnerLabel = (runner) => (runner && Object.hasOwn(RUNNER_LABEL, runner) ? /** @type {Record<string, string>} */ (RUNNER_LABEL)[runner] : runner ?? "");

/** The last segment of a folder, for the composer's placeholder. @param {string | null | undefined} folder */
export function folderName(folder) {
  const trimmed = String(folder ?? "").replace(/\/+$/, "");
  const last = trimmed.split("/").at(-1);
  return last || "this folder";
}

/** Bytes as Base64, built in slices so a large image never makes one huge argument list. @param {Uint8Array} bytes */
export function bytesToBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 32768) binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(binary);
}

export const IMAGE_PATH = /\.(png|jpe?g|webp|gif)$/i;
