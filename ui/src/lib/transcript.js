// What the transcript shows of a turn: tool calls in words, their results in a few words, the blocks
// of a turn's items, the cost breakdown, the writing speed and the chat header's totals.
import { formatCount, formatMoney, subagentCostTotals, tokensPerSecond } from "./format.js";
import { planTitle } from "./plain_text.js";

/** @typedef {import("./subagents.js").TurnItem} TurnItem */
/**
 * A transcript row: a stored message and what the page adds to it.
 * @typedef {{
 *   id: string, role: string, content: string, created_at?: string, model?: string | null, runner?: string | null,
 *   status?: string | null, error?: string | null, items?: TurnItem[] | null, subagents?: any[] | null,
 *   cost_total?: number | null, input_tokens?: number, output_tokens?: number, cache_read_tokens?: number | null,
 *   cache_write_tokens?: number | null, cache_write_5m_tokens?: number | null, cache_write_1h_tokens?: number | null,
 *   calls?: number | null, generating_ms?: number | null, generated_tokens?: number | null, cost_basis?: string | null,
 *   cost_input?: number | null, cost_output?: number | null, cost_cache_read?: number | null,
 *   cost_cache_write?: number | null, duration_ms?: number | null,
 *   images?: { id: string, preview: string, name?: string | null }[], streaming?: boolean,
 * }} Row
 */

/** @param {Record<string, unknown>} input @param {string} key */
const text = (input, key) => (typeof input[key] === "string" ? /** @type {string} */ (input[key]) : undefined);

/** @param {string} path */
function shortPath(path) {
  const parts = path.split("/");
  return parts.length <= 2 ? path : `…/${parts.slice(-2).join("/")}`;
}

/**
 * A call in words: its verb, in the present until the call has a result, and what it acts on.
 * @param {string | null | undefined} name
 * @param {unknown} rawInput
 * @param {boolean} finished
 * @returns {{ verb: string, target: string }}
 */
export function toolParts(name, rawInput, finished) {
  const tool = name || "tool";
  const input = rawInput && typeof rawInput === "object" && !Array.isArray(rawInput) ? /** @type {Record<string, unknown>} */ (rawInput) : {};
  const path = text(input, "file_path") ?? text(input, "notebook_path") ?? text(input, "path");
  const rawCommand = text(input, "command");
  const command = rawCommand === undefined ? undefined : rawCommand.replace(/\s+/g, " ").trim();
  const short = path === undefined ? "" : shortPath(path);
  switch (tool) {
    case "AskUserQuestion": {
      const questions = Array.isArray(input.questions) ? input.questions : [];
      const first = questions[0];
      const question = first && typeof first === "object" && typeof first.question === "string" ? first.question : "";
      return { verb: finished ? "Asked you" : "Asking you", target: question };
    }
    case "Read":
      return { verb: finished ? "Read" : "Reading", target: short };
    case "Write":
      return { verb: finished ? "Created" : "Creating", target: short };
    case "Edit":
    case "MultiEdit":
    case "NotebookEdit":
      return { verb: finished ? "Edited" : "Editing", target: short };
    case "Delete":
      return { verb: finished ? "Removed" : "Removing", target: short };
    case "Bash":
      return { verb: finished ? "Ran" : "Running", target: command ?? "" };
    case "Grep":
      return { verb: finished ? "Searched" : "Searching", target: text(input, "pattern") ?? "" };
    case "Glob":
      return { verb: finished ? "Looked for" : "Looking for", target: text(input, "pattern") ?? "" };
    case "Agent":
    case "Task":
      return { verb: finished ? "Sent out" : "Sending out", target: text(input, "description") ?? "" };
    case "WebFetch":
      return { verb: finished ? "Fetched" : "Fetching", target: text(input, "url") ?? "" };
    case "WebSearch":
      return { verb: finished ? "Searched" : "Searching", target: text(input, "query") ?? "" };
    case "ExitPlanMode":
      return { verb: finished ? "Proposed" : "Proposing", target: planTitle(text(input, "plan")) };
    default:
      return { verb: tool, target: path ?? command ?? "" };
  }
}

/** A result's content as text: strings as they are, anything else as JSON. @param {unknown} content */
export function resultText(content) {
  if (content == null) return "";
  if (typeof content === "string") return content;
  return JSON.stringify(content, null, 2);
}

/**
 * The lines of a text, counted as the file tools count them: a last line without its line break
 * still counts, and an empty text has none.
 * @param {string} body
 */
export function lineCount(body) {
  if (body === "") return 0;
  const breaks = body.split("\n").length - 1;
  return body.endsWith("\n") ? breaks : breaks + 1;
}

/** "1 line", "1,200 lines". @param {number} n */
export const linesText = (n) => `${formatCount(n)} ${n === 1 ? "line" : "lines"}`;

// How a call comes back when it was refused before it ran: declined by the person, or blocked by
// the guard (the native runner), or declined through an agent program's permission prompt.
const REFUSED = /^(?:You declined this: |Blocked by Quarro's safety rules: |you declined this$)/;

/** Whether a call's result says it was refused before it ran. @param {{ is_error?: boolean, content?: unknown }} result */
export const isRefused = (result) => result.is_error === true && typeof result.content === "string" && REFUSED.test(result.content.trim());

/** The text a file-writing call puts in its file, when its input has one. @param {TurnItem | null | undefined} call */
function writtenText(call) {
  const input = call?.input;
  if (!input || typeof input !== "object" || Array.isArray(input) || !/^write$/i.test(call?.name ?? "")) return null;
  const content = /** @type {Record<string, unknown>} */ (input).content;
  return typeof content === "string" ? content : null;
}

/**
 * A call's result in a few words, and whether the call ran: "not run" when it was refused (by its
 * result, or `refused` when the page saw the refusal); a Write's lines are the lines it wrote; any
 * other result's lines are counted, so "ok" is one line.
 * @param {{ is_error?: boolean, content?: unknown }} result
 * @param {TurnItem | null} [call]
 * @param {boolean} [refused]
 * @returns {{ text: string, error: boolean, ran: boolean }}
 */
export function resultSummary(result, call = null, refused = false) {
  if (refused || isRefused(result)) return { text: "not run", error: false, ran: false };
  if (result.is_error === true) return { text: "failed", error: true, ran: true };
  const written = writtenText(call);
  if (written != null) return { text: linesText(lineCount(written)), error: false, ran: true };
  const body = resultText(result.content);
  if (body.trim() === "") return { text: "no output", error: false, ran: true };
  return { text: linesText(lineCount(body)), error: false, ran: true };
}

/**
 * @typedef {{ kind: "text", text: string, index: number }} TextBlock
 * @typedef {{ key: string, call: TurnItem, result: TurnItem | null }} ToolRow
 * @typedef {{ kind: "tools", rows: ToolRow[], index: number }} ToolBlock
 */

/**
 * A turn's items as text blocks and runs of tool calls, each call paired with its result.
 * @param {TurnItem[] | null | undefined} items
 * @param {string} [scope] prefix of the rows' keys
 * @returns {(TextBlock | ToolBlock)[]}
 */
export function toolBlocks(items, scope) {
  const list = items ?? [];
  /** @type {Map<string, TurnItem>} */
  const results = new Map();
  for (const item of list) if (item.kind === "tool_result" && item.tool_use_id) results.set(item.tool_use_id, item);
  /** @type {(TextBlock | ToolBlock)[]} */
  const blocks = [];
  list.forEach((item, index) => {
    if (item.kind === "text") {
      blocks.push({ kind: "text", text: item.text ?? "", index });
    } else if (item.kind === "tool_use") {
      const base = `tool_use:${item.id ? item.id : `#${index}`}`;
      const row = { key: scope ? `${scope}:${base}` : base, call: item, result: (item.id && results.get(item.id)) || null };
      const last = blocks.at(-1);
      if (last?.kind === "tools") last.rows.push(row);
      else blocks.push({ kind: "tools", rows: [row], index });
    }
  });
  return blocks;
}

/** All tokens a turn processed. @param {Row} row */
export const rowTokens = (row) =>
  (row.input_tokens ?? 0) + (row.output_tokens ?? 0) + (row.cache_read_tokens ?? 0) + (row.cache_write_tokens ?? 0);

/** Tokens per second, when both parts are known. @param {Row} row */
export function rowSpeed(row) {
  if (!row.generated_tokens || !row.generating_ms) return null;
  return tokensPerSecond(row.generated_tokens, row.generating_ms);
}

/** @param {Row} row */
export const hasCostBreakdown = (row) =>
  (row.cache_read_tokens ?? 0) > 0 ||
  (row.cache_write_tokens ?? 0) > 0 ||
  row.cost_cache_read != null ||
  row.cost_cache_write != null ||
  (row.calls ?? 0) > 1;

/**
 * The rows of a turn's cost breakdown.
 * @param {Row} row
 * @returns {{ label: string, tokens: number, cost: number | null | undefined, note: string }[]}
 */
export function costBreakdown(row) {
  const cacheRead = row.cache_read_tokens ?? 0;
  const cacheWrite = row.cache_write_tokens ?? 0;
  const input = row.input_tokens ?? 0;
  const lines = [
    {
      label: "new input",
      tokens: input,
      cost: row.cost_input,
      note:
        cacheRead < input
          ? "sent to the model and NOT already cached — the expensive half, and most of the conversation was re-sent at full price this turn"
          : "sent to the model and not already cached — your prompt, mostly",
    },
    { label: "output", tokens: row.output_tokens ?? 0, cost: row.cost_output, note: "what the model wrote back, including any thinking you cannot see" },
  ];
  if (cacheRead > 0 || row.cost_cache_read != null)
    lines.push({ label: "cache read", tokens: cacheRead, cost: row.cost_cache_read, note: "already on file from a moment ago — cheap to reuse" });
  if (cacheWrite > 0 || row.cost_cache_write != null)
    lines.push({ label: "cache write", tokens: cacheWrite, cost: row.cost_cache_write, note: "written fresh this turn — usually the expensive part" });
  return lines;
}

export const CALLS_NOTE =
  "A turn is one question from you, but several calls to the model — each one re-sends the conversation so far, which is what the cache lines above are counting.";

/**
 * What the stored messages before the transcript's first row add to its totals, as the core counts
 * them when it reads a page.
 * @typedef {{
 *   messages: number, assistant_turns: number, tokens: number, cache_read_tokens: number,
 *   own_hardware_only: boolean, subagent_billed: number, subagent_plan: number, subagent_unpriced: number,
 * }} EarlierTotals
 */

/**
 * Whether a turn cost nothing: only its basis says so. A turn that failed or stopped before its usage
 * named a basis is not known to be free, whichever model it was on.
 * @param {Row} row
 */
export const costsNothing = (row) => row.cost_basis === "own_hardware";

/**
 * The cost basis a finished row is labelled with: a turn that failed or stopped on this computer's
 * model reads as run there, like that model's finished turns. None while the row streams.
 * @param {Row} row @param {(row: Row) => boolean} ranLocally
 */
export const shownBasis = (row, ranLocally) =>
  row.streaming
    ? null
    : costsNothing(row) || ((row.cost_basis == null || row.cost_basis === "unrecorded") && ranLocally(row))
      ? "own_hardware"
      : (row.cost_basis ?? null);

/** A turn stopped before the model reported its usage: its token count is not known, not zero. @param {Row} row */
export const usageUnknown = (row) => row.status === "interrupted" && rowTokens(row) === 0;

/**
 * The chat header's running totals of a conversation: its rows, and the messages before them that
 * are not read yet.
 * @param {Row[]} rows
 * @param {{ billed_cost?: number | null, plan_cost?: number | null, unpriced_messages?: number | null } | null} conversation
 * @param {EarlierTotals | null} [earlier]
 */
export function headerTotals(rows, conversation, earlier = null) {
  const assistant = rows.filter((row) => row.role === "assistant");
  const sub = subagentCostTotals(rows.map((row) => row.subagents));
  sub.billed += earlier?.subagent_billed ?? 0;
  sub.onPlan += earlier?.subagent_plan ?? 0;
  sub.unpriced += earlier?.subagent_unpriced ?? 0;
  const prefix = (conversation?.unpriced_messages ?? 0) > 0 || sub.unpriced > 0 ? "≥ " : "";
  const charged = (conversation?.billed_cost ?? 0) + sub.billed;
  const onPlan = (conversation?.plan_cost ?? 0) + sub.onPlan;
  /** @type {{ label: string, text: string, free: boolean, note: string }[]} */
  const money = [];
  if (charged > 0)
    money.push({ label: "charged", text: `${prefix}${formatMoney(charged)} charged`, free: false, note: "Charged to your API account." });
  if (onPlan > 0)
    money.push({
      label: "on subscription",
      text: `${prefix}${formatMoney(onPlan)} on subscription`,
      free: false,
      note: "Priced at API rates for comparison — a subscription covered it, so nothing was charged.",
    });
  if (money.length === 0) {
    if (sub.unpriced === 0 && (earlier?.own_hardware_only ?? true) && assistant.every(costsNothing))
      money.push({ label: "free", text: "free", free: true, note: "Ran on your own hardware. Nothing to charge." });
    else money.push({ label: "unknown", text: "—", free: false, note: "No verified rate for the models used, so the cost is unknown." });
  }
  const tokens = rows.reduce((sum, row) => sum + rowTokens(row), earlier?.tokens ?? 0);
  const cached = rows.reduce((sum, row) => sum + (row.cache_read_tokens ?? 0), earlier?.cache_read_tokens ?? 0);
  return {
    turns: assistant.length + (earlier?.assistant_turns ?? 0),
    tokens,
    tokensNote: `${formatCount(tokens - cached)} sent new, ${formatCount(cached)} re-read from cache. Every model call re-sends the conversation so far, so a long turn reads the same text many times — this counts each pass, which is how it is priced.`,
    money,
  };
}

/** The failure of a turn names a Claude Code sign-in. @param {string | null | undefined} error */
export function needsClaudeSignIn(error) {
  const lower = String(error ?? "").toLowerCase();
  return lower.includes("not logged in") || (lower.includes("login") && lower.includes("isn't available"));
}

/** Rows a windowed transcript draws at most, whatever their heights claim. */
export const WINDOW_MAX_ROWS = 200;

/**
 * The rows of a windowed list that meet the band [from, to) of its height: the first index and one
 * past the last (at least one row when there are any), and the height of the rows before and after.
 * @param {number[]} sizes each row's height, its gap included
 * @param {number} from
 * @param {number} to
 */
export function windowOf(sizes, from, to) {
  const count = sizes.length;
  let start = 0;
  let before = 0;
  while (start < count - 1 && before + sizes[start] <= from) before += sizes[start++];
  let end = start;
  let y = before;
  while (end < count && (end === start || y < to) && end - start < WINDOW_MAX_ROWS) y += sizes[end++];
  let after = 0;
  for (let i = end; i < count; i++) after += sizes[i];
  return { start, end, before, after };
}

/**
 * The last rows of a windowed list that fill `span` from its end (at least one row when there are
 * any), in the shape of `windowOf`. A view that follows the end draws these whatever the estimated
 * heights of the rows above, so measuring those rows never swaps the rows drawn.
 * @param {number[]} sizes each row's height, its gap included
 * @param {number} span
 * @param {number} [most] rows drawn at most
 */
export function windowAtEnd(sizes, span, most = WINDOW_MAX_ROWS) {
  const count = sizes.length;
  let start = count;
  let height = 0;
  while (start > 0 && (start === count || height < span) && count - start < most) height += sizes[--start];
  let before = 0;
  for (let i = 0; i < start; i++) before += sizes[i];
  return { start, end: count, before, after: 0 };
}

/**
 * Where a point of a list falls: the row it is in and how far below that row's top, or null for an
 * empty list; a point past the end falls in the last row. A point in the `gap` that ends a row's
 * size, or above the list, belongs to the row below it, at a negative offset: that row is the first
 * one seen from there, and the row above may still be only an estimate.
 * @param {number[]} sizes
 * @param {number} y
 * @param {number} [gap]
 */
export function rowAt(sizes, y, gap = 0) {
  if (sizes.length === 0) return null;
  let top = 0;
  let index = 0;
  while (index < sizes.length - 1 && top + sizes[index] - gap <= y) top += sizes[index++];
  return { index, offset: y - top };
}

/** The top of row `index` in a list of `sizes`. @param {number[]} sizes @param {number} index */
export const topOf = (sizes, index) => {
  let top = 0;
  for (let i = 0; i < index; i++) top += sizes[i];
  return top;
};
